// An objective of the population's outputs: every network simulated on the
// training samples where the training runs, the P x S x O outputs on the host,
// then a function of all of them (a caller's own, or a built-in one) gives
// the P fitnesses. The mean squared error has an objective of its own
// (mse_objective.h), whose sums never leave the device.
#pragma once

#include <vector>

#include "NN.h"
#include "objective.h"
#include "swarmnet/swarmnet.h"

class OutputsObjective : public Objective {
public:
    // Over `population`'s samples and networks, which must outlive it, on the
    // simulation path `forceSimulationType` (as MseObjective's, -80 for an
    // unknown one), scored by `fitnesses`, which must outlive it too. The
    // population is a job of one process: its outputs are all the samples'.
    OutputsObjective(NeuralNetworks& population, int forceSimulationType,
                     const std::function<void(const swarmnet::PopulationOutputs&, float*)>& fitnesses);

    // The population's device weights on a device path; null on the host.
    float* device_positions() override;
    // Simulates every network (on the host, after taking the positions as
    // the population's weights; on a device, where the positions already
    // are, then one copy of the outputs to the host) and calls the function.
    // A pass whose device work failed is not scored: its outputs are garbage,
    // and check_pass ends the training. With a weight penalty (the settings'
    // alpha) each network's penalty is added to the function's value.
    std::vector<float> fitnesses(const std::vector<float>& host_positions) override;
    // Ends the training (-31) when the pass's device work failed.
    void check_pass(int pass) override;

private:
    NeuralNetworks& population_;
    int forceSimulationType_;
    const std::function<void(const swarmnet::PopulationOutputs&, float*)>& fitnesses_;
    device::Error failure_ = device::Success;  // of the last pass's device work
    std::vector<float> positions_;  // a device path's positions, for the penalty
};
