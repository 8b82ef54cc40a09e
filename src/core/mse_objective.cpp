// The mean squared error of the population's samples as a trainer's objective.
#include "mse_objective.h"

#include <string>

#include "device/runtime.h"
#include "util.h"

// Scores a swarm in which each particle is one network's weights, by simulating every network and
// taking its error. The path fixed at construction decides where positions live: on the host they
// are installed on each pass, on a device they are evaluated as the swarm left them. The trainer
// must call check_pass after fitnesses and before using its values, because device errors stay
// pending until then.
void check_training_path(int forceSimulationType) {
    // Relies on the four constants being consecutive, 0 to 3: -1 and 4 are both refused.
    if (forceSimulationType < NeuralNetworks::no_force || forceSimulationType > NeuralNetworks::force_GPU_local) {
        error("Unknown simulation type " + std::to_string(forceSimulationType) +
                  " for training: use 0 (no_force), 1 (force_CPU), 2 (force_GPU_shared) or 3 "
                  "(force_GPU_local)",
              -80);
    }
}

MseObjective::MseObjective(NeuralNetworks& population, int forceSimulationType)
    : population_(population), forceSimulationType_(forceSimulationType) {
    check_training_path(forceSimulationType);
}

float* MseObjective::device_positions() {
    return forceSimulationType_ == NeuralNetworks::force_CPU ? nullptr : population_.deviceWeights();
}

std::vector<float> with_weight_penalty(NeuralNetworks& population, std::vector<float> values,
                                       const std::vector<float>& host_positions, bool on_host,
                                       std::vector<float>& scratch) {
    // Must stay the same test as in reports_apart, or progress would show a penalised fitness as
    // the error.
    if (population.psoParameters_.alpha == 0.0f) return values;
    if (on_host) return population.penalised(std::move(values), host_positions.data());
    // After the pass's launches: the positions are the moved ones. A failure
    // is left pending for check_pass, which ends the training before these
    // fitnesses are used.
    scratch.resize(population.getWeights().size());
    // For 10 networks of 5 weights this copies 50 floats, 200 bytes.
    device::Memcpy(scratch.data(), population.deviceWeights(), sizeof(float) * scratch.size(),
                   device::MemcpyDeviceToHost);
    return population.penalised(std::move(values), scratch.data());
}

std::vector<float> MseObjective::fitnesses(const std::vector<float>& host_positions) {
    const bool on_host = forceSimulationType_ == NeuralNetworks::force_CPU;
    std::vector<float> errors;
    if (on_host) {
        // Must precede the simulation, which takes no positions and would otherwise score the
        // previous weights.
        population_.updateWeights(host_positions);
        population_.host_SimulateNeuralNetworks();
        errors = population_.host_computeJobMSE();
    } else {
        population_.simulateOnDevice(forceSimulationType_);
        errors = population_.device_computeJobMSE();
    }
    return with_weight_penalty(population_, std::move(errors), host_positions, on_host, positions_);
}

bool MseObjective::reports_apart() const { return population_.psoParameters_.alpha != 0.0f; }

float MseObjective::reported_value(const std::vector<float>& best_position) {
    return population_.hostJobError(best_position.data());
}

void MseObjective::check_pass(int pass) {
    // With zero samples a pending device error is not even queried here.
    if (population_.getNumSamples() > 0) exit_on_device_error("training", pass);
}
