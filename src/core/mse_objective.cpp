// The mean squared error of the population's samples as a trainer's objective.
#include "mse_objective.h"

#include <string>

#include "util.h"

MseObjective::MseObjective(NeuralNetworks& population, int forceSimulationType)
    : population_(population), forceSimulationType_(forceSimulationType) {
    if (forceSimulationType < NeuralNetworks::no_force || forceSimulationType > NeuralNetworks::force_GPU_local) {
        error("Unknown simulation type " + std::to_string(forceSimulationType) +
                  " for training: use 0 (no_force), 1 (force_CPU), 2 (force_GPU_shared) or 3 "
                  "(force_GPU_local)",
              -80);
    }
}

float* MseObjective::device_positions() {
    return forceSimulationType_ == NeuralNetworks::force_CPU ? nullptr : population_.deviceWeights();
}

std::vector<float> MseObjective::fitnesses(const std::vector<float>& host_positions) {
    if (forceSimulationType_ == NeuralNetworks::force_CPU) {
        population_.updateWeights(host_positions);
        population_.host_SimulateNeuralNetworks();
        return population_.host_computeJobMSE();
    }
    population_.simulateOnDevice(forceSimulationType_);
    return population_.device_computeJobMSE();
}

void MseObjective::check_pass(int pass) {
    if (population_.getNumSamples() > 0) exit_on_device_error("training", pass);
}
