// Shared helpers of swarmnet: the error (thrown) and warnings, random vectors, small vector
// statistics, and the event timer with the device error check that every timed
// step of the driver and of the training loop uses.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "device/runtime.h"
#include "random_state.h"

// Throws swarmnet::Error (swarmnet.h) carrying `str` and `code` (negative, as
// the table of exit statuses lists it). Nothing in the core ends the process:
// the command line's main prints the message and ends with the code (the
// parent sees it modulo 256); a library caller gets the exception.
[[noreturn]] void error(std::string str, int code);

// The refusal of an input file that opened but whose reading failed (a folder
// given in its place, a disk error): "<where>it cannot be read (<the system's
// text for `reason`>)", with `code`, the file's code for one that cannot be
// opened. `where` is the file's message prefix ("Error in ... file NAME: ").
[[noreturn]] void refuse_unreadable(const std::string& where, int reason, int code);

// Writes "Warning: ", `message` and a line end to standard error (in an MPI job,
// rank 0 alone); the run goes on.
void warning(const std::string& message);

// Whether this process shows warnings and the progress of long reads: every
// process of an MPI job reads the same files and meets the same warnings, so
// only rank 0 shows them. Shown unless set; the MPI job sets it as it starts
// (mpi_job::start), before any thread reads it.
void set_shows_messages(bool shows);

// `value` as standard output prints it (6 significant digits): the numbers
// that a message quotes from a file or a setting.
std::string float_text(float value);

// `text` from a file as a message may quote it: every control character but
// the tab written as \xHH, so that a damaged file's bytes (NULs, escape
// sequences) reach the terminal as visible text and never as commands to it.
std::string printable_text(const std::string& text);

// ---- random numbers -------------------------------------------------------------
// The C library generator's own sequence: random_seed(state, s) then
// random_draw(state) give exactly what srand(s) then rand() give with glibc (its
// additive feedback generator, r[i] = r[i-3] + r[i-31], output r[i] >> 1),
// without rand()'s lock and call: a swarm move draws two numbers per weight of
// the whole population. There is no generator of the process: each population
// owns one (and its swarm draws from it), so that trainings in several threads
// draw independent sequences. RandomState, random_draw and random_draws:
// random_state.h.

// The state srand(seed) leaves.
void random_seed(RandomState& state, unsigned seed);
RandomState seeded_random(unsigned seed);

// A seed that differs between runs, also between runs started in the same
// second or at once: the system's random source mixed with a nanosecond clock
// and the process id (either alone suffices when the other fails).
unsigned fresh_seed();


// Advances `state` by kRandomJump values without making them, in about a
// thousand multiply-adds: the generator is linear (modulo 2^32) in its last 31
// values, so the values kRandomJump steps on are a fixed matrix times those.
// Consecutive stretches of one long sequence can then be drawn in parallel,
// each from its own starting state, and still be the sequence itself.
constexpr int kRandomJump = 8192;
void random_jump(RandomState& state);
// The same for 16 x kRandomJump values: what 16 random_jump calls do, in one.
constexpr int kRandomLongJump = 16 * kRandomJump;
void random_long_jump(RandomState& state);
// What `jumps` random_jump calls do (1 to 16), in one.
void random_jumps(RandomState& state, int jumps);

// `n` values uniform over [lower_limit, upper_limit], drawn from `random` in
// order; empty for n <= 0.
std::vector<float> generate_random_vector(RandomState& random, int n, float lower_limit,
                                          float upper_limit);

float vector_mean(std::vector<float> vec);
float vector_abs_mean(std::vector<float> vec);
float vector_max(std::vector<float> vec);
float vector_stdev(std::vector<float> vec);

// Processor time consumed by the calling thread alone, in microseconds (the
// resolution of the C library's clock()). The software device's workers run
// kernels as a GPU would, so their time must not count against a time limit.
int64_t thread_cpu_microseconds();

// The clock of the "Time" limit, in microseconds: the calling thread's processor
// time plus the elapsed time it spent waiting for device work, as a host thread
// spinning on a GPU counts it. It keeps pace with the wall clock while the
// device works, also when other processes share the cores.
int64_t host_time_microseconds();

// The machine's physical memory in bytes (INT64_MAX when the system does not
// say): the memory budget of a population or swarm that sets none.
int64_t physical_memory_bytes();

// ---- progress of a long read ---------------------------------------------------

// Shows on `fd` (standard error) how far the reading of the file `name` has
// come, "Reading <name>: 120 of 1024 MiB (11 %)" (without the total when the
// size is not known), redrawn in place a few times a second from
// `after_seconds` on, and only when `fd` is a terminal (in an MPI job, rank
// 0's): a quick read or a log file gets no line. The destructor ends the line.
class ReadProgress {
public:
    ReadProgress(std::string name, int64_t total_bytes, int fd = 2, double after_seconds = 2.0);
    ~ReadProgress();
    ReadProgress(const ReadProgress&) = delete;
    ReadProgress& operator=(const ReadProgress&) = delete;
    void update(int64_t bytes_read);

private:
    void draw();
    std::string name_;
    int64_t total_;
    int fd_;
    bool terminal_;
    int64_t start_us_;
    int64_t after_us_;
    int64_t last_draw_us_ = -1;
    int64_t read_ = 0;
    int64_t drawn_ = -1;  // the bytes the line shows
};

// ---- event timer and device error check -------------------------------------

// The two events of one timed step, from start_timer to elapsed_time or
// stop_timer, which destroy them. A step cut short by an error leaves them to
// the pair's destructor.
struct event_pair {
    device::Event start = nullptr;
    device::Event end = nullptr;
    event_pair() = default;
    event_pair(const event_pair&) = delete;  // one owner destroys the events
    event_pair& operator=(const event_pair&) = delete;
    ~event_pair() {
        if (start != nullptr) device::EventDestroy(start);
        if (end != nullptr) device::EventDestroy(end);
    }
};

// Destroys the pair's events (statuses are deliberately not examined: a
// failed destroy leaves nothing to act on).
inline void destroy_events(event_pair* p) {
    device::EventDestroy(p->start);
    device::EventDestroy(p->end);
    p->start = p->end = nullptr;
}

// Waits for the device, then returns (and clears) the calling thread's pending
// device error, Success when there is none.
inline device::Error take_pending_device_error() {
    device::DeviceSynchronize();
    return device::GetLastError();
}

// Waits for the device, then reports (and clears) a pending device error under
// the label `message`. The run always goes on.
inline void check_cuda_error(const char* message) {
    const device::Error error = take_pending_device_error();
    if (error != device::Success) {
        printf("CUDA error after %s: %s\n", message, device::GetErrorString(error));
    }
}

// Ends the process when a device error is pending after `step` (pass `pass`
// of it, when not negative): every result computed since is garbage, so
// nothing may be saved from it. Message "Device error in <step>[, pass N]:
// <runtime's text>", code -31.
void exit_on_device_error(const char* step, long pass = -1);
// The same for `failure`, an error already taken from the device.
void exit_on_device_error(device::Error failure, const char* step, long pass = -1);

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
    destroy_events(p);
    return elapsed_time_;
}

inline void stop_timer(event_pair* p, const char* kernel_name) {
    float elapsed = 0.0f;
    device::EventRecord(p->end, 0);
    device::EventSynchronize(p->end);
    device::EventElapsedTime(&elapsed, p->start, p->end);
    printf("%s took %.1f ms\n", kernel_name, elapsed);
    destroy_events(p);
}
