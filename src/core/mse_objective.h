// The first objective: every network's mean squared error over the training
// samples of the whole job (exact sums, error_sum.h), each particle's position
// being one network's weights, simulated on the path a training was told to use.
#pragma once

#include <vector>

#include "NN.h"
#include "objective.h"

// Refuses (-80) a simulation path that is none of NeuralNetworks' four.
void check_training_path(int forceSimulationType);

// A pass's values (one per network) with the population's weight penalty
// added (NeuralNetworks::penalised), at the positions the pass scored: the
// host swarm's `host_positions`, or on a device path the device's weights,
// copied back into `scratch` (P x W floats a pass, only with a penalty).
std::vector<float> with_weight_penalty(NeuralNetworks& population, std::vector<float> values,
                                       const std::vector<float>& host_positions, bool on_host,
                                       std::vector<float>& scratch);

class MseObjective : public Objective {
public:
    // Over `population`'s samples and networks, which must outlive it, on the
    // simulation path `forceSimulationType` (NeuralNetworks::no_force and
    // force_GPU_shared: the planned kernel, force_GPU_local: the local kernel,
    // both with the positions in the device's copy of the weights;
    // force_CPU: the host simulation). An unknown path is refused (-80).
    MseObjective(NeuralNetworks& population, int forceSimulationType);

    // The population's device weights on a device path; null on the host.
    float* device_positions() override;
    // On the host the positions become the population's weights first; on a
    // device they are there already. Then every network is simulated and its
    // error summed over this process's samples, the sums added over the job.
    std::vector<float> fitnesses(const std::vector<float>& host_positions) override;
    // With a weight penalty (the settings' alpha) each fitness is the error
    // plus the network's penalty.
    // Ends the training (-31) when a device error is pending: its outputs are
    // garbage. Without samples nothing was simulated, and nothing is lost: a
    // refused empty grid is reported after the loop instead.
    void check_pass(int pass) override;
    // With a penalty the progress reports the error of the swarm's best, not
    // its fitness: the host simulation of its position over the job's samples
    // (on the software device the bits of the device's error).
    bool reports_apart() const override;
    float reported_value(const std::vector<float>& best_position) override;

private:
    NeuralNetworks& population_;
    int forceSimulationType_;
    std::vector<float> positions_;  // a device path's positions, for the penalty
};
