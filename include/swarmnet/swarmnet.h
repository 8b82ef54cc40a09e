// swarmnet as a library: train a population of small fully connected networks
// with a particle swarm from data held in memory, then predict with the best
// network, save it and load it back. This header is the whole public interface
// of the core; the command line and the Python module are front ends over it.
//
// Layouts, as everywhere in swarmnet:
//   - layer sizes: L values, the input size first and the output size last;
//   - ranges: (lower, upper) pairs, the pair of input k at 2k and 2k + 1;
//   - samples: sample-major, sample s's I inputs from s * I on (its O targets
//     from s * O on);
//   - weights of one network: layer after layer from layer 1 on, neuron after
//     neuron; a neuron with p inputs owns p + 1 floats, its bias first.
// Inputs are given raw (in their own units); the network maps them from their
// ranges to [-1, 1]. Outputs and targets are in the units of the output
// ranges: a network's output k lies between the lower and upper bound of
// output range k.
//
// Failures are thrown as swarmnet::Error; nothing in the library ends the
// process or writes to standard output or standard error.
//
// A training from memory, in short:
//
//     swarmnet::Samples xor_samples;
//     xor_samples.inputs = 2;
//     xor_samples.outputs = 1;
//     xor_samples.in_ranges = {0, 1, 0, 1};
//     xor_samples.out_ranges = {0, 1};
//     xor_samples.x = {0, 0, 0, 1, 1, 0, 1, 1};
//     xor_samples.y = {0, 1, 1, 0};
//     PsoParameters settings;            // the program's defaults
//     settings.iterations = 200;         // stop after 200 moves...
//     settings.time = 0;                 // ...and not by processor time
//     settings.seedGiven = true;         // the same seed, the same network
//     settings.seed = 7;
//     swarmnet::Training t = swarmnet::train({2, 3, 1}, xor_samples, settings);
//     std::vector<float> answers = swarmnet::predict(t.best, xor_samples.x.data(), 4);
//     swarmnet::save_network(t.best, "xor.nn");   // `swarmnet xor.nn` answers as predict does
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "swarmnet/pso_parameters.h"  // PsoParameters: the swarm's settings and terminating conditions

namespace swarmnet {

// Every failure of the library: the message the command line prints (on
// standard error, followed by a line end) and the code it ends with. Codes are
// negative, as the command line's table of exit statuses lists them; the
// process status is the code modulo 256 (status()).
//
// Codes beyond the command line's, met only through this interface:
//   -101  data given in memory do not fit together (sizes, ranges, shapes)
//   -102  data given in memory hold a value that is not finite (NaN, infinity)
//   -103  the device asked for cannot be used (Device::Gpu without a usable GPU)
struct Error : std::runtime_error {
    int code;
    Error(const std::string& message, int code);
    int status() const { return code & 255; }
};

// An allocation that fails anywhere (std::bad_alloc, which the library lets
// through): the command line prints this message and ends with the memory
// refusal's status (240, as a population too large for memory); the Python
// module raises MemoryError with it.
constexpr int kOutOfMemoryCode = -16;
constexpr const char* kOutOfMemoryMessage =
    "Out of memory: an allocation failed; use a smaller population size, fewer samples or a smaller "
    "network, or allow the process more memory";

// Training samples in the units of their file (inputs unscaled).
// S = x.size() / inputs, and y.size() must be S * outputs.
struct Samples {
    int inputs = 0, outputs = 0;   // I, O
    std::vector<float> in_ranges;  // 2I: the range each input is scaled from to [-1, 1]
    std::vector<float> out_ranges; // 2O: the range each output is mapped to from [0, 1]
    std::vector<float> x;          // S x I, raw inputs
    std::vector<float> y;          // S x O, targets in output units
};

// One trained network: what a network file holds.
struct Network {
    std::vector<int> layers;       // L sizes, inputs first
    std::vector<float> weights;    // W = num_weights(layers), the layout above
    std::vector<float> in_ranges;  // 2I
    std::vector<float> out_ranges; // 2O
};

// A training's state at one progress step.
struct Progress {
    int moves;       // swarm moves made so far (0 after the initial swarm's evaluation)
    float best_mse;  // the swarm's best error so far (the best network's mean squared error)
};

// Where a training's simulations run.
//   Auto            the planned kernel on the run's device: a usable GPU when
//                   the build has CUDA and one is found, the software device
//                   otherwise (what the command line does);
//   SoftwareDevice  the planned kernel on the software device (the CPU's
//                   cores), even where a GPU is present;
//   Host            the host simulation on the calling thread (the reference path);
//   Gpu             the planned kernel on the GPU; Error -103 without a usable one.
enum class Device { Auto, SoftwareDevice, Host, Gpu };

// How one training runs and reports. Everything here belongs to the call.
struct TrainOptions {
    Device device = Device::Auto;
    // Called on the training's thread at every progress step: after the
    // initial swarm's evaluation and every 50 moves after it (when the command
    // line prints its progress lines). Returning false stops the training at the
    // next pass, as a stop request does. May throw: the training then ends and
    // the exception reaches train()'s caller.
    std::function<bool(const Progress&)> on_progress;
    // A stop request: set it (from any thread) to end the training at the next
    // pass, keeping the best network found. Never stops before the initial
    // swarm has been evaluated. Null: no stop request.
    const std::atomic<bool>* stop = nullptr;
    // Warnings the training meets and goes on after (the text the command line
    // prints after "Warning: "); none are printed by the library. Empty: dropped.
    // (A training from memory meets one: a best network whose error is not
    // finite; the readers take their own.)
    std::function<void(const std::string&)> warn;
    // Bytes the population may take (host and device buffers and its swarm);
    // a larger one is refused (Error -16). 0: the machine's physical memory.
    int64_t memory_budget = 0;
    // Threads the training's software device work runs on, its own thread
    // included (from 1 to kMaxWorkers): its launches, and the host's share of
    // the work (errors, moves) on any device. 0: the process's count, every
    // core the process may run on. Trainings in other threads keep theirs.
    int workers = 0;
};

// The most threads a training may ask for (TrainOptions::workers).
constexpr int kMaxWorkers = 1024;

// What a training gives back.
struct Training {
    Network best;                 // the network with the least training error
    float best_mse = 0;           // its training error (mean over S x O squared differences)
    int moves = 0;                // swarm moves made
    bool stopped = false;         // ended by a stop request or on_progress, not by a limit
    std::vector<float> progress;  // the swarm's best error at every progress step, in order
    double milliseconds = 0;      // the training's duration ("NN training took")
};

// Trains a population of params.populationSize networks of the shape `layers`
// on `samples` until a terminating condition of `params` holds (moves
// `iterations`, best error `maxFitness`, processor seconds `time`; 0 means
// none, and at least one must be set) or a stop is asked for.
//
// The random generator is seeded with params.seed when params.seedGiven is
// set, otherwise with a seed from the system's random source; the initial
// weights, then the swarm draw from it in the order the command line draws, so
// a seeded training gives bit for bit the network `swarmnet train` gives with
// the same settings and "Seed" (on the same device path). params.nDimensions is
// set by the call. The generator, the memory budget and the stop request belong
// to this call: trainings in several threads at once give exactly what each
// gives alone (the software device serves their launches one at a time).
//
// With params.checkpointGiven (the PSO file's "Checkpoint" key; the path in
// params.checkpoint), the training writes its whole state to that file every
// params.checkpointEvery seconds and at a stop, goes on from it when it exists
// (the same layers, samples and settings give exactly the network of one
// uninterrupted training; on_progress is called for the steps after it, and
// Training.progress holds the earlier ones too) and removes it when it ends
// by a terminating condition. A checkpoint that is another training's or
// damaged is refused (Error -57) and left as it is; one that cannot be
// created is refused before training (-58); a write that fails during the
// training goes to options.warn, and the training goes on.
//
// Throws Error: samples that do not fit `layers` or each other (-101, -149),
// a value that is not finite (-102), an input range with equal bounds or a
// range too wide for a float to scale or map (-13),
// an empty population (-14), a population too large (-15, -16), no
// terminating condition (-79), equal or reversed limits or limits a float
// cannot span (-113), a device
// failure (-12, -17, -23, -31), the device asked for not usable (-103), a
// worker count below 0 or above kMaxWorkers (-101).
Training train(const std::vector<int>& layers, const Samples& samples, const PsoParameters& params,
               const TrainOptions& options = {});

// The network's O outputs for each of `num_samples` raw input vectors (I
// values each, sample-major at `x`): S x O, in the units of the output ranges,
// computed as the network query mode computes them (inputs scaled with the
// network's input ranges, the host simulation). Throws Error -101 for a
// network whose parts do not fit together, or a negative count.
std::vector<float> predict(const Network& network, const float* x, long num_samples);

// The network's mean squared error on `samples` (over S x O differences, in
// output units), summed exactly as a training sums it: for a training's best
// network on its own samples it is the training's best_mse, bit for bit.
// Throws Error -101 when the samples do not fit the network.
float mean_squared_error(const Network& network, const Samples& samples);

// ---- the files, as the command line reads and writes them ---------------------
// Each reader refuses what it cannot use with the command line's message and
// code (its table of exit statuses).

// Layer sizes from a network configuration file.
std::vector<int> read_layers(const std::string& path);
// Samples from a training samples file (x raw, as in the file). A problem the
// reading passes over (text after the last sample) goes to `warn` (the text
// the command line prints after "Warning: "); an empty `warn` drops it.
Samples read_samples(const std::string& path, const std::function<void(const std::string&)>& warn);
// PSO settings: the defaults, then the keys of a PSO parameters file. Lines
// the reading passes over go to `warn` as above.
PsoParameters read_pso_parameters(const std::string& path,
                                  const std::function<void(const std::string&)>& warn);
// A network file, as the network query mode loads it.
Network load_network(const std::string& path);
// Writes a network file: the existing file, if any, is replaced only once the
// new one is completely written (as the train mode saves). Throws Error -55
// (cannot be opened or created), -56 (a write failed), -101 (a network whose
// parts do not fit together).
void save_network(const Network& network, const std::string& path);

// ---- about this build -------------------------------------------------------

// The version report of `swarmnet --version`: version, CUDA, MPI, device.
std::string version_report();
// The device trainings with Device::Auto run on, in one line.
std::string device_description();
// The threads the software device runs the calling thread's work on: in a
// training's progress callback the training's count (TrainOptions::workers),
// elsewhere the process's (every core the process may run on, unless the
// command line's SWARMNET_THREADS set another).
int software_device_workers();

}  // namespace swarmnet
