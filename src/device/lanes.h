// The software device's fast path for a block's threads: the block's samples
// run side by side in SIMD lanes, each lane doing exactly the arithmetic of
// simulate_neural_network for its sample (bias first, inputs in order, the same
// exponential), so results stay bit for bit those of the host path. Compiled for
// AVX-512, AVX2 and plain SSE2; the widest the processor supports is chosen at
// the first call.
#pragma once

// One network on a run of consecutive samples.
struct LaneTask {
    const float* inputs;     // the first sample's I scaled inputs; samples follow, I apart
    int count;               // number of samples
    const float* weights;    // the network's W weights
    int num_layers;
    const int* layers;
    const float* out_ranges;
    int lastLayerLinear;
    float* outputs;          // the first sample's O outputs; samples follow, O apart
};

namespace lanes {

void simulate_samples(const LaneTask& task);

// The variants compiled into this binary and whether this processor runs them,
// so tests can check every one against the host path.
struct Variant {
    const char* name;
    bool supported;
    void (*simulate_samples)(const LaneTask& task);
};
int variant_count();
Variant variant(int index);
// The widest variant this processor runs: the one simulate_samples uses.
Variant chosen_variant();

}  // namespace lanes
