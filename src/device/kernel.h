// How a kernel sees its block, for the one kernel source that nvcc compiles for
// a GPU and the host compiler compiles for the software device. A kernel is a
// struct with `template <class Block> HD static void run(const Block&, ...)`,
// written as phases between barriers: each phase is `block.each_thread(...)`,
// and only shared memory and values recomputed from the block and thread indices
// cross a barrier. On a GPU every CUDA thread runs each phase for itself and the
// barrier is __syncthreads; on the CPU one worker loops all threads of the block
// through a phase before the next begins, so the barrier costs nothing.
// grid_rows() is the grid's y size: a kernel whose rows of blocks outnumber the
// grid's y limit covers them with a stride of that many rows.
#pragma once

#if defined(__CUDACC__)
#define HD __host__ __device__
#else
#define HD
#endif

#include "device/lanes.h"

namespace soft_device {
class BlockBarrier;
void arrive_and_wait(BlockBarrier* barrier);
}  // namespace soft_device

// Where a block run on the host sits in its grid, and its shared memory: what
// both ways the software device runs a block (CpuBlock, ThreadBlock) share.
struct HostBlockPlace {
    int index_x;
    int index_y;
    int threads;
    int rows_in_grid;
    void* shared_memory;

    HD int x() const { return index_x; }
    HD int y() const { return index_y; }
    HD int grid_rows() const { return rows_in_grid; }
    HD int size() const { return threads; }
    template <class T>
    HD T* shared() const {
        return static_cast<T*>(shared_memory);
    }
};

// A block run by one software device worker. A kernel without barriers may be
// handed to several workers in slices of threads [first_thread, end_thread); a
// kernel that declares kPacksBlocks may be handed `blocks_x` blocks with
// consecutive x indices at once (its lane path runs them all; nothing else
// does).
struct CpuBlock : HostBlockPlace {
    int first_thread;
    int end_thread;
    int blocks_x;

    // The block's samples run in SIMD lanes instead of one thread at a time.
    static constexpr bool kRunsLanes = true;

    HD int x_count() const { return blocks_x; }
    template <class Phase>
    HD void each_thread(Phase&& phase) const {
        for (int t = first_thread; t < end_thread; ++t) phase(t);
    }
    HD void barrier() const {}
    // What every thread's strided share of a staging copy adds up to.
    template <class T>
    HD void stage(T* destination, const T* source, int count) const {
        for (int i = 0; i < count; ++i) destination[i] = source[i];
    }
    HD void run_lanes(const LaneTask& task) const {
#if !defined(__CUDA_ARCH__)
        lanes::simulate_samples(task);
#else
        (void)task;
#endif
    }
};

// One thread of a block that the software device runs as a GPU runs it (its
// per-thread execution): every thread of the block is a host thread of its own
// that runs each phase for itself and waits at a real barrier.
struct ThreadBlock : HostBlockPlace {
    int thread;
    soft_device::BlockBarrier* block_barrier;

    static constexpr bool kRunsLanes = false;
    HD void run_lanes(const LaneTask&) const {}
    HD int x_count() const { return 1; }
    template <class Phase>
    HD void each_thread(Phase&& phase) const {
        phase(thread);
    }
    HD void barrier() const {
#if !defined(__CUDA_ARCH__)
        soft_device::arrive_and_wait(block_barrier);
#endif
    }
    // This thread's share of a copy into shared memory: every B-th element.
    template <class T>
    HD void stage(T* destination, const T* source, int count) const {
        for (int i = thread; i < count; i += threads) destination[i] = source[i];
    }
};

#if defined(__CUDACC__)
// A block of real CUDA threads: each runs every phase once, for itself.
struct GpuBlock {
    static constexpr bool kRunsLanes = false;
    __device__ void run_lanes(const LaneTask&) const {}
    __device__ int x_count() const { return 1; }
    __device__ int x() const { return static_cast<int>(blockIdx.x); }
    __device__ int y() const { return static_cast<int>(blockIdx.y); }
    __device__ int grid_rows() const { return static_cast<int>(gridDim.y); }
    __device__ int size() const { return static_cast<int>(blockDim.x); }
    template <class T>
    __device__ T* shared() const {
        extern __shared__ float dynamic_shared_memory[];
        return reinterpret_cast<T*>(dynamic_shared_memory);
    }
    template <class Phase>
    __device__ void each_thread(Phase&& phase) const {
        phase(static_cast<int>(threadIdx.x));
    }
    __device__ void barrier() const { __syncthreads(); }
    // This thread's share of a copy into shared memory: every B-th element.
    template <class T>
    __device__ void stage(T* destination, const T* source, int count) const {
        for (int i = static_cast<int>(threadIdx.x); i < count; i += static_cast<int>(blockDim.x)) {
            destination[i] = source[i];
        }
    }
};
#endif
