// The built-in objectives of a training from memory (swarmnet::builtin_objective):
// functions of the whole population's outputs that the library computes on
// its own workers, each network's value the same bits in any order. Each
// weighs the samples with PopulationOutputs::sample_weights when given: sample
// s counts its multiple's times, exactly, and the mean divides by their total.
#pragma once

#include <functional>

#include "swarmnet/swarmnet.h"

// Whether `fitnesses` is one of the three below (as builtin_objective gives
// them): only these take sample weights.
bool is_builtin_objective(const std::function<void(const swarmnet::PopulationOutputs&, float*)>& fitnesses);

// Each network's mean absolute error over its S x O outputs: every sample's
// absolute differences (each in float, as the outputs and targets are, added
// over the outputs in double) counted in whole units of 2^-k as the squared
// errors are (error_sum.h), k chosen from the largest absolute error a sample
// can have with its outputs in their ranges, and the mean rounded once.
void mean_absolute_errors(const swarmnet::PopulationOutputs& outputs, float* fitnesses);

// Each network's share of the S samples whose largest output (the first of
// equal ones; none when an output is NaN) is not at the position of the
// sample's largest target (the first of equal ones). Error -101 for fewer than
// 2 outputs, where every sample would count as right.
void error_rates(const swarmnet::PopulationOutputs& outputs, float* fitnesses);

// Each network's mean cross-entropy of the softmax of its outputs, taken as
// logits (the training gives this objective the output layer's sums), to the
// targets: per sample logsumexp(z) - sum_k t_k z_k for one-hot targets,
// in general sum_k t_k (logsumexp(z) - z_k), with the largest z subtracted
// before the exponentials so that none overflows, in double. The losses are
// counted in whole units of 2^-k, k chosen from the network's largest finite
// loss as error_unit_exponent chooses it from a bound, each sign apart (a
// negative target can make a loss negative), and the mean rounded to float
// once: exact in any order and under duplication, within float rounding of
// the double mean. A NaN or infinite logit gives NaN.
// Error -101 for fewer than 2 outputs, whose softmax is always 1.
void log_losses(const swarmnet::PopulationOutputs& outputs, float* fitnesses);
