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
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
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
    // S weights (finite, 0 or more, not all 0), or none: every sample counts
    // once. The training error is then the weighted mean sum_s w_s e_s /
    // sum_s w_s over the samples' squared errors e_s (each over its O outputs,
    // divided by O as the mean is), summed exactly as the unweighted error is:
    // whole weights whose total is at most 2^31 give exactly the bits of each
    // sample given its weight's times (a weight of 0: the sample left out;
    // weights all 1: no weights). Other weights are scaled by one power of two
    // to whole numbers of a total near 2^30 first (their ratios kept up to a
    // relative 2^-30 of the total). Only the mean squared error takes weights:
    // a training with TrainOptions::objective refuses them (-101).
    std::vector<double> weights;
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
    // The swarm's best error so far (the best network's mean squared error,
    // without the weight penalty: with PsoParameters::alpha, the error of the
    // network whose error plus penalty is the least, computed by the host
    // simulation); NaN when the training minimises another objective
    // (TrainOptions::objective), whose trainings do not compute it.
    float best_mse;
    // The swarm's best fitness so far: the objective's value of the best
    // network, plus its weight penalty with PsoParameters::alpha (best_mse
    // when the objective is the mean squared error and there is no penalty).
    float best_fitness;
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

// What an objective scores: every network of a training's population on
// every training sample, as the training simulated them.
struct PopulationOutputs {
    int networks = 0;                  // P
    long samples = 0;                  // S
    int outputs = 0;                   // O
    // P x S x O, in the units of the output ranges: output k of network p on
    // sample s at (p * S + s) * O + k. With TrainingObjective::output_sums,
    // the output layer's sums before its sigmoid, mapped alike: lo + (hi - lo) * sum.
    const float* values = nullptr;
    const float* targets = nullptr;    // S x O, the samples' targets (Samples::y)
    const float* out_ranges = nullptr; // 2O, the samples' output ranges
    // S whole multiples, the samples' weights (Samples::weights) as the mean
    // squared error counts them: a sample of multiple q counts as q copies of
    // it, one of 0 not at all. Null without weights, where each sample counts
    // once; only the built-in objectives are given weights.
    const uint64_t* sample_weights = nullptr;
};

// What a training minimises in place of the mean squared error of its
// samples: a function of the whole population's outputs that fills P
// fitnesses, fitnesses[p] network p's (lower is better; NaN is the worst and
// never becomes a best, nor does a value as bad as the largest float or worse).
// It is called once a pass on the training's thread, after the population has
// been simulated on the training's device and its outputs copied to the host
// (one copy of P x S x O floats a pass), and must give the same P values for
// the same outputs for a seeded training to repeat. It may throw: the
// training then ends and the exception reaches train()'s caller.
struct TrainingObjective {
    // The objective's name, which a checkpoint records: a training goes on
    // only from a checkpoint of an objective of the same name. Required with
    // a checkpoint (params.checkpointGiven); give each objective a name of
    // its own (the built-ins are named as builtin_objective takes them).
    std::string name;
    // Empty: the mean squared error, the training's own objective.
    std::function<void(const PopulationOutputs& outputs, float* fitnesses)> fitnesses;
    // Score the output layer's sums before its sigmoid in place of the
    // outputs (PopulationOutputs::values): the simulation the training runs
    // then leaves the output layer linear, as cheap as the outputs and exact
    // where the outputs saturate. The network kept is still the one a network
    // file holds, with sigmoid outputs (predict's output_sums gives its sums).
    // No difference for a network without hidden layers, whose outputs are linear.
    bool output_sums = false;
};

// The built-in objectives by name, computed in the library (without the
// caller's thread or interpreter) and summed exactly, so that a network's
// value is the same bits on every device path and in any order:
//   "mae"         the mean absolute error over the S x O outputs (each
//                 sample's absolute differences in whole units of 2^-k, as the
//                 squared errors are summed, the mean rounded to float once);
//   "error_rate"  the share of the samples whose largest output (the first of
//                 equal ones) is not at the position of their largest target
//                 (the first of equal ones): a classifier's error on one-hot
//                 targets; an output that is NaN makes its sample wrong. Needs
//                 at least 2 outputs.
//   "log_loss"    the mean cross-entropy of the softmax of the output layer's
//                 sums (output_sums: the logits, exactly; with output ranges
//                 of 0 to 1, as a classifier's are, the sums themselves) to
//                 the targets: per sample, sum over k of target_k times
//                 (logsumexp(logits) - logit_k), the largest logit taken out
//                 of the exponentials first, in double; the losses are
//                 summed exactly in whole units of 2^-k (k from the
//                 network's largest loss) and the mean rounded to float
//                 once. A NaN or infinite logit makes its network's value
//                 NaN. Needs at least 2 outputs.
// Each takes the samples' weights (PopulationOutputs::sample_weights) as the
// mean squared error does: the weighted mean sum_s q_s l_s / sum_s q_s of the
// samples' losses l_s, exact, so that a weight of 2 gives the bits of the
// sample given twice and weights of 1 the bits of none.
// Throws Error -101 for another name, naming the built-ins.
TrainingObjective builtin_objective(const std::string& name);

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
    // What the swarm minimises: the mean squared error of the samples unless
    // objective.fitnesses is set. The terminating condition params.maxFitness,
    // the progress and the network kept then follow the objective's values.
    TrainingObjective objective;
    // Threads the training's software device work runs on, its own thread
    // included (from 1 to kMaxWorkers): its launches, and the host's share of
    // the work (errors, moves) on any device. 0: the settings' "Threads"
    // (PsoParameters::threads) when given, else the process's count, every
    // core the process may run on. Trainings in other threads keep theirs.
    int workers = 0;
    // Held-out samples, of the training samples' inputs and outputs (their
    // ranges are checked as the training samples' are, but the network maps
    // with the training samples' ranges), which must outlive the call. Null:
    // none. With them, the swarm's best network is checked on them after the
    // initial swarm's evaluation and whenever the best changes: its mean
    // squared error on them, summed exactly as the training error is and
    // computed on the host (the mean squared error even when objective is
    // set). The network kept (Training::best) is then the first of the least
    // held-out error among those checked, not the one of the least training
    // error. The checks draw nothing: a seeded training makes the same moves
    // with them as without, up to the move its patience ends it at.
    const Samples* validation = nullptr;
    // With validation: the training ends once no check has lowered the least
    // held-out error for this many moves, a terminating condition (Training::stopped
    // stays false). 0: never; it then ends by params' conditions alone.
    int patience = 0;
};

// The most threads a training may ask for (TrainOptions::workers).
constexpr int kMaxWorkers = 1024;

// What a training gives back.
struct Training {
    // The network kept: the first with the least training error (with
    // PsoParameters::alpha, the least error plus weight penalty), or with
    // TrainOptions::objective the first whose best fitness is the least
    // (among the networks at their particles' bests).
    Network best;
    // Its training error (mean over S x O squared differences, weighted with
    // Samples::weights), without the weight penalty.
    float best_mse = 0;
    // Its fitness: best_mse (plus its weight penalty with alpha), or the
    // objective's value for it as the swarm was told it (NaN when no fitness
    // of any network was accepted).
    float best_fitness = 0;
    int moves = 0;                // swarm moves made
    bool stopped = false;         // ended by a stop request or on_progress, not by a limit
    // At every progress step, in order: the swarm's best fitness, or with
    // alpha and the mean squared error the best's error (Progress::best_mse).
    std::vector<float> progress;
    double milliseconds = 0;      // the training's duration ("NN training took")
    // With TrainOptions::validation: the held-out error of the network kept
    // (NaN when no check gave one that is not NaN, and without validation),
    // the move at which it was checked, and the least held-out error so far
    // at every progress step, in order (NaN while none was found).
    float best_validation_error = NAN;
    int best_validation_move = 0;
    std::vector<float> validation_progress;
};

// Trains a population of params.populationSize networks of the shape `layers`
// on `samples` until a terminating condition of `params` holds (moves
// `iterations`, best fitness `maxFitness`: the best error, or the objective's
// best value; processor seconds `time`; 0 means none, and at least one must
// be set) or a stop is asked for.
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
// (the same layers, samples, settings and objective name give exactly the
// network of one uninterrupted training; on_progress is called for the steps
// after it, and Training.progress holds the earlier ones too) and removes it
// when it ends by a terminating condition. The checkpoint records the
// objective by its name alone (TrainingObjective::name): a function cannot be
// compared, so a training with an objective of its own and a checkpoint needs
// a name (Error -101 without one), and the caller keeps a name to one
// function. A checkpoint that is another training's (another objective's too)
// or damaged is refused (Error -57) and left as it is; one that cannot be
// created is refused before training (-58); a write that fails during the
// training goes to options.warn, and the training goes on.
//
// Throws Error: samples that do not fit `layers` or each other (-101, -149),
// a value that is not finite (-102), an input range with equal bounds or a
// range too wide for a float to scale or map (-13),
// sample weights that are not S finite values of 0 or more, not all 0, or
// are given with an objective function of the caller's own (only the
// built-ins take weights) (-101; -102 for one not finite),
// an empty population (-14), a population too large (-15, -16), no
// terminating condition (-79), equal or reversed limits or limits a float
// cannot span (-113), a device
// failure (-12, -17, -23, -31), the device asked for not usable (-103), an
// objective that needs more outputs ("error_rate" on one, -101), a
// checkpoint with an objective without a name (-101), or a worker count
// below 0 or above kMaxWorkers, or a given "Threads" outside 1 to
// kMaxWorkers (-101), held-out samples that do not fit `layers`, hold no
// sample (-101) or a value that is not finite (-102), or a patience below 0
// (-101). The held-out samples and the patience are part of a checkpoint's
// fingerprint.
Training train(const std::vector<int>& layers, const Samples& samples, const PsoParameters& params,
               const TrainOptions& options = {});

// The network's O outputs for each of `num_samples` raw input vectors (I
// values each, sample-major at `x`): S x O, in the units of the output ranges,
// computed as the network query mode computes them (inputs scaled with the
// network's input ranges, the host simulation). Throws Error -101 for a
// network whose parts do not fit together, or a negative count. With
// `output_sums`, the output layer's sums before its sigmoid in its place,
// mapped to the output ranges alike (TrainingObjective::output_sums): a
// "log_loss" training's logits.
std::vector<float> predict(const Network& network, const float* x, long num_samples, bool output_sums = false);

// The network's mean squared error on `samples` (over S x O differences, in
// output units; weighted with samples.weights), summed exactly as a training
// sums it: for a training's best network on its own samples it is the
// training's best_mse, bit for bit. Throws Error -101 when the samples do not
// fit the network, and as train does for their weights.
float mean_squared_error(const Network& network, const Samples& samples);

// ---- an ask/tell swarm, for any objective ---------------------------------------
//
// A population of P networks of one shape whose swarm is moved by fitnesses
// the caller computes: the return of a controller in a simulation, a count of
// right answers, any score without a gradient. The caller runs the networks
// (forward: network p on input row p, one row per network, a step of P
// environments at once; forward_each: every network on every row of a matrix,
// the training's simulation), scores each network and tells the swarm the P
// fitnesses; the swarm then makes one move, exactly as a training's pass
// makes it. The swarm stays on the device between calls (on Device::Host, in
// host memory): only inputs, outputs and fitnesses cross.
//
//     PsoParameters settings;            // the program's defaults
//     settings.populationSize = 64;      // P networks
//     settings.seedGiven = true;
//     settings.seed = 7;
//     swarmnet::Swarm swarm({4, 16, 2}, settings);
//     std::vector<float> returns(64);
//     for (int generation = 0; generation < 100; ++generation) {
//         // ...step 64 environments, their observations as 64 rows of 4:
//         //    std::vector<float> actions = swarm.forward(observations.data(), 64);
//         //    and add each step's reward to returns[p]...
//         swarm.tell(returns.data(), 64);  // with SwarmOptions::maximize; lower is better otherwise
//     }
//     swarmnet::save_network(swarm.best_network(), "controller.nn");
//
// A training of N moves evaluates its swarm N + 1 times (the initial swarm,
// then after each move): a Swarm of the same settings and seed told, N + 1
// times, the mean squared error of forward_each on that training's samples
// (summed exactly, as mean_squared_error sums it) holds the training's best
// network and best_mse bit for bit on the same device path, having made N + 1
// moves (the last one's positions not yet evaluated).
//
// A Swarm serves one thread at a time; swarms in several threads are
// independent, as trainings are.

struct SwarmOptions {
    // The range each input is scaled from to [-1, 1] (2I values), as a
    // network's input ranges. Empty: the inputs are used as given, which is
    // the range [-1, 1] for every input: its scaling, ((x + 1) * 2) / 2 - 1,
    // gives x back up to the rounding of x + 1 (within 1.2e-7 for x in
    // [-1, 1]), and the best network carries these ranges, so that predict
    // and the network query mode answer exactly what forward answered.
    std::vector<float> in_ranges;
    // The range each output is mapped to from [0, 1] (2O values). Empty:
    // every output in [0, 1].
    std::vector<float> out_ranges;
    Device device = Device::Auto;  // as TrainOptions::device
    // Bytes the swarm may take (host and device), with the buffers of the
    // largest forward or forward_each asked for; a larger one is refused
    // (Error -16). 0: the machine's physical memory.
    int64_t memory_budget = 0;
    // Fitnesses are better when larger (a return, a count of right answers):
    // tell takes them so, and best_fitness is the largest.
    bool maximize = false;
};

class Swarm {
public:
    // A swarm of params.populationSize networks of the shape `layers`,
    // drawn as a training draws its own: the generator seeded with
    // params.seed when params.seedGiven is set, otherwise with a seed from the
    // system's random source; then the P x W initial weights of a population
    // (drawn, and unused, as a training's are); then the swarm's positions in
    // [lowerLimit, upperLimit) and its speeds. The swarm's settings are those
    // of params (omega, phiP, phiG, the limits, maxSpeed with maxSpeedGiven,
    // neighbours); its terminating conditions and checkpoint keys are not
    // used. Throws Error: layer sizes that cannot be a network or ranges that
    // do not fit them (-101), an input range with equal bounds or a range too
    // wide for a float to scale or map (-101), a range bound or a setting
    // (omega, phiP, phiG, a given maxSpeed) that is not finite (-102), a
    // given maxSpeed not above 0 or neighbours below 0 (-101), an empty
    // population (-14), a population too large (-15, -16), equal or reversed
    // limits or limits a float cannot span (-113), a device failure (-12,
    // -17), the device asked for not usable (-103).
    Swarm(const std::vector<int>& layers, const PsoParameters& params, const SwarmOptions& options = {});
    // A swarm rebuilt from the bytes of state(), which goes on bit for bit as
    // the one they were taken from would have (on the same device path), on
    // the device they name or on `device`. Bytes that are not a swarm's
    // state, of another format version, cut short, lengthened or damaged are
    // refused: Error -57, as a checkpoint is; a device asked for that cannot
    // be used -103.
    explicit Swarm(const std::vector<unsigned char>& state);
    Swarm(const std::vector<unsigned char>& state, Device device);
    Swarm(Swarm&& other) noexcept;
    Swarm& operator=(Swarm&& other) noexcept;
    ~Swarm();

    int networks() const;                          // P
    int weights() const;                           // W, of one network
    const std::vector<int>& layers() const;        // L sizes, the input size first
    const std::vector<float>& in_ranges() const;   // 2I: [-1, 1] each when none were given
    const std::vector<float>& out_ranges() const;  // 2O: [0, 1] each when none were given
    Device device() const;
    bool maximize() const;

    // The P current weight vectors, P x W, network p's from p * W on, in the
    // network weight layout: the networks that forward and forward_each run
    // and that the next tell scores. Valid until the next tell; fetched from
    // the device when asked after a move.
    const std::vector<float>& positions();

    // Network p on input row p: `rows` is P and `inputs` holds P x I raw
    // inputs, row p's from p * I on. Returns P x O outputs in the units of the
    // output ranges, network p's from p * O on: one launch for all networks
    // (the host simulation on Device::Host). Throws Error -101 (rows not P),
    // -102 (an input not finite), -15, -16, a device failure (-12, -23, -29,
    // -31).
    std::vector<float> forward(const float* inputs, long rows);
    // Every network on every one of `samples` rows (S x I raw inputs, row s's
    // from s * I on): P x S x O outputs, output k of network p on row s at
    // (p * S + s) * O + k. The training's simulation kernel, planned as a
    // training plans it, in one launch; computed as a training simulates its
    // samples, so that the outputs are bit for bit those of a training on the
    // same path. Throws as forward does (-101 for a negative count).
    std::vector<float> forward_each(const float* x, long samples);
    // The P fitnesses of the current positions, network p's at p (lower is
    // better, or higher with maximize; a NaN is the worst and never becomes a
    // best, nor does a fitness as bad as the largest float or worse, such as
    // an infinity of the wrong sign). Every network keeps
    // its best position, the swarm its best, and then makes one move exactly
    // as a training's pass makes it: the same arithmetic, draws and bests.
    // Throws Error -101 when count is not P, a device failure (-23, -31).
    void tell(const float* fitnesses, long count);

    // The best network so far: the first network with the best fitness told,
    // at the position it was told for, with the swarm's ranges; save_network
    // writes it, and predict answers what forward answered it. Throws Error
    // -101 while no fitness has been accepted (before the first tell, or
    // when every fitness told was NaN or as bad as the largest float).
    Network best_network();
    // Its fitness, in the objective's own sense (the largest with maximize);
    // before any fitness is accepted, infinity (negative with maximize).
    float best_fitness() const;
    // Moves made: one per tell.
    int moves() const;

    // The whole state as bytes: the layer sizes, the settings, the ranges, the
    // device, the memory budget, maximize, the generator and the swarm (its
    // positions, speeds, bests and their fitnesses); in the checkpoint's frame
    // (magic word, format version, length and checksum).
    std::vector<unsigned char> state();
    // Writes state() to `path` as save_network writes a network file: the
    // existing file, if any, is replaced only once the new one is completely
    // written. Throws Error -55 (cannot be created), -56 (a write failed).
    void save(const std::string& path);
    // A swarm from the file `path` that save wrote, as Swarm(state) rebuilds
    // one (on `device` when given). Throws Error -57 when the file cannot be
    // read, or does not hold a swarm's whole state.
    static Swarm load(const std::string& path);
    static Swarm load(const std::string& path, Device device);

private:
    struct Impl;
    explicit Swarm(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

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
// training's progress callback the training's count (TrainOptions::workers
// or the settings' "Threads"), elsewhere the process's (every core the
// process may run on; the command line sets its PSO file's "Threads").
int software_device_workers();

}  // namespace swarmnet
