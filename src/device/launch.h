// The one place that launches kernels: with `<<<...>>>` on a GPU, on the
// software device's workers otherwise. Included only by kernel sources (the .cu files).
#pragma once

#include <cstddef>

#include "device/kernel.h"
#include "device/runtime.h"
#include "device/soft_device.h"

#if defined(__CUDACC__)
template <class Kernel, class... Args>
__global__ void gpu_entry(Args... args) {
    Kernel::run(GpuBlock{}, args...);
}

// Every entry point that a launch below instantiates registers itself while the
// program starts, before main, so that the probe of a GPU reads the attributes
// of each kernel the run may start.
template <class Kernel, class... Args>
struct GpuEntry {
    static const bool registered;
};
template <class Kernel, class... Args>
const bool GpuEntry<Kernel, Args...>::registered =
    device::RegisterKernel(reinterpret_cast<const void*>(&gpu_entry<Kernel, Args...>));
#endif

inline unsigned ceil_div(unsigned a, unsigned b) { return (a + b - 1) / b; }

// What the software device needs to know of a launch beyond its grid.
struct CpuLaunchHints {
    // Estimated arithmetic, for the choice to run a small launch on the
    // launching thread alone.
    double work;
    // Consecutive blocks along x that one worker call runs together in SIMD
    // lanes; only for kernels that declare kPacksBlocks.
    int blocks_per_item = 1;
};

// Launches `Kernel` over grid (x, y) of blocks of block.x threads with
// `shared_bytes` of dynamic shared memory on the default stream. A launch the
// device refuses runs nothing; its error waits for the next GetLastError.
// Arguments are scalars and device addresses. Inside a device::LaunchSequence
// the software device records the launch and runs it with the sequence.
// `cpu` tells the software device what the launch costs and how to divide it
// (a GPU ignores it); a kernel that declares kBarrierFree may be split among its
// workers finer than whole blocks.
template <class Kernel, class... Args>
void launch(device::Dim3 grid, device::Dim3 block, size_t shared_bytes, CpuLaunchHints cpu,
            Args... args) {
#if defined(__CUDACC__)
    (void)GpuEntry<Kernel, Args...>::registered;
    if (device::UsesCuda()) {
        (void)cpu;
        gpu_entry<Kernel, Args...><<<dim3(grid.x, grid.y, grid.z), dim3(block.x, block.y, block.z),
                                     shared_bytes>>>(args...);
        return;
    }
#endif
    const int threads = static_cast<int>(block.x);
    const int rows = static_cast<int>(grid.y);
    if (soft_device::execution() == soft_device::Execution::PerThread) {
        auto run_thread = [&](int block_x, int block_y, void* shared_memory, int thread,
                              soft_device::BlockBarrier* barrier) {
            Kernel::run(ThreadBlock{{block_x, block_y, threads, rows, shared_memory}, thread, barrier},
                        args...);
        };
        soft_device::launch_per_thread(grid, block, shared_bytes, run_thread);
        return;
    }
    // Holds the arguments by value: inside a device::LaunchSequence the launch
    // runs after this call has returned, and the software device keeps a copy.
    const auto run_block = [=](int block_x, int block_y, void* shared_memory, int first_thread,
                               int end_thread, int blocks_x) {
        Kernel::run(CpuBlock{{block_x, block_y, threads, rows, shared_memory}, first_thread,
                             end_thread, blocks_x},
                    args...);
    };
    soft_device::LaunchShape shape;
    shape.thread_slice = Kernel::kBarrierFree ? Kernel::kThreadSlice : 0;
    shape.work = cpu.work;
    shape.blocks_per_item = Kernel::kPacksBlocks ? cpu.blocks_per_item : 1;
    soft_device::launch_or_record(grid, block, shared_bytes, shape, run_block);
}
