// What a trainer minimises: the fitness of every particle of a swarm at its
// current positions. The trainer owns the loop (the passes, their ends, the
// checkpoints, the MPI agreement) and knows nothing of networks; an objective
// knows nothing of the loop. A new kind of fitness is a new objective.
#pragma once

#include <vector>

class Objective {
public:
    virtual ~Objective() = default;

    // Where the swarm's positions live. Null: on the host, and every pass the
    // trainer hands the host positions to fitnesses(). Otherwise a device
    // buffer of P x W floats, particle-major, which the trainer's device swarm
    // moves in place (the trainer first copies the initial positions into it)
    // and which fitnesses() evaluates as it finds it.
    virtual float* device_positions() { return nullptr; }

    // The P fitnesses of the swarm's current positions, lower is better, NaN
    // the worst (a NaN never becomes a best). `host_positions` holds P x W
    // values, particle-major, for a swarm on the host; for one on the device
    // it is empty. In an MPI job every process calls it at every pass, and it
    // returns the same values on every process. On the device it is called
    // inside the pass's launch sequence (device::LaunchSequence), after the
    // move's launches: its own launches run with them as one piece of work,
    // which its first copy back to the host waits for.
    virtual std::vector<float> fitnesses(const std::vector<float>& host_positions) = 0;

    // After the pass `pass` (0 the initial swarm's evaluation, then the move's
    // number) has run, before its fitnesses are used: throws when the pass's
    // work failed (a device error), since its fitnesses are then garbage.
    virtual void check_pass(int pass) { (void)pass; }

    // Whether a progress step reports another value than the swarm's best
    // fitness: the objective's measure without a term it adds to the fitness
    // (a penalty on the weights), which reported_value gives.
    virtual bool reports_apart() const { return false; }
    // With reports_apart(), the value a progress step reports for the swarm's
    // best, at `best_position` (W values). In an MPI job every process calls
    // it at the same steps and gets the same value.
    virtual float reported_value(const std::vector<float>& best_position) {
        (void)best_position;
        return 0.0f;
    }
};
