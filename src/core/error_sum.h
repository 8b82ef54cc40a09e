// The sum behind every mean squared error: the host error, the device's error
// kernel and an MPI job's exchange all count one network's squared errors in
// whole units of 2^-k in a 128-bit integer. Integer addition is exact, so the
// sum is the same in any order: host and device, any reduction order and any
// split of the samples among processes give the same bits, and the mean is
// rounded to float once, at the end.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#if !defined(__CUDA_ARCH__)
#include <emmintrin.h>
#endif

#include "device/kernel.h"

// A network's squared errors in units of 2^-k: `high` x 2^64 + `low`, below
// 2^126. The two top bits of `high` record an error the integer cannot hold: a
// NaN, or an infinite or enormous one.
struct ErrorSum {
    uint64_t low;
    uint64_t high;
};

constexpr uint64_t kErrorNanSeen = 1ull << 63;
constexpr uint64_t kErrorInfiniteSeen = 1ull << 62;
constexpr uint64_t kErrorFlags = kErrorNanSeen | kErrorInfiniteSeen;

// The unit is chosen so that the largest error a sample can have with every
// output inside its range counts at most 2^62 units: a sample's count then
// fits a 64-bit integer. Counts up to 2^95 (2^33 times that bound) are still
// added exactly; at most 2^31 samples keep their total below 2^126.
constexpr int kErrorUnitHeadroom = 62;
constexpr double kErrorExactLimit = 0x1p95;

// One sample's squared error over its O outputs: each difference in float (as
// the outputs and targets are), its square exact in double, the O squares added
// in output order in double.
HD inline double sample_squared_error(const float* outputs, const float* targets, int output_size) {
    double error = 0.0;
    for (int k = 0; k < output_size; ++k) {
        const double d = static_cast<double>(outputs[k] - targets[k]);
        error += d * d;
    }
    return error;
}

HD inline void add_units(ErrorSum& sum, uint64_t high, uint64_t low) {
    sum.low += low;
    sum.high += high + (sum.low < low ? 1u : 0u);
}

// A count of 2^63 units or more (rare: an output far outside its range), a NaN
// or an infinite error. Counts below 2^95 are whole numbers and split exactly
// into two 64-bit halves; beyond, the network is marked, and its mean becomes
// NaN or infinite rather than a wrapped-around integer.
HD inline void add_large_count(ErrorSum& sum, double count) {
    if (count != count) {
        sum.high |= kErrorNanSeen;
    } else if (!(count < kErrorExactLimit)) {
        sum.high |= kErrorInfiniteSeen;
    } else {
        const uint64_t high = static_cast<uint64_t>(count * 0x1p-64);  // truncated; below 2^31
        const uint64_t low = static_cast<uint64_t>(count - static_cast<double>(high) * 0x1p64);
        add_units(sum, high, low);
    }
}

// Adds one sample's error; `scale` is 2^k. Rounds to the nearest unit (ties to
// even), the same on the host and on a GPU.
HD inline void add_sample_error(ErrorSum& sum, double error, double scale) {
    const double count = error * scale;  // exact: a power of two
    if (count < 0x1p63) {
#if defined(__CUDA_ARCH__)
        add_units(sum, 0, static_cast<uint64_t>(__double2ll_rn(count)));
#else
        // llrint's rounding without its library call: the processor's
        // conversion in its default mode, to nearest, ties to even
        add_units(sum, 0, static_cast<uint64_t>(_mm_cvtsd_si64(_mm_set_sd(count))));
#endif
    } else {
        add_large_count(sum, count);
    }
}

// Sample weights enter the sums as whole multiples: a sample of weight q adds
// q times its count of units, exactly, so that a weight of 2 gives the bits of
// the sample given twice and a weight of 0 the bits of the sample left out (its
// count, even a NaN one, is not added). sample_weight_multiples turns a
// caller's weights into these multiples; their total stays within
// kWeightTotalLimit, which keeps every in-range sum below 2^126 as a count of
// samples does.
constexpr double kWeightTotalLimit = 0x1p31;

// Adds q times a count of high x 2^64 + low units (a whole number below 2^95):
// the product exactly, or the infinite mark when it reaches 2^95, as a single
// count that large is marked.
HD inline void add_units_times(ErrorSum& sum, uint64_t high, uint64_t low, uint64_t q) {
    const uint64_t product_low = low * q;
#if defined(__CUDA_ARCH__)
    const uint64_t product_high = __umul64hi(low, q);
#else
    // the high half of low x q from four products of 32-bit halves
    const uint64_t a0 = low & 0xffffffffu, a1 = low >> 32, b0 = q & 0xffffffffu, b1 = q >> 32;
    const uint64_t middle = ((a0 * b0) >> 32) + ((a0 * b1) & 0xffffffffu) + ((a1 * b0) & 0xffffffffu);
    const uint64_t product_high = a1 * b1 + ((a0 * b1) >> 32) + ((a1 * b0) >> 32) + (middle >> 32);
#endif
    // high < 2^31 and q <= 2^31: high x q cannot wrap around
    const uint64_t total_high = high * q + product_high;
    if (total_high >= (1ull << 31)) {
        sum.high |= kErrorInfiniteSeen;
    } else {
        add_units(sum, total_high, product_low);
    }
}

// Adds one sample's error `q` times (q a sample weight multiple), rounded to
// the nearest unit once, before the multiplication, as add_sample_error rounds it.
HD inline void add_weighted_sample_error(ErrorSum& sum, double error, double scale, uint64_t q) {
    if (q == 0) return;  // the sample left out
    const double count = error * scale;
    if (count < 0x1p63) {
#if defined(__CUDA_ARCH__)
        add_units_times(sum, 0, static_cast<uint64_t>(__double2ll_rn(count)), q);
#else
        add_units_times(sum, 0, static_cast<uint64_t>(_mm_cvtsd_si64(_mm_set_sd(count))), q);
#endif
    } else if (count != count) {
        sum.high |= kErrorNanSeen;
    } else if (!(count < kErrorExactLimit)) {
        sum.high |= kErrorInfiniteSeen;
    } else {
        const uint64_t high = static_cast<uint64_t>(count * 0x1p-64);
        const uint64_t low = static_cast<uint64_t>(count - static_cast<double>(high) * 0x1p64);
        add_units_times(sum, high, low, q);
    }
}

// One network's sum over S samples of O outputs each: `outputs` and `targets`
// both sample-major, O apart; with `weights` (S multiples, or null for none)
// each sample counted its weight's times.
HD inline ErrorSum network_error_sum(const float* outputs, const float* targets, int samples,
                                     int output_size, double scale, const uint64_t* weights = nullptr) {
    ErrorSum sum{0, 0};
    for (int s = 0; s < samples; ++s) {
        const double error =
            sample_squared_error(outputs + s * output_size, targets + s * output_size, output_size);
        if (weights == nullptr) {
            add_sample_error(sum, error, scale);
        } else {
            add_weighted_sample_error(sum, error, scale, weights[s]);
        }
    }
    return sum;
}

#if !defined(__CUDA_ARCH__)
// The error sums of networks [begin, end): outputs of network n from n x S x O
// on. Four networks' sums advance side by side, so the processor is not
// waiting on one sum's chain. OUTPUTS fixes O at compile time for the common
// small counts, so that a sample's loop over its outputs unrolls; 0 takes
// `output_size`.
template <int OUTPUTS>
inline void sum_network_errors(const float* all_outputs, const float* targets, int S, int output_size,
                        double scale, long begin, long end, ErrorSum* sums) {
    const int O = OUTPUTS > 0 ? OUTPUTS : output_size;
    const long values = static_cast<long>(S) * O;
    long n = begin;
    for (; n + 4 <= end; n += 4) {
        const float* o0 = all_outputs + n * values;
        const float* o1 = o0 + values;
        const float* o2 = o1 + values;
        const float* o3 = o2 + values;
        ErrorSum s0{0, 0}, s1{0, 0}, s2{0, 0}, s3{0, 0};
        for (long i = 0; i < values; i += O) {
            const float* t = targets + i;
            add_sample_error(s0, sample_squared_error(o0 + i, t, O), scale);
            add_sample_error(s1, sample_squared_error(o1 + i, t, O), scale);
            add_sample_error(s2, sample_squared_error(o2 + i, t, O), scale);
            add_sample_error(s3, sample_squared_error(o3 + i, t, O), scale);
        }
        sums[n] = s0;
        sums[n + 1] = s1;
        sums[n + 2] = s2;
        sums[n + 3] = s3;
    }
    for (; n < end; ++n) sums[n] = network_error_sum(all_outputs + n * values, targets, S, O, scale);
}

// The same for any O, with the unrolled loops of the common small counts;
// with `weights` (S multiples) each network's weighted sum, one after another:
// the weighted sums are the rarer case, and their loop stays apart so that the
// unweighted one is unchanged.
inline void sum_network_errors_of(const float* all_outputs, const float* targets, int S, int output_size,
                                  double scale, long begin, long end, ErrorSum* sums,
                                  const uint64_t* weights = nullptr) {
    if (weights != nullptr) {
        const long values = static_cast<long>(S) * output_size;
        for (long n = begin; n < end; ++n) {
            sums[n] = network_error_sum(all_outputs + n * values, targets, S, output_size, scale, weights);
        }
        return;
    }
    switch (output_size) {
        case 1: sum_network_errors<1>(all_outputs, targets, S, output_size, scale, begin, end, sums); break;
        case 2: sum_network_errors<2>(all_outputs, targets, S, output_size, scale, begin, end, sums); break;
        case 3: sum_network_errors<3>(all_outputs, targets, S, output_size, scale, begin, end, sums); break;
        default: sum_network_errors<0>(all_outputs, targets, S, output_size, scale, begin, end, sums); break;
    }
}

#endif

// Networks whose sums one worker takes at once: about 2^14 values, and at least
// four, which sum_network_errors sums side by side; a multiple of four.
inline long error_networks_per_piece(long values_per_network) {
    const long values = values_per_network > 0 ? values_per_network : 1;
    return std::max(4L, ((1L << 14) + values - 1) / values + 3) / 4 * 4;
}

// The sum of two sums (of different samples of one network): the counts add,
// the marks combine.
HD inline ErrorSum merged_error_sums(ErrorSum a, ErrorSum b) {
    ErrorSum sum{a.low, a.high & ~kErrorFlags};
    add_units(sum, b.high & ~kErrorFlags, b.low);
    sum.high |= (a.high | b.high) & kErrorFlags;
    return sum;
}

// 2^k for the unit exponent k: a count is an error times this.
HD inline double error_scale(int unit_exponent) { return ldexp(1.0, unit_exponent); }
// 2^-k, the unit itself: an error is a count times this.
HD inline double error_unit(int unit_exponent) { return ldexp(1.0, -unit_exponent); }

// The mean: the sum of counts times the unit (`error_unit`) over `values` (O x
// S, the output values summed), in double, rounded once to float. A NaN error
// makes it NaN, else an infinite or enormous one makes it infinite; no samples
// make it NaN (0 / 0).
HD inline float mean_error(ErrorSum sum, double unit, double values) {
    if ((sum.high & kErrorNanSeen) != 0) return NAN;
    if ((sum.high & kErrorInfiniteSeen) != 0) return INFINITY;
    const double units = static_cast<double>(sum.high) * 0x1p64 + static_cast<double>(sum.low);
    return static_cast<float>(units * unit / values);
}

// The unit exponent k for a training whose per-sample errors, with every output
// inside its range, are at most `bound`: the largest k with bound x 2^k at most
// 2^62. With no bound (0: every range a single value) the unit is that of a
// bound of 1.
inline int error_unit_exponent(double bound) {
    if (!(bound > 0.0) || !std::isfinite(bound)) return kErrorUnitHeadroom;
    int exponent = 0;
    std::frexp(bound, &exponent);  // bound <= 2^exponent
    return kErrorUnitHeadroom - exponent;
}

// The largest squared error one sample can have when every output lies inside
// its range: over the outputs, the largest squared distance of a target to
// either end of its range, added in double; with `squared` false the largest
// sum of absolute errors (the distances themselves). `targets` holds S x O
// values, `out_ranges` the (lower, upper) pairs; with `weights` (S multiples)
// the samples of weight 0 are left out, as the sums leave them out, so that a
// sample of weight 0 changes the unit no more than its absence would.
inline double sample_error_bound(const float* targets, int samples, int output_size,
                                 const float* out_ranges, bool squared = true,
                                 const uint64_t* weights = nullptr) {
    double bound = 0.0;
    for (int k = 0; k < output_size; ++k) {
        const double lo = out_ranges[2 * k];
        const double hi = out_ranges[2 * k + 1];
        double largest = 0.0;
        for (int s = 0; s < samples; ++s) {
            if (weights != nullptr && weights[s] == 0) continue;  // left out of the sums
            const double t = targets[s * output_size + k];
            const double d = std::fmax(std::fabs(t - lo), std::fabs(t - hi));
            const double error = squared ? d * d : d;
            if (error > largest) largest = error;  // a NaN target changes nothing
        }
        bound += largest;
    }
    return bound;
}

// The whole multiples the sums count the samples with, from a caller's S
// weights (finite, 0 or more, not all 0, checked before): the weights
// themselves when they are all whole numbers whose total is at most
// kWeightTotalLimit (exact: a weight k is the sample given k times); otherwise
// each weight times the one power of two 2^e that brings the total nearest
// below kWeightTotalLimit / 2, rounded to a whole number (ties to even). A
// power of two keeps the weights' ratios as they are up to that rounding, a
// relative 2^-30 of the total; a weight that small becomes 0. `total` is the
// weights' own sum, added in sample order. Empty when `weights` is empty:
// every sample counts once.
struct SampleWeights {
    std::vector<uint64_t> multiples;
    double total = 0.0;
};

inline SampleWeights sample_weight_multiples(const std::vector<double>& weights) {
    SampleWeights result;
    result.multiples.resize(weights.size());
    bool whole = true;
    for (const double w : weights) {
        result.total += w;
        whole = whole && w == std::floor(w);
    }
    if (whole && result.total <= kWeightTotalLimit) {
        for (size_t s = 0; s < weights.size(); ++s) result.multiples[s] = static_cast<uint64_t>(weights[s]);
        return result;
    }
    int exponent = 0;
    std::frexp(result.total, &exponent);  // total < 2^exponent
    const double scale = std::ldexp(1.0, 30 - exponent);  // total x scale < 2^30
    for (size_t s = 0; s < weights.size(); ++s) {
        result.multiples[s] = static_cast<uint64_t>(std::nearbyint(weights[s] * scale));
    }
    return result;
}
