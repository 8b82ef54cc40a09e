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
#include "trainer.h"
#include "util.h"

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
        outcome = trainer.minimise(objective, CheckpointSetup{checkpointFingerprint_, std::move(resume_)});
    }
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
    fingerprint.samples_hash = mpi_job::wrapping_sum_over_job(hash_bytes(&hash, sizeof hash, mpi_job::rank()));
    fingerprint.settings = fingerprint_settings(psoParameters_);
    if (!objectiveName_.empty()) fingerprint.settings.push_back(objective_setting(objectiveName_));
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
    resume_ = std::move(state);
    return resume_->moves;
}

void NeuralNetworks::removeCheckpoint() {
    const std::string checkpoint = psoParameters_.checkpointFile();
    if (checkpoint.empty() || mpi_job::rank() != 0) return;
    remove_checkpoint_file(checkpoint);
}
