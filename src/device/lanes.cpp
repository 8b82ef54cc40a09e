// Chooses the widest lane code this processor runs, once.
#include "device/lanes.h"

namespace lanes_generic { void simulate_samples(const LaneTask& task); }
namespace lanes_avx2 { void simulate_samples(const LaneTask& task); }
namespace lanes_avx512 { void simulate_samples(const LaneTask& task); }

namespace lanes {
namespace {

// Entries run from widest to narrowest, an order chosen_variant relies on; the processor checks
// run once, when the table is first built.
const Variant* variants() {
    __builtin_cpu_init();
    static const Variant table[] = {
        {"avx512", 512, __builtin_cpu_supports("avx512f") != 0, lanes_avx512::simulate_samples},
        {"avx2", 256, __builtin_cpu_supports("avx2") != 0, lanes_avx2::simulate_samples},
        {"sse2", 128, true, lanes_generic::simulate_samples},
    };
    return table;
}

}  // namespace

// Must equal the number of rows in the table above, since it bounds the search and picks the
// fallback.
int variant_count() { return 3; }
Variant variant(int index) { return variants()[index]; }

Variant chosen_variant() {
    for (int i = 0; i < variant_count(); ++i) {
        if (variants()[i].supported) return variants()[i];
    }
    return variants()[variant_count() - 1];  // plain SSE2 runs on every x86-64
}

void arrange_weights(const float* weights, int networks, int W, int first, int end, float* arranged) {
    for (int n = first; n < end; ++n) {
        // From index networks on, the last network is read again, so networks must be at least 1.
        const float* source = weights + static_cast<long>(n < networks ? n : networks - 1) * W;
        // With W = 10, network 70 is place 6 of block 1: its weight k lands at 640 + 6 + 64k.
        // Calls with disjoint ranges of n write disjoint floats.
        float* target = arranged + static_cast<long>(n / kArrangedBlock) * W * kArrangedBlock + n % kArrangedBlock;
        for (int k = 0; k < W; ++k) target[static_cast<long>(k) * kArrangedBlock] = source[k];
    }
}

void simulate_samples(const LaneTask& task) {
    // Initialized by the first call, even with several threads arriving together; later calls only
    // go through the pointer.
    static void (*const chosen)(const LaneTask&) = chosen_variant().simulate_samples;
    chosen(task);
}

}  // namespace lanes
