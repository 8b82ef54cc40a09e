// The fatal error exit, random vectors and vector statistics.
#include "util.h"

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <iostream>

namespace {
ErrorHandler g_error_handler = nullptr;
}

void set_error_handler(ErrorHandler handler) { g_error_handler = handler; }

void error(std::string str, int code) {
    if (g_error_handler) {
        g_error_handler(str, code);
    }
    std::cerr << str << std::endl;
    exit(code);
}

std::vector<float> generate_random_vector(int n, float lower_limit, float upper_limit) {
    std::vector<float> values;
    if (n <= 0) return values;
    values.reserve(static_cast<size_t>(n));
    const double range = static_cast<double>(upper_limit) - static_cast<double>(lower_limit);
    for (int i = 0; i < n; ++i) {
        const double r = rand();
        values.push_back(static_cast<float>(lower_limit + range * r / 2147483647.0));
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

int64_t thread_cpu_microseconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}
