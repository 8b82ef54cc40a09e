// The state of the C library generator's sequence and its next value, for the
// host and for kernels (a swarm move on the device draws as the host does).
#pragma once

#include <cstdint>

#include "device/kernel.h"

struct RandomState {
    uint32_t ring[34];
    unsigned position;  // index of r[i-34] (mod 34), the slot overwritten next
};

// A value in [0, 2147483647], the next of the sequence.
HD inline int random_draw(RandomState& r) {
    const unsigned i = r.position;
    const unsigned minus3 = i + 31 >= 34 ? i + 31 - 34 : i + 31;  // (i - 3) mod 34
    const unsigned minus31 = i + 3 >= 34 ? i + 3 - 34 : i + 3;    // (i - 31) mod 34
    const uint32_t next = r.ring[minus3] + r.ring[minus31];
    r.ring[i] = next;
    r.position = i + 1 == 34 ? 0 : i + 1;
    return static_cast<int>(next >> 1);
}

// The next `count` values of the sequence into `out`: what `count` calls of
// random_draw(state) return, in one tight loop (util.cpp; host only).
void random_draws(RandomState& state, int* out, int count);
