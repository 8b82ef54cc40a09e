// Shared helpers of swarmnet: the fatal error exit, random vectors, small vector
// statistics, and the event timer with the device error check that every timed
// step of the driver and of the training loop uses.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "device/runtime.h"

// Writes `str` and a line end to standard error and ends the process with `code`
// (negative; the parent sees it modulo 256). Never returns.
[[noreturn]] void error(std::string str, int code);

// Fuzz targets and tests replace the process exit with their own handler (which
// must not return, typically it throws); the shipped program never installs one.
using ErrorHandler = void (*)(const std::string& message, int code);
void set_error_handler(ErrorHandler handler);

// `n` values uniform over [lower_limit, upper_limit], drawn with the C library
// generator in order; empty for n <= 0.
std::vector<float> generate_random_vector(int n, float lower_limit, float upper_limit);

float vector_mean(std::vector<float> vec);
float vector_abs_mean(std::vector<float> vec);
float vector_max(std::vector<float> vec);
float vector_stdev(std::vector<float> vec);

// Processor time consumed by the calling thread alone, in microseconds (the
// resolution of the C library's clock()). The software device's workers run
// kernels as a GPU would, so their time must not count against a time limit.
int64_t thread_cpu_microseconds();

// ---- event timer and device error check -------------------------------------

struct event_pair {
    device::Event start;
    device::Event end;
};

// Waits for the device, then reports (and clears) a pending device error under
// the label `message`. The run always goes on.
inline void check_cuda_error(const char* message) {
    device::DeviceSynchronize();
    device::Error error = device::GetLastError();
    if (error != device::Success) {
        printf("CUDA error after %s: %s\n", message, device::GetErrorString(error));
    }
}

inline void start_timer(event_pair* p) {
    device::EventCreate(&p->start);
    device::EventCreate(&p->end);
    device::EventRecord(p->start, 0);
}

// Records the end event, returns the milliseconds since the start event and
// destroys both events. Statuses are deliberately not examined.
inline float elapsed_time(event_pair* p) {
    float elapsed_time_ = 0.0f;
    device::EventRecord(p->end, 0);
    device::EventSynchronize(p->end);
    device::EventElapsedTime(&elapsed_time_, p->start, p->end);
    device::EventDestroy(p->start);
    device::EventDestroy(p->end);
    return elapsed_time_;
}

inline void stop_timer(event_pair* p, const char* kernel_name) {
    float elapsed = 0.0f;
    device::EventRecord(p->end, 0);
    device::EventSynchronize(p->end);
    device::EventElapsedTime(&elapsed, p->start, p->end);
    printf("%s took %.1f ms\n", kernel_name, elapsed);
    device::EventDestroy(p->start);
    device::EventDestroy(p->end);
}
