// The error (thrown) and warnings, random vectors and vector statistics.
#include "util.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <locale>
#include <random>
#include <sstream>

#include "swarmnet/swarmnet.h"

// The public error type is defined here, beside the one function that throws
// it, so that every file below the public entry points can throw it.
swarmnet::Error::Error(const std::string& message, int code_) : std::runtime_error(message), code(code_) {}

void error(std::string str, int code) { throw swarmnet::Error(str, code); }

void refuse_unreadable(const std::string& where, int reason, int code) {
    error(where + "it cannot be read (" + std::strerror(reason) + ")", code);
}

namespace {

// Told by the MPI job rather than asked of it: the job reads samples files,
// whose reader warns through this file, so the job sits above it.
std::atomic<bool> g_shows_messages{true};

}  // namespace

void set_shows_messages(bool shows) { g_shows_messages.store(shows, std::memory_order_relaxed); }

// Every process of an MPI job reads the same files and so meets the same
// warnings: rank 0 prints them, as it prints every other line.
void warning(const std::string& message) {
    if (!g_shows_messages.load(std::memory_order_relaxed)) return;
    std::cerr << "Warning: " << message << std::endl;
}

std::string float_text(float value) {
    std::ostringstream text;
    text.imbue(std::locale::classic());
    text << value;
    return text.str();
}

std::string printable_text(const std::string& text) {
    std::string shown;
    shown.reserve(text.size());
    for (const char c : text) {
        const unsigned char byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && c != '\t') || byte == 0x7f) {
            static const char kHex[] = "0123456789abcdef";
            shown += "\\x";
            shown += kHex[byte >> 4];
            shown += kHex[byte & 0xf];
        } else {
            shown += c;
        }
    }
    return shown;
}

// glibc's srand: 31 words from a Lehmer generator, then 310 outputs discarded.
void random_seed(RandomState& state, unsigned seed) {
    int32_t r[34];
    r[0] = static_cast<int32_t>(seed == 0 ? 1 : seed);
    for (int i = 1; i < 31; ++i) {
        // 16807 * r[i-1] mod (2^31 - 1) without overflow (Schrage's method)
        const int32_t hi = r[i - 1] / 127773;
        const int32_t lo = r[i - 1] % 127773;
        int32_t word = 16807 * lo - 2836 * hi;
        if (word < 0) word += 2147483647;
        r[i] = word;
    }
    for (int i = 31; i < 34; ++i) r[i] = r[i - 31];
    for (int i = 0; i < 34; ++i) state.ring[i] = static_cast<uint32_t>(r[i]);
    state.position = 0;  // slot of r[0], the oldest value
    for (int i = 0; i < 310; ++i) random_draw(state);
}

RandomState seeded_random(unsigned seed) {
    RandomState state;
    random_seed(state, seed);
    return state;
}

namespace {

// splitmix64's finaliser: every input bit moves about half the output bits.
uint64_t mix_bits(uint64_t x) {
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

}  // namespace

unsigned fresh_seed() {
    uint64_t entropy = 0;
    try {
        std::random_device source;
        entropy = (static_cast<uint64_t>(source()) << 32) | source();
    } catch (const std::exception&) {
        // No system random source: the clock and the process id still differ.
    }
    const uint64_t now = static_cast<uint64_t>(
        std::chrono::high_resolution_clock::now().time_since_epoch().count());
    const uint64_t pid = static_cast<uint64_t>(getpid());
    const uint64_t mixed = mix_bits(entropy ^ mix_bits(now ^ mix_bits(pid)));
    return static_cast<unsigned>(mixed ^ (mixed >> 32));
}

void random_draws(RandomState& state, int* out, int count) {
    // The sequence laid out in time order, oldest first, so that r[i] =
    // r[i-3] + r[i-31] needs no wrap-around; 34 values of history lead it.
    constexpr int kBatch = 4096;
    uint32_t history[34 + kBatch];
    while (count > 0) {
        const int n = count < kBatch ? count : kBatch;
        for (int m = 0; m < 34; ++m) {
            const unsigned slot = state.position + m;
            history[m] = state.ring[slot >= 34 ? slot - 34 : slot];
        }
        // Three interleaved chains: r[i] = r[i-3] + r[i-31] needs the value
        // three steps back, so r[i], r[i+1], r[i+2] each extend their own chain
        // held in a register; only the r[i-31] terms are loaded.
        uint32_t a = history[31], b = history[32], c = history[33];
        int k = 0;
        for (; k + 3 <= n; k += 3) {
            a += history[3 + k];
            history[34 + k] = a;
            b += history[4 + k];
            history[35 + k] = b;
            c += history[5 + k];
            history[36 + k] = c;
        }
        for (; k < n; ++k) history[34 + k] = history[31 + k] + history[3 + k];
        for (k = 0; k < n; ++k) out[k] = static_cast<int>(history[34 + k] >> 1);
        for (int m = 0; m < 34; ++m) state.ring[m] = history[n + m];
        state.position = 0;
        out += n;
        count -= n;
    }
}

namespace {

// Row m of a jump of `steps` values gives value r[i + steps - 34 + m] as a
// combination of r[i-31] .. r[i-1]. It is built by running the recurrence on
// coefficient vectors: start with the 31 unit vectors and add as the generator
// adds.
struct JumpMatrix {
    uint32_t row[34][31] = {};

    JumpMatrix() = default;
    explicit JumpMatrix(int steps) {
        uint32_t window[34][31];  // coefficients of the last 34 values, a ring as in RandomState
        for (int m = 0; m < 34; ++m) {
            for (int j = 0; j < 31; ++j) window[m][j] = (m >= 3 && j == m - 3) ? 1u : 0u;
        }
        unsigned oldest = 0;  // slot of r[n-34] while computing r[n]
        for (int n = 0; n < steps; ++n) {
            const unsigned minus3 = oldest + 31 >= 34 ? oldest + 31 - 34 : oldest + 31;
            const unsigned minus31 = oldest + 3 >= 34 ? oldest + 3 - 34 : oldest + 3;
            for (int j = 0; j < 31; ++j) window[oldest][j] = window[minus3][j] + window[minus31][j];
            oldest = oldest + 1 == 34 ? 0 : oldest + 1;
        }
        for (int m = 0; m < 34; ++m) {
            const unsigned slot = oldest + m >= 34 ? oldest + m - 34 : oldest + m;
            for (int j = 0; j < 31; ++j) row[m][j] = window[slot][j];
        }
    }
};

// The jump of `jumps` x kRandomJump values for every count from 1 to
// kRandomLongJump / kRandomJump, each the one before it followed by one more:
// after the first a values, the last 31 of them are rows 3..33 of that jump
// times r[i-31] .. r[i-1], and the next jump's rows combine those 31.
struct JumpMatrices {
    static constexpr int kCount = kRandomLongJump / kRandomJump;
    JumpMatrix jump[kCount] = {JumpMatrix(kRandomJump)};  // jump[k]: k + 1 jumps

    JumpMatrices() {
        const JumpMatrix& one = jump[0];
        for (int k = 1; k < kCount; ++k) {
            for (int m = 0; m < 34; ++m) {
                for (int j = 0; j < 31; ++j) {
                    uint32_t value = 0;
                    for (int i = 0; i < 31; ++i) value += one.row[m][i] * jump[k - 1].row[3 + i][j];
                    jump[k].row[m][j] = value;
                }
            }
        }
    }
};

void apply_jump(const JumpMatrix& jump, RandomState& state) {
    uint32_t last[31];  // r[i-31] .. r[i-1]
    for (int j = 0; j < 31; ++j) {
        const unsigned slot = state.position + 3 + j;
        last[j] = state.ring[slot % 34];
    }
    for (int m = 0; m < 34; ++m) {
        uint32_t value = 0;
        for (int j = 0; j < 31; ++j) value += jump.row[m][j] * last[j];
        state.ring[m] = value;
    }
    state.position = 0;
}

}  // namespace

// Each matrix is built once, on first use (thread-safe).
void random_jump(RandomState& state) {
    static const JumpMatrix jump(kRandomJump);
    apply_jump(jump, state);
}

void random_jumps(RandomState& state, int jumps) {
    static const JumpMatrices matrices;
    apply_jump(matrices.jump[jumps - 1], state);
}

void random_long_jump(RandomState& state) {
    static const JumpMatrix jump(kRandomLongJump);
    apply_jump(jump, state);
}

std::vector<float> generate_random_vector(RandomState& random, int n, float lower_limit,
                                          float upper_limit) {
    std::vector<float> values;
    if (n <= 0) return values;
    values.resize(static_cast<size_t>(n));
    const double range = static_cast<double>(upper_limit) - static_cast<double>(lower_limit);
    // The draws in batches: the same values one call at a time gives.
    constexpr int kBatch = 8192;
    int draws[kBatch];
    for (int first = 0; first < n; first += kBatch) {
        const int count = n - first < kBatch ? n - first : kBatch;
        random_draws(random, draws, count);
        for (int i = 0; i < count; ++i) {
            const double r = draws[i];
            values[static_cast<size_t>(first + i)] = static_cast<float>(lower_limit + range * r / 2147483647.0);
        }
    }
    return values;
}

float vector_mean(std::vector<float> vec) {
    float sum = 0.0f;
    for (float v : vec) sum += v;
    return sum / static_cast<float>(vec.size());
}

float vector_abs_mean(std::vector<float> vec) {
    float sum = 0.0f;
    for (float v : vec) sum += std::fabs(v);
    return sum / static_cast<float>(vec.size());
}

float vector_max(std::vector<float> vec) {
    float best = -3.40282347e38f;
    for (float v : vec) best = fmaxf(best, v);
    return best;
}

float vector_stdev(std::vector<float> vec) {
    const float mean = vector_mean(vec);
    float sum = 0.0f;
    for (float v : vec) sum += (v - mean) * (v - mean);
    return std::sqrt(sum / static_cast<float>(vec.size()));
}

int64_t thread_cpu_microseconds() { return device::ThreadProcessorMicroseconds(); }

int64_t host_time_microseconds() { return thread_cpu_microseconds() + device::HostWaitMicroseconds(); }

void exit_on_device_error(const char* step, long pass) { exit_on_device_error(device::GetLastError(), step, pass); }

void exit_on_device_error(device::Error failure, const char* step, long pass) {
    if (failure == device::Success) return;
    std::string message = std::string("Device error in ") + step;
    if (pass >= 0) message += ", pass " + std::to_string(pass);
    error(message + ": " + device::GetErrorString(failure), -31);
}

// ---- progress of a long read ---------------------------------------------------

namespace {

int64_t wall_microseconds() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

ReadProgress::ReadProgress(std::string name, int64_t total_bytes, int fd, double after_seconds)
    : name_(std::move(name)),
      total_(total_bytes),
      fd_(fd),
      terminal_(g_shows_messages.load(std::memory_order_relaxed) && ::isatty(fd) == 1),
      start_us_(wall_microseconds()),
      after_us_(static_cast<int64_t>(after_seconds * 1e6)) {}

ReadProgress::~ReadProgress() {
    if (last_draw_us_ < 0) return;
    if (drawn_ != read_) draw();
    const char line_end = '\n';
    if (::write(fd_, &line_end, 1) != 1) {
        // a terminal that cannot take the line loses nothing else
    }
}

void ReadProgress::update(int64_t bytes_read) {
    read_ = bytes_read;
    if (!terminal_) return;
    const int64_t now = wall_microseconds();
    if (now - start_us_ < after_us_) return;
    if (last_draw_us_ >= 0 && now - last_draw_us_ < 200000) return;
    last_draw_us_ = now;
    draw();
}

void ReadProgress::draw() {
    drawn_ = read_;
    std::string line = "\rReading " + name_ + ": " + std::to_string(read_ >> 20);
    if (total_ > 0) {
        line += " of " + std::to_string(total_ >> 20) + " MiB (" +
                std::to_string(std::min<int64_t>(100, 100 * read_ / total_)) + " %)";
    } else {
        line += " MiB";
    }
    if (::write(fd_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
        // a progress line that cannot be shown is only a progress line
    }
}

int64_t physical_memory_bytes() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGE_SIZE);
    return pages > 0 && page_size > 0 ? static_cast<int64_t>(pages) * page_size : INT64_MAX;
}
