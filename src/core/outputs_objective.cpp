// A function of the whole population's outputs as a trainer's objective.
#include "outputs_objective.h"

#include <cmath>

#include "mse_objective.h"
#include "util.h"

OutputsObjective::OutputsObjective(NeuralNetworks& population, int forceSimulationType,
                                   const std::function<void(const swarmnet::PopulationOutputs&, float*)>& fitnesses)
    : population_(population), forceSimulationType_(forceSimulationType), fitnesses_(fitnesses) {
    check_training_path(forceSimulationType);
}

float* OutputsObjective::device_positions() {
    return forceSimulationType_ == NeuralNetworks::force_CPU ? nullptr : population_.deviceWeights();
}

std::vector<float> OutputsObjective::fitnesses(const std::vector<float>& host_positions) {
    const int P = population_.getNumberOfNetworks();
    std::vector<float> fitnesses(static_cast<size_t>(P), NAN);
    if (forceSimulationType_ == NeuralNetworks::force_CPU) population_.updateWeights(host_positions);
    // The device path's simulation ends with the outputs' copy to the host,
    // which waits for the pass's launches; their failure is taken here so
    // that the function never scores garbage.
    population_.simulateOnPath(forceSimulationType_);
    failure_ = forceSimulationType_ == NeuralNetworks::force_CPU ? device::Success : device::GetLastError();
    if (failure_ != device::Success) return fitnesses;
    swarmnet::PopulationOutputs outputs;
    outputs.networks = P;
    outputs.samples = population_.getNumSamples();
    outputs.outputs = population_.getOutputSize();
    outputs.values = population_.getOutputs().data();
    outputs.targets = population_.getTargets().data();
    outputs.out_ranges = population_.getOutputRanges().data();
    // Only a built-in objective trains with weights (train refuses them with another).
    const std::vector<uint64_t>& weights = population_.getSampleWeights();
    outputs.sample_weights = weights.empty() ? nullptr : weights.data();
    fitnesses_(outputs, fitnesses.data());
    return with_weight_penalty(population_, std::move(fitnesses), host_positions,
                               forceSimulationType_ == NeuralNetworks::force_CPU, positions_);
}

void OutputsObjective::check_pass(int pass) {
    exit_on_device_error(failure_, "training", pass);
    failure_ = device::Success;
}
