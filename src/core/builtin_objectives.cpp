// The built-in objectives: the mean absolute error, a classifier's error rate
// and its log loss.
#include "builtin_objectives.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "device/soft_device.h"
#include "error_sum.h"

namespace {

// The position of the first largest of `count` values; -1 when one is NaN.
int first_largest(const float* values, int count) {
    int largest = 0;
    for (int k = 0; k < count; ++k) {
        if (values[k] != values[k]) return -1;
        if (values[k] > values[largest]) largest = k;
    }
    return largest;
}

// The classifiers' objectives compare outputs with each other: one output
// would always be right.
void require_classes(const char* name, int outputs) {
    if (outputs < 2) {
        throw swarmnet::Error(std::string("the objective \"") + name +
                                  "\" needs one output per class, at least 2, but the network has " +
                                  std::to_string(outputs) + " output(s)",
                              -101);
    }
}

// One sample's cross-entropy of the softmax of `logits` to `targets`. Any NaN
// or infinite logit gives NaN (an infinite largest one would make z - max NaN
// anyway, and an infinite smallest one is no network worth keeping).
double sample_log_loss(const float* logits, const float* targets, int count) {
    double largest = logits[0];
    for (int k = 0; k < count; ++k) {
        if (!std::isfinite(logits[k])) return NAN;
        largest = std::max(largest, static_cast<double>(logits[k]));
    }
    double exponentials = 0.0;
    for (int k = 0; k < count; ++k) exponentials += std::exp(static_cast<double>(logits[k]) - largest);
    const double log_sum = largest + std::log(exponentials);
    double loss = 0.0;
    for (int k = 0; k < count; ++k) {
        if (targets[k] != 0.0f) loss += static_cast<double>(targets[k]) * (log_sum - static_cast<double>(logits[k]));
    }
    return loss;
}

// The multiple sample s counts with: its weight's, or 1 without weights
// (the same bits as no multiple: a count times 1 is the count).
uint64_t multiple(const swarmnet::PopulationOutputs& outputs, long s) {
    return outputs.sample_weights == nullptr ? 1 : outputs.sample_weights[s];
}

// The samples a mean divides by: S, or the weight multiples' total (whole
// numbers below 2^32, exact in double in any order).
double counted_samples(const swarmnet::PopulationOutputs& outputs) {
    if (outputs.sample_weights == nullptr) return static_cast<double>(outputs.samples);
    double total = 0.0;
    for (long s = 0; s < outputs.samples; ++s) total += static_cast<double>(outputs.sample_weights[s]);
    return total;
}

// (positive - negative) x unit / count rounded to float once, the difference
// taken exactly in 128 bits: the mean of losses of either sign, each sign's
// sizes summed apart in whole units. A NaN mark makes it NaN, an infinite one
// infinite (NaN when both signs are).
float signed_mean(ErrorSum positive, ErrorSum negative, double unit, double count) {
    if (((positive.high | negative.high) & kErrorNanSeen) != 0) return NAN;
    if ((positive.high & negative.high & kErrorInfiniteSeen) != 0) return NAN;
    if ((positive.high & kErrorInfiniteSeen) != 0) return INFINITY;
    if ((negative.high & kErrorInfiniteSeen) != 0) return -INFINITY;
    const bool below_zero =
        negative.high > positive.high || (negative.high == positive.high && negative.low > positive.low);
    const ErrorSum& larger = below_zero ? negative : positive;
    const ErrorSum& smaller = below_zero ? positive : negative;
    const uint64_t low = larger.low - smaller.low;
    const uint64_t high = larger.high - smaller.high - (larger.low < smaller.low ? 1u : 0u);
    const double units = static_cast<double>(high) * 0x1p64 + static_cast<double>(low);
    return static_cast<float>((below_zero ? -units : units) * unit / count);
}

}  // namespace

bool is_builtin_objective(const std::function<void(const swarmnet::PopulationOutputs&, float*)>& fitnesses) {
    using Function = void (*)(const swarmnet::PopulationOutputs&, float*);
    const Function* function = fitnesses.target<Function>();
    return function != nullptr &&
           (*function == mean_absolute_errors || *function == error_rates || *function == log_losses);
}

void mean_absolute_errors(const swarmnet::PopulationOutputs& outputs, float* fitnesses) {
    const long S = outputs.samples;
    const int O = outputs.outputs;
    const long values = S * O;
    const int unit_exponent = error_unit_exponent(sample_error_bound(outputs.targets, static_cast<int>(S), O,
                                                                     outputs.out_ranges, false,
                                                                     outputs.sample_weights));
    const double scale = error_scale(unit_exponent), unit = error_unit(unit_exponent);
    const double counted_values = counted_samples(outputs) * O;
    auto networks = [&](long begin, long end) {
        for (long n = begin; n < end; ++n) {
            const float* network_outputs = outputs.values + n * values;
            ErrorSum sum{0, 0};
            for (long s = 0; s < S; ++s) {
                const long i = s * O;
                double error = 0.0;
                for (int k = 0; k < O; ++k) {
                    error += std::fabs(static_cast<double>(network_outputs[i + k] - outputs.targets[i + k]));
                }
                add_weighted_sample_error(sum, error, scale, multiple(outputs, s));
            }
            fitnesses[n] = mean_error(sum, unit, counted_values);
        }
    };
    soft_device::parallel_for(outputs.networks, error_networks_per_piece(values), networks);
}

void error_rates(const swarmnet::PopulationOutputs& outputs, float* fitnesses) {
    const long S = outputs.samples;
    const int O = outputs.outputs;
    require_classes("error_rate", O);
    std::vector<int> classes(static_cast<size_t>(S));
    for (long s = 0; s < S; ++s) classes[s] = first_largest(outputs.targets + s * O, O);
    const double counted = counted_samples(outputs);
    auto networks = [&](long begin, long end) {
        for (long n = begin; n < end; ++n) {
            const float* network_outputs = outputs.values + n * S * O;
            uint64_t wrong = 0;  // the wrong samples' multiples: below 2^32
            for (long s = 0; s < S; ++s) {
                const int answer = first_largest(network_outputs + s * O, O);
                if (answer < 0 || answer != classes[s]) wrong += multiple(outputs, s);
            }
            fitnesses[n] = static_cast<float>(static_cast<double>(wrong) / counted);
        }
    };
    soft_device::parallel_for(outputs.networks, error_networks_per_piece(S * O), networks);
}

void log_losses(const swarmnet::PopulationOutputs& outputs, float* fitnesses) {
    const long S = outputs.samples;
    const int O = outputs.outputs;
    require_classes("log_loss", O);
    const double counted = counted_samples(outputs);
    auto networks = [&](long begin, long end) {
        std::vector<double> losses(static_cast<size_t>(S));  // one network's at a time
        for (long n = begin; n < end; ++n) {
            const float* logits = outputs.values + n * S * O;
            double largest = 0.0;  // of the counted samples' finite losses, by size
            for (long s = 0; s < S; ++s) {
                losses[s] = sample_log_loss(logits + s * O, outputs.targets + s * O, O);
                if (multiple(outputs, s) != 0 && std::isfinite(losses[s])) {
                    largest = std::max(largest, std::fabs(losses[s]));
                }
            }
            // A loss counts at most 2^62 units of the network's own unit; the
            // multiples' total, at most kWeightTotalLimit (and S, without
            // weights, below 2^31), keeps each sign's sum below 2^93.
            const int unit_exponent = error_unit_exponent(largest);
            const double scale = error_scale(unit_exponent);
            // Negative losses only come of negative targets.
            ErrorSum positive{0, 0}, negative{0, 0};
            for (long s = 0; s < S; ++s) {
                const double loss = losses[s];
                if (loss < 0.0) {
                    add_weighted_sample_error(negative, -loss, scale, multiple(outputs, s));
                } else {
                    add_weighted_sample_error(positive, loss, scale, multiple(outputs, s));  // a NaN marks it
                }
            }
            fitnesses[n] = signed_mean(positive, negative, error_unit(unit_exponent), counted);
        }
    };
    soft_device::parallel_for(outputs.networks, error_networks_per_piece(S * O), networks);
}
