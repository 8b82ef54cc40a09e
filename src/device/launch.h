// The one place that launches kernels: with `<<<...>>>` on a GPU, on the
// software device's workers otherwise. Included only by kernel sources (NN.cu).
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
#endif

inline unsigned ceil_div(unsigned a, unsigned b) { return (a + b - 1) / b; }

// Launches `Kernel` over grid (x, y) of blocks of block.x threads with
// `shared_bytes` of dynamic shared memory on the default stream. A launch the
// device refuses runs nothing; its error waits for the next GetLastError.
// `work` estimates the launch's arithmetic, for the software device's choice to
// run a small launch on the launching thread; a kernel that declares
// kBarrierFree may be split among its workers finer than whole blocks.
template <class Kernel, class... Args>
void launch(device::Dim3 grid, device::Dim3 block, size_t shared_bytes, double work,
            Args... args) {
#if defined(__CUDACC__)
    if (device::UsesCuda()) {
        (void)work;
        gpu_entry<Kernel, Args...><<<dim3(grid.x, grid.y, grid.z), dim3(block.x, block.y, block.z),
                                     shared_bytes>>>(args...);
        return;
    }
#endif
    const int threads = static_cast<int>(block.x);
    auto run_block = [&](int block_x, int block_y, void* shared_memory, int first_thread,
                         int end_thread) {
        Kernel::run(CpuBlock{block_x, block_y, threads, shared_memory, first_thread, end_thread},
                    args...);
    };
    soft_device::LaunchShape shape;
    shape.thread_slice = Kernel::kBarrierFree ? Kernel::kThreadSlice : 0;
    shape.work = work;
    soft_device::launch(grid, block, shared_bytes, shape, run_block);
}
