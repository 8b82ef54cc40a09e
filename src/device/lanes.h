// The software device's fast path for a block's threads: the block's samples
// run side by side in SIMD lanes, each lane doing exactly the arithmetic of
// simulate_neural_network for its sample (bias first, inputs in order, the same
// exponential), so results stay bit for bit those of the host path. Compiled for
// AVX-512, AVX2 and plain SSE2; the widest the processor supports is chosen at
// the first call.
#pragma once

// One or more networks of a population, each on the same run of consecutive
// samples, or with `inputs_stride` each on a run of its own. Runs too short to
// fill the lanes are packed: the lanes of one pass then hold the samples of
// several networks, each lane with its own weights.
struct LaneTask {
    const float* inputs;     // the first sample's I scaled inputs; samples follow, I apart
    int count;               // number of samples
    const float* weights;    // the first network's W weights
    int num_layers;
    const int* layers;
    const float* out_ranges;
    int lastLayerLinear;
    float* outputs;          // the first network's first O outputs; samples follow, O apart
    int networks = 1;        // networks in the task, one after the other
    int weights_stride = 0;  // floats from one network's weights to the next's (W)
    int outputs_stride = 0;  // floats from one network's outputs to the next's (S * O)
    int inputs_stride = 0;   // floats from one network's inputs to the next's; 0: all read the same
    // With inputs_stride set, optionally: the weights of the population the
    // task's networks belong to, as lanes::arrange_weights lays them out, and
    // the index there of the task's first network. A pass then reads each
    // lane's weights from there instead of copying them into the lanes.
    const float* arranged_weights = nullptr;
    int arranged_first = 0;
};

namespace lanes {

void simulate_samples(const LaneTask& task);

// Networks' weights laid out for the lanes of any variant: in blocks of
// kArrangedBlock networks, weight k of network n at
// ((n / kArrangedBlock) * W + k) * kArrangedBlock + n % kArrangedBlock, so
// that a vector of consecutive networks finds each weight in consecutive
// floats. Made once for weights that many passes read (the ask/tell swarm's
// positions between two moves); every group of lanes holds at most
// kArrangedBlock networks.
constexpr int kArrangedBlock = 64;
// Floats of the arrangement of `networks` networks of W weights: whole blocks.
inline long arranged_floats(int networks, int W) {
    return static_cast<long>((networks + kArrangedBlock - 1) / kArrangedBlock) * kArrangedBlock * W;
}
// Networks first .. end - 1 of the `networks` at `weights` (W floats each,
// one after the other) into their places in `arranged`; places past the last
// network (end up to a whole block) get the last network's weights.
void arrange_weights(const float* weights, int networks, int W, int first, int end, float* arranged);

// The variants compiled into this binary and whether this processor runs them,
// so tests can check every one against the host path.
struct Variant {
    const char* name;
    int vector_bits;  // the width of its SIMD registers
    bool supported;
    void (*simulate_samples)(const LaneTask& task);
};
int variant_count();
Variant variant(int index);
// The widest variant this processor runs: the one simulate_samples uses.
Variant chosen_variant();

}  // namespace lanes
