// The activation function and its exponential, shared by the host path and the
// software device. The exponential is our own, built only from IEEE adds,
// multiplies, comparisons and bit operations, so that the SIMD lane code of the
// software device (device/lanes_impl.inc), which repeats these operations in
// the same order, gives bit for bit the same values. It is accurate to about
// one unit in the last place over the range where expf is finite and
// non-denormal; beyond +-88 it saturates instead of overflowing.
#pragma once

#include <cstdint>
#include <cstring>

#include "device/kernel.h"

#if defined(__SSE2__) && !defined(__CUDA_ARCH__)
#include <emmintrin.h>
#endif

namespace fast_exp {
constexpr float kHigh = 88.0f;
constexpr float kLow = -88.0f;
constexpr float kLog2e = 1.44269504f;
constexpr float kRoundingMagic = 12582912.0f;  // 1.5 * 2^23: adding it rounds to an integer
constexpr uint32_t kMagicBits = 0x4B400000u;   // bit pattern of kRoundingMagic
constexpr float kLn2High = 0.693359375f;       // ln 2 split in two for an exact reduction
constexpr float kLn2Low = -2.12194440e-4f;
// Minimax polynomial for (e^r - 1 - r) / r^2 on |r| <= ln 2 / 2.
constexpr float kP0 = 1.9875691500e-4f;
constexpr float kP1 = 1.3981999507e-3f;
constexpr float kP2 = 8.3334519073e-3f;
constexpr float kP3 = 4.1665795894e-2f;
constexpr float kP4 = 1.6666665459e-1f;
constexpr float kP5 = 5.0000001201e-1f;
}  // namespace fast_exp

// limit < x ? limit : x, and limit > x ? limit : x: a NaN x stays NaN. On x86
// these are exactly minss/maxss with the limit first, which the compiler would
// otherwise emit as compare-and-branch.
HD inline float clamp_above(float x, float limit) {
#if defined(__SSE2__) && !defined(__CUDA_ARCH__)
    return _mm_cvtss_f32(_mm_min_ss(_mm_set_ss(limit), _mm_set_ss(x)));
#else
    return limit < x ? limit : x;
#endif
}
HD inline float clamp_below(float x, float limit) {
#if defined(__SSE2__) && !defined(__CUDA_ARCH__)
    return _mm_cvtss_f32(_mm_max_ss(_mm_set_ss(limit), _mm_set_ss(x)));
#else
    return limit > x ? limit : x;
#endif
}

// e^x as 2^n * e^r with n = round(x / ln 2). NaN stays NaN.
HD inline float swarm_expf(float x) {
    using namespace fast_exp;
    x = clamp_above(x, kHigh);
    x = clamp_below(x, kLow);
    const float t = x * kLog2e + kRoundingMagic;
    const float n = t - kRoundingMagic;
    uint32_t t_bits;
    memcpy(&t_bits, &t, sizeof t_bits);
    float r = x - n * kLn2High;
    r = r - n * kLn2Low;
    // The polynomial by Estrin's scheme: three short chains instead of one long
    // one, so that several exponentials overlap in the processor.
    const float r2 = r * r;
    const float r4 = r2 * r2;
    const float e0 = kP5 + kP4 * r;
    const float e1 = kP3 + kP2 * r;
    const float e2 = kP1 + kP0 * r;
    const float p = (e0 + e1 * r2) + e2 * r4;
    const float y = p * r2 + r + 1.0f;
    const uint32_t scale_bits = (t_bits - kMagicBits + 127u) << 23;  // 2^n
    float scale;
    memcpy(&scale, &scale_bits, sizeof scale);
    return y * scale;
}

HD inline float sigmoid(float x) {
#if defined(__CUDA_ARCH__)
    return __fdividef(1.0f, 1.0f + __expf(-x));
#else
    return 1.0f / (1.0f + swarm_expf(-x));
#endif
}
