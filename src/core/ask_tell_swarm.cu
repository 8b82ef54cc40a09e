// The ask/tell swarm's kernel, every network on an input row of its own (one
// source, compiled by nvcc for a GPU and by the host compiler for the software
// device), and its launcher.
#include <type_traits>

#include "NN.h"
#include "ask_tell_swarm.h"
#include "device/launch.h"

namespace {
constexpr int kRowThreads = 128;  // networks per block
}  // namespace

// -----------------------------------------------------------------------------
// kernels

// Network n = block x index * B + thread index on input row n, for n < P. A
// thread reads its network and row from device memory and keeps two buffers of
// WIDEST floats in local memory, as the local simulation kernel does (the
// launcher picks the smallest compiled size that fits the widest layer). The
// software device runs a slice of a block's networks side by side in lanes,
// each lane with its own network and row.
template <int WIDEST>
struct simulate_networks_on_their_rows {
    static constexpr bool kBarrierFree = true;
    static constexpr int kThreadSlice = 32;
    static constexpr bool kPacksBlocks = false;

    template <class Block>
    HD static void run(const Block& block, const float* inputs, const float* weights, float* outputs,
                       int num_layers, const int* layers, const float* ranges, int number_of_networks,
                       int num_weights_, const float* arranged_weights) {
        const int first = block.x() * block.size();
        const int I = layers[0];
        const int O = layers[num_layers - 1];
        if constexpr (Block::kRunsLanes) {
            const int begin = first + block.first_thread;
            const int slice_end = first + block.end_thread;
            const int end = slice_end < number_of_networks ? slice_end : number_of_networks;
            if (end <= begin) return;
            LaneTask task{inputs + begin * I, 1, weights + begin * num_weights_, num_layers, layers, ranges, 0,
                          outputs + begin * O};
            task.networks = end - begin;
            task.weights_stride = num_weights_;
            task.outputs_stride = O;
            task.inputs_stride = I;
            task.arranged_weights = arranged_weights;
            task.arranged_first = begin;
            block.run_lanes(task);
            return;
        }
        block.each_thread([&](int t) {
            const int n = first + t;
            if (n >= number_of_networks) return;
            float output[WIDEST];
            float temp_output[WIDEST];
            simulate_neural_network(inputs + n * I, weights + n * num_weights_, output, num_layers, layers, ranges,
                                    temp_output, 0);
            for (int k = 0; k < O; ++k) outputs[n * O + k] = output[k];
        });
    }
};

// The weights of networks n = block x index * B + thread index into their
// places in an arrangement (lanes::arrange_weights), a block of the
// arrangement per block. Only the software device's lane passes read an
// arrangement, so on a GPU nothing runs; the per-thread execution arranges
// too, so that a swarm's arrangement holds whichever way the device runs.
struct arrange_weights_for_lanes {
    static constexpr bool kBarrierFree = true;
    static constexpr int kThreadSlice = lanes::kArrangedBlock;
    static constexpr bool kPacksBlocks = false;

    template <class Block>
    HD static void run(const Block& block, const float* weights, int number_of_networks, int num_weights_,
                       float* arranged) {
#if !defined(__CUDA_ARCH__)
        const int first = block.x() * block.size();
        block.each_thread([&](int t) {
            lanes::arrange_weights(weights, number_of_networks, num_weights_, first + t, first + t + 1, arranged);
        });
#else
        (void)block, (void)weights, (void)number_of_networks, (void)num_weights_, (void)arranged;
#endif
    }
};

// -----------------------------------------------------------------------------
// launchers

void launch_weights_arrangement(int networks, int num_weights_, const float* weights, float* arranged) {
    const int padded = static_cast<int>(lanes::arranged_floats(networks, 1));
    const device::Dim3 grid{static_cast<unsigned>(padded / lanes::kArrangedBlock), 1, 1};
    const device::Dim3 block{lanes::kArrangedBlock, 1, 1};
    const CpuLaunchHints cpu{static_cast<double>(padded) * num_weights_};
    launch<arrange_weights_for_lanes>(grid, block, 0, cpu, weights, networks, num_weights_, arranged);
}

void launch_rows_simulation(int num_layers, const int* host_layers, int networks, const SimulationBuffers& buffers,
                            const float* arranged_weights) {
    const int W = num_weights(num_layers, host_layers);
    const int H = widest_layer(num_layers, host_layers);
    if (H > kLocalWidestLayer) refuse_wide_layer(num_layers, host_layers);
    const device::Dim3 grid{ceil_div(static_cast<unsigned>(networks), kRowThreads), 1, 1};
    const device::Dim3 block{kRowThreads, 1, 1};
    // A multiply-add per weight and network: a controller's step for a few
    // hundred small networks runs on the launching thread alone.
    const CpuLaunchHints cpu{static_cast<double>(networks) * W};
    auto launch_rows = [&](auto widest) {
        launch<simulate_networks_on_their_rows<decltype(widest)::value>>(
            grid, block, 0, cpu, buffers.inputs, buffers.weights, buffers.outputs, num_layers, buffers.layers,
            buffers.out_ranges, networks, W, arranged_weights);
    };
    if (H <= 32) {
        launch_rows(std::integral_constant<int, 32>{});
    } else if (H <= 128) {
        launch_rows(std::integral_constant<int, 128>{});
    } else if (H <= 512) {
        launch_rows(std::integral_constant<int, 512>{});
    } else {
        launch_rows(std::integral_constant<int, kLocalWidestLayer>{});
    }
}
