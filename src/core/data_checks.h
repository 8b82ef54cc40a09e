// The checks of data given in memory to the library's entry points
// (swarmnet.cpp): layer sizes, range counts and finite values, refused with the
// codes of swarmnet.h (-101 data that do not fit together, -102 a value that is
// not finite). The trainings, the predictions and the ask/tell swarm share them.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace swarmnet {

constexpr int kMisfit = -101;
constexpr int kNotFinite = -102;
constexpr int kNoDevice = -103;

[[noreturn]] void misfit(const std::string& message);

// Layer sizes a network can have: at least two, each at least 1, a weight
// count within 32-bit indices.
void check_layers(const std::vector<int>& layers);

// Every one of `count` values is finite; `what` names them in the message
// ("inputs": "the inputs hold a value that is not finite (nan at position 3)").
void check_finite(const float* values, size_t count, const char* what);
void check_finite(const std::vector<float>& values, const char* what);

// `ranges` holds a lower and an upper bound for each of `count` values of
// kind `what` ("input").
void check_range_count(const std::vector<float>& ranges, int count, const char* what);

}  // namespace swarmnet
