// How a kernel sees its block, for the one kernel source that nvcc compiles for
// a GPU and the host compiler compiles for the software device. A kernel is a
// struct with `template <class Block> HD static void run(const Block&, ...)`,
// written as phases between barriers: each phase is `block.each_thread(...)`,
// and only shared memory and values recomputed from the block and thread indices
// cross a barrier. On a GPU every CUDA thread runs each phase for itself and the
// barrier is __syncthreads; on the CPU one worker loops all threads of the block
// through a phase before the next begins, so the barrier costs nothing.
#pragma once

#if defined(__CUDACC__)
#define HD __host__ __device__
#else
#define HD
#endif

// A block run by one software device worker.
struct CpuBlock {
    int index_x;
    int index_y;
    int threads;
    void* shared_memory;

    HD int x() const { return index_x; }
    HD int y() const { return index_y; }
    HD int size() const { return threads; }
    template <class T>
    HD T* shared() const {
        return static_cast<T*>(shared_memory);
    }
    template <class Phase>
    HD void each_thread(Phase&& phase) const {
        for (int t = 0; t < threads; ++t) phase(t);
    }
    HD void barrier() const {}
};

#if defined(__CUDACC__)
// A block of real CUDA threads: each runs every phase once, for itself.
struct GpuBlock {
    __device__ int x() const { return static_cast<int>(blockIdx.x); }
    __device__ int y() const { return static_cast<int>(blockIdx.y); }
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
};
#endif
