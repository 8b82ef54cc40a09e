// The software device: runs the kernels of NN.cu on the CPU with the meanings of
// the CUDA runtime operations swarmnet uses. Device memory is aligned host
// memory, copies are memcpy, events read the wall clock, and a launch runs its
// blocks on a persistent pool of worker threads (the launching thread works too).
// Each worker runs whole blocks, phase by phase, in a reusable shared-memory
// buffer of its own; launches are synchronous, which a program using only the
// default stream and synchronous copies cannot tell from a GPU. A thread may
// also record a sequence of launches and have them run as one piece of work.
#pragma once

#include <cstddef>
#include <type_traits>

#include "device/kernel.h"
#include "device/runtime.h"

namespace soft_device {

// Properties of the simulated device 0. They default to those of current GPUs
// (49152 bytes of shared memory and 1024 threads per block); tests set others.
device::DeviceProp default_properties();
void set_properties(const device::DeviceProp& properties);
const device::DeviceProp& properties();

// Worker threads that run a launch's blocks (the launching thread included):
// the process's count, which defaults to the cores this process may run on
// (0 restores that). Set while no launch runs.
void set_worker_count(int workers);
// The count the calling thread's launches run on: its WorkerCountScope's, or
// else the process's.
int worker_count();

// While one lives, the calling thread's launches, sequences and host work
// (parallel_for, parallel_copy) run on `workers` threads, the calling thread
// included, instead of the process's count; 0 keeps the count the thread had.
// This is a training's own thread count: launches of other threads keep
// theirs, and the pool, which serves one launch at a time, grows to the
// largest count asked for and lets only a launch's count of workers join it.
class WorkerCountScope {
public:
    explicit WorkerCountScope(int workers);
    ~WorkerCountScope();
    WorkerCountScope(const WorkerCountScope&) = delete;
    WorkerCountScope& operator=(const WorkerCountScope&) = delete;

private:
    int outer_;
};

// Launches are about to come: wakes the workers that have gone to sleep and
// waits (a few hundred microseconds at most) until they watch for work, so
// that the first launch after a long host step runs on a ready pool.
void wake_workers();

// Refuses every following launch with `reason` until called with Success, as a
// GPU refuses a kernel it cannot run: nothing runs and the error is pending.
void refuse_launches(device::Error reason);

// Runs threads [first_thread, end_thread) of `blocks_x` blocks with
// consecutive x indices from block_x on (1 unless the launch asks for more), all
// with y index block_y, in the worker's dynamic shared memory.
using BlockFunction = void (*)(void* context, int block_x, int block_y, void* shared_memory,
                               int first_thread, int end_thread, int blocks_x);

// How the software device may divide a launch among its workers.
struct LaunchShape {
    // Threads a worker takes at once; 0 (a kernel with barriers) means whole
    // blocks, others only suit kernels whose threads never wait for each other.
    int thread_slice = 0;
    // Estimated arithmetic of the whole launch; a small launch runs on the
    // launching thread alone, since waking the workers would cost more.
    double work = 1e30;
    // Blocks with consecutive x indices that one call of the block function
    // takes together, for a kernel whose blocks share no memory with each
    // other on the CPU and whose blocks are too small to fill the SIMD lanes.
    int blocks_per_item = 1;
};

// How launches run. Lanes, the default: a worker runs a whole block phase by
// phase, its samples side by side in SIMD lanes. PerThread: as a GPU runs it,
// with one host thread per thread of the block running the kernel's per-thread
// code, a real barrier where the kernel has one, and a shared-memory buffer of
// exactly the launch's dynamic bytes; blocks run one after another. Slow: it is
// there so that tests run the code a GPU runs.
enum class Execution { Lanes, PerThread };
void set_execution(Execution execution);
Execution execution();

// Validates a launch like the CUDA runtime (grid and block limits, shared
// memory) and runs every block of the grid, after the launches the thread has
// recorded; a refused launch runs nothing and leaves its error pending.
void launch(device::Dim3 grid, device::Dim3 block, size_t shared_bytes, LaunchShape shape,
            BlockFunction run_block, void* context);

template <class Body>
void launch(device::Dim3 grid, device::Dim3 block, size_t shared_bytes, LaunchShape shape,
            Body& body) {
    launch(
        grid, block, shared_bytes, shape,
        [](void* context, int block_x, int block_y, void* shared_memory, int first_thread,
           int end_thread, int blocks_x) {
            (*static_cast<Body*>(context))(block_x, block_y, shared_memory, first_thread, end_thread,
                                           blocks_x);
        },
        &body);
}

// ---- sequences of launches ------------------------------------------------------
//
// While a sequence is open on a thread, that thread's launches through
// launch_or_record are recorded, not run. synchronize() runs them in order as
// one posted piece of work: every participant takes items of the first
// launch, waits until all of its items are finished (a barrier among those
// that joined, spin then sleep), takes items of the next, and so on, without
// returning to the launching thread between launches and with the pool taken
// once. A sequence whose launches are small all together runs them on the
// launching thread alone; otherwise each launch, a small one too, is shared
// among the workers, which are there already. Results are those of running the
// launches one after another, bit for bit: only the scheduling differs.

// Opens a sequence on the calling thread, or one more level of the open one.
void open_sequence();
// Runs what the calling thread has recorded, and closes one level.
void close_sequence();
// Runs the launches the calling thread has recorded (nothing when there are
// none). Every operation that must see their effects calls it first: copies,
// frees, events, the error query, an immediate launch, work on the pool.
void synchronize();

// Validates a launch as launch() does. Outside a sequence it then runs it as
// launch() does; inside one it records it, with a byte copy of the
// `context_bytes` at `context` (the block function's context must be trivially
// copyable, and what it points to must live until the sequence runs).
void launch_or_record(device::Dim3 grid, device::Dim3 block, size_t shared_bytes,
                      LaunchShape shape, BlockFunction run_block, const void* context,
                      size_t context_bytes);

template <class Body>
void launch_or_record(device::Dim3 grid, device::Dim3 block, size_t shared_bytes,
                      LaunchShape shape, const Body& body) {
    static_assert(std::is_trivially_copyable<Body>::value,
                  "a recorded launch keeps a byte copy of its block function");
    static_assert(alignof(Body) <= alignof(std::max_align_t), "over-aligned block function");
    launch_or_record(
        grid, block, shared_bytes, shape,
        [](void* context, int block_x, int block_y, void* shared_memory, int first_thread,
           int end_thread, int blocks_x) {
            (*static_cast<const Body*>(context))(block_x, block_y, shared_memory, first_thread,
                                                 end_thread, blocks_x);
        },
        &body, sizeof(Body));
}

// Runs body(begin, end) over [0, count) in pieces of at least `min_piece` items
// on the worker pool, the calling thread included, and returns when all are
// done: for host work that is independent per item (each network's error).
void parallel_for(long count, long min_piece, void (*body)(void* context, long begin, long end),
                  void* context);

template <class Body>
void parallel_for(long count, long min_piece, Body& body) {
    parallel_for(
        count, min_piece,
        [](void* context, long begin, long end) { (*static_cast<Body*>(context))(begin, end); },
        &body);
}

// Copies `bytes` from host memory to host memory, shared among the workers
// when the copy is large enough to be worth it.
void parallel_copy(void* destination, const void* source, size_t bytes);

// Per-thread execution: runs thread `thread` of one block; the kernel's
// barriers wait on `barrier` (arrive_and_wait, kernel.h). Never recorded: a
// launch runs at once, after the launches the thread has recorded.
using ThreadFunction = void (*)(void* context, int block_x, int block_y, void* shared_memory,
                                int thread, BlockBarrier* barrier);

void launch_per_thread(device::Dim3 grid, device::Dim3 block, size_t shared_bytes,
                       ThreadFunction run_thread, void* context);

template <class Body>
void launch_per_thread(device::Dim3 grid, device::Dim3 block, size_t shared_bytes, Body& body) {
    launch_per_thread(
        grid, block, shared_bytes,
        [](void* context, int block_x, int block_y, void* shared_memory, int thread,
           BlockBarrier* barrier) {
            (*static_cast<Body*>(context))(block_x, block_y, shared_memory, thread, barrier);
        },
        &body);
}

// The runtime operations, served by the software device.
device::Error GetDeviceProperties(device::DeviceProp* prop, int device_number);
device::Error Malloc(void** device_pointer, size_t bytes);
device::Error Memcpy(void* destination, const void* source, size_t bytes);
device::Error Free(void* device_pointer);
device::Error EventCreate(device::Event* event);
device::Error EventRecord(device::Event event);
device::Error EventSynchronize(device::Event event);
device::Error EventElapsedTime(float* milliseconds, device::Event start, device::Event end);
device::Error EventDestroy(device::Event event);
device::Error GetLastError();
const char* GetErrorString(device::Error error);

}  // namespace soft_device
