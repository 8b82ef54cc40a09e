// The modes of the command line. Each returns the process's exit status; a
// fatal condition throws swarmnet::Error, which main turns into the message and
// the exit status (exit_with).
#pragma once

#include <istream>
#include <string>

#include "NN.h"
#include "swarmnet/swarmnet.h"
#include "util.h"

// Ends the process for `failure`: its message and a line end on standard
// error, and its code as the exit status; in an MPI job of several processes
// through the job's abort, which ends every process.
[[noreturn]] void exit_with(const swarmnet::Error& failure);

// train <config> <samples> [<pso> [<network file>]]: arguments as main received
// them; `seed` seeds the population's generator unless the PSO file gives one.
// A training stopped by SIGINT or SIGTERM still saves, then returns 128 + the signal.
int train_mode(int argc, char** argv, event_pair& timer, unsigned seed);
// timings <config> <samples> [<pso>]
int timings_mode(int argc, char** argv, event_pair& timer, unsigned seed);
// <network file>: loads the network and answers the queries on standard input.
int query_mode(char** argv);

// How the command line follows a training: a progress line "Swarm fitness (N)
// = E" at every progress step, and a stop at the next pass once SIGINT or
// SIGTERM has arrived (while install_training_interrupt's handlers are in
// place), announced by "Training interrupted after N moves"; a device error
// still pending after the loop is reported as "CUDA error after PSO training: ...".
TrainingControl command_line_training();

// Times of the three paths in ms: the host, the planned kernel, the local kernel.
struct PathTimes {
    double cpu = 0.0, gpu_shared = 0.0, gpu_local = 0.0;
};

// One training on each path, in that order, each with its own fresh swarm: the
// time each train() call reports.
PathTimes measure_trainings(NeuralNetworks& nets);

// A row of stats.cvs, its line feed included: the sample count, the three
// simulation times, their speed-up, the three training times, theirs.
std::string stats_row(int samples, const PathTimes& simulation, const PathTimes& training);

// Flushes standard output; when any write to it has failed (a full disk or
// device), ends the process with "Error writing standard output: <reason>",
// status 207, so that a script never takes missing answers for a success.
void flush_standard_output();

// Prompts, reads I values per query from `input` and prints the answers until
// `input` ends between queries (status 0); a value that is not a number, or an
// end of input in the middle of a query, ends the process. Every prompt and
// answer is flushed and checked (flush_standard_output) as it is written.
int answer_queries(NeuralNetworks& nets, std::istream& input);
