// The launch of the simulation kernels (NN.cu) over buffers in device memory:
// the plan, which kernel and how many threads per block, decided from the
// layer sizes and the device's properties, and the launch of every network on
// every sample. The training population and the ask/tell swarm both plan and
// launch through these, so a swarm's simulation is a training's, bit for bit.
#pragma once

// The widest layer the local kernel's buffers take (a layer too wide for a
// shared block is simulated there).
constexpr int kLocalWidestLayer = 1000;

struct SimulationPlan {
    int block_size = 0;              // threads per block: samples per row of blocks
    unsigned max_grid_rows = 65535;  // the device's grid y limit
    bool shared_memory = true;       // the shared kernel; false: the local kernel
};

// Bytes of shared memory a block of `block_size` threads of the shared kernel
// needs for networks of these L layer sizes (with `including_arguments` also
// the bytes the kernel's arguments may take); INT_MAX at most.
int simulation_shared_bytes(int num_layers, const int* layers, int block_size, bool including_arguments);

// The plan on the calling thread's device: the shared kernel with the largest
// block that fits (at most 128 threads), or the local kernel with 128 when
// fewer than 16 fit.
SimulationPlan plan_simulation(int num_layers, const int* layers);

// Device addresses of one simulation's data.
struct SimulationBuffers {
    const float* inputs;      // S x I, scaled: sample s from s * I on
    const float* weights;     // P x W: network n from n * W on
    float* outputs;           // P x S x O: output k of network n on sample s at (n * S + s) * O + k
    const int* layers;        // the L layer sizes
    const float* out_ranges;  // 2 x O
};

// Launches the simulation of `networks` networks on `samples` samples as
// `plan` says, its outputs left on the device; `layers` are the L sizes in
// host memory. A layer wider than kLocalWidestLayer on the local kernel is
// refused (status -29) before anything runs.
void launch_simulation(const SimulationPlan& plan, int num_layers, const int* layers, int networks,
                       int samples, bool last_layer_linear, const SimulationBuffers& buffers);

// The refusal of a layer wider than kLocalWidestLayer on a device (-29).
[[noreturn]] void refuse_wide_layer(int num_layers, const int* layers);
