// The fatal error exit, random vectors and vector statistics.
#include "util.h"

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <iostream>

namespace {
// Keeps the process-wide state behind fatal exits and random numbers: error consults the handler
// stored here, and random_seed fills g_random, so a random vector depends on the seed and the
// draws before it.
ErrorHandler g_error_handler = nullptr;
}

void set_error_handler(ErrorHandler handler) { g_error_handler = handler; }

void error(std::string str, int code) {
    // A handler that returns does not prevent the exit: control falls through to the message and
    // exit below.
    if (g_error_handler) {
        g_error_handler(str, code);
    }
    std::cerr << str << std::endl;
    exit(code);
}

RandomState g_random = [] {
    RandomState state{};
    return state;
}();

// glibc's srand: 31 words from a Lehmer generator, then 310 outputs discarded.
void random_seed(unsigned seed) {
    int32_t r[34];
    // Zero would stay zero under the multiplication below, so seeds 0 and 1 give the same
    // sequence.
    r[0] = static_cast<int32_t>(seed == 0 ? 1 : seed);
    for (int i = 1; i < 31; ++i) {
        // 16807 * r[i-1] mod (2^31 - 1) without overflow (Schrage's method)
        const int32_t hi = r[i - 1] / 127773;
        const int32_t lo = r[i - 1] % 127773;
        // Can be negative: r[i-1] = 127773 gives hi 1, lo 0 and word -2836, which the next line
        // turns into 2147480811.
        int32_t word = 16807 * lo - 2836 * hi;
        if (word < 0) word += 2147483647;
        r[i] = word;
    }
    for (int i = 31; i < 34; ++i) r[i] = r[i - 31];
    for (int i = 0; i < 34; ++i) g_random.ring[i] = static_cast<uint32_t>(r[i]);
    g_random.position = 0;  // slot of r[0], the oldest value
    for (int i = 0; i < 310; ++i) random_draw();
}

std::vector<float> generate_random_vector(int n, float lower_limit, float upper_limit) {
    std::vector<float> values;
    if (n <= 0) return values;
    values.reserve(static_cast<size_t>(n));
    const double range = static_cast<double>(upper_limit) - static_cast<double>(lower_limit);
    for (int i = 0; i < n; ++i) {
        const double r = random_draw();
        // Rounded to float only once; for limits -1 and 1, a draw of 0 gives -1 and 2147483647
        // gives 1.
        values.push_back(static_cast<float>(lower_limit + range * r / 2147483647.0));
    }
    return values;
}

float vector_mean(std::vector<float> vec) {
    float sum = 0.0f;
    for (float v : vec) sum += v;
    // An empty vector gives 0/0, which is NaN.
    return sum / static_cast<float>(vec.size());
}

float vector_abs_mean(std::vector<float> vec) {
    float sum = 0.0f;
    for (float v : vec) sum += std::fabs(v);
    return sum / static_cast<float>(vec.size());
}

float vector_max(std::vector<float> vec) {
    // The lowest finite float, so all-negative input works; an empty vector returns it, and fmaxf
    // skips NaN elements.
    float best = -3.40282347e38f;
    for (float v : vec) best = fmaxf(best, v);
    return best;
}

float vector_stdev(std::vector<float> vec) {
    const float mean = vector_mean(vec);
    float sum = 0.0f;
    for (float v : vec) sum += (v - mean) * (v - mean);
    // Divides by n, not n - 1: {1, 3} gives 1.
    return std::sqrt(sum / static_cast<float>(vec.size()));
}

int64_t thread_cpu_microseconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    // Whole microseconds, rounded down: 2 s and 1500 ns give 2000001.
    return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}
