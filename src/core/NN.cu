// The population's device side: the simulation and error kernels (one source,
// compiled by nvcc for a GPU and by the host compiler for the software device),
// the launch plan and the simulation's launch (simulation_launch.h, shared with
// the ask/tell swarm), the device mirror and the dispatch of device simulations.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <type_traits>

#include "NN.h"
#include "device/launch.h"
#include "device/soft_device.h"
#include "simulation_launch.h"
#include "util.h"

namespace {
constexpr int kArgumentBytes = 256;    // shared memory a block's kernel arguments may take
constexpr int kSmallestBlock = 16;     // below this the shared kernel is not worth it
constexpr int kLargestBlock = 128;
constexpr int kPackBelowSamples = 32;    // samples that fill four AVX2 vectors of lanes
constexpr int kPackedPairs = 64;         // (network, sample) pairs of one packed lane pass

// Rows of blocks that cover S samples, B per row, without overflowing near 2^31.
HD inline int row_count(int samples, int B) { return samples / B + (samples % B != 0 ? 1 : 0); }
}  // namespace

// -----------------------------------------------------------------------------
// kernels
//
// Thread mapping of both simulation kernels: network n = block x index, sample
// s = row * B + thread index, for the rows block y index, + grid y size, ... below
// ceil(S / B) (one row per block unless the rows outnumber the grid's y limit);
// a thread works only if n < P and s < S.

// The samples of the block's thread range (those below S) in one row, of the
// networks of the blocks handed over together (those below P), for the software
// device's lane code. It reads the networks straight from device memory: on the
// CPU they are in the worker's cache already, and staging them would be a copy
// for nothing.
template <class Block>
HD LaneTask block_samples(const Block& block, int row, const float* inputs, const float* weights,
                          float* outputs, int num_layers, const int* layers, const float* ranges,
                          int number_of_networks, int number_of_inputs, int num_weights_,
                          int lastLayerLinear) {
    const int n = block.x();
    const int first = row * block.size() + block.first_thread;
    const int block_end = row * block.size() + block.end_thread;
    const int end = block_end < number_of_inputs ? block_end : number_of_inputs;
    const int networks_left = number_of_networks - n;
    const int networks = block.x_count() < networks_left ? block.x_count() : networks_left;
    const int count = networks > 0 && end > first ? end - first : 0;
    const int O = layers[num_layers - 1];
    LaneTask task{inputs + first * layers[0], count, weights + n * num_weights_, num_layers,
                  layers, ranges, lastLayerLinear, outputs + (n * number_of_inputs + first) * O};
    task.networks = networks > 0 ? networks : 0;
    task.weights_stride = num_weights_;
    task.outputs_stride = number_of_inputs * O;
    return task;
}

// Stages the block's network in shared memory: words 0..L-1 layer sizes, then
// W weights, 2O output ranges, then two activation buffers of H floats per
// thread (thread t's first at t*H, its second B*H words further). The weights
// are read from device memory once per block instead of once per thread; every
// thread, whether or not its sample exists, copies its share (stride B).
struct global_simulate_neural_networks_shared_mem {
    static constexpr bool kBarrierFree = false;
    static constexpr int kThreadSlice = 0;
    static constexpr bool kPacksBlocks = true;

    template <class Block>
    HD static void run(const Block& block, const float* inputs, const float* weights,
                       float* outputs, int num_layers, const int* layers, const float* out_ranges,
                       int number_of_networks, int number_of_inputs, int num_weights_,
                       int widest_layer_, int lastLayerLinear) {
        const int B = block.size();
        const int rows = row_count(number_of_inputs, B);
        if constexpr (Block::kRunsLanes) {  // the software device: all of a row's samples at once
            for (int row = block.y(); row < rows; row += block.grid_rows()) {
                block.run_lanes(block_samples(block, row, inputs, weights, outputs, num_layers,
                                              layers, out_ranges, number_of_networks,
                                              number_of_inputs, num_weights_, lastLayerLinear));
            }
            return;
        }
        int* s_layers = block.template shared<int>();
        float* s_weights = block.template shared<float>() + num_layers;
        block.stage(s_layers, layers, num_layers);
        block.barrier();  // O is read from the staged layer sizes only after this

        const int O = s_layers[num_layers - 1];
        float* s_ranges = s_weights + num_weights_;
        float* s_buffers = s_ranges + 2 * O;
        block.stage(s_ranges, out_ranges, 2 * O);
        block.stage(s_weights, weights + block.x() * num_weights_, num_weights_);
        block.barrier();  // every copy is complete before any thread simulates

        // The staged network serves every row of the block; each thread's
        // buffers are its own, so the rows need no barrier between them.
        for (int row = block.y(); row < rows; row += block.grid_rows()) {
            block.each_thread([&](int t) {
                const int n = block.x();
                const int s = row * B + t;
                if (n >= number_of_networks || s >= number_of_inputs) return;
                float* output = s_buffers + t * widest_layer_;
                float* temp_output = s_buffers + (B + t) * widest_layer_;
                simulate_neural_network(inputs + s * s_layers[0], s_weights, output, num_layers,
                                        s_layers, s_ranges, temp_output, lastLayerLinear);
                float* answer = outputs + (n * number_of_inputs + s) * O;
                for (int k = 0; k < O; ++k) answer[k] = output[k];
            });
        }
    }
};

// Reads everything from device memory and keeps two buffers of WIDEST floats
// per thread in local memory: no shared memory, no barrier. A GPU reserves
// 8 x WIDEST bytes of stack for every thread it can hold, so the launcher picks
// the smallest of a few compiled sizes that fits the widest layer.
template <int WIDEST>
struct global_simulate_neural_networks_local_mem {
    static constexpr bool kBarrierFree = true;
    static constexpr int kThreadSlice = 32;
    static constexpr bool kPacksBlocks = true;

    template <class Block>
    HD static void run(const Block& block, const float* inputs, const float* weights,
                       float* outputs, int num_layers, const int* layers, const float* ranges,
                       int number_of_networks, int number_of_inputs, int num_weights_,
                       int lastLayerLinear) {
        const int B = block.size();
        const int rows = row_count(number_of_inputs, B);
        for (int row = block.y(); row < rows; row += block.grid_rows()) {
            if constexpr (Block::kRunsLanes) {
                block.run_lanes(block_samples(block, row, inputs, weights, outputs, num_layers,
                                              layers, ranges, number_of_networks,
                                              number_of_inputs, num_weights_, lastLayerLinear));
            } else {
                block.each_thread([&](int t) {
                    const int n = block.x();
                    const int s = row * B + t;
                    if (n >= number_of_networks || s >= number_of_inputs) return;
                    float output[WIDEST];
                    float temp_output[WIDEST];
                    simulate_neural_network(inputs + s * layers[0], weights + n * num_weights_,
                                            output, num_layers, layers, ranges, temp_output,
                                            lastLayerLinear);
                    const int O = layers[num_layers - 1];
                    float* answer = outputs + (n * number_of_inputs + s) * O;
                    for (int k = 0; k < O; ++k) answer[k] = output[k];
                });
            }
        }
    }
};

// Each network's error sum over its S samples, exactly as the host error sums
// it (error_sum.h); `error_unit_exponent` is the population's unit, `weights`
// the samples' weight multiples (null: each sample once). On a GPU a
// thread sums one network; the software device sums a block's networks four
// side by side, as the host does.
struct device_compute_sse {
    static constexpr bool kBarrierFree = true;
    static constexpr int kThreadSlice = 0;
    static constexpr bool kPacksBlocks = false;

    template <class Block>
    HD static void run(const Block& block, const float* outputs, const float* targets, const uint64_t* weights,
                       ErrorSum* sums, int number_of_networks, int num_test_samples, int output_size,
                       int error_unit_exponent) {
        const int first = block.x() * block.size();
        if constexpr (Block::kRunsLanes) {
#if !defined(__CUDA_ARCH__)
            const int end = first + block.size() < number_of_networks ? first + block.size() : number_of_networks;
            sum_network_errors_of(outputs, targets, num_test_samples, output_size, error_scale(error_unit_exponent),
                                  first, end, sums, weights);
#endif
            return;
        }
        block.each_thread([&](int t) {
            const int i = first + t;
            if (i >= number_of_networks) return;
            sums[i] = network_error_sum(outputs + i * num_test_samples * output_size, targets, num_test_samples,
                                        output_size, error_scale(error_unit_exponent), weights);
        });
    }
};

// -----------------------------------------------------------------------------
// launch planning

int simulation_shared_bytes(int num_layers, const int* layers, int block_size, bool including_arguments) {
    const int64_t arguments_size = including_arguments ? kArgumentBytes : 0;
    const int64_t words = static_cast<int64_t>(num_weights(num_layers, layers)) + 2 * layers[num_layers - 1] +
                          2 * static_cast<int64_t>(block_size) * widest_layer(num_layers, layers) + num_layers;
    return static_cast<int>(std::min<int64_t>(arguments_size + 4 * words, INT_MAX));
}

SimulationPlan plan_simulation(int num_layers, const int* layers) {
    device::DeviceProp properties;
    device::GetDeviceProperties(&properties, device::DeviceNumber());  // status deliberately not read
    SimulationPlan plan;
    plan.max_grid_rows = static_cast<unsigned>(std::max(1, properties.maxGridSize[1]));
    const int maxSharedMem = static_cast<int>(std::min<size_t>(properties.sharedMemPerBlock, INT_MAX));
    int blockSize = properties.maxThreadsPerBlock;
    while (blockSize > 0) {
        if (simulation_shared_bytes(num_layers, layers, blockSize, true) <= maxSharedMem) break;
        --blockSize;
    }
    plan.block_size = blockSize;
    if (plan.block_size < kSmallestBlock) {
        plan.block_size = kLargestBlock;
        plan.shared_memory = false;
    } else if (plan.block_size > kLargestBlock) {
        plan.block_size = kLargestBlock;
    }
    return plan;
}

int NeuralNetworks::sharedMemoryRequirements(int blockSize, bool includingArguments) {
    return simulation_shared_bytes(getNumLayers(), h_layers_.data(), blockSize, includingArguments);
}

// Decided once per population.
void NeuralNetworks::planLaunches() {
    const SimulationPlan plan = plan_simulation(getNumLayers(), h_layers_.data());
    maxGridRows_ = plan.max_grid_rows;
    blockSize_ = plan.block_size;
    useSharedMemoryInSimulation_ = plan.shared_memory;
}

int NeuralNetworks::getNumBlocks() {
    const int B = blockSize_;
    return (getNumSamples() + B - 1) / B * getNumberOfNetworks();
}

// Bytes one shared-kernel simulation moves: each block reads the layer sizes,
// the ranges and one network's weights; each (network, sample) pair reads its
// inputs and writes its outputs. Saturates at INT_MAX for very large shapes.
int NeuralNetworks::memSizeReadFromGlobal() {
    const int64_t B = blockSize_;
    const int64_t S = getNumSamples();
    const int64_t per_network =
        (S + B - 1) / B * (getNumLayers() + 2 * getOutputSize() + getNumWeights()) +
        S * (getInputSize() + getOutputSize());
    return static_cast<int>(std::min<int64_t>(4 * getNumberOfNetworks() * per_network, INT_MAX));
}

// -----------------------------------------------------------------------------
// device mirror

void NeuralNetworks::mirrorToDevice() {
    const size_t P = static_cast<size_t>(getNumberOfNetworks());
    const size_t O = static_cast<size_t>(getOutputSize());
    const device::Error allocations[] = {
        d_weights_.allocate(h_weights_.size()),
        d_inputs_.allocate(h_inputs_.size()),
        d_targets_.allocate(h_targets_.size()),
        d_outputs_.allocate(P * h_targets_.size()),
        d_out_ranges_.allocate(2 * O),
        d_layers_.allocate(h_layers_.size()),
        d_error_sums_.allocate(P),
    };
    const bool all_allocated = d_weights_ && d_inputs_ && d_targets_ && d_outputs_ &&
                               d_out_ranges_ && d_layers_ && d_error_sums_;
    if (!all_allocated || std::any_of(std::begin(allocations), std::end(allocations),
                                      [](device::Error e) { return e != device::Success; })) {
        error("Error allocating device memory", -12);
    }
    const device::Error copies[] = {
        device::Memcpy(d_weights_, h_weights_.data(), sizeof(float) * h_weights_.size(),
                       device::MemcpyHostToDevice),
        device::Memcpy(d_inputs_, h_inputs_.data(), sizeof(float) * h_inputs_.size(),
                       device::MemcpyHostToDevice),
        device::Memcpy(d_targets_, h_targets_.data(), sizeof(float) * h_targets_.size(),
                       device::MemcpyHostToDevice),
        device::Memcpy(d_out_ranges_, h_out_ranges_.data(), sizeof(float) * h_out_ranges_.size(),
                       device::MemcpyHostToDevice),
        device::Memcpy(d_layers_, h_layers_.data(), sizeof(int) * h_layers_.size(),
                       device::MemcpyHostToDevice),
    };
    if (std::any_of(std::begin(copies), std::end(copies),
                    [](device::Error e) { return e != device::Success; })) {
        error("Error copying to device memory", -17);
    }
    if (h_sample_weights_.empty()) return;  // the error kernel takes a null buffer as no weights
    if (d_sample_weights_.allocate(h_sample_weights_.size()) != device::Success || !d_sample_weights_) {
        error("Error allocating device memory", -12);
    }
    if (device::Memcpy(d_sample_weights_, h_sample_weights_.data(), sizeof(uint64_t) * h_sample_weights_.size(),
                       device::MemcpyHostToDevice) != device::Success) {
        error("Error copying to device memory", -17);
    }
}

void NeuralNetworks::updateWeights(const std::vector<float>& weights) {
    if (weights.size() != h_weights_.size()) error("Wrong weights size.", -21);
    // Sizes are equal, so this is what assigning the vector does, shared among
    // the software device's workers when large (C's positions are 600 KB).
    if (&weights != &h_weights_) {
        soft_device::parallel_copy(h_weights_.data(), weights.data(), sizeof(float) * weights.size());
    }
    if (device::Memcpy(d_weights_, h_weights_.data(), sizeof(float) * h_weights_.size(),
                       device::MemcpyHostToDevice) != device::Success) {
        error("Error copying to device memory", -23);
    }
}

// Release step: scratch arrays, then the device buffers in allocation order.
// A population without a mirror holds null addresses; freeing them does nothing.
void NeuralNetworks::releaseDevice() {
    h_output_.reset();
    h_temp_output_.reset();
    // Statuses are not read: a failed free cannot be acted on, and a device
    // error that caused it was reported where it happened.
    d_weights_.release();
    d_inputs_.release();
    d_targets_.release();
    d_outputs_.release();
    d_out_ranges_.release();
    d_layers_.release();
    d_error_sums_.release();
    d_sample_weights_.release();
}

// -----------------------------------------------------------------------------
// launchers

void launch_simulation(const SimulationPlan& plan, int num_layers, const int* host_layers, int networks,
                       int samples, bool last_layer_linear, const SimulationBuffers& buffers) {
    const int P = networks;
    const int S = samples;
    const int B = plan.block_size;
    // One row of blocks per B samples, as many as the grid's y limit allows;
    // the kernels cover any further rows with a stride of the grid's rows.
    const unsigned rows = std::min(ceil_div(static_cast<unsigned>(S), B), plan.max_grid_rows);
    const device::Dim3 grid{static_cast<unsigned>(P), rows, 1};
    const device::Dim3 block{static_cast<unsigned>(B), 1, 1};
    const int L = num_layers;
    const int W = num_weights(num_layers, host_layers);
    const int H = widest_layer(num_layers, host_layers);
    const int last_linear = last_layer_linear ? 1 : 0;
    CpuLaunchHints cpu{static_cast<double>(P) * S * W};
    // Fewer samples than four AVX2 vectors hold leave lanes idle: the software
    // device then runs the blocks of several networks in one lane pass.
    if (S > 0 && S < kPackBelowSamples) cpu.blocks_per_item = (kPackedPairs + S - 1) / S;
    const float* inputs = buffers.inputs;
    const float* weights = buffers.weights;
    const int* layers = buffers.layers;
    const float* ranges = buffers.out_ranges;
    float* outputs = buffers.outputs;
    if (plan.shared_memory) {
        launch<global_simulate_neural_networks_shared_mem>(
            grid, block, static_cast<size_t>(simulation_shared_bytes(L, host_layers, B, false)), cpu, inputs,
            weights, outputs, L, layers, ranges, P, S, W, H, last_linear);
    } else {
        if (H > kLocalWidestLayer) refuse_wide_layer(num_layers, host_layers);
        auto launch_local = [&](auto widest) {
            launch<global_simulate_neural_networks_local_mem<decltype(widest)::value>>(
                grid, block, 0, cpu, inputs, weights, outputs, L, layers, ranges, P, S, W, last_linear);
        };
        if (H <= 32) {
            launch_local(std::integral_constant<int, 32>{});
        } else if (H <= 128) {
            launch_local(std::integral_constant<int, 128>{});
        } else if (H <= 512) {
            launch_local(std::integral_constant<int, 512>{});
        } else {
            launch_local(std::integral_constant<int, kLocalWidestLayer>{});
        }
    }
}

void NeuralNetworks::launchSimulation() {
    const SimulationPlan plan{blockSize_, maxGridRows_, useSharedMemoryInSimulation_};
    launch_simulation(plan, getNumLayers(), h_layers_.data(), getNumberOfNetworks(), getNumSamples(),
                      lastLayerLinear_, SimulationBuffers{d_inputs_, d_weights_, d_outputs_, d_layers_, d_out_ranges_});
}

// Layers this wide leave too little of the device's shared memory for a
// block, and the local kernel's buffers hold kLocalWidestLayer values.
void refuse_wide_layer(int num_layers, const int* layers) {
    int l = 1;
    while (l + 1 < num_layers && layers[l] <= kLocalWidestLayer) ++l;
    error("Layer " + std::to_string(l + 1) + " of the network has " + std::to_string(layers[l]) +
              " neurons, more than the " + std::to_string(kLocalWidestLayer) +
              " the device's simulation takes for a layer too wide for its shared memory; use layers of "
              "at most " + std::to_string(kLocalWidestLayer) +
              " neurons, or train with the host simulation (the library's Device::Host, the Python "
              "estimators' device=\"host\")",
          -29);
}

void NeuralNetworks::copyOutputsToHost() {
    // The copy waits for the kernel; its status is deliberately not read.
    device::Memcpy(h_outputs_.data(), d_outputs_,
                   sizeof(float) * getOutputSize() * static_cast<size_t>(getNumberOfNetworks()) * getNumSamples(),
                   device::MemcpyDeviceToHost);
}

void NeuralNetworks::device_SimulateNeuralNetworks() {
    launchSimulation();
    copyOutputsToHost();
}

// Blocks of the networks the host error gives one worker at once
// (error_networks_per_piece), at most a GPU's 1024 threads.
std::vector<ErrorSum> NeuralNetworks::device_computeSSE() {
    const int P = getNumberOfNetworks();
    const long values = std::max(1L, static_cast<long>(getNumSamples()) * getOutputSize());
    const long networks_per_block = std::min(1024L, error_networks_per_piece(values));
    const int blockSize = static_cast<int>(std::min<long>(networks_per_block, std::max(P, 1)));
    const unsigned gridSize = ceil_div(static_cast<unsigned>(P), static_cast<unsigned>(blockSize));
    // Four operations a value: what a simulation's multiply-add counts as one.
    launch<device_compute_sse>(device::Dim3{gridSize, 1, 1}, device::Dim3{static_cast<unsigned>(blockSize), 1, 1}, 0,
                               CpuLaunchHints{4.0 * P * static_cast<double>(values)},
                               static_cast<const float*>(d_outputs_), static_cast<const float*>(d_targets_),
                               static_cast<const uint64_t*>(d_sample_weights_), d_error_sums_.get(), P, getNumSamples(), getOutputSize(), errorUnitExponent_);
    std::vector<ErrorSum> sums(static_cast<size_t>(P), ErrorSum{0, 0});
    // The copy waits for the kernel; a failure is left pending for the caller's check.
    device::Memcpy(sums.data(), d_error_sums_, sizeof(ErrorSum) * sums.size(), device::MemcpyDeviceToHost);
    return sums;
}
