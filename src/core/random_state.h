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

// The jump of `count` x kRandomShortJump values (count 1 to kShortJumps; see
// random_jump in util.h) by its matrix's columns, for code that applies it in
// vectors: value m of the state jumped to (oldest first) is the sum over j of
// column[j][m] times r[i-31+j], modulo 2^32 (util.cpp; host only). Rows past
// 33 are zero, so that a vector of up to 16 rows may load any of them.
constexpr int kRandomShortJump = 512;
constexpr int kShortJumps = 15;
struct RandomJumpColumns {
    uint32_t column[31][48];
};
const RandomJumpColumns& random_short_jump(int count);
