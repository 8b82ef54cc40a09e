// The Python binding of the swarmnet library: NumPy arrays in and out, a
// training run with the interpreter released, the ask/tell swarm, and the
// library's errors as a ValueError subclass. The estimators
// (swarmnet/_estimators.py) and swarmnet.Swarm (swarmnet/_swarm.py) hold the
// behaviour; this file only converts.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <Python.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <optional>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "swarmnet/swarmnet.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

// Arrays as the estimators pass them: float32, C order, on the CPU.
using Matrix = nb::ndarray<const float, nb::ndim<2>, nb::c_contig, nb::device::cpu>;
using Vector = nb::ndarray<const float, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using Weights = nb::ndarray<const double, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using NumpyArray = nb::ndarray<nb::numpy, float>;

// `count` is a number of floats, not bytes. The array types above are C-contiguous, so a matrix is
// copied row by row: a (3, 2) array gives 6 floats, with row r starting at 2 * r.
std::vector<float> to_vector(const float* data, size_t count) { return std::vector<float>(data, data + count); }

// A NumPy array that owns `values`, of the given shape.
NumpyArray to_numpy(std::vector<float>&& values, std::initializer_list<size_t> shape) {
    // The vector moves to the heap so that its buffer outlives this call; the array points
    // straight into it and no values are copied. The product of `shape` must equal the vector's
    // size, which is not checked here. Python objects are made below, so the caller must hold the
    // interpreter.
    auto* owner = new std::vector<float>(std::move(values));
    // The capsule is the array's owner object: when the last reference to the array's data goes,
    // the capsule runs this deleter and the vector is freed with it.
    nb::capsule free_owner(owner, [](void* p) noexcept { delete static_cast<std::vector<float>*>(p); });
    return NumpyArray(owner->data(), shape, free_owner);
}

// The match is exact and case-sensitive, so "GPU" ends in the error. device_name does the reverse,
// and a device added to one needs adding to the other.
swarmnet::Device device_named(const std::string& name) {
    if (name == "auto") return swarmnet::Device::Auto;
    if (name == "cpu") return swarmnet::Device::SoftwareDevice;
    if (name == "host") return swarmnet::Device::Host;
    if (name == "gpu") return swarmnet::Device::Gpu;
    throw swarmnet::Error("device must be \"auto\", \"cpu\", \"host\" or \"gpu\", not \"" + name + "\"", -101);
}

const char* device_name(swarmnet::Device device) {
    switch (device) {
        case swarmnet::Device::SoftwareDevice: return "cpu";
        case swarmnet::Device::Host: return "host";
        case swarmnet::Device::Gpu: return "gpu";
        // Covers Auto itself and any value the cases above do not list.
        default: return "auto";
    }
}

// The swarm's settings as the command line's PSO parameters file gives them;
// max_speed 0 means the built-in limit.
PsoParameters swarm_settings(int population, float omega, float phi_p, float phi_g, float lower, float upper,
                             float max_speed, int neighbours, std::optional<uint32_t> seed) {
    // Shared by train and new_swarm, so both read the same arguments the same way. Fields not set
    // here keep the defaults of PsoParameters; train fills in the ones that end or save a training
    // afterwards.
    PsoParameters params;
    params.populationSize = population;
    params.omega = omega;
    params.phiP = phi_p;
    params.phiG = phi_g;
    params.lowerLimit = lower;
    params.upperLimit = upper;
    params.maxSpeedGiven = max_speed > 0;  // otherwise the built-in limit
    // With max_speed 0 or below, the field keeps its default and the flag stays false.
    if (params.maxSpeedGiven) params.maxSpeed = max_speed;
    // Zero or a negative count means that no neighbourhood was asked for. The number is stored
    // either way, so the flag is what tells the two cases apart.
    params.neighboursGiven = neighbours > 0;
    params.neighbours = neighbours;
    params.seedGiven = seed.has_value();  // otherwise the library draws a fresh seed
    // The 0 is only a filler for None. A caller's own seed of 0 is still a real seed: it gives
    // seedGiven true and seed 0, while None gives seedGiven false and seed 0.
    params.seed = seed.value_or(0);
    return params;
}

swarmnet::Network network_from(const std::vector<int>& layers, const Vector& weights, const Matrix& in_ranges,
                               const Matrix& out_ranges) {
    // Every array is copied, so the network does not depend on the NumPy buffers and can be used
    // with the interpreter released. The sizes are not compared with `layers` here.
    swarmnet::Network network;
    network.layers = layers;
    network.weights = to_vector(weights.data(), weights.size());
    network.in_ranges = to_vector(in_ranges.data(), in_ranges.size());
    network.out_ranges = to_vector(out_ranges.data(), out_ranges.size());
    return network;
}

// Ends a training from inside its objective, whose exception is kept for the caller.
struct ObjectiveFailed {};

// The training's objective: None, the mean squared error; a str, a built-in
// one by name; otherwise `fitnesses(outputs)`, called on the training's thread
// with the interpreter held, which gets a fresh (P, S, O) float32 copy of the
// outputs (made before the interpreter is taken) and returns P float32 values.
// Its exception ends the training and is kept in `failure`. The function holds
// `objective` borrowed (the caller's reference outlives the training), so that
// no copy of the function touches a reference count without the interpreter.
swarmnet::TrainingObjective objective_from(nb::handle objective, std::exception_ptr& failure) {
    // An objective without a fitness function of its own stands for the mean squared error.
    // Strings are tested next, before anything is treated as a callable.
    if (objective.is_none()) return {};
    if (nb::isinstance<nb::str>(objective)) return swarmnet::builtin_objective(nb::cast<std::string>(objective));
    swarmnet::TrainingObjective own;
    // `failure` is captured by reference, so the variable passed in must outlive the training. In
    // train it is callback_failure, which is read only after the training's thread has been
    // joined.
    own.fitnesses = [objective, &failure](const swarmnet::PopulationOutputs& outputs, float* fitnesses) {
        const size_t P = static_cast<size_t>(outputs.networks), S = static_cast<size_t>(outputs.samples),
                     O = static_cast<size_t>(outputs.outputs);
        // The copy is handed over to the array below, so the callable may keep or change what it
        // gets without touching the training's own buffer. Network p's output o on sample s lies
        // at (p * S + s) * O + o.
        std::vector<float> copy(outputs.values, outputs.values + P * S * O);
        // Declared outside the try block so that the interpreter is still held when `values` and
        // `losses` drop their references and when the handler stores the exception.
        nb::gil_scoped_acquire interpreter;
        try {
            const nb::object values = objective(to_numpy(std::move(copy), {P, S, O}));
            // Throws when the result cannot be taken as a one-dimensional float32 array on the
            // CPU; a (P, 1) result, for example, has one dimension too many. That error takes the
            // same path as one raised by the callable.
            const Vector losses = nb::cast<Vector>(values);
            // This has to come before the copy below, which reads exactly P floats: a shorter
            // result would be read past its end, and a longer one would be cut without notice.
            if (losses.shape(0) != P) {
                throw swarmnet::Error("the objective gave " + std::to_string(losses.shape(0)) +
                                          " fitnesses, but the swarm has " + std::to_string(P) + " networks",
                                      -101);
            }
            std::memcpy(fitnesses, losses.data(), sizeof(float) * P);
        } catch (...) {
            // The real exception, with its Python type and traceback, is set aside here. Only the
            // empty marker travels through the library, and train drops the marker and rethrows
            // what was kept.
            failure = std::current_exception();
            throw ObjectiveFailed{};
        }
    };
    return own;
}

// Trains on a thread of its own while the calling thread, the interpreter
// released, waits for it and every few milliseconds takes the interpreter back
// to run Python's signal handlers: Ctrl-C (KeyboardInterrupt) then sets the
// stop request, and the training ends at its next pass with the best network
// found. `on_progress(moves, value)` is called at every progress step (the best's error, or its objective value)
// on the training's thread, with the interpreter held; so is a callable
// `objective` at every pass (objective_from).
nb::dict train(const std::vector<int>& layers, const Matrix& x, const Matrix& y, const Matrix& in_ranges,
               const Matrix& out_ranges, int population, float omega, float phi_p, float phi_g, float lower,
               float upper, float max_speed, int neighbours, int iterations, float time_limit, float mse,
               std::optional<uint32_t> seed, const std::string& device, const std::string& checkpoint,
               float checkpoint_every, nb::object on_progress, nb::object objective, int workers, float alpha,
               std::optional<Weights> sample_weight, std::optional<Matrix> validation_x,
               std::optional<Matrix> validation_y, int patience) {
    swarmnet::Samples samples;
    samples.inputs = static_cast<int>(x.shape(1));
    samples.outputs = static_cast<int>(y.shape(1));
    // The rows of X and y are paired by index, so the counts must agree before the flat copies
    // below lose the shapes.
    if (x.shape(0) != y.shape(0)) {
        throw swarmnet::Error("X has " + std::to_string(x.shape(0)) + " samples but y has " +
                                  std::to_string(y.shape(0)),
                              -101);
    }
    // The training reads these copies on its own thread, so Python code that runs during the
    // training and changes the arrays cannot change the samples.
    samples.x = to_vector(x.data(), x.size());
    samples.y = to_vector(y.data(), y.size());
    samples.in_ranges = to_vector(in_ranges.data(), in_ranges.size());
    samples.out_ranges = to_vector(out_ranges.data(), out_ranges.size());
    if (sample_weight) samples.weights.assign(sample_weight->data(), sample_weight->data() + sample_weight->size());

    // Held-out samples: the training samples' ranges, their own rows.
    swarmnet::Samples held_out;
    // Both or neither: the code from here on tests validation_x alone and then dereferences
    // validation_y, which is sound only after this check.
    if (validation_x.has_value() != validation_y.has_value()) {
        throw swarmnet::Error("held-out samples need both validation_x and validation_y", -101);
    }
    if (validation_x) {
        if (validation_x->shape(0) != validation_y->shape(0)) {
            throw swarmnet::Error("validation_x has " + std::to_string(validation_x->shape(0)) +
                                      " samples but validation_y has " + std::to_string(validation_y->shape(0)),
                                  -101);
        }
        held_out.inputs = static_cast<int>(validation_x->shape(1));
        held_out.outputs = static_cast<int>(validation_y->shape(1));
        held_out.x = to_vector(validation_x->data(), validation_x->size());
        held_out.y = to_vector(validation_y->data(), validation_y->size());
        // Sharing the training samples' ranges keeps both sets on the same scale, so the held-out
        // error can be compared with the training error.
        held_out.in_ranges = samples.in_ranges;
        held_out.out_ranges = samples.out_ranges;
    }

    PsoParameters params =
        swarm_settings(population, omega, phi_p, phi_g, lower, upper, max_speed, neighbours, seed);
    params.iterations = iterations;
    params.time = time_limit;
    params.maxFitness = mse;
    // An alpha of exactly 0 counts as no penalty asked for; any other value, even a negative one,
    // is passed on as given.
    params.alphaGiven = alpha != 0.0f;
    params.alpha = alpha;
    if (!checkpoint.empty()) {
        // The field is a fixed-size character array that also has to hold the terminating NUL, so
        // a path as long as the field is already too long: a field of N bytes takes at most N - 1
        // characters. A NUL inside the path would end it early for code that reads it as a C
        // string.
        if (checkpoint.size() >= sizeof params.checkpoint || checkpoint.find('\0') != std::string::npos) {
            throw swarmnet::Error("checkpoint must be a path of fewer than " +
                                      std::to_string(sizeof params.checkpoint) + " bytes without NUL characters",
                                  -101);
        }
        params.checkpointGiven = true;
        // The extra byte copies the terminating NUL that c_str() guarantees. The size check above
        // makes room for it.
        std::memcpy(params.checkpoint, checkpoint.c_str(), checkpoint.size() + 1);
        params.checkpointEveryGiven = true;
        // The interval is handed on only together with a path; with an empty `checkpoint` the
        // argument has no effect.
        params.checkpointEvery = checkpoint_every;
    }

    // Atomic because the calling thread sets it in the signal loop below while the training's
    // thread reads it.
    std::atomic<bool> stop{false};
    std::vector<std::string> warnings;  // written by the training's thread alone, read after it ends
    std::exception_ptr callback_failure;
    // The options hold pointers and references to locals of this function (`held_out`, `stop`,
    // `warnings`, `callback_failure`). They stay valid because the thread that uses them is joined
    // before any of these locals goes out of scope.
    swarmnet::TrainOptions options;
    options.objective = objective_from(objective, callback_failure);
    options.device = device_named(device);
    options.workers = workers;
    if (validation_x) options.validation = &held_out;
    options.patience = patience;
    options.stop = &stop;
    options.warn = [&](const std::string& text) { warnings.push_back(text); };
    const bool report = !on_progress.is_none();
    options.on_progress = [&](const swarmnet::Progress& progress) {
        // Returning before the interpreter is taken spares a training without a callback from
        // waiting for other Python threads at each progress step. True lets the training go on.
        if (!report) return true;
        nb::gil_scoped_acquire interpreter;
        try {
            // the error with the mean squared error (a penalty left out), else the objective's value
            on_progress(progress.moves, objective.is_none() ? progress.best_mse : progress.best_fitness);
            return true;
        } catch (...) {  // a failing callback ends the training; its error reaches the caller
            callback_failure = std::current_exception();
            return false;
        }
    };

    swarmnet::Training result;
    std::exception_ptr failure;
    bool interrupted = false;
    std::exception_ptr signal_failure;  // a signal handler's exception other than KeyboardInterrupt
    {
        // The calling thread has to let go of the interpreter while it waits: the training's
        // thread takes it for the callbacks, and a caller that held it through the join would
        // block both for good. The block ends after the join, so the code below it has the
        // interpreter again.
        nb::gil_scoped_release released;
        std::mutex mutex;
        std::condition_variable finished;
        bool done = false;
        std::thread worker([&] {
            try {
                // `result` is written on this thread and read by the caller only after the join.
                // Whatever is thrown has to be caught in here, since an exception that leaves a
                // thread's function ends the process.
                result = swarmnet::train(layers, samples, params, options);
            } catch (const ObjectiveFailed&) {  // its own exception is in callback_failure
            } catch (...) {
                failure = std::current_exception();
            }
            // `done` changes under the mutex, so the waiting thread cannot miss the change between
            // testing it and going to sleep. This runs after a failure as well, because both
            // handlers above fall through to it.
            std::lock_guard<std::mutex> lock(mutex);
            done = true;
            finished.notify_one();
        });
        std::unique_lock<std::mutex> lock(mutex);
        // wait_for gives the value of `done`: true ends the loop at once, while false means that
        // 20 ms passed without an end and it is time to look for signals. A training that finishes
        // early is therefore not held up for the rest of the interval.
        while (!finished.wait_for(lock, std::chrono::milliseconds(20), [&] { return done; })) {
            // The mutex is dropped before waiting for the interpreter, which another Python thread
            // may hold for a while; the training's thread can then still set `done` and finish.
            lock.unlock();
            {
                nb::gil_scoped_acquire interpreter;
                // Python runs its signal handlers on the main thread only. When train is called
                // from another thread this finds nothing to do, and Ctrl-C does not reach the
                // training from here.
                if (PyErr_CheckSignals() != 0) {
                    if (PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) {
                        // The KeyboardInterrupt is swallowed on purpose: the caller gets a normal
                        // result with "interrupted" set, holding the best network found so far.
                        PyErr_Clear();
                        interrupted = true;
                    } else {
                        // python_error takes the pending exception out of the interpreter, so none
                        // is left set while the loop goes on waiting. It is rethrown after the
                        // join.
                        signal_failure = std::make_exception_ptr(nb::python_error());
                    }
                    // Only a request: the loop keeps waiting until the training's thread reports
                    // its end, and still handles further signals meanwhile.
                    stop = true;
                }
            }
            lock.lock();
        }
        lock.unlock();
        // Needed even though `done` is set: destroying a thread that has not been joined ends the
        // process, and the join is what makes the thread's writes to `result`, `warnings` and the
        // stored exceptions visible here.
        worker.join();
    }
    // At most one failure is raised, in this order: the callable's own exception first, then the
    // library's, then a signal handler's. The interpreter is held again here, as turning them into
    // Python exceptions requires.
    if (callback_failure) std::rethrow_exception(callback_failure);
    if (failure) std::rethrow_exception(failure);
    if (signal_failure) std::rethrow_exception(signal_failure);

    nb::dict out;
    const size_t num_weights = result.best.weights.size();
    out["weights"] = to_numpy(std::move(result.best.weights), {num_weights});
    out["best_mse"] = result.best_mse;
    out["best_fitness"] = result.best_fitness;
    out["moves"] = result.moves;
    out["stopped"] = result.stopped;
    out["interrupted"] = interrupted;
    out["progress"] = result.progress;
    out["milliseconds"] = result.milliseconds;
    out["warnings"] = warnings;
    out["best_validation_error"] = result.best_validation_error;
    out["best_validation_move"] = result.best_validation_move;
    out["validation_progress"] = result.validation_progress;
    return out;
}

NumpyArray predict(const std::vector<int>& layers, const Vector& weights, const Matrix& in_ranges,
                   const Matrix& out_ranges, const Matrix& x, bool output_sums) {
    const swarmnet::Network network = network_from(layers, weights, in_ranges, out_ranges);
    // The emptiness test comes first because front() on an empty vector is undefined; it also
    // covers the back() used for the result's shape. The check stands before the library call,
    // which gets only a bare pointer and a row count and cannot see the width of x.
    if (network.layers.empty() || x.shape(1) != static_cast<size_t>(network.layers.front())) {
        throw swarmnet::Error("X has " + std::to_string(x.shape(1)) + " features, the network " +
                                  std::to_string(network.layers.empty() ? 0 : network.layers.front()) +
                                  " inputs",
                              -101);
    }
    const long num_samples = static_cast<long>(x.shape(0));
    std::vector<float> outputs;
    {
        // x.data() is read without the interpreter; the argument's reference keeps the buffer
        // alive meanwhile. The inner block ends before to_numpy, which needs the interpreter back.
        nb::gil_scoped_release released;
        outputs = swarmnet::predict(network, x.data(), num_samples, output_sums);
    }
    return to_numpy(std::move(outputs), {static_cast<size_t>(num_samples),
                                         static_cast<size_t>(network.layers.back())});
}

void save_network(const std::vector<int>& layers, const Vector& weights, const Matrix& in_ranges,
                  const Matrix& out_ranges, const std::string& path) {
    swarmnet::save_network(network_from(layers, weights, in_ranges, out_ranges), path);
}

nb::tuple load_network(const std::string& path) {
    swarmnet::Network network = swarmnet::load_network(path);
    // The ranges are stored flat, two values for each input or output: 6 floats in in_ranges mean
    // 3 inputs and a (3, 2) array. The counts are taken before the vectors are moved into the
    // arrays.
    const size_t inputs = network.in_ranges.size() / 2, outputs = network.out_ranges.size() / 2;
    const size_t num_weights = network.weights.size();
    return nb::make_tuple(network.layers, to_numpy(std::move(network.weights), {num_weights}),
                          to_numpy(std::move(network.in_ranges), {inputs, 2}),
                          to_numpy(std::move(network.out_ranges), {outputs, 2}));
}

// The table of the PSO parameters file's keys, one dict per key.
nb::list pso_key_rows() {
    // A default-constructed set of parameters supplies the "default" column, so the table follows
    // the struct and holds no second list of values. Keys without a `number` function get None.
    const PsoParameters defaults;
    nb::list rows;
    for (const PsoKey& key : pso_keys()) {
        nb::dict row;
        row["name"] = key.name;
        row["field"] = key.field;
        row["wanted"] = key.wanted;
        row["terminating"] = key.terminating;
        row["default"] = key.number ? nb::cast(key.number(defaults)) : nb::none();
        row["python"] = key.python ? nb::cast(key.python) : nb::none();
        rows.append(row);
    }
    return rows;
}

// ---- the ask/tell swarm ------------------------------------------------------------

// One swarm and the lock that keeps its calls one at a time: they run with the
// interpreter released, so two Python threads could otherwise reach it at once.
struct SwarmHandle {
    swarmnet::Swarm swarm;
    std::mutex mutex;
    // A mutex can be neither copied nor moved, so a handle is built where it will stay and only
    // the swarm is moved into it.
    explicit SwarmHandle(swarmnet::Swarm&& built) : swarm(std::move(built)) {}
};

// `call(swarm)` with the interpreter released and the swarm's lock held.
template <class Call>
auto on_swarm(SwarmHandle& handle, Call&& call) {
    // The order of these two lines matters. The interpreter is released before waiting for the
    // lock, and on the way out, also by an exception, the lock is dropped before the interpreter
    // is taken back. No thread therefore holds the lock while waiting for the interpreter. `call`
    // must not touch Python objects.
    nb::gil_scoped_release released;
    std::lock_guard<std::mutex> lock(handle.mutex);
    return call(handle.swarm);
}

std::vector<float> ranges_from(const std::optional<Matrix>& ranges) {
    // None becomes an empty vector, which is how absent ranges are passed to the swarm's options.
    return ranges ? to_vector(ranges->data(), ranges->size()) : std::vector<float>{};
}

void new_swarm(SwarmHandle* self, const std::vector<int>& layers, int population, float omega, float phi_p,
               float phi_g, float lower, float upper, float max_speed, int neighbours, std::optional<uint32_t> seed,
               const std::string& device, const std::optional<Matrix>& in_ranges,
               const std::optional<Matrix>& out_ranges, bool maximize) {
    const PsoParameters params =
        swarm_settings(population, omega, phi_p, phi_g, lower, upper, max_speed, neighbours, seed);
    swarmnet::SwarmOptions options;
    options.in_ranges = ranges_from(in_ranges);
    options.out_ranges = ranges_from(out_ranges);
    options.device = device_named(device);
    options.maximize = maximize;
    nb::gil_scoped_release released;  // the swarm's draws, and its device memory
    // nanobind has already allocated the memory for the Python object, and __init__ constructs the
    // handle in it. If building the swarm throws, no handle has been constructed.
    new (self) SwarmHandle(swarmnet::Swarm(layers, params, options));
}

SwarmHandle* swarm_from_state(const nb::bytes& state, const std::optional<std::string>& device) {
    const auto* data = reinterpret_cast<const unsigned char*>(state.data());
    // The state is copied while the interpreter is held, so the swarm can be rebuilt from plain
    // memory after it is released.
    const std::vector<unsigned char> bytes(data, data + state.size());
    const std::optional<swarmnet::Device> chosen =
        device ? std::optional<swarmnet::Device>(device_named(*device)) : std::nullopt;
    nb::gil_scoped_release released;
    // Without a device the constructor that takes the bytes alone is used, which leaves the choice
    // to the library. The raw pointer belongs to Python once returned, through the take_ownership
    // policy in the binding.
    return new SwarmHandle(chosen ? swarmnet::Swarm(bytes, *chosen) : swarmnet::Swarm(bytes));
}

SwarmHandle* swarm_from_file(const std::string& path, const std::optional<std::string>& device) {
    const std::optional<swarmnet::Device> chosen =
        device ? std::optional<swarmnet::Device>(device_named(*device)) : std::nullopt;
    nb::gil_scoped_release released;
    return new SwarmHandle(chosen ? swarmnet::Swarm::load(path, *chosen) : swarmnet::Swarm::load(path));
}

NumpyArray swarm_positions(SwarmHandle& handle) {
    // The lambda returns by value, so what leaves on_swarm is a separate copy that a later tell
    // from another thread cannot change. The array is made afterwards, with the interpreter held
    // again. Network p's weights start at p * W.
    std::vector<float> positions = on_swarm(handle, [](swarmnet::Swarm& swarm) { return swarm.positions(); });
    const size_t P = static_cast<size_t>(handle.swarm.networks()), W = static_cast<size_t>(handle.swarm.weights());
    return to_numpy(std::move(positions), {P, W});
}

NumpyArray swarm_forward(SwarmHandle& handle, const Matrix& inputs) {
    const size_t rows = inputs.shape(0), P = static_cast<size_t>(handle.swarm.networks());
    const size_t I = static_cast<size_t>(handle.swarm.layers().front()), O = static_cast<size_t>(handle.swarm.layers().back());
    // Each network gets a row of its own here, so the row count must be P; for every network on
    // every row there is forward_each. The library call gets a bare pointer and the row count, so
    // the width has to be checked at this point.
    if (rows != P || inputs.shape(1) != I) {
        throw swarmnet::Error("the inputs of forward have shape (" + std::to_string(rows) + ", " +
                                  std::to_string(inputs.shape(1)) + "), but the swarm needs (" + std::to_string(P) +
                                  ", " + std::to_string(I) + "): one row of inputs per network",
                              -101);
    }
    std::vector<float> outputs = on_swarm(
        handle, [&](swarmnet::Swarm& swarm) { return swarm.forward(inputs.data(), static_cast<long>(rows)); });
    return to_numpy(std::move(outputs), {P, O});
}

NumpyArray swarm_forward_each(SwarmHandle& handle, const Matrix& x) {
    const size_t S = x.shape(0), P = static_cast<size_t>(handle.swarm.networks());
    const size_t I = static_cast<size_t>(handle.swarm.layers().front()), O = static_cast<size_t>(handle.swarm.layers().back());
    // Any number of rows is accepted, but each must have as many values as the networks have
    // inputs.
    if (x.shape(1) != I) {
        throw swarmnet::Error("the rows of forward_each have " + std::to_string(x.shape(1)) + " values, but the " +
                                  "networks have " + std::to_string(I) + " inputs",
                              -101);
    }
    std::vector<float> outputs = on_swarm(
        handle, [&](swarmnet::Swarm& swarm) { return swarm.forward_each(x.data(), static_cast<long>(S)); });
    // The flat result is read network first, then row, then output. With P = 2, S = 3 and O = 1,
    // network 1 on row 2 is element (1 * 3 + 2) * 1 + 0 = 5.
    return to_numpy(std::move(outputs), {P, S, O});
}

void swarm_tell(SwarmHandle& handle, const Vector& fitnesses) {
    // The lock covers the fitnesses and the move that follows them, so another thread sees the
    // swarm either before the tell or after it, never half moved.
    on_swarm(handle, [&](swarmnet::Swarm& swarm) {
        swarm.tell(fitnesses.data(), static_cast<long>(fitnesses.shape(0)));
        return 0;
    });
}

nb::tuple swarm_best_network(SwarmHandle& handle) {
    swarmnet::Network network = on_swarm(handle, [](swarmnet::Swarm& swarm) { return swarm.best_network(); });
    const size_t inputs = network.in_ranges.size() / 2, outputs = network.out_ranges.size() / 2;
    const size_t num_weights = network.weights.size();
    return nb::make_tuple(network.layers, to_numpy(std::move(network.weights), {num_weights}),
                          to_numpy(std::move(network.in_ranges), {inputs, 2}),
                          to_numpy(std::move(network.out_ranges), {outputs, 2}));
}

nb::bytes swarm_state(SwarmHandle& handle) {
    const std::vector<unsigned char> bytes = on_swarm(handle, [](swarmnet::Swarm& swarm) { return swarm.state(); });
    // The bytes object makes its own copy, so the local vector may go when the function returns.
    return nb::bytes(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

void swarm_save(SwarmHandle& handle, const std::string& path) {
    // The lock is held for the whole write, so the file describes one moment of the swarm even
    // when another thread calls tell.
    on_swarm(handle, [&](swarmnet::Swarm& swarm) {
        swarm.save(path);
        return 0;
    });
}

}  // namespace

// How threadpoolctl tells this module from the many others whose file is named
// _core: the controller in swarmnet/_threads.py looks for this symbol.
extern "C" __attribute__((visibility("default"))) int swarmnet_software_device_workers() {
    // Defined outside the unnamed namespace and with C linkage, since the lookup goes by the exact
    // symbol name: internal linkage would hide it and C++ linkage would mangle it.
    return swarmnet::software_device_workers();
}

NB_MODULE(_core, m) {
    m.doc() = "The swarmnet library: trainings from NumPy arrays, prediction and network files.";

    // swarmnet::Error as SwarmNetError(ValueError), with the status the
    // command line would end with.
    static nb::object error_type = nb::steal(PyErr_NewExceptionWithDoc(
        "swarmnet._core.SwarmNetError",
        "A failure of the swarmnet library; `status` is the exit status the command line gives it.",
        PyExc_ValueError, nullptr));
    m.attr("SwarmNetError") = error_type;
    // The translator is registered as a plain function pointer, so the lambda can capture nothing;
    // this is why `error_type` is static. An exception that neither handler matches leaves the
    // lambda and goes on to nanobind's other translators.
    nb::register_exception_translator([](const std::exception_ptr& failure, void*) {
        try {
            std::rethrow_exception(failure);
        } catch (const swarmnet::Error& e) {
            // The instance is created first so that `status` can be set on it before it is raised;
            // raising the type with a message alone would leave no object to attach it to.
            nb::object exception = error_type(e.what());
            exception.attr("status") = e.status();
            PyErr_SetObject(error_type.ptr(), exception.ptr());
        } catch (const std::bad_alloc&) {  // anywhere in the library: MemoryError, with what to do
            PyErr_SetString(PyExc_MemoryError, swarmnet::kOutOfMemoryMessage);
        }
    });

    m.def("pso_keys", &pso_key_rows,
          "The keys of the PSO parameters file, in the reader's order: for each, its name, the settings' field, "
          "what it takes, whether it ends a training, its default (None for none) and the estimators' parameter "
          "(None for none).");
    m.attr("MAX_WORKERS") = swarmnet::kMaxWorkers;

    // The names are matched to train's parameters by position. Several neighbours share a type, so
    // swapping two of them on one side only would still compile and would exchange their values
    // without an error. `.none()` marks the arguments that accept None.
    m.def("train", &train, "layers"_a, "x"_a, "y"_a, "in_ranges"_a, "out_ranges"_a, "population"_a, "omega"_a,
          "phi_p"_a, "phi_g"_a, "lower"_a, "upper"_a, "max_speed"_a, "neighbours"_a, "iterations"_a,
          "time_limit"_a, "mse"_a, "seed"_a.none(), "device"_a, "checkpoint"_a, "checkpoint_every"_a,
          "on_progress"_a.none(), "objective"_a.none() = nb::none(), "workers"_a = 0, "alpha"_a = 0.0f,
          "sample_weight"_a.none() = nb::none(), "validation_x"_a.none() = nb::none(),
          "validation_y"_a.none() = nb::none(), "patience"_a = 0,
          "Trains a population; max_speed 0 means the built-in limit, workers 0 every core; objective None (the "
          "mean squared error), a built-in's name or fitnesses(outputs) -> P float32 values; alpha the weight "
          "penalty; sample_weight None or S float64 weights of the mean squared error; validation_x and "
          "validation_y held-out samples (the network kept is the one of the least held-out error), patience the "
          "moves without a better one that end the training (0: never). Returns the best network's weights, its "
          "error and fitness, the moves made, the progress, whether a stop or Ctrl-C ended it, and the held-out "
          "error of the network kept, its move and the least held-out error at every progress step.");
    m.def("predict", &predict, "layers"_a, "weights"_a, "in_ranges"_a, "out_ranges"_a, "x"_a,
          "output_sums"_a = false,
          "The network's outputs (S x O) on raw inputs, as the query mode computes them; with output_sums the "
          "output layer's sums before its sigmoid, mapped to the output ranges alike (a log_loss training's "
          "logits).");
    m.def("save_network", &save_network, "layers"_a, "weights"_a, "in_ranges"_a, "out_ranges"_a, "path"_a,
          "Writes a network file the command line reads.");
    m.def("load_network", &load_network, "path"_a, "(layers, weights, in_ranges, out_ranges) of a network file.");
    // Handles come about in two ways: __init__ constructs one in memory that nanobind provides,
    // while from_state and load return a pointer from `new`, which take_ownership gives to Python
    // to delete.
    nb::class_<SwarmHandle>(m, "Swarm", "The library's ask/tell swarm; swarmnet.Swarm is its interface.")
        .def("__init__", &new_swarm, "layers"_a, "population"_a, "omega"_a, "phi_p"_a, "phi_g"_a, "lower"_a,
             "upper"_a, "max_speed"_a, "neighbours"_a, "seed"_a.none(), "device"_a, "in_ranges"_a.none(),
             "out_ranges"_a.none(), "maximize"_a,
             "A swarm drawn as a training draws its own; max_speed 0 means the built-in limit.")
        .def_static("from_state", &swarm_from_state, "state"_a, "device"_a.none() = nb::none(),
                    nb::rv_policy::take_ownership, "The swarm the bytes of state() describe.")
        .def_static("load", &swarm_from_file, "path"_a, "device"_a.none() = nb::none(),
                    nb::rv_policy::take_ownership, "The swarm of a file save() wrote.")
        .def("positions", &swarm_positions, "The P current weight vectors, (P, W).")
        .def("forward", &swarm_forward, "inputs"_a, "Network p on row p: (P, I) in, (P, O) out.")
        .def("forward_each", &swarm_forward_each, "x"_a, "Every network on every row: (S, I) in, (P, S, O) out.")
        .def("tell", &swarm_tell, "fitnesses"_a, "The P fitnesses; then one move.")
        .def("best_network", &swarm_best_network, "(layers, weights, in_ranges, out_ranges) of the best network.")
        .def("state", &swarm_state, "The whole state as bytes.")
        .def("save", &swarm_save, "path"_a, "Writes state() to a file, whole or not at all.")
        .def_prop_ro("best_fitness",
                     [](SwarmHandle& h) {
                         std::lock_guard<std::mutex> lock(h.mutex);  // a tell may be under way in another thread
                         return h.swarm.best_fitness();
                     })
        .def_prop_ro("moves",
                     [](SwarmHandle& h) {
                         // This waits for the lock with the interpreter held, which cannot
                         // deadlock with on_swarm because a call there drops the lock before it
                         // asks for the interpreter. Other Python threads do pause until the
                         // running call is done.
                         std::lock_guard<std::mutex> lock(h.mutex);
                         return h.swarm.moves();
                     })
        .def_prop_ro("networks", [](SwarmHandle& h) { return h.swarm.networks(); })
        .def_prop_ro("weights", [](SwarmHandle& h) { return h.swarm.weights(); })
        .def_prop_ro("layers", [](SwarmHandle& h) { return h.swarm.layers(); })
        .def_prop_ro("device", [](SwarmHandle& h) { return std::string(device_name(h.swarm.device())); })
        .def_prop_ro("maximize", [](SwarmHandle& h) { return h.swarm.maximize(); });

    m.def("version_report", &swarmnet::version_report, "The report of `swarmnet --version`.");
    m.def("device_description", &swarmnet::device_description,
          "The device trainings with device=\"auto\" run on.");
    m.def("software_device_workers", &swarmnet::software_device_workers,
          "The software device's threads for the calling thread's work: in a fit's progress report the fit's.");
}
