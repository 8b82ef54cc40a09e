// Small sample sets that several test files train on.
#pragma once

#include <cmath>

#include "swarmnet/swarmnet.h"

// The four cases of xor, inputs and output in [0, 1].
inline swarmnet::Samples xor_samples() {
    swarmnet::Samples samples;
    samples.inputs = 2;
    samples.outputs = 1;
    samples.in_ranges = {0, 1, 0, 1};
    samples.out_ranges = {0, 1};
    samples.x = {0, 0, 0, 1, 1, 0, 1, 1};
    samples.y = {0, 1, 1, 0};
    return samples;
}

// Three inputs over odd ranges, two outputs: a shape unlike xor's
// (the third input's range is reversed).
inline swarmnet::Samples wave_samples(int count) {
    swarmnet::Samples samples;
    samples.inputs = 3;
    samples.outputs = 2;
    samples.in_ranges = {-2, 3, 0, 10, 5, -5};
    samples.out_ranges = {-1, 1, 0, 4};
    for (int s = 0; s < count; ++s) {
        const float a = -2.0f + 5.0f * s / count, b = 10.0f * ((s * 7) % count) / count, c = 5.0f - s % 10;
        samples.x.insert(samples.x.end(), {a, b, c});
        samples.y.insert(samples.y.end(), {std::sin(a + 0.1f * b), 2.0f + 0.3f * c});
    }
    return samples;
}
