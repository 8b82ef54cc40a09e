// The training samples reader. The file is read in large pieces; the header's
// integers are read with stream extraction, and every float by the quickest
// conversion that gives what stream extraction of a float makes of the word:
// short decimals by hand, other plain decimals with std::from_chars, and every
// other word by stream extraction itself. The samples of each piece of the file
// are converted by several threads, the piece split at line ends.
#include "samples_file.h"

#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstring>
#include <istream>
#include <limits>
#include <locale>
#include <memory>
#include <new>
#include <streambuf>

#include "device/soft_device.h"
#include "util.h"

std::string range_too_wide(bool input, int number, float lo, float hi) {
    const float used = input ? (hi - lo) * 2.0f : hi - lo;  // what scale_input or the mapping computes
    if (std::isfinite(used)) return "";
    return std::string("the range of ") + (input ? "input " : "output ") + std::to_string(number) + ", from " +
           float_text(lo) + " to " + float_text(hi) + ", is too wide: its width must be at most " +
           float_text(input ? FLT_MAX / 2 : FLT_MAX) +
           (input ? " (half the largest 32-bit float) for its values to be scaled"
                  : " (the largest 32-bit float) for the outputs to be mapped to it");
}

std::string first_range_too_wide(const std::vector<float>& in_ranges, const std::vector<float>& out_ranges) {
    for (const bool input : {true, false}) {
        const std::vector<float>& ranges = input ? in_ranges : out_ranges;
        for (size_t k = 0; k + 1 < ranges.size(); k += 2) {
            std::string why = range_too_wide(input, static_cast<int>(k / 2 + 1), ranges[k], ranges[k + 1]);
            if (!why.empty()) return why;
        }
    }
    return "";
}

namespace {

// ---- one word ---------------------------------------------------------------------

// White space as stream extraction skips it in the classic locale.
inline bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
inline bool is_digit(char c) { return static_cast<unsigned char>(c - '0') < 10; }

// A stretch of memory read as a stream whose position is always known.
class MemoryBuffer : public std::streambuf {
public:
    MemoryBuffer(const char* begin, const char* end) {
        char* first = const_cast<char*>(begin);  // a get area is only read
        setg(first, first, const_cast<char*>(end));
    }
    const char* position() const { return gptr(); }
};

// One float at `p` (no white space before it) by stream extraction: the end of
// what it took, or nullptr when it refused the word; `value` as the stream
// leaves it (the largest float, signed, for a number out of range).
const char* stream_float(const char* p, const char* end, float& value) {
    MemoryBuffer text(p, end);
    std::istream in(&text);
    in.imbue(std::locale::classic());
    in >> value;
    return in.fail() ? nullptr : text.position();
}

// One float at `p` by std::from_chars, for the words whose reading it and
// stream extraction agree on: a sign, then a digit or a point (no inf or nan),
// a result in range, and no exponent mark left behind (stream extraction takes
// `1e` and `1e+` whole and refuses them, and reads `1e5e3` as 1e5 then `e3`).
// Both round correctly, so they agree on the value. nullptr for any other
// word: the stream decides those.
inline const char* from_chars_word(const char* p, const char* end, float& value) {
    const char* number = *p == '+' ? p + 1 : p;  // from_chars takes no leading +
    const char* first = *p == '+' || *p == '-' ? p + 1 : p;
    if (first >= end || !(is_digit(*first) || *first == '.')) return nullptr;
    const std::from_chars_result read = std::from_chars(number, end, value);
    if (read.ec != std::errc() || !std::isfinite(value)) return nullptr;
    if (read.ptr < end && (*read.ptr == 'e' || *read.ptr == 'E')) return nullptr;
    return read.ptr;
}

// One float at `p` for the commonest words of a samples file: a sign, at most
// 7 digits around a point and no exponent. The digits (below 2^24) and 10^k
// (k <= 7) are exact floats, so one division gives the correctly rounded value,
// the one strtof gives (checked for every such mantissa and k). nullptr for any
// other word: from_chars or the stream decide those.
inline const char* short_decimal_word(const char* p, const char* end, float& value) {
    const bool negative = *p == '-';
    const char* q = p + (negative || *p == '+');
    uint32_t mantissa = 0;
    int digits = 0;
    while (q < end && is_digit(*q) && digits < 8) {
        mantissa = mantissa * 10 + static_cast<uint32_t>(*q++ - '0');
        ++digits;
    }
    int decimals = 0;
    if (q < end && *q == '.') {
        ++q;
        while (q < end && is_digit(*q) && digits < 8) {
            mantissa = mantissa * 10 + static_cast<uint32_t>(*q++ - '0');
            ++digits;
            ++decimals;
        }
    }
    if (digits == 0 || digits == 8) return nullptr;
    if (q < end && (is_digit(*q) || *q == 'e' || *q == 'E')) return nullptr;
    static const float kPowersOfTen[] = {1e0f, 1e1f, 1e2f, 1e3f, 1e4f, 1e5f, 1e6f, 1e7f};
    static const float kSigns[] = {1.0f, -1.0f};  // a multiplication, not a branch on the sign
    value = static_cast<float>(mantissa) / kPowersOfTen[decimals] * kSigns[negative];
    return q;
}

// One float at `p`: the end of the word's number, or nullptr when stream
// extraction refuses it.
inline const char* read_float(const char* p, const char* end, float& value) {
    const char* after = short_decimal_word(p, end, value);
    if (after == nullptr) after = from_chars_word(p, end, value);
    return after != nullptr ? after : stream_float(p, end, value);
}

bool is_out_of_range(float refused) {
    return std::fabs(refused) == std::numeric_limits<float>::max();
}

// ---- the file in large pieces -------------------------------------------------------

constexpr size_t kReadBytes = size_t{16} << 20;  // one read of the samples
// A run of text without white space at least this long is taken as text that
// is not a number, without reading it to its end: the window holds what it has
// to convert, never a whole run of a damaged file (a NUL-filled tail of
// gigabytes). Stream extraction would read a run of numbers that long (or one
// number of many leading zeros), which no samples file holds.
constexpr ptrdiff_t kLongestRun = static_cast<ptrdiff_t>(kReadBytes);
constexpr size_t kPieceBytes = size_t{1} << 20;  // the least text a thread converts
constexpr ptrdiff_t kLineSearchBytes = 1 << 16;   // how far a cut looks for a line end

// The samples file read sequentially into a window [start, filled) of a
// buffer; bytes before `start` are consumed. A pipe works as well as a file.
// A failed read refuses the file (`where` prefixes the message): text cut
// short by a disk error must not pass for the end of the samples.
class SamplesSource {
public:
    SamplesSource(const std::string& where, const std::string& progress_name, int fd)
        : where_(where), size_(file_size(fd)), progress_(progress_name, size_), fd_(fd) {}
    ~SamplesSource() { ::close(fd_); }
    SamplesSource(const SamplesSource&) = delete;
    SamplesSource& operator=(const SamplesSource&) = delete;

    const char* begin() const { return buffer_.get() + start_; }
    const char* end() const { return buffer_.get() + filled_; }
    bool at_eof() const { return eof_; }
    int64_t size() const { return size_; }
    // The offset in the file of `p`, in the window.
    int64_t offset(const char* p) const { return read_ - (end() - p); }
    // Marks the window's bytes before `p` consumed.
    void consume(const char* p) { start_ = static_cast<size_t>(p - buffer_.get()); }
    // Reads more: false when the file has ended and nothing came.
    bool more() {
        if (eof_) return false;
        if (start_ > 0) {  // keep the window, drop what was consumed
            std::memmove(buffer_.get(), buffer_.get() + start_, filled_ - start_);
            filled_ -= start_;
            start_ = 0;
        }
        if (capacity_ - filled_ < kReadBytes / 2) grow();
        const size_t before = filled_;
        while (filled_ < capacity_) {
            const ssize_t got = ::read(fd_, buffer_.get() + filled_, capacity_ - filled_);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) refuse_unreadable(where_, errno, -7);
            if (got == 0) {
                eof_ = true;
                break;
            }
            filled_ += static_cast<size_t>(got);
            read_ += got;
            progress_.update(read_);
        }
        return filled_ > before;
    }
    // Skips white space; false at the end of the file.
    bool skip_space() {
        for (;;) {
            const char* p = begin();
            while (p < end() && is_space(*p)) ++p;
            consume(p);
            if (p < end()) return true;
            if (!more()) return false;
        }
    }
    // Makes the window hold the whole word at its start (or the rest of the
    // file), so that a reading of that word sees what follows it; false when
    // that word runs on for kLongestRun bytes or more.
    bool whole_word() {
        for (;;) {
            if (run_too_long()) return false;
            if (std::find_if(begin(), end(), is_space) != end() || !more()) return true;
        }
    }
    // The window begins with kLongestRun bytes or more without white space.
    bool run_too_long() const {
        if (end() - begin() < kLongestRun) return false;
        const char* run_end = begin() + kLongestRun;
        return std::find_if(begin(), run_end, is_space) == run_end;
    }
    // The text from `from` (in the window) to its line end, at most 40
    // characters, reading on where the window ends first.
    std::string quote(const char* from) {
        consume(from);
        for (;;) {
            const char* stop = std::min(end(), begin() + 40);
            const char* line_end =
                std::find_if(begin(), stop, [](char c) { return c == '\r' || c == '\n'; });
            if (line_end < stop || stop == begin() + 40 || !more()) return std::string(begin(), line_end);
        }
    }

private:
    static int64_t file_size(int fd) {
        struct stat info {};
        return ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) ? info.st_size : -1;
    }
    // Room for a read of kReadBytes (twice the window when it is larger), or
    // for the rest of a file of known size and one byte to see its end.
    void grow() {
        size_t wanted = std::max(kReadBytes, 2 * filled_);
        if (size_ >= 0 && read_ <= size_) {
            wanted = std::min(wanted, filled_ + static_cast<size_t>(size_ - read_) + 1);
        }
        if (wanted <= capacity_) return;
        std::unique_ptr<char[]> larger(new char[wanted]);
        if (filled_ > 0) std::memcpy(larger.get(), buffer_.get(), filled_);
        buffer_ = std::move(larger);
        capacity_ = wanted;
    }

    std::string where_;
    int64_t size_;  // -1 when not known (a pipe, a device)
    ReadProgress progress_;
    int fd_;
    std::unique_ptr<char[]> buffer_;
    size_t capacity_ = 0;
    size_t start_ = 0;
    size_t filled_ = 0;
    int64_t read_ = 0;
    bool eof_ = false;
};

// Where the window's text may be cut so that both parts read as the whole
// does: just after its last line end, else after its last white space; null
// when it holds none.
const char* last_cut(const char* begin, const char* end) {
    const char* p = end;
    while (p > begin && p[-1] != '\n') --p;
    if (p > begin) return p;
    p = end;
    while (p > begin && !is_space(p[-1])) --p;
    return p > begin ? p : nullptr;
}

// The first cut at or after `at`: after the next line end when one comes soon,
// else after the next white space, else `end`.
const char* next_cut(const char* at, const char* end) {
    const char* near = end - at > kLineSearchBytes ? at + kLineSearchBytes : end;
    const char* line_end = std::find(at, near, '\n');
    if (line_end < near) return line_end + 1;
    const char* space = std::find_if(at, end, is_space);
    return space < end ? space + 1 : end;
}

}  // namespace

void parse_floats(const char* begin, const char* end, ParsedFloats& out) {
    // Values go to a plain array, grown by hand: a push_back per value costs
    // more than converting most values does.
    std::vector<float>& values = out.values;
    size_t count = values.size();
    const char* p = begin;
    // The run without white space that `p` is in: where it began, and the
    // number of values before it.
    const char* run = begin;
    size_t values_before_run = count;
    for (;;) {
        if (count + 1 > values.size()) values.resize(std::max<size_t>(1024, 2 * values.size()));
        float* next = values.data() + count;
        float* const last = values.data() + values.size();
        for (; next < last; ++next) {
            if (p < end && is_space(*p)) {
                do ++p;
                while (p < end && is_space(*p));
                run = p;
                values_before_run = static_cast<size_t>(next - values.data());
            }
            if (p == end) {
                values.resize(static_cast<size_t>(next - values.data()));
                return;
            }
            const char* after = read_float(p, end, *next);
            if (after == nullptr) {
                out.failed_at = p - begin;
                out.out_of_range = is_out_of_range(*next);
                values.resize(static_cast<size_t>(next - values.data()));
                return;
            }
            if (after - run >= kLongestRun) {  // refused whole, at its start
                out.failed_at = run - begin;
                values.resize(values_before_run);
                return;
            }
            p = after;
        }
        count = values.size();
    }
}

namespace {

// The samples' words from one stretch of the file, converted by several
// threads: the stretch is cut at line ends into pieces, each converted on its
// own, then joined in order.
class PieceConverter {
public:
    // Converts [begin, end) into pieces_.
    void convert(const char* begin, const char* end) {
        const size_t bytes = static_cast<size_t>(end - begin);
        const size_t wanted = std::min<size_t>(2 * soft_device::worker_count(),
                                               std::max<size_t>(1, bytes / kPieceBytes));
        cuts_.assign(1, begin);
        for (size_t k = 1; k < wanted; ++k) {
            const char* at = std::max(cuts_.back(), begin + bytes * k / wanted);
            cuts_.push_back(next_cut(at, end));
        }
        cuts_.push_back(end);
        if (pieces_.size() < wanted) pieces_.resize(wanted);
        count_ = wanted;
        auto convert_pieces = [this](long first, long last) {
            for (long k = first; k < last; ++k) {
                ParsedFloats& piece = pieces_[k];
                piece.values.clear();
                piece.failed_at = -1;
                piece.out_of_range = false;
                parse_floats(cuts_[k], cuts_[k + 1], piece);
            }
        };
        if (count_ == 1) {
            convert_pieces(0, 1);
        } else {
            soft_device::parallel_for(static_cast<long>(count_), 1, convert_pieces);
        }
    }
    size_t count() const { return count_; }
    const ParsedFloats& piece(size_t k) const { return pieces_[k]; }
    const char* piece_begin(size_t k) const { return cuts_[k]; }

private:
    std::vector<const char*> cuts_;
    std::vector<ParsedFloats> pieces_;
    size_t count_ = 0;
};

// Deals the values of the samples, in file order, out to the inputs and the
// targets, each piece of values on a worker of its own. The arrays hold the
// samples from the first one not yet handed out (all of them, unless
// hand_out is called); a dealer that only counts keeps no values at all.
class SampleDealer {
public:
    SampleDealer(TrainingSamples& samples, int num_in, int num_out, bool count_only)
        : samples_(samples), I_(num_in), O_(num_out), V_(num_in + num_out), count_only_(count_only) {}
    // Makes room for `values` values in all, so that the arrays are not
    // copied as they grow; room that cannot be had is only that saving lost.
    void expect(int64_t values) {
        try {
            samples_.inputs.reserve(inputs_for(values));
            samples_.targets.reserve(targets_for(values));
        } catch (const std::bad_alloc&) {
        }
    }
    // Deals the values of the first `pieces` pieces of `converter` after those
    // dealt before.
    void deal(const PieceConverter& converter, size_t pieces) {
        starts_.assign(1, values_);
        for (size_t k = 0; k < pieces; ++k) {
            starts_.push_back(starts_.back() + static_cast<int64_t>(converter.piece(k).values.size()));
        }
        values_ = starts_.back();
        if (count_only_) return;
        samples_.inputs.resize(inputs_for(held_values()));
        samples_.targets.resize(targets_for(held_values()));
        auto deal_pieces = [&](long first, long last) {
            for (long k = first; k < last; ++k) deal_piece(converter.piece(k).values, starts_[k]);
        };
        if (pieces > 1) {
            soft_device::parallel_for(static_cast<long>(pieces), 1, deal_pieces);
        } else {
            deal_pieces(0, static_cast<long>(pieces));
        }
    }
    int64_t values() const { return values_; }
    int64_t complete_samples() const { return values_ / V_; }
    // Samples begun, the one in progress included.
    int64_t samples_begun() const { return (values_ + V_ - 1) / V_; }
    bool inside_sample() const { return values_ % V_ != 0; }
    // Hands the complete samples not yet handed out to `take` and drops them
    // from the arrays, keeping the values of the sample in progress.
    void hand_out(const SampleRun& take) {
        const int64_t complete = complete_samples() - handed_out_;
        if (complete == 0) return;
        if (!count_only_) {
            take(handed_out_, samples_.inputs.data(), samples_.targets.data(), complete);
            samples_.inputs.erase(samples_.inputs.begin(), samples_.inputs.begin() + complete * I_);
            samples_.targets.erase(samples_.targets.begin(), samples_.targets.begin() + complete * O_);
        }
        handed_out_ += complete;
    }

private:
    // The values dealt and not handed out.
    int64_t held_values() const { return values_ - handed_out_ * V_; }
    // Inputs and targets among the first n values.
    size_t inputs_for(int64_t n) const { return static_cast<size_t>(n / V_ * I_ + std::min<int64_t>(n % V_, I_)); }
    size_t targets_for(int64_t n) const { return static_cast<size_t>(n / V_ * O_ + std::max<int64_t>(n % V_ - I_, 0)); }
    // Value `first` of the samples and those after it, in place.
    void deal_piece(const std::vector<float>& values, int64_t first) const {
        float* const inputs = samples_.inputs.data();
        float* const targets = samples_.targets.data();
        int64_t sample = first / V_ - handed_out_;
        int column = static_cast<int>(first % V_);
        for (const float value : values) {
            if (column < I_) {
                inputs[sample * I_ + column] = value;
            } else {
                targets[sample * O_ + column - I_] = value;
            }
            if (++column == V_) {
                column = 0;
                ++sample;
            }
        }
    }

    TrainingSamples& samples_;
    const int I_, O_, V_;
    const bool count_only_;
    int64_t values_ = 0;
    int64_t handed_out_ = 0;  // samples
    std::vector<int64_t> starts_;  // of each piece being dealt, in the values of the samples
};

std::string sample_shape(int num_in, int num_out) {
    return "each sample is " + std::to_string(num_in) + " input values, then " +
           std::to_string(num_out) + " target values";
}

[[noreturn]] void refuse_header(const std::string& where) {
    error(where + "it must begin with two integers, the number of inputs and the number "
                  "of outputs",
          -8);
}

// The sizes to read with: `want_in` and `want_out`, which the header must
// give, or with -1 for both the header's own, which must be at least 1.
void check_sizes(const std::string& where, int num_in, int num_out, int& want_in, int& want_out) {
    if (want_in < 0 && want_out < 0) {
        if (num_in < 1 || num_out < 1) {
            error(where + "it announces " + std::to_string(num_in) + " inputs and " +
                      std::to_string(num_out) + " outputs, but a sample needs at least one of each",
                  -8);
        }
        want_in = num_in;
        want_out = num_out;
        return;
    }
    if (num_in != want_in) error("Input size from config file does not match data input size", -149);
    if (num_out != want_out) {
        error("Output size from config file does not match data output size", -149);
    }
}

[[noreturn]] void refuse_range(const std::string& where, const char* what, int n) {
    error(where + "the range of " + what + " " + std::to_string(n) +
              " is not two numbers (lower bound, upper bound)",
          -9);
}

void check_input_bounds(const std::string& where, const std::vector<float>& in_ranges, int i) {
    if (in_ranges[2 * i] == in_ranges[2 * i + 1]) {
        error(where + "the range of input " + std::to_string(i + 1) +
                  " has equal bounds, so its values cannot be scaled; give a lower bound "
                  "different from the upper bound",
              -13);
    }
    const std::string too_wide = range_too_wide(true, i + 1, in_ranges[2 * i], in_ranges[2 * i + 1]);
    if (!too_wide.empty()) error(where + too_wide + kNarrowerRange, -13);
}

// An output range must be narrow enough for the outputs to be mapped to it
// (equal or reversed bounds are fine: outputs map to them as to any other).
void check_output_bounds(const std::string& where, const std::vector<float>& out_ranges, int k) {
    const std::string too_wide = range_too_wide(false, k + 1, out_ranges[2 * k], out_ranges[2 * k + 1]);
    if (!too_wide.empty()) error(where + too_wide + kNarrowerRange, -13);
}

[[noreturn]] void refuse_sample(const std::string& where, int64_t sample, int num_in, int num_out) {
    error(where + "sample " + std::to_string(sample) +
              " is incomplete or holds text that is not a number (or a number out of "
              "the range of a 32-bit float) (" + sample_shape(num_in, num_out) + ")",
          -10);
}

// The input ranges, then the output ranges, into `samples`: each (lower,
// upper) pair from `read_pair`, which returns false where the file holds no
// number, checked as soon as it is read (both readers share this order of
// refusals).
template <class ReadPair>
void read_ranges(const std::string& where, int num_in, int num_out, TrainingSamples& samples,
                 ReadPair read_pair) {
    auto read_range = [&](std::vector<float>& ranges, const char* what, int n) {
        float lower = 0.0f, upper = 0.0f;
        if (!read_pair(lower, upper)) refuse_range(where, what, n);
        ranges.push_back(lower);
        ranges.push_back(upper);
    };
    for (int i = 0; i < num_in; ++i) {
        read_range(samples.in_ranges, "input", i + 1);
        check_input_bounds(where, samples.in_ranges, i);
    }
    for (int k = 0; k < num_out; ++k) {
        read_range(samples.out_ranges, "output", k + 1);
        check_output_bounds(where, samples.out_ranges, k);
    }
}

std::string stopped_at_text(int64_t complete_samples, const std::string& quoted, bool out_of_range) {
    return "reading stopped at sample " + std::to_string(complete_samples + 1) + ", at \"" +
           printable_text(quoted) + "\", which is " +
           (out_of_range ? "a number out of the range of a 32-bit float" : "not a number");
}

// The end of the samples: no sample at all is refused; text that stopped them
// is warned about.
void finish_samples(const std::string& fileName, const std::string& where, int64_t samples,
                    const std::string& stopped_at, int num_in, int num_out, const SamplesWarn& warn) {
    if (samples == 0) {
        error(where + "it holds no complete sample (" + sample_shape(num_in, num_out) + ")" +
                  (stopped_at.empty() ? "" : "; " + stopped_at),
              -11);
    }
    if (!stopped_at.empty()) {
        const std::string message =
            "training samples file " + fileName + ": " + stopped_at + "; the " +
            std::to_string(samples) +
            (samples == 1 ? " sample before it is used" : " samples before it are used");
        if (warn) {
            warn(message);
        } else {
            warning(message);
        }
    }
}

// What a reading of the samples does with them: keeps them all, hands each
// read's complete samples to a receiver (and keeps none), or only counts them.
struct SamplesUse {
    const SampleRun* take = nullptr;
    bool count_only = false;
    SamplesWarn warn;           // where the warning about text after the samples goes
    std::string progress_name;  // the file's name on the progress line
};

// The reading of read_training_samples, count_training_samples and
// stream_training_samples; `samples_read` gets the number of samples.
TrainingSamples read_samples(const std::string& fileName, int num_in, int num_out,
                             const SamplesUse& use, int64_t& samples_read) {
    const int fd = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) error("Error opening file: " + fileName, -7);
    const std::string where = "Error in training samples file " + fileName + ": ";
    SamplesSource file(where, use.progress_name.empty() ? fileName : use.progress_name, fd);

    // The header's two integers, by stream extraction over the whole word.
    int header[2] = {0, 0};
    for (int& size : header) {
        if (!file.skip_space() || !file.whole_word()) refuse_header(where);
        MemoryBuffer word(file.begin(), file.end());
        std::istream in(&word);
        in.imbue(std::locale::classic());
        if (!(in >> size)) refuse_header(where);
        file.consume(word.position());
    }
    check_sizes(where, header[0], header[1], num_in, num_out);

    TrainingSamples samples;
    // One range value; false where stream extraction would refuse it.
    auto next_float = [&file](float& value) {
        if (!file.skip_space() || !file.whole_word()) return false;
        const char* after = read_float(file.begin(), file.end(), value);
        if (after == nullptr) return false;
        file.consume(after);
        return true;
    };
    read_ranges(where, num_in, num_out, samples,
                [&](float& lower, float& upper) { return next_float(lower) && next_float(upper); });

    // The samples: each window of the file is converted up to its last line
    // end; the rest waits for the next read. The first refused word ends the
    // samples where it begins a sample and refuses the file inside one.
    SampleDealer dealer(samples, num_in, num_out, use.count_only);
    const bool keep_all = use.take == nullptr && !use.count_only;
    PieceConverter converter;
    const int64_t samples_from = file.offset(file.begin());
    bool expected = false;
    std::string stopped_at;
    for (;;) {
        if (file.run_too_long()) {  // not a number, like any other refused word
            if (dealer.inside_sample()) refuse_sample(where, dealer.samples_begun(), num_in, num_out);
            stopped_at = stopped_at_text(dealer.complete_samples(), file.quote(file.begin()), false);
            break;
        }
        const char* cut = file.at_eof() ? file.end() : last_cut(file.begin(), file.end());
        if (cut == nullptr) {  // one word fills the window: read on
            file.more();
            continue;
        }
        converter.convert(file.begin(), cut);
        size_t pieces = 0;
        const ParsedFloats* refused = nullptr;
        while (pieces < converter.count() && refused == nullptr) {
            if (converter.piece(pieces).failed_at >= 0) refused = &converter.piece(pieces);
            ++pieces;
        }
        dealer.deal(converter, pieces);
        if (refused != nullptr) {
            if (dealer.inside_sample()) refuse_sample(where, dealer.samples_begun(), num_in, num_out);
            stopped_at = stopped_at_text(
                dealer.complete_samples(),
                file.quote(converter.piece_begin(pieces - 1) + refused->failed_at), refused->out_of_range);
            break;
        }
        if (use.take != nullptr) dealer.hand_out(*use.take);
        const int64_t done = file.offset(cut) - samples_from;
        if (keep_all && !expected && file.size() > 0 && done > 0) {
            // The density of the first window foretells the whole file's, near
            // enough, when its samples fill it: a window that holds more than
            // its last lines' worth of other text (a damaged tail) says
            // nothing of what follows, and the room would be the tail's size.
            if (!file.at_eof() && file.end() - cut <= kLineSearchBytes) {
                dealer.expect(static_cast<int64_t>(static_cast<double>(dealer.values()) *
                                                   (file.size() - samples_from) / done * 1.02));
            }
            expected = true;
        }
        file.consume(cut);
        if (!file.more() && file.begin() == file.end()) break;
    }
    if (dealer.inside_sample()) refuse_sample(where, dealer.samples_begun(), num_in, num_out);
    finish_samples(fileName, where, dealer.complete_samples(), stopped_at, num_in, num_out, use.warn);
    if (use.take != nullptr) dealer.hand_out(*use.take);
    samples_read = dealer.complete_samples();
    return samples;
}

}  // namespace

TrainingSamples read_training_samples(const std::string& fileName, int num_in, int num_out,
                                      const SamplesWarn& warn) {
    SamplesUse use;
    use.warn = warn;
    int64_t samples = 0;
    return read_samples(fileName, num_in, num_out, use, samples);
}

TrainingSamples count_training_samples(const std::string& fileName, int num_in, int num_out,
                                       int64_t& samples, const SamplesWarn& warn) {
    SamplesUse use;
    use.count_only = true;
    use.warn = warn;
    return read_samples(fileName, num_in, num_out, use, samples);
}

TrainingSamples stream_training_samples(const std::string& fileName, int num_in, int num_out,
                                        const SampleRun& take, const std::string& progress_name,
                                        int64_t& samples) {
    SamplesUse use;
    use.take = &take;
    use.warn = [](const std::string&) {};  // count_training_samples has warned
    use.progress_name = progress_name;
    return read_samples(fileName, num_in, num_out, use, samples);
}

TrainingSamples read_training_samples_by_stream(const std::string& fileName, int num_in,
                                                int num_out, const SamplesWarn& warn) {
    const int source = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
    if (source < 0) error("Error opening file: " + fileName, -7);
    const std::string where = "Error in training samples file " + fileName + ": ";
    std::string text;
    char chunk[1 << 16];
    for (;;) {
        const ssize_t got = ::read(source, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            const int reason = errno;
            ::close(source);
            refuse_unreadable(where, reason, -7);
        }
        if (got == 0) break;
        text.append(chunk, static_cast<size_t>(got));
    }
    ::close(source);
    MemoryBuffer buffer(text.data(), text.data() + text.size());
    std::istream file(&buffer);
    file.imbue(std::locale::classic());

    int header_in = 0;
    int header_out = 0;
    if (!(file >> header_in >> header_out)) refuse_header(where);
    check_sizes(where, header_in, header_out, num_in, num_out);

    TrainingSamples samples;
    read_ranges(where, num_in, num_out, samples,
                [&file](float& lower, float& upper) { return static_cast<bool>(file >> lower >> upper); });

    // Only the first value of a sample may end the data.
    int64_t sample = 0;
    float value = 0.0f;
    auto next_value = [&]() {
        if (!(file >> value)) refuse_sample(where, sample, num_in, num_out);
        return value;
    };
    std::string stopped_at;
    for (;;) {
        file >> std::ws;
        if (file.eof()) break;
        const char* start = buffer.position();
        if (!(file >> value)) {
            const char* stop = std::min<const char*>(start + 40, text.data() + text.size());
            const char* line_end = std::find_if(start, stop, [](char c) { return c == '\r' || c == '\n'; });
            stopped_at = stopped_at_text(sample, std::string(start, line_end), is_out_of_range(value));
            break;
        }
        ++sample;
        samples.inputs.push_back(value);
        for (int i = 1; i < num_in; ++i) samples.inputs.push_back(next_value());
        for (int k = 0; k < num_out; ++k) samples.targets.push_back(next_value());
    }
    finish_samples(fileName, where, sample, stopped_at, num_in, num_out, warn);
    return samples;
}
