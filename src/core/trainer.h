// The training loop: a particle swarm moved pass after pass over an
// objective's fitnesses, until a terminating condition holds or the caller
// stops it, with the MPI agreement before every pass, the checkpoints and the
// swarm kept on the device when the objective's positions live there. It
// knows nothing of networks: the population's training builds an objective
// over the population and runs it here (NN_training.cpp).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "PSO.h"
#include "checkpoint.h"
#include "objective.h"
#include "training_control.h"

// A training's checkpoints, when the PSO settings name a "Checkpoint" file:
// the fingerprint every checkpoint it writes carries, and the state of the
// existing checkpoint it goes on from (on every process of an MPI job).
struct CheckpointSetup {
    CheckpointFingerprint fingerprint;
    std::unique_ptr<TrainingState> resume;  // null: the training starts afresh
};

// What a training checks the swarm's best network on besides its objective:
// its error on held-out samples. The trainer keeps the best position of the
// least such error among those it checks, and may stop when none has improved
// for a while; it knows nothing of what the position is.
class HeldOutCheck {
public:
    virtual ~HeldOutCheck() = default;
    // The held-out error of one position (W floats), lower is better, NaN the
    // worst. In an MPI job every process calls it with the same position and
    // it returns the same value on every process. It draws nothing from the
    // training's generator.
    virtual float error(const std::vector<float>& position) = 0;
};

struct HeldOutSetup {
    HeldOutCheck* check = nullptr;  // null: no held-out checks
    // The training ends when no check has lowered the least held-out error
    // for this many moves (a terminating condition, not a stop); 0: never.
    int patience = 0;
};

// What a training ended with.
struct TrainingOutcome {
    int moves = 0;              // the swarm's moves made, the resumed ones included
    bool stopped = false;       // by a stop request, not by a terminating condition
    double milliseconds = 0.0;  // of the moves' passes (the initial evaluation not counted)
    // Whether the swarm has fitnesses (its initial evaluation was made, in
    // this training or before the checkpoint it went on from): a fresh
    // training that ended before its first pass (a time limit already
    // reached) has no bests.
    bool evaluated = false;
    // When evaluated, every particle's best position, P x W particle-major
    // (its current one when no fitness of it was ever accepted).
    std::vector<float> particle_bests;
    // When evaluated, the fitness of each particle's best (FLT_MAX for one
    // whose fitness was never accepted).
    std::vector<float> particle_best_fitnesses;
    // With held-out checks: what they found (the network to keep, when found).
    ValidationState validation;
};

class Trainer {
public:
    // A trainer by the PSO settings `params` (the swarm reads them anew at
    // every move), whose swarms draw from `random`, both of which must outlive
    // it, followed and stopped through (a copy of) `control`. Refuses settings
    // with no terminating condition (no iterations, time or MSE limit, -79):
    // such a training would never end.
    Trainer(PsoParameters& params, RandomState& random, const TrainingControl& control);

    // Trains a fresh swarm of params.populationSize particles of
    // params.nDimensions components (its initial positions and speeds the
    // generator's next draws), or the checkpoint's swarm with the generator as
    // it was, until a terminating condition holds or a stop is asked. Each pass
    // moves the swarm (but the first, which evaluates the initial swarm) and
    // hands it the objective's fitnesses. In an MPI job every process runs it,
    // and every process makes the same passes.
    // With `held_out`, the swarm's best is checked on the held-out samples
    // after the initial evaluation and after every pass that changes it; the
    // checks make no draws, so the passes are those of a training without
    // them, up to the pass where the patience ends it.
    TrainingOutcome minimise(Objective& objective, CheckpointSetup checkpoint = {}, HeldOutSetup held_out = {});

private:
    void writeCheckpoint(const CheckpointFingerprint& fingerprint, const ParticleSwarmOptimization& swarm,
                         int moves, int64_t time_used_us, const std::vector<float>& progress,
                         const ValidationState* validation);

    PsoParameters& params_;
    RandomState& random_;
    const TrainingControl control_;
};
