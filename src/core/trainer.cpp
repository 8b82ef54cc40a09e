// The training loop over an objective: the passes, the terminating conditions,
// the stop request, the MPI agreement before every pass, the checkpoints and
// the device swarm.
#include "trainer.h"

#include <algorithm>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <string>

#include "device_swarm.h"
#include "mpi_job.h"
#include "swarmnet/swarmnet.h"
#include "util.h"

Trainer::Trainer(PsoParameters& params, RandomState& random, const TrainingControl& control)
    : params_(params), random_(random), control_(control) {
    if (params.maxFitness == 0.0f && params.iterations == 0 && params.time == 0.0f) {
        error("No terminating conditions", -79);
    }
}

namespace {

// What a progress step reports for the swarm's best: its fitness, or the
// objective's value apart from it at the best's position (a swarm on the
// device sends that position back: W floats every 50 moves). A swarm whose
// every fitness so far was NaN has no best position yet: its fitness (the
// largest float) stands.
float reported_value(Objective& objective, const ParticleSwarmOptimization& pso, DeviceSwarm* on_device) {
    if (!objective.reports_apart() || pso.getSwarmFitness() == FLT_MAX) return pso.getSwarmFitness();
    if (!on_device) return objective.reported_value(pso.getSwarmBestPosition());
    std::vector<float> best(pso.getSwarmBestPosition().size());
    on_device->copySwarmBest(best.data());
    return objective.reported_value(best);
}

}  // namespace

TrainingOutcome Trainer::minimise(Objective& objective, CheckpointSetup checkpoint, HeldOutSetup held_out) {
    const PsoParameters& params = params_;
    const std::string checkpointFile = params.checkpointFile();
    const std::unique_ptr<TrainingState> resumed = std::move(checkpoint.resume);
    // The time window counts this thread's processor time and its waits for the
    // device (in 64 bits): the software device's workers stand in for a GPU,
    // whose work the host sees only as the time it waits. A resumed training
    // has used the checkpoint's share of it already.
    const int64_t start = host_time_microseconds();
    const int64_t used_before = resumed ? resumed->time_used_us : 0;
    const double window = std::min(static_cast<double>(params.time) * 1000000.0, 9.0e18);
    const int64_t end = start - used_before + static_cast<int64_t>(std::max(window, -9.0e18));
    auto time_used = [&] { return used_before + (host_time_microseconds() - start); };

    ParticleSwarmOptimization pso(params_, random_);
    std::vector<float> progress;  // the value reported at every progress step (reported_value)
    ValidationState validation;   // the held-out checks so far
    int i = -1;
    if (resumed) {
        // The swarm and the generator as they were after move N: the next
        // pass makes move N + 1 exactly as the interrupted training would have.
        pso.restoreState(std::move(resumed->swarm));
        random_ = resumed->random;
        progress = std::move(resumed->progress);
        if (resumed->validated) validation = std::move(resumed->validation);
        i = resumed->moves;
        if (control_.on_resume) control_.on_resume(i, progress);
    }
    // When the objective's positions live on a device, the swarm lives beside
    // them and moves them in place; otherwise the host swarm moves.
    std::unique_ptr<DeviceSwarm> on_device;
    if (objective.device_positions() != nullptr) {
        on_device = std::make_unique<DeviceSwarm>(pso, objective.device_positions());
    }
    const int first_move_pass = std::max(i, 0);  // the pass the timer starts at
    const bool writes_checkpoints = !checkpointFile.empty() && mpi_job::rank() == 0;
    const auto every = std::chrono::duration<double>(params.checkpointEvery);
    auto last_checkpoint = std::chrono::steady_clock::now();
    int checkpointed_moves = i;
    // A checkpoint of the state after move i; a swarm on the device comes back first.
    auto checkpoint_now = [&] {
        if (on_device) on_device->copyToHost();
        writeCheckpoint(checkpoint.fingerprint, pso, i, time_used(), progress,
                        held_out.check ? &validation : nullptr);
    };
    // The held-out error of the swarm's best, kept when it is the least so
    // far (the first of equal ones; a NaN never).
    std::vector<float> best_position;
    auto check_swarm_best = [&](int move) {
        if (on_device) {
            best_position.resize(pso.getSwarmBestPosition().size());
            on_device->copySwarmBest(best_position.data());
        } else {
            best_position = pso.getSwarmBestPosition();
        }
        const float held_out_error = held_out.check->error(best_position);
        const bool better = validation.found ? held_out_error < validation.best_error : !std::isnan(held_out_error);
        if (!better) return;
        validation.found = true;
        validation.best_error = held_out_error;
        validation.best_fitness = pso.getSwarmFitness();
        validation.best_move = move;
        validation.best_position = best_position;
    };
    TrainingOutcome outcome;
    bool progress_asked_stop = false;
    event_pair timer{};
    bool timer_started = false;
    const std::vector<float> no_host_positions;
    for (;;) {
        // In an MPI job every process makes this one exchange before every
        // pass: a stop asked of any process stops every process at this pass
        // (one that went on alone would wait for the others for ever, and a
        // stop asked of one process alone must not be lost), and rank 0's
        // clock decides the time limit for all.
        const bool stop_here =
            progress_asked_stop || (control_.stop_requested && control_.stop_requested());
        const mpi_job::PassChecks checks = mpi_job::agree_before_pass(
            stop_here, params.time != 0.0f && host_time_microseconds() >= end);
        // A terminating condition met by the last pass comes first: a stop
        // asked for after that pass finds the training finished.
        if (params.maxFitness != 0.0f && pso.getSwarmFitness() <= params.maxFitness) break;
        if (params.iterations != 0 && i >= params.iterations) break;
        if (checks.time_up) break;
        if (held_out.patience > 0 && i >= 0 && i - validation.best_move >= held_out.patience) break;
        // A stop asked for from outside (Ctrl-C) ends the training like a
        // terminating condition, once the initial swarm has been evaluated;
        // its state is kept in the checkpoint, so that it can go on later.
        if (i >= 0 && checks.stop_asked) {
            outcome.stopped = true;
            if (control_.on_stop) control_.on_stop(i);
            if (writes_checkpoints && checkpointed_moves != i) checkpoint_now();
            break;
        }

        if (i == first_move_pass) {
            start_timer(&timer);
            timer_started = true;
        }
        // The first pass evaluates the initial swarm; the objective's check
        // ends the training when the pass failed, before its fitnesses are used.
        std::vector<float> fitnesses;
        const float best_before = pso.getSwarmFitness();
        if (on_device) {
            {
                // The last pass's bests' copies, the move and the objective's
                // launches run as one piece of work on the software device,
                // which the objective's copy of its results waits for.
                device::LaunchSequence pass;
                if (i != -1) on_device->move();
                fitnesses = objective.fitnesses(no_host_positions);
            }
            objective.check_pass(i + 1);
            on_device->updateFitnesses(fitnesses);
        } else {
            if (i != -1) pso.nextIteration();
            fitnesses = objective.fitnesses(pso.getPositions());
            objective.check_pass(i + 1);
            pso.updateFitnesses(fitnesses);
        }
        ++i;
        if (held_out.check && pso.getSwarmFitness() < best_before) check_swarm_best(i);
        if (i % 50 == 0) {
            const float reported = reported_value(objective, pso, on_device.get());
            progress.push_back(reported);
            if (control_.on_progress && !control_.on_progress(i, pso.getSwarmFitness(), reported)) {
                progress_asked_stop = true;
            }
            if (held_out.check) {
                const float best_error = validation.found ? validation.best_error : NAN;
                validation.progress.push_back(best_error);
                if (control_.on_validation) control_.on_validation(i, best_error);
            }
        }
        if (writes_checkpoints && std::chrono::steady_clock::now() - last_checkpoint >= every) {
            checkpoint_now();
            checkpointed_moves = i;
            last_checkpoint = std::chrono::steady_clock::now();
        }
    }
    outcome.moves = std::max(i, 0);
    const device::Error pending = take_pending_device_error();
    if (pending != device::Success && control_.on_device_error) {
        control_.on_device_error("PSO training", device::GetErrorString(pending));
    }
    // A loop that ended before its first move never started the timer.
    outcome.milliseconds = timer_started ? elapsed_time(&timer) : 0.0;
    if (on_device) on_device->copyToHost();  // the generator too, which the caller keeps
    outcome.evaluated = i >= 0;
    if (outcome.evaluated) {
        outcome.particle_bests = pso.getParticleBests();
        outcome.particle_best_fitnesses = pso.getBestParticleFitnesses();
    }
    outcome.validation = std::move(validation);
    return outcome;
}

void Trainer::writeCheckpoint(const CheckpointFingerprint& fingerprint, const ParticleSwarmOptimization& swarm,
                              int moves, int64_t time_used_us, const std::vector<float>& progress,
                              const ValidationState* validation) {
    try {
        write_checkpoint_file(params_.checkpointFile(), checkpoint_bytes(fingerprint, moves, time_used_us, progress,
                                                                         random_, view_of(swarm), validation));
    } catch (const swarmnet::Error& failure) {
        // The training goes on: the next checkpoint tries again, and the
        // older checkpoint, if any, is still whole.
        if (control_.on_warning) control_.on_warning(std::string(failure.what()) + "; the training goes on");
    }
}
