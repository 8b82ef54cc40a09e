// The built-in objectives: the mean absolute error, a classifier's error rate
// and its log loss.
#include "builtin_objectives.h"

#include <algorithm>
#include <cmath>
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

}  // namespace

void mean_absolute_errors(const swarmnet::PopulationOutputs& outputs, float* fitnesses) {
    const long S = outputs.samples;
    const int O = outputs.outputs;
    const long values = S * O;
    const int unit_exponent =
        error_unit_exponent(sample_error_bound(outputs.targets, static_cast<int>(S), O, outputs.out_ranges, false));
    const double scale = error_scale(unit_exponent), unit = error_unit(unit_exponent);
    auto networks = [&](long begin, long end) {
        for (long n = begin; n < end; ++n) {
            const float* network_outputs = outputs.values + n * values;
            ErrorSum sum{0, 0};
            for (long i = 0; i < values; i += O) {
                double error = 0.0;
                for (int k = 0; k < O; ++k) {
                    error += std::fabs(static_cast<double>(network_outputs[i + k] - outputs.targets[i + k]));
                }
                add_sample_error(sum, error, scale);
            }
            fitnesses[n] = mean_error(sum, unit, static_cast<double>(values));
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
    auto networks = [&](long begin, long end) {
        for (long n = begin; n < end; ++n) {
            const float* network_outputs = outputs.values + n * S * O;
            long wrong = 0;
            for (long s = 0; s < S; ++s) {
                const int answer = first_largest(network_outputs + s * O, O);
                wrong += answer < 0 || answer != classes[s] ? 1 : 0;
            }
            fitnesses[n] = static_cast<float>(static_cast<double>(wrong) / static_cast<double>(S));
        }
    };
    soft_device::parallel_for(outputs.networks, error_networks_per_piece(S * O), networks);
}

void log_losses(const swarmnet::PopulationOutputs& outputs, float* fitnesses) {
    const long S = outputs.samples;
    const int O = outputs.outputs;
    require_classes("log_loss", O);
    auto networks = [&](long begin, long end) {
        for (long n = begin; n < end; ++n) {
            const float* logits = outputs.values + n * S * O;
            double sum = 0.0;
            for (long s = 0; s < S; ++s) sum += sample_log_loss(logits + s * O, outputs.targets + s * O, O);
            fitnesses[n] = static_cast<float>(sum / static_cast<double>(S));
        }
    };
    soft_device::parallel_for(outputs.networks, error_networks_per_piece(S * O), networks);
}
