// The library's entry points over the population: a training from data in
// memory, the predictions of one network, and the files as plain data. Every
// check of data given in memory is made here, before a population is built, so
// that the population's own code meets only data that fit together.
#include "swarmnet/swarmnet.h"

#include <cfloat>
#include <chrono>
#include <cmath>
#include <memory>
#include <optional>

#include "NN.h"
#include "builtin_objectives.h"
#include "data_checks.h"
#include "device/runtime.h"
#include "device/soft_device.h"
#include "network_file.h"
#include "samples_file.h"
#include "version.h"

namespace swarmnet {

void misfit(const std::string& message) { throw Error(message, kMisfit); }

namespace {

std::string count_text(size_t count) { return std::to_string(count); }

}  // namespace

void check_layers(const std::vector<int>& layers) {
    if (layers.size() < 2) {
        misfit("the layer sizes are " + count_text(layers.size()) +
               " value(s), but a network needs at least two (the input size first, the output "
               "size last)");
    }
    for (size_t l = 0; l < layers.size(); ++l) {
        if (layers[l] < 1) {
            misfit("layer size " + count_text(l + 1) + " is " + std::to_string(layers[l]) +
                   ", but every layer needs at least 1 neuron");
        }
    }
    if (num_weights_64(static_cast<int>(layers.size()), layers.data()) > kMaxIndex) {
        misfit("these layer sizes need more weights per network than the 2147483647 supported");
    }
}

void check_finite(const float* values, size_t count, const char* what) {
    for (size_t i = 0; i < count; ++i) {
        if (!std::isfinite(values[i])) {
            throw Error(std::string("the ") + what + " hold a value that is not finite (" +
                            std::to_string(values[i]) + " at position " + count_text(i) + ")",
                        kNotFinite);
        }
    }
}

void check_finite(const std::vector<float>& values, const char* what) {
    check_finite(values.data(), values.size(), what);
}

void check_range_count(const std::vector<float>& ranges, int count, const char* what) {
    if (ranges.size() != 2 * static_cast<size_t>(count)) {
        misfit(std::string("there are ") + count_text(ranges.size()) + " " + what +
               " range bounds, but " + std::to_string(count) + " " + what +
               "s need " + std::to_string(2 * static_cast<int64_t>(count)) +
               " (a lower and an upper bound each)");
    }
}

namespace {

// The network's parts fit together: what predict and save need.
void check_network(const Network& network) {
    check_layers(network.layers);
    const size_t W = static_cast<size_t>(num_weights(static_cast<int>(network.layers.size()),
                                                     network.layers.data()));
    if (network.weights.size() != W) {
        misfit("the network has " + count_text(network.weights.size()) +
               " weights, but its layer sizes need " + count_text(W));
    }
    check_range_count(network.in_ranges, network.layers.front(), "input");
    check_range_count(network.out_ranges, network.layers.back(), "output");
}

// The samples fit the network's first and last layer sizes and each other,
// and every value is finite; returns S.
long check_samples(const Samples& samples, int inputs, int outputs) {
    if (samples.inputs != inputs || samples.outputs != outputs) {
        misfit("the samples have " + std::to_string(samples.inputs) + " inputs and " +
               std::to_string(samples.outputs) + " outputs, but the network has " +
               std::to_string(inputs) + " and " + std::to_string(outputs));
    }
    check_range_count(samples.in_ranges, inputs, "input");
    check_range_count(samples.out_ranges, outputs, "output");
    const size_t I = static_cast<size_t>(inputs);
    const size_t O = static_cast<size_t>(outputs);
    if (samples.x.size() % I != 0) {
        misfit("the samples hold " + count_text(samples.x.size()) +
               " input values, which is not a whole number of samples of " + count_text(I));
    }
    const size_t S = samples.x.size() / I;
    if (samples.y.size() != S * O) {
        misfit("the samples hold " + count_text(S) + " input vectors but " +
               count_text(samples.y.size()) + " target values; " + count_text(S) + " samples of " +
               count_text(O) + " outputs need " + count_text(S * O));
    }
    if (S > static_cast<size_t>(kMaxIndex)) misfit("there are more samples than the 2147483647 supported");
    check_finite(samples.in_ranges, "input ranges");
    check_finite(samples.out_ranges, "output ranges");
    check_finite(samples.x, "inputs");
    check_finite(samples.y, "targets");
    return static_cast<long>(S);
}

// The samples' weights fit them and can weigh a mean: S finite values of 0
// or more with a total above 0 that a double holds. Returns them as the sums'
// multiples (empty for none).
SampleWeights checked_sample_weights(const Samples& samples, long S) {
    const std::vector<double>& weights = samples.weights;
    if (weights.empty()) return {};
    if (weights.size() != static_cast<size_t>(S)) {
        misfit("there are " + count_text(weights.size()) + " sample weights, but " + std::to_string(S) +
               " samples need one each (or none)");
    }
    for (size_t s = 0; s < weights.size(); ++s) {
        if (!std::isfinite(weights[s])) {
            throw Error("the sample weights hold a value that is not finite (" + std::to_string(weights[s]) +
                            " at position " + count_text(s) + ")",
                        kNotFinite);
        }
        if (weights[s] < 0) {
            misfit("sample weight " + count_text(s) + " is " + std::to_string(weights[s]) +
                   ", but a weight must be 0 or more");
        }
    }
    SampleWeights multiples = sample_weight_multiples(weights);
    if (!(multiples.total > 0) || !std::isfinite(multiples.total)) {
        misfit("the sample weights add up to " + std::to_string(multiples.total) +
               ", but they must add up to more than 0 and less than the largest double");
    }
    bool any = false;
    for (const uint64_t q : multiples.multiples) any = any || q != 0;
    if (!any) misfit("every sample weight is too small beside their total to count (below 2^-31 of it)");
    return multiples;
}

std::function<void(const std::string&)> warnings_to(const std::function<void(const std::string&)>& warn) {
    if (warn) return warn;
    return [](const std::string&) {};  // dropped, never printed
}

}  // namespace

Training train(const std::vector<int>& layers, const Samples& samples, const PsoParameters& params,
               const TrainOptions& options) {
    check_layers(layers);
    const long S = check_samples(samples, layers.front(), layers.back());
    if (S < 1) misfit("there are no samples to train on");
    for (int i = 0; i < samples.inputs; ++i) {
        if (samples.in_ranges[2 * i] == samples.in_ranges[2 * i + 1]) {
            throw Error("the range of input " + std::to_string(i + 1) +
                            " has equal bounds, so its values cannot be scaled; give a lower "
                            "bound different from the upper bound",
                        -13);
        }
    }
    SampleWeights weights = checked_sample_weights(samples, S);
    const auto& function = options.objective.fitnesses;
    if (!samples.weights.empty() && function && !is_builtin_objective(function)) {
        misfit("sample weights weigh the mean squared error and the built-in objectives, but this training "
               "minimises an objective function of its own (TrainOptions::objective.fitnesses), which weighs its "
               "samples as it chooses; give the weights to that function, or train on the mean squared error or "
               "a built-in objective (builtin_objective)");
    }
    const std::string too_wide = first_range_too_wide(samples.in_ranges, samples.out_ranges);
    if (!too_wide.empty()) throw Error(too_wide + kNarrowerRange, -13);
    if (params.populationSize < 1) {
        throw Error("the population size is " + std::to_string(params.populationSize) +
                        ", but at least 1 network is needed",
                    -14);
    }
    if (options.workers < 0 || options.workers > kMaxWorkers) {
        misfit("the worker count is " + std::to_string(options.workers) + ", but it must be from 1 to " +
               std::to_string(kMaxWorkers) + " threads, or 0 for the process's count");
    }
    if (options.validation != nullptr) {
        long held_out = 0;
        try {
            held_out = check_samples(*options.validation, layers.front(), layers.back());
        } catch (const Error& failure) {
            throw Error(std::string("in the held-out samples (TrainOptions::validation), ") + failure.what(),
                        failure.code);
        }
        if (held_out < 1) misfit("the held-out samples (TrainOptions::validation) hold no sample to check on");
    }
    if (options.patience < 0) {
        misfit("the patience is " + std::to_string(options.patience) +
               " moves, but it must be 0 (no early stop) or more");
    }
    if (params.threadsGiven && (params.threads < 1 || params.threads > kMaxWorkers)) {
        misfit("the settings' \"Threads\" is " + std::to_string(params.threads) + ", but it must be from 1 to " +
               std::to_string(kMaxWorkers) + " threads");
    }
    // Every launch and piece of host work of the training runs on its own
    // thread count, from the population's first upload on: the options', or
    // else the settings' as a PSO file gives it to the command line.
    const soft_device::WorkerCountScope workers(options.workers > 0 ? options.workers
                                                : params.threadsGiven ? params.threads
                                                                      : 0);

    // The device: a scope that keeps this thread's work on the software device
    // lives as long as the population (its buffers are freed in it).
    std::optional<device::SoftwareDeviceScope> software_only;
    if (options.device == Device::SoftwareDevice) software_only.emplace();
    if (options.device == Device::Gpu && !device::UsesCuda()) {
        throw Error("a GPU was asked for, but none can be used: " + device::DeviceDescription(),
                    kNoDevice);
    }
    const bool host = options.device == Device::Host;

    PopulationSetup setup;
    setup.seed = params.seedGiven ? params.seed : fresh_seed();
    setup.memory_budget = options.memory_budget;
    NeuralNetworks nets(layers, samples.in_ranges, samples.out_ranges, samples.x, samples.y, params,
                        setup, std::move(weights));

    const bool of_outputs = static_cast<bool>(options.objective.fitnesses);
    Training result;
    TrainingControl control;
    control.on_progress = [&](int moves, float best_fitness, float reported) {
        result.progress.push_back(reported);
        const float best_mse = of_outputs ? NAN : reported;
        return !options.on_progress || options.on_progress(Progress{moves, best_mse, best_fitness});
    };
    // A training that goes on from its checkpoint reports the progress steps
    // made before it as its own.
    control.on_resume = [&](int, const std::vector<float>& progress) { result.progress = progress; };
    if (options.warn) control.on_warning = options.warn;
    if (options.stop != nullptr) {
        control.stop_requested = [stop = options.stop] { return stop->load(std::memory_order_relaxed); };
    }
    if (options.validation != nullptr) {
        nets.setHeldOutSamples(options.validation->x, options.validation->y, options.patience);
    }
    const int path = host ? NeuralNetworks::force_CPU : NeuralNetworks::no_force;
    const auto start = std::chrono::steady_clock::now();
    if (of_outputs) {
        nets.train(path, options.objective, control);
    } else {
        nets.train(path, control);
    }
    result.milliseconds =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();

    // The network the train mode would save: the first with the least error of
    // the simulation the training ran (the host's outputs on the host path).
    // Another objective chooses by the fitnesses the swarm was told: a
    // caller's function is not called again, and its value for the network
    // kept is the one the progress reported.
    const std::vector<float> mses = host ? nets.host_computeMSE() : nets.device_computeMSE();
    if (!host) exit_on_device_error("the error computation that chooses the network");
    const std::vector<float>& bests = nets.getParticleBestFitnesses();
    // With a weight penalty the networks' fitnesses are their errors plus
    // their penalties, the sums the swarm was told.
    const std::vector<float> fitnesses = of_outputs ? bests : nets.penalised(mses, nets.getWeights().data());
    const int best = first_least_index(fitnesses);
    const size_t W = static_cast<size_t>(nets.getNumWeights());
    const std::vector<float>& network_weights = nets.getWeights();
    result.best.layers = layers;
    result.best.weights.assign(network_weights.begin() + static_cast<long>(best * W),
                               network_weights.begin() + static_cast<long>((best + 1) * W));
    result.best.in_ranges = samples.in_ranges;
    result.best.out_ranges = samples.out_ranges;
    result.best_mse = mses[static_cast<size_t>(best)];
    result.best_fitness = fitnesses[static_cast<size_t>(best)];
    if (of_outputs) {
        // FLT_MAX marks a particle whose fitness was never accepted.
        const bool accepted = !bests.empty() && bests[static_cast<size_t>(best)] != FLT_MAX;
        result.best_fitness = accepted ? bests[static_cast<size_t>(best)] : NAN;
    }
    // With held-out samples the network kept is the first of the least
    // held-out error among the swarm's bests checked.
    const ValidationState& validation = nets.getValidation();
    if (options.validation != nullptr) {
        result.validation_progress = validation.progress;
        if (validation.found) {
            result.best.weights = validation.best_position;
            result.best_mse = mean_squared_error(result.best, samples);
            result.best_fitness = of_outputs ? validation.best_fitness : result.best_mse;
            result.best_validation_error = validation.best_error;
            result.best_validation_move = validation.best_move;
        }
    }
    if (!std::isfinite(result.best_mse) && options.warn) {
        options.warn("the best network's training error is " + float_text(result.best_mse) +
                     ", not a finite number: a target lies too far outside its output range, or the "
                     "network's outputs are not finite");
    }
    result.moves = nets.getTrainedMoves();
    result.stopped = nets.wasTrainingStopped();
    if (!result.stopped) nets.removeCheckpoint();  // the training is complete: nothing to go on from
    return result;
}

TrainingObjective builtin_objective(const std::string& name) {
    if (name == "mae") return TrainingObjective{name, mean_absolute_errors};
    if (name == "error_rate") return TrainingObjective{name, error_rates};
    if (name == "log_loss") return TrainingObjective{name, log_losses, true};
    misfit("there is no built-in objective named \"" + name +
           "\": the built-ins are \"mae\", \"error_rate\" and \"log_loss\"");
}

std::vector<float> predict(const Network& network, const float* x, long num_samples, bool output_sums) {
    check_network(network);
    if (num_samples < 0) misfit("the number of samples is " + std::to_string(num_samples) + ", below 0");
    const int L = static_cast<int>(network.layers.size());
    const int I = network.layers.front();
    const int O = network.layers.back();
    const size_t H = static_cast<size_t>(widest_layer(L, network.layers.data()));
    std::vector<float> answers(static_cast<size_t>(num_samples) * O);
    std::vector<float> input(static_cast<size_t>(I));
    std::vector<float> output(H), temp_output(H);
    for (long s = 0; s < num_samples; ++s) {
        const float* raw = x + static_cast<size_t>(s) * I;
        for (int j = 0; j < I; ++j) {
            input[j] = scale_input(raw[j], network.in_ranges[2 * j], network.in_ranges[2 * j + 1]);
        }
        simulate_neural_network(input.data(), network.weights.data(), output.data(), L,
                                network.layers.data(), network.out_ranges.data(), temp_output.data(),
                                output_sums ? 1 : 0);
        std::copy(output.begin(), output.begin() + O, answers.begin() + static_cast<long>(s) * O);
    }
    return answers;
}

float mean_squared_error(const Network& network, const Samples& samples) {
    check_network(network);
    const long S = check_samples(samples, network.layers.front(), network.layers.back());
    if (S == 0) return 0.0f;
    const std::vector<float> answers = predict(network, samples.x.data(), S);
    // The training's own sum: exact in whole units of the same size, so that
    // the best network's error here is the training's best_mse bit for bit
    // (a float running sum loses the small errors after a large one).
    const int O = network.layers.back();
    const SampleWeights weights = checked_sample_weights(samples, S);
    const uint64_t* multiples = weights.multiples.empty() ? nullptr : weights.multiples.data();
    double counted = static_cast<double>(S);
    if (multiples != nullptr) {
        counted = 0.0;  // whole numbers below 2^32: exact in any order
        for (const uint64_t q : weights.multiples) counted += static_cast<double>(q);
    }
    const int unit_exponent = error_unit_exponent(
        sample_error_bound(samples.y.data(), static_cast<int>(S), O, samples.out_ranges.data(), true, multiples));
    const ErrorSum sum = network_error_sum(answers.data(), samples.y.data(), static_cast<int>(S), O,
                                           error_scale(unit_exponent), multiples);
    return mean_error(sum, error_unit(unit_exponent), counted * O);
}

std::vector<int> read_layers(const std::string& path) { return read_network_config(path); }

Samples read_samples(const std::string& path, const std::function<void(const std::string&)>& warn) {
    TrainingSamples file = read_training_samples(path, -1, -1, warnings_to(warn));
    Samples samples;
    samples.inputs = static_cast<int>(file.in_ranges.size() / 2);
    samples.outputs = static_cast<int>(file.out_ranges.size() / 2);
    samples.in_ranges = std::move(file.in_ranges);
    samples.out_ranges = std::move(file.out_ranges);
    samples.x = std::move(file.inputs);
    samples.y = std::move(file.targets);
    return samples;
}

PsoParameters read_pso_parameters(const std::string& path,
                                  const std::function<void(const std::string&)>& warn) {
    return PsoParameters(path, warnings_to(warn));
}

Network load_network(const std::string& path) {
    NetworkFile file = read_network_file(path);
    Network network;
    network.layers = std::move(file.layers);
    network.weights = std::move(file.weights);
    network.in_ranges = std::move(file.in_ranges);
    network.out_ranges = std::move(file.out_ranges);
    return network;
}

void save_network(const Network& network, const std::string& path) {
    check_network(network);
    save_network_file(path, [&] {
        return network_file_bytes(network.layers, network.weights.data(), network.in_ranges,
                                  network.out_ranges);
    });
}

std::string version_report() { return ::version_report(); }
std::string device_description() { return device::DeviceDescription(); }
int software_device_workers() { return soft_device::worker_count(); }

}  // namespace swarmnet
