// The training samples reader against the stream reader it must agree with:
// the same values, warnings and errors on awkward files, large ones included,
// also when it only counts the samples or hands them out a read at a time;
// a header that announces more than the file holds; the progress line.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <random>

#include "device/soft_device.h"
#include "samples_file.h"
#include "test_support.h"
#include "util.h"

namespace {

// What one reader made of a file: its values, or its error; and its warnings.
struct Outcome {
    int code = 0;
    std::string message;
    std::string warnings;
    TrainingSamples samples;
};

template <class Reader>
Outcome read_with(Reader reader, const std::string& path, int num_in, int num_out) {
    Outcome outcome;
    testing::internal::CaptureStderr();
    try {
        outcome.samples = reader(path, num_in, num_out, SamplesWarn{});
    } catch (const swarmnet::Error& refused) {
        outcome.code = refused.code;
        outcome.message = refused.what();
    }
    outcome.warnings = testing::internal::GetCapturedStderr();
    return outcome;
}

// Bit for bit, so that -0 and 0 differ.
bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

// An MPI job's two readings of the file at `path`, the one that counts its
// samples and the one that hands them out a read at a time, against `whole`,
// the reader's outcome: the same refusal, the counting reading's warning, no
// sample kept by either, the same count, and the runs, joined, the samples.
void expect_job_readings_agree(const std::string& path, int num_in, int num_out, const Outcome& whole) {
    int64_t counted = -1;
    const Outcome count = read_with(
        [&counted](const std::string& file, int in, int out, const SamplesWarn& warn) {
            return count_training_samples(file, in, out, counted, warn);
        },
        path, num_in, num_out);
    TrainingSamples joined;
    int64_t streamed = -1;
    const Outcome stream = read_with(
        [&](const std::string& file, int in, int out, const SamplesWarn&) {
            const SampleRun take = [&](int64_t first, const float* inputs, const float* targets, int64_t n) {
                const size_t I = (whole.samples.in_ranges.size()) / 2;
                const size_t O = (whole.samples.out_ranges.size()) / 2;
                EXPECT_GT(n, 0);
                EXPECT_EQ(static_cast<size_t>(first) * I, joined.inputs.size()) << "runs in file order";
                joined.inputs.insert(joined.inputs.end(), inputs, inputs + n * I);
                joined.targets.insert(joined.targets.end(), targets, targets + n * O);
            };
            return stream_training_samples(file, in, out, take, file, streamed);
        },
        path, num_in, num_out);
    for (const Outcome* job : {&count, &stream}) {
        EXPECT_EQ(job->code, whole.code);
        EXPECT_EQ(job->message, whole.message);
        EXPECT_TRUE(job->samples.inputs.empty() && job->samples.targets.empty());
    }
    EXPECT_EQ(count.warnings, whole.warnings);
    EXPECT_EQ(stream.warnings, "") << "the counting reading has warned";
    if (whole.code != 0) return;
    const int64_t samples = static_cast<int64_t>(whole.samples.targets.size() / (whole.samples.out_ranges.size() / 2));
    EXPECT_EQ(counted, samples);
    EXPECT_EQ(streamed, samples);
    for (const Outcome* job : {&count, &stream}) {
        EXPECT_TRUE(same_bits(job->samples.in_ranges, whole.samples.in_ranges));
        EXPECT_TRUE(same_bits(job->samples.out_ranges, whole.samples.out_ranges));
    }
    EXPECT_TRUE(same_bits(joined.inputs, whole.samples.inputs));
    EXPECT_TRUE(same_bits(joined.targets, whole.samples.targets));
}

// Reads `content` as a samples file of `num_in` inputs and `num_out` outputs
// with both readers and requires the same outcome; returns it.
Outcome read_both(const std::string& content, int num_in = 2, int num_out = 1) {
    ScratchDir dir;
    const std::string path = dir.file("samples", content);
    const Outcome fast = read_with(read_training_samples, path, num_in, num_out);
    const Outcome stream = read_with(read_training_samples_by_stream, path, num_in, num_out);
    EXPECT_EQ(fast.code, stream.code);
    EXPECT_EQ(fast.message, stream.message);
    EXPECT_EQ(fast.warnings, stream.warnings);
    EXPECT_TRUE(same_bits(fast.samples.in_ranges, stream.samples.in_ranges));
    EXPECT_TRUE(same_bits(fast.samples.out_ranges, stream.samples.out_ranges));
    EXPECT_TRUE(same_bits(fast.samples.inputs, stream.samples.inputs))
        << fast.samples.inputs.size() << " against " << stream.samples.inputs.size() << " inputs";
    EXPECT_TRUE(same_bits(fast.samples.targets, stream.samples.targets))
        << fast.samples.targets.size() << " against " << stream.samples.targets.size() << " targets";
    expect_job_readings_agree(path, num_in, num_out, fast);
    return fast;
}

const std::string kHeader = "2 1\n0 1\n0 1\n0 1\n";

std::string repeat(const std::string& text, size_t times) {
    std::string out;
    out.reserve(text.size() * times);
    for (size_t i = 0; i < times; ++i) out += text;
    return out;
}

// Samples of decimals with 8 and 9 significant digits, the point anywhere
// among them, some signed: beyond 2^24 a mantissa is no exact float, and
// converting it first and dividing after rounds twice.
std::string long_mantissas() {
    std::mt19937 generator(8);
    std::string samples = kHeader + "1677721.7 -16777.217 .16777217\n";
    for (int digits : {8, 9}) {
        std::uniform_int_distribution<int> first(1, 9), other(0, 9), point(0, digits), sign(0, 2);
        for (int value = 0; value < 3000; ++value) {
            std::string word = sign(generator) == 0 ? "-" : sign(generator) == 0 ? "+" : "";
            const int point_at = point(generator);
            for (int d = 0; d < digits; ++d) {
                if (d == point_at) word += '.';
                word += static_cast<char>('0' + (d == 0 ? first(generator) : other(generator)));
            }
            samples += word + (value % 3 == 2 ? "\n" : " ");
        }
    }
    return samples;
}

// The iris example's files in `dir`, with a short training's settings.
void copy_iris(const ScratchDir& dir) {
    const std::string examples = SWARMNET_SOURCE_DIR "/examples/iris/";
    dir.file("iris.nnet", read_file(examples + "iris.nnet"));
    dir.file("iris.samples", read_file(examples + "iris.samples"));
    dir.file("quick.pso", "Population size: 4\nIterations: 2\nSeed: 1\n");
}

}  // namespace

// Each case names what it shows; the expected outcome of a few is spelled out
// below as well, so that the two readers cannot agree on a wrong reading.
TEST(SamplesReader, ReadsAwkwardFilesAsTheStreamDoes) {
    const std::pair<const char*, std::string> cases[] = {
        {"signs", kHeader + "+1 -0 +.5\n-.5 +0. -1.\n"},
        {"exponents", kHeader + "1e2 1E-2 1.5e+3\n2.e1 .5e-1 0e400\n"},
        {"joined_words", kHeader + "1-2 3\n1.2.3 4\n+5-6+7\n"},
        {"exponent_then_more", kHeader + "1e5e3 0 0\n"},
        {"exponent_without_digits_first", kHeader + "0 0 0\n1e 0 0\n"},
        {"exponent_without_digits_inside", kHeader + "0 0 1e+\n"},
        {"exponent_at_the_end", kHeader + "0 0 1e"},
        {"hex", kHeader + "0x10 1\n"},
        {"hex_float", kHeader + "0 0 0\n0x1p3 0 0\n"},
        {"inf_first", kHeader + "0 0 0\ninf 0 0\n"},
        {"inf_inside", kHeader + "0 -inf 0\n"},
        {"nan_first", kHeader + "0 0 0\nNaN 0 0\n"},
        {"nan_inside", kHeader + "0 0 nan\n"},
        {"infinity_range", "2 1\n0 infinity\n"},
        {"text_after_samples", kHeader + "0 0 0\n1 1 1\nend of data\n"},
        {"text_after_samples_no_line_end", kHeader + "0 0 0\nNA"},
        {"long_text_after_samples", kHeader + "0 0 0\n" + std::string(60, 'x') + "\n"},
        {"out_of_range_first", kHeader + "0 0 0\n-1e39 1 1\n"},
        {"out_of_range_inside", kHeader + "0 3.4028236e38 0\n"},
        {"largest_floats", kHeader + "3.4028235e38 -3.4028235e38 1e38\n"},
        {"underflow", kHeader + "1e-50 -1e-50 1e-45\n7e-46 1e-40 -1e-400\n"},
        {"many_digits", kHeader + "0.1234567890123456789 123456789012345678901234567890 16777217\n"
                                  "9999999 99999999 0.00000001\n"},
        {"leading_zeros", kHeader + "0000.5000 -000 007\n"},
        {"sign_then_sign", kHeader + "0 0 0\n+-1 0 0\n"},
        {"lone_sign_and_point", kHeader + "0 0 0\n- . 0\n"},
        {"point_then_exponent", kHeader + "0 0 0\n.e5 0 0\n"},
        {"last_line_without_line_end", kHeader + "0 0 0\n1 1 1"},
        {"crlf", "2 1\r\n0 1\r\n0 1\r\n0 1\r\n0 0 0\r\n1 1 1\r\n"},
        {"crlf_text_after", "2 1\r\n0 1\r\n0 1\r\n0 1\r\n0 0 0\r\nNA 1 1\r\n"},
        {"tabs_and_form_feeds", "2\t1\v0 1\f0 1\r0 1\n0\t0\t0\n"},
        {"nul_byte", kHeader + "0 0 0\n" + std::string("1\0 1 1\n", 7)},
        {"last_sample_cut", kHeader + "0 0 0\n1 1\n"},
        {"no_sample", kHeader},
        {"no_sample_before_text", kHeader + "NA 0 1"},
        {"empty", ""},
        {"white_space_only", " \n\t\n"},
        {"header_signs", "+2 1\n0 1\n0 1\n0 1\n0 0 0\n"},
        {"header_not_integers", "2.5 1\n"},
        {"header_joined_with_range", "2 1.0 1 0 1 0 1 0 0 0\n"},
        {"header_too_large", "99999999999 1\n"},
        {"range_joined", "2 1 0-1 0 1 0 1 0 0 0\n"},
        {"range_not_a_number", "2 1\n0 1\n0 x\n"},
        {"equal_bounds", "2 1\n0 1\n3 3\n0 1\n0 0 0\n"},
        {"output_range_cut", "2 1\n0 1\n0 1\n0\n"},
        {"eight_and_nine_digit_mantissas", long_mantissas()},
    };
    for (const auto& [name, content] : cases) {
        SCOPED_TRACE(name);
        read_both(content);
    }

    const Outcome joined = read_both(kHeader + "1-2 3\n1.2.3 4\n+5-6+7\n");
    EXPECT_EQ(joined.samples.inputs, (std::vector<float>{1, -2, 1.2f, 0.3f, 5, -6}));
    EXPECT_EQ(joined.samples.targets, (std::vector<float>{3, 4, 7}));
    const Outcome hex = read_both(kHeader + "0x10 1\n");
    EXPECT_EQ(hex.code, -10);  // 0, then the refused word x10
    const Outcome inf = read_both(kHeader + "0 0 0\ninf 0 0\n");
    EXPECT_NE(inf.warnings.find("at \"inf 0 0\", which is not a number; the 1 sample before it"),
              std::string::npos)
        << inf.warnings;
    const Outcome crlf = read_both("2 1\r\n0 1\r\n0 1\r\n0 1\r\n0 0 0\r\nNA 1 1\r\n");
    EXPECT_NE(crlf.warnings.find("at \"NA 1 1\", which"), std::string::npos) << crlf.warnings;
}

// Files larger than one read of the file, converted in pieces by several
// threads: the pieces' ends, the reads' ends and a sample spread over lines
// must not change what is read or where a refusal is reported.
TEST(SamplesReader, LargeFilesReadAsTheStreamDoes) {
    const size_t kRead = size_t{16} << 20;  // the reader's reads (in samples_file.cpp)
    const std::string line = "0.5 -0.25 1.125\n";
    const std::string lines = kHeader + repeat(line, (kRead + kRead / 2) / line.size());
    {
        SCOPED_TRACE("lines");
        EXPECT_EQ(read_both(lines).code, 0);
    }
    {
        SCOPED_TRACE("lines, cut inside the last sample");
        EXPECT_EQ(read_both(lines + "1 1\n").code, -10);
    }
    {
        SCOPED_TRACE("lines, text inside a sample in the middle");
        std::string middle = lines;
        middle.replace(kRead - 7, 1, "x");
        EXPECT_EQ(read_both(middle).code, -10);
    }
    {
        SCOPED_TRACE("one value per line, text at a sample's start past the first read");
        std::string one_per_line = kHeader + repeat("0.5\n-2\n1e1\n", kRead / 11);
        EXPECT_NE(read_both(one_per_line + "NA\n1\n1\n").warnings, "");
    }
    {
        SCOPED_TRACE("one value per line, the first read ending after two inputs of a sample");
        // 20 bytes of header, then 11 bytes a sample: 7 bytes of a sample fill the read.
        const std::string shifted = kHeader + "\n\n\n\n" + repeat("0.5\n-2\n1e1\n", kRead / 10);
        EXPECT_EQ(read_both(shifted).code, 0);
    }
    {
        SCOPED_TRACE("text at a sample's start in the first of the window's pieces");
        // Several workers convert the window in several pieces; the later
        // pieces' values come after the text, and are not samples.
        soft_device::set_worker_count(4);
        const std::string early = kHeader + repeat(line, 1000) + "NA 0 0\n" + repeat(line, kRead / line.size());
        const Outcome stopped = read_both(early);
        restore_software_device_defaults();
        EXPECT_NE(stopped.warnings.find("at \"NA 0 0\", which is not a number; the 1000 samples before it are used"),
                  std::string::npos)
            << stopped.warnings;
    }
    {
        SCOPED_TRACE("one line, text quoted across the end of the first read");
        std::string one_line = "2 1 0 1 0 1 0 1 ";
        while (one_line.size() + 6 <= kRead - 10) one_line += "1 2 3 ";
        one_line.resize(kRead - 10, ' ');  // NA begins a sample 10 bytes before the read's end
        one_line += "NA " + repeat("7 ", 40);
        const Outcome stopped = read_both(one_line);
        EXPECT_NE(stopped.warnings.find("at \"NA 7 7 7"), std::string::npos) << stopped.warnings;
    }
}

// A word is read whole, as stream extraction reads it, up to 16 MiB (the
// reader's read); a run without white space of that length or more is not
// read to its end but taken as text that is not a number, so that a damaged
// tail (gigabytes without a blank) costs no more memory than a read.
TEST(SamplesReader, RunsOfTheLongestWordsLengthAreNotANumber) {
    const size_t kLongest = size_t{16} << 20;  // kLongestRun in samples_file.cpp
    const std::string first = kHeader + "0 0 0\n";
    {
        SCOPED_TRACE("one byte short: a number, as the stream reads it");
        const Outcome read = read_both(first + std::string(kLongest - 2, '0') + "1 0 0\n");
        EXPECT_EQ(read.samples.inputs, (std::vector<float>{0, 0, 1, 0}));
    }
    const struct {
        const char* name;
        std::string before, run;
        int code;
    } cases[] = {
        {"a sample's first word", first, std::string(kLongest - 1, '0') + "1 0 0\n", 0},
        {"a NUL-filled tail", first, std::string(kLongest + 100, '\0'), 0},
        {"inside a sample", first, "0 " + std::string(kLongest, '0') + " 0\n", -10},
        {"a NUL-filled file", "", std::string(kLongest + 100, '\0'), -8},
        {"a range", "2 1\n0 1\n", std::string(kLongest - 1, '0') + "1 2\n0 1\n0 0 0\n", -9},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        const std::string path = dir.file("samples", c.before + c.run);
        const Outcome fast = read_with(read_training_samples, path, 2, 1);
        EXPECT_EQ(fast.code, c.code) << fast.message;
        if (c.code == 0) {
            EXPECT_EQ(fast.samples.targets, std::vector<float>{0});
            EXPECT_NE(fast.warnings.find("reading stopped at sample 2, at \"" + printable_text(c.run.substr(0, 40)) +
                                         "\", which is not a number; the 1 sample before it is used"),
                      std::string::npos)
                << fast.warnings;
        }
        expect_job_readings_agree(path, 2, 1, fast);
    }
}

// A read that fails is a refusal of the file, never the end of its samples:
// in the middle of the file (a disk error, from a stand-in for read) and at
// its first read (a folder, which opens).
TEST(SamplesReader, ReadErrorRefusesTheFile) {
    ScratchDir dir;
    copy_iris(dir);
    const std::string samples = read_file(dir / "iris.samples");
    size_t line_60 = 0;
    for (int line = 1; line < 60; ++line) line_60 = samples.find('\n', line_60) + 1;
    const RunResult run = run_command(
        dir.path(), "SWARMNET_READ_SHIM='" + std::to_string(line_60) + ":iris.samples' LD_PRELOAD='" SWARMNET_READ_SHIM
                    "' ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0\" '" SWARMNET_BINARY
                    "' train iris.nnet iris.samples quick.pso");
    EXPECT_EQ(run.status, 249) << run.out;
    EXPECT_EQ(run.err, "Error in training samples file iris.samples: it cannot be read (Input/output error)\n");
    EXPECT_FALSE(fs::exists(dir.path() / "network.nn"));

    const std::string folder = dir / "folder";
    fs::create_directory(folder);
    const std::string refusal = "Error in training samples file " + folder + ": it cannot be read (Is a directory)";
    const Outcome fast = read_with(read_training_samples, folder, 2, 1);
    const Outcome stream = read_with(read_training_samples_by_stream, folder, 2, 1);
    for (const Outcome* reader : {&fast, &stream}) {
        EXPECT_EQ(reader->code, -7);
        EXPECT_EQ(reader->message, refusal);
    }
    expect_job_readings_agree(folder, 2, 1, fast);
}

// The iris samples with a sparse 8 GiB tail of NULs (as a crash leaves a file)
// train under a 4 GiB address space: the tail ends the samples with the
// warning, and neither the read nor the room made for the samples grows with it.
TEST(SamplesReader, DamagedTailIsNotHeldInMemory) {
#ifdef SWARMNET_SANITIZED
    GTEST_SKIP() << "the sanitizers' shadow memory does not fit a 4 GiB address space";
#endif
    ScratchDir dir;
    copy_iris(dir);
    fs::resize_file(dir / "iris.samples", uintmax_t{8} << 30);
    const RunResult run = run_command(
        dir.path(), "ulimit -v 4194304 && '" SWARMNET_BINARY "' train iris.nnet iris.samples quick.pso");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("; the 105 samples before it are used\n"), std::string::npos) << run.err;
}

// A header is never trusted for a size: one that announces two billion inputs
// in a 16-byte file is refused for the range the file lacks, well inside a
// 4 GiB address space.
TEST(SamplesReader, HugeHeaderInASmallFileIsRefusedWithoutAllocating) {
#ifdef SWARMNET_SANITIZED
    GTEST_SKIP() << "the sanitizers' shadow memory does not fit a 4 GiB address space";
#endif
    ScratchDir dir;
    dir.file("huge.nnet", "2000000000 1\n");
    const std::string samples = dir.file("huge.samples", "2000000000 1\n0 1");
    ASSERT_EQ(read_file(samples).size(), 16u);
    const RunResult run =
        run_command(dir.path(), "ulimit -v 4194304 && '" SWARMNET_BINARY "' train huge.nnet huge.samples");
    EXPECT_EQ(run.status, 247) << run.err;
    EXPECT_EQ(run.err,
              "Error in training samples file huge.samples: the range of input 2 is not two numbers "
              "(lower bound, upper bound)\n");
}

// The progress line appears on a terminal only, and ends its line.
TEST(SamplesReader, ProgressShowsOnATerminalOnly) {
    const int terminal = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(terminal, 0);
    ASSERT_EQ(grantpt(terminal), 0);
    ASSERT_EQ(unlockpt(terminal), 0);
    const int shown = ::open(ptsname(terminal), O_RDWR | O_NOCTTY);
    ASSERT_GE(shown, 0);
    {
        ReadProgress progress("big.samples", int64_t{10} << 20, shown, 0.0);
        progress.update(int64_t{5} << 20);
        progress.update(int64_t{10} << 20);
    }
    // The terminal may hand the text over in several reads: gather it up to
    // the line end (or give up after a few seconds, and compare what came).
    std::string shown_text;
    while (shown_text.empty() || shown_text.back() != '\n') {
        pollfd ready{terminal, POLLIN, 0};
        if (::poll(&ready, 1, 5000) <= 0) break;
        char text[512];
        const ssize_t got = ::read(terminal, text, sizeof text);
        if (got <= 0) break;
        shown_text.append(text, static_cast<size_t>(got));
    }
    EXPECT_EQ(shown_text,
              "\rReading big.samples: 5 of 10 MiB (50 %)\rReading big.samples: 10 of 10 MiB (100 %)\r\n");
    ::close(shown);
    ::close(terminal);

    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    {
        ReadProgress progress("big.samples", -1, ends[1], 0.0);
        progress.update(int64_t{5} << 20);
    }
    ::close(ends[1]);
    char piped[64];
    EXPECT_EQ(::read(ends[0], piped, sizeof piped), 0);
    ::close(ends[0]);
}
