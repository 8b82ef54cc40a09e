// The population's training: NeuralNetworks::train runs the trainer over the
// mean squared error of the population's samples or over a function of its
// outputs, and the population's
// checkpoints (their fingerprint, which hashes the samples, the reading of one
// to go on from, and the removal of a finished training's). Above the
// population, its objective and the trainer: it calls them, never the other way.
#include "NN.h"

#include <sys/stat.h>

#include <memory>
#include <string>

#include "file_save.h"
#include "mpi_job.h"
#include "mse_objective.h"
#include "outputs_objective.h"
#include "swarmnet/swarmnet.h"
#include "trainer.h"
#include "util.h"

namespace {

// The mean squared error of one network of the population's shape and ranges
// on the held-out samples, on the host and summed exactly as the training
// error is (swarmnet::mean_squared_error): the same on every process.
class HeldOutError : public HeldOutCheck {
public:
    HeldOutError(swarmnet::Network shape, swarmnet::Samples samples)
        : network_(std::move(shape)), samples_(std::move(samples)) {}
    float error(const std::vector<float>& position) override {
        network_.weights = position;
        return swarmnet::mean_squared_error(network_, samples_);
    }

private:
    swarmnet::Network network_;
    swarmnet::Samples samples_;
};

}  // namespace

void NeuralNetworks::setHeldOutSamples(std::vector<float> rawInputs, std::vector<float> targets, int patience) {
    heldOutGiven_ = true;
    heldOutInputs_ = std::move(rawInputs);
    heldOutTargets_ = std::move(targets);
    patience_ = patience;
    checkpointPrepared_ = false;  // a fingerprint taken before named no held-out samples
}

double NeuralNetworks::train(int forceSimulationType, const TrainingControl& control) {
    Trainer trainer(psoParameters_, random_, control);
    MseObjective objective(*this, forceSimulationType);
    objectiveName_.clear();
    return trainOver(trainer, objective, forceSimulationType);
}

double NeuralNetworks::train(int forceSimulationType, const swarmnet::TrainingObjective& fitnesses,
                             const TrainingControl& control) {
    Trainer trainer(psoParameters_, random_, control);
    OutputsObjective objective(*this, forceSimulationType, fitnesses.fitnesses);
    if (!psoParameters_.checkpointFile().empty() && fitnesses.name.empty()) {
        error("a training with a checkpoint and an objective of its own needs the objective's name "
              "(TrainingObjective::name), which the checkpoint records so that it is never resumed under "
              "another objective",
              -101);
    }
    objectiveName_ = fitnesses.name;
    checkpointPrepared_ = false;  // a fingerprint taken before named no objective
    return trainOver(trainer, objective, forceSimulationType, fitnesses.output_sums);
}

double NeuralNetworks::trainOver(Trainer& trainer, Objective& objective, int forceSimulationType,
                                 bool output_sums) {
    if (!psoParameters_.checkpointFile().empty() && !checkpointPrepared_) prepareCheckpoint();
    checkpointPrepared_ = false;  // the next training looks at the file again
    trainedMoves_ = 0;
    trainingStopped_ = false;
    particleBestFitnesses_.clear();
    validation_ = ValidationState{};
    std::unique_ptr<HeldOutError> held_out;
    if (heldOutGiven_) {
        swarmnet::Samples samples;
        samples.inputs = getInputSize();
        samples.outputs = getOutputSize();
        samples.in_ranges = in_ranges_;
        samples.out_ranges = h_out_ranges_;
        samples.x = heldOutInputs_;
        samples.y = heldOutTargets_;
        held_out = std::make_unique<HeldOutError>(
            swarmnet::Network{h_layers_, {}, in_ranges_, h_out_ranges_}, std::move(samples));
    }
    // An objective of the output layer's sums has that layer linear for the
    // passes alone: the particles' bests are simulated as the network file
    // answers, with sigmoid outputs, and so are their errors and every later
    // simulation, even after a training that throws.
    struct LinearOutputsWhileTraining {
        bool& linear;
        ~LinearOutputsWhileTraining() { linear = false; }
    };
    TrainingOutcome outcome;
    {
        const LinearOutputsWhileTraining restore{lastLayerLinear_};
        lastLayerLinear_ = output_sums;
        outcome = trainer.minimise(objective, CheckpointSetup{checkpointFingerprint_, std::move(resume_)},
                                   HeldOutSetup{held_out.get(), patience_});
    }
    validation_ = std::move(outcome.validation);
    trainedMoves_ = outcome.moves;
    trainingStopped_ = outcome.stopped;
    particleBestFitnesses_ = outcome.particle_best_fitnesses;
    if (outcome.evaluated) installParticleBests(outcome.particle_bests, forceSimulationType);
    return outcome.milliseconds;
}

// ---- checkpoints ------------------------------------------------------------------

// The samples' hash is taken over each process's share and the shares' hashes
// added, each mixed with its rank: a job of the same size splits the samples
// alike, and the process count is part of the fingerprint anyway.
CheckpointFingerprint NeuralNetworks::checkpointFingerprint() {
    CheckpointFingerprint fingerprint;
    fingerprint.layers = h_layers_;
    fingerprint.processes = mpi_job::size();
    fingerprint.samples = jobSamples_;
    uint64_t hash = hash_bytes(in_ranges_.data(), in_ranges_.size() * sizeof(float));
    hash = hash_bytes(h_out_ranges_.data(), h_out_ranges_.size() * sizeof(float), hash);
    hash = hash_bytes(h_inputs_.data(), h_inputs_.size() * sizeof(float), hash);
    hash = hash_bytes(h_targets_.data(), h_targets_.size() * sizeof(float), hash);
    // Weighted samples are other samples; unweighted ones hash as they always have.
    if (!h_sample_weights_.empty()) {
        hash = hash_bytes(h_sample_weights_.data(), h_sample_weights_.size() * sizeof(uint64_t), hash);
    }
    fingerprint.samples_hash = mpi_job::wrapping_sum_over_job(hash_bytes(&hash, sizeof hash, mpi_job::rank()));
    fingerprint.settings = fingerprint_settings(psoParameters_);
    if (!objectiveName_.empty()) fingerprint.settings.push_back(objective_setting(objectiveName_));
    if (heldOutGiven_) {
        uint64_t held_out_hash = hash_bytes(heldOutInputs_.data(), heldOutInputs_.size() * sizeof(float));
        held_out_hash = hash_bytes(heldOutTargets_.data(), heldOutTargets_.size() * sizeof(float), held_out_hash);
        const int64_t count = getOutputSize() == 0 ? 0 : static_cast<int64_t>(heldOutTargets_.size()) / getOutputSize();
        for (auto& setting : validation_settings(count, held_out_hash, patience_)) {
            fingerprint.settings.push_back(std::move(setting));
        }
    }
    return fingerprint;
}

int NeuralNetworks::prepareCheckpoint() {
    resume_.reset();
    checkpointPrepared_ = true;
    const std::string checkpoint = psoParameters_.checkpointFile();
    if (checkpoint.empty()) return -1;
    checkpointFingerprint_ = checkpointFingerprint();  // every process of a job takes part
    const CheckpointFingerprint& expected = checkpointFingerprint_;
    int exists = 0;
    std::unique_ptr<TrainingState> state;
    if (mpi_job::rank() == 0) {
        struct stat info {};
        exists = ::stat(checkpoint.c_str(), &info) == 0 ? 1 : 0;
        if (exists) {
            CheckpointFingerprint found;
            state = std::make_unique<TrainingState>(
                parse_checkpoint(checkpoint, read_checkpoint_file(checkpoint), found));
            check_fingerprint(checkpoint, found, expected);
            check_state_sizes(checkpoint, *state, getNumberOfNetworks(), getNumWeights());
        } else {
            check_file_writable(checkpoint, kCheckpointNotWritable);
        }
    }
    mpi_job::share_bytes_from_first_rank(&exists, sizeof exists);
    if (!exists) return -1;
    if (!state) state = std::make_unique<TrainingState>();
    // Rank 0's state, on every process.
    mpi_job::share_bytes_from_first_rank(&state->moves, sizeof state->moves);
    mpi_job::share_bytes_from_first_rank(&state->time_used_us, sizeof state->time_used_us);
    mpi_job::share_bytes_from_first_rank(&state->random, sizeof state->random);
    mpi_job::share_bytes_from_first_rank(&state->swarm.iterations, sizeof state->swarm.iterations);
    mpi_job::share_bytes_from_first_rank(&state->swarm.bestSwarmFitness, sizeof state->swarm.bestSwarmFitness);
    mpi_job::share_from_first_rank(state->progress);
    mpi_job::share_from_first_rank(state->swarm.positions);
    mpi_job::share_from_first_rank(state->swarm.speeds);
    mpi_job::share_from_first_rank(state->swarm.bestPositions);
    mpi_job::share_from_first_rank(state->swarm.bestFitnesses);
    mpi_job::share_from_first_rank(state->swarm.bestSwarmPosition);
    mpi_job::share_bytes_from_first_rank(&state->validated, sizeof state->validated);
    mpi_job::share_bytes_from_first_rank(&state->validation.found, sizeof state->validation.found);
    mpi_job::share_bytes_from_first_rank(&state->validation.best_error, sizeof state->validation.best_error);
    mpi_job::share_bytes_from_first_rank(&state->validation.best_fitness, sizeof state->validation.best_fitness);
    mpi_job::share_bytes_from_first_rank(&state->validation.best_move, sizeof state->validation.best_move);
    mpi_job::share_from_first_rank(state->validation.best_position);
    mpi_job::share_from_first_rank(state->validation.progress);
    resume_ = std::move(state);
    return resume_->moves;
}

void NeuralNetworks::removeCheckpoint() {
    const std::string checkpoint = psoParameters_.checkpointFile();
    if (checkpoint.empty() || mpi_job::rank() != 0) return;
    remove_checkpoint_file(checkpoint);
}
