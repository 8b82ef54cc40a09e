// The arithmetic of one swarm move, shared by the host swarm and the move
// kernel (compiled by nvcc for a GPU and by the host compiler for the software
// device), so that a move gives the same speeds and positions bit for bit
// wherever it runs.
#pragma once

#include <cmath>
#include <cstddef>

#include "device/kernel.h"
#include "random_state.h"

// The settings a move reads, taken from the swarm's parameters once per move.
struct MoveSettings {
    float omega;
    float phiP;
    float phiG;
    // The speed limit: |v| is cut to `abs_limit`, or with `negative_limit`
    // (a negative whole-number limit) every speed whose size passes
    // `whole_limit` is set to abs_limit with its sign.
    float abs_limit;
    float whole_limit;
    int negative_limit;
};

// Every operation rounds to nearest on its own: the GPU compiler would fuse a
// multiply and an add into one rounding, which the host never does.
#if defined(__CUDA_ARCH__)
HD inline float add_rounded(float a, float b) { return __fadd_rn(a, b); }
HD inline float sub_rounded(float a, float b) { return __fsub_rn(a, b); }
HD inline float mul_rounded(float a, float b) { return __fmul_rn(a, b); }
HD inline double add_rounded(double a, double b) { return __dadd_rn(a, b); }
HD inline double mul_rounded(double a, double b) { return __dmul_rn(a, b); }
#else
HD inline float add_rounded(float a, float b) { return a + b; }
HD inline float sub_rounded(float a, float b) { return a - b; }
HD inline float mul_rounded(float a, float b) { return a * b; }
HD inline double add_rounded(double a, double b) { return a + b; }
HD inline double mul_rounded(double a, double b) { return a * b; }
#endif

// v = omega v + rP phiP (p - x) + rG phiG (g - x) with the draws rP and rG in
// double precision (a float would round the largest draws up to 1) and the
// settings and positions in single precision, so the products with a draw and
// the sum are taken in double; the speed is stored as a float, then limited.
// `draw_p` and `draw_g` are the generator's values in [0, 2^31).
HD inline float new_speed(float speed, float x, float personal, float attractor, int draw_p,
                          int draw_g, const MoveSettings& s) {
    constexpr double kScale = 1.0 / 2147483648.0;  // 2^-31: a draw becomes r in [0, 1)
    const double rP = static_cast<double>(draw_p) * kScale;
    const double rG = static_cast<double>(draw_g) * kScale;
    const double inertia = static_cast<double>(mul_rounded(s.omega, speed));
    const double cognitive =
        mul_rounded(mul_rounded(rP, static_cast<double>(s.phiP)), static_cast<double>(sub_rounded(personal, x)));
    const double social =
        mul_rounded(mul_rounded(rG, static_cast<double>(s.phiG)), static_cast<double>(sub_rounded(attractor, x)));
    float v = static_cast<float>(add_rounded(add_rounded(inertia, cognitive), social));
    if (!s.negative_limit) {
        // limit < v ? limit : v, then -limit > v ? -limit : v: a NaN speed
        // stays NaN, exactly as with the test |v| > limit.
        v = s.abs_limit < v ? s.abs_limit : v;
        v = -s.abs_limit > v ? -s.abs_limit : v;
    } else if (fabsf(v) > s.whole_limit) {
        v = copysignf(s.abs_limit, v);  // a negative limit: every speed to its size
    }
    return v;
}

// Moves components [begin, begin + count) of the swarm's flat N x D vectors;
// `draws` holds their 2 count draws (rP, rG per component). The attractor of a
// particle is the swarm's best `swarm`, or with `attractors` (a ring
// neighbourhood) the personal best of particle attractors[i]. A component's
// new speed and position depend only on its own values and on the bests, which
// a move leaves alone, so pieces of a move may run in any order. The components
// are walked in runs that do not cross a particle's end, so the inner loop has
// no index wrap-around and the compiler can vectorise it.
HD inline void move_components(size_t begin, size_t count, const int* __restrict__ draws,
                               float* __restrict__ positions, float* __restrict__ speeds,
                               const float* __restrict__ personal, const float* __restrict__ swarm,
                               const int* attractors, size_t dimensions, const MoveSettings& settings) {
    // A copy the stores cannot alias: the loop needs no check of the arrays'
    // overlap with the settings.
    const MoveSettings s = settings;
    size_t component = begin % dimensions;  // k mod D at the start of each run
    for (size_t c = 0; c < count;) {
        const size_t run = count - c < dimensions - component ? count - c : dimensions - component;
        const size_t k0 = begin + c;
        const int* d = draws + 2 * c;
        const float* __restrict__ g = attractors != nullptr
                             ? personal + static_cast<size_t>(attractors[k0 / dimensions]) * dimensions + component
                             : swarm + component;
        for (size_t t = 0; t < run; ++t) {
            const float v = new_speed(speeds[k0 + t], positions[k0 + t], personal[k0 + t], g[t], d[2 * t],
                                      d[2 * t + 1], s);
            speeds[k0 + t] = v;
            positions[k0 + t] = add_rounded(positions[k0 + t], v);
        }
        c += run;
        component += run;
        if (component == dimensions) component = 0;
    }
}

// Pieces [first, first + count) of a move of `total` components in pieces of
// `piece` components, each drawn from its start state and moved on the host
// (the host swarm, and the software device's move kernel). The call that moves
// the move's last piece leaves the generator where its draws end in
// *end_state.
struct MovePieces {
    const RandomState* start_states;  // of every piece of the move
    long first;
    int count;
    size_t total;
    size_t piece;
    float* positions;
    float* speeds;
    const float* personal;
    const float* swarm;
    const int* attractors;  // or nullptr: the swarm's best
    size_t dimensions;
    MoveSettings settings;
    RandomState* end_state;
};

// Draws and moves the task's pieces in SIMD lanes, up to a vector's width of
// them side by side, with the code for the widest instruction set this
// processor runs (swarm_move.cpp); every component gets the draws and the
// arithmetic of random_draw and new_speed, bit for bit.
void move_pieces(const MovePieces& task);
// The pieces of a move of `pieces` that one worker takes at a time (at least
// 1): as many as the lanes draw side by side, fewer where groups that large
// would leave `workers` too few to share evenly. A group's draws cost about
// the same however few lanes it fills, but its pieces' arithmetic is most of a
// move, and a worker left finishing one more group than the others holds up
// the whole move.
int move_group_pieces(long pieces, int workers);
