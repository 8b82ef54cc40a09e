// How the caller of a training follows and stops it: the callbacks a trainer
// calls at its progress steps, its stop, its resumption and its problems. The
// library's code prints nothing of a training; its front ends print from here.
#pragma once

#include <functional>
#include <string>
#include <vector>

// Every member may be empty.
struct TrainingControl {
    // At every progress step (after the initial swarm's evaluation, then every
    // 50 moves) with the moves made, the swarm's best fitness and the value
    // reported for it: the fitness itself, or with a weight penalty the best's
    // error without the penalty (Objective::reported_value); returning false
    // asks the training to stop, as stop_requested does.
    std::function<bool(int moves, float best_fitness, float reported)> on_progress;
    // With held-out samples, right after on_progress: the least held-out
    // error of the networks checked so far (NaN while none was found).
    std::function<void(int moves, float best_validation_error)> on_validation;
    // Polled before every pass: true asks the training to stop there, once
    // the initial swarm has been evaluated (in an MPI job a stop asked of any
    // process stops every process at that pass).
    std::function<bool()> stop_requested;
    // Called when a stop request ends the training, with the moves made.
    std::function<void(int moves)> on_stop;
    // Called once the loop has ended when a device error is still pending (one
    // no pass's check met), with the step ("PSO training") and the runtime's
    // text; the error is cleared either way and the training goes on.
    std::function<void(const char* step, const char* text)> on_device_error;
    // Called once, before the first pass, when the training goes on from a
    // checkpoint: the moves it resumes at and the progress steps' errors so far.
    std::function<void(int moves, const std::vector<float>& progress)> on_resume;
    // Problems the training goes on after (a checkpoint that could not be
    // written), as the text after "Warning: ".
    std::function<void(const std::string& message)> on_warning;
};
