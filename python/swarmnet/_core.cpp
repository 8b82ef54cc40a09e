// The Python binding of the swarmnet library: NumPy arrays in and out, a
// training run with the interpreter released, and the library's errors as a
// ValueError subclass. The estimators (swarmnet/_estimators.py) hold the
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
using NumpyArray = nb::ndarray<nb::numpy, float>;

std::vector<float> to_vector(const float* data, size_t count) { return std::vector<float>(data, data + count); }

// A NumPy array that owns `values`, of the given shape.
NumpyArray to_numpy(std::vector<float>&& values, std::initializer_list<size_t> shape) {
    auto* owner = new std::vector<float>(std::move(values));
    nb::capsule free_owner(owner, [](void* p) noexcept { delete static_cast<std::vector<float>*>(p); });
    return NumpyArray(owner->data(), shape, free_owner);
}

swarmnet::Device device_named(const std::string& name) {
    if (name == "auto") return swarmnet::Device::Auto;
    if (name == "cpu") return swarmnet::Device::SoftwareDevice;
    if (name == "host") return swarmnet::Device::Host;
    if (name == "gpu") return swarmnet::Device::Gpu;
    throw swarmnet::Error("device must be \"auto\", \"cpu\", \"host\" or \"gpu\", not \"" + name + "\"", -101);
}

swarmnet::Network network_from(const std::vector<int>& layers, const Vector& weights, const Matrix& in_ranges,
                               const Matrix& out_ranges) {
    swarmnet::Network network;
    network.layers = layers;
    network.weights = to_vector(weights.data(), weights.size());
    network.in_ranges = to_vector(in_ranges.data(), in_ranges.size());
    network.out_ranges = to_vector(out_ranges.data(), out_ranges.size());
    return network;
}

// Trains on a thread of its own while the calling thread, the interpreter
// released, waits for it and every few milliseconds takes the interpreter back
// to run Python's signal handlers: Ctrl-C (KeyboardInterrupt) then sets the
// stop request, and the training ends at its next pass with the best network
// found. `on_progress(moves, best_mse)` is called at every progress step on
// the training's thread, with the interpreter held.
nb::dict train(const std::vector<int>& layers, const Matrix& x, const Matrix& y, const Matrix& in_ranges,
               const Matrix& out_ranges, int population, float omega, float phi_p, float phi_g, float lower,
               float upper, float max_speed, int neighbours, int iterations, float time_limit, float mse,
               std::optional<uint32_t> seed, const std::string& device, const std::string& checkpoint,
               float checkpoint_every, nb::object on_progress, int workers) {
    swarmnet::Samples samples;
    samples.inputs = static_cast<int>(x.shape(1));
    samples.outputs = static_cast<int>(y.shape(1));
    if (x.shape(0) != y.shape(0)) {
        throw swarmnet::Error("X has " + std::to_string(x.shape(0)) + " samples but y has " +
                                  std::to_string(y.shape(0)),
                              -101);
    }
    samples.x = to_vector(x.data(), x.size());
    samples.y = to_vector(y.data(), y.size());
    samples.in_ranges = to_vector(in_ranges.data(), in_ranges.size());
    samples.out_ranges = to_vector(out_ranges.data(), out_ranges.size());

    PsoParameters params;
    params.populationSize = population;
    params.omega = omega;
    params.phiP = phi_p;
    params.phiG = phi_g;
    params.lowerLimit = lower;
    params.upperLimit = upper;
    params.maxSpeedGiven = max_speed > 0;  // otherwise the built-in limit
    if (params.maxSpeedGiven) params.maxSpeed = max_speed;
    params.neighboursGiven = neighbours > 0;
    params.neighbours = neighbours;
    params.iterations = iterations;
    params.time = time_limit;
    params.maxFitness = mse;
    params.seedGiven = seed.has_value();  // otherwise the library draws a fresh seed
    params.seed = seed.value_or(0);
    if (!checkpoint.empty()) {
        if (checkpoint.size() >= sizeof params.checkpoint || checkpoint.find('\0') != std::string::npos) {
            throw swarmnet::Error("checkpoint must be a path of fewer than " +
                                      std::to_string(sizeof params.checkpoint) + " bytes without NUL characters",
                                  -101);
        }
        params.checkpointGiven = true;
        std::memcpy(params.checkpoint, checkpoint.c_str(), checkpoint.size() + 1);
        params.checkpointEveryGiven = true;
        params.checkpointEvery = checkpoint_every;
    }

    std::atomic<bool> stop{false};
    std::vector<std::string> warnings;  // written by the training's thread alone, read after it ends
    std::exception_ptr callback_failure;
    swarmnet::TrainOptions options;
    options.device = device_named(device);
    options.workers = workers;
    options.stop = &stop;
    options.warn = [&](const std::string& text) { warnings.push_back(text); };
    const bool report = !on_progress.is_none();
    options.on_progress = [&](const swarmnet::Progress& progress) {
        if (!report) return true;
        nb::gil_scoped_acquire interpreter;
        try {
            on_progress(progress.moves, progress.best_mse);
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
        nb::gil_scoped_release released;
        std::mutex mutex;
        std::condition_variable finished;
        bool done = false;
        std::thread worker([&] {
            try {
                result = swarmnet::train(layers, samples, params, options);
            } catch (...) {
                failure = std::current_exception();
            }
            std::lock_guard<std::mutex> lock(mutex);
            done = true;
            finished.notify_one();
        });
        std::unique_lock<std::mutex> lock(mutex);
        while (!finished.wait_for(lock, std::chrono::milliseconds(20), [&] { return done; })) {
            lock.unlock();
            {
                nb::gil_scoped_acquire interpreter;
                if (PyErr_CheckSignals() != 0) {
                    if (PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) {
                        PyErr_Clear();
                        interrupted = true;
                    } else {
                        signal_failure = std::make_exception_ptr(nb::python_error());
                    }
                    stop = true;
                }
            }
            lock.lock();
        }
        lock.unlock();
        worker.join();
    }
    if (callback_failure) std::rethrow_exception(callback_failure);
    if (failure) std::rethrow_exception(failure);
    if (signal_failure) std::rethrow_exception(signal_failure);

    nb::dict out;
    const size_t num_weights = result.best.weights.size();
    out["weights"] = to_numpy(std::move(result.best.weights), {num_weights});
    out["best_mse"] = result.best_mse;
    out["moves"] = result.moves;
    out["stopped"] = result.stopped;
    out["interrupted"] = interrupted;
    out["progress"] = result.progress;
    out["milliseconds"] = result.milliseconds;
    out["warnings"] = warnings;
    return out;
}

NumpyArray predict(const std::vector<int>& layers, const Vector& weights, const Matrix& in_ranges,
                   const Matrix& out_ranges, const Matrix& x) {
    const swarmnet::Network network = network_from(layers, weights, in_ranges, out_ranges);
    if (network.layers.empty() || x.shape(1) != static_cast<size_t>(network.layers.front())) {
        throw swarmnet::Error("X has " + std::to_string(x.shape(1)) + " features, the network " +
                                  std::to_string(network.layers.empty() ? 0 : network.layers.front()) +
                                  " inputs",
                              -101);
    }
    const long num_samples = static_cast<long>(x.shape(0));
    std::vector<float> outputs;
    {
        nb::gil_scoped_release released;
        outputs = swarmnet::predict(network, x.data(), num_samples);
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
    const size_t inputs = network.in_ranges.size() / 2, outputs = network.out_ranges.size() / 2;
    const size_t num_weights = network.weights.size();
    return nb::make_tuple(network.layers, to_numpy(std::move(network.weights), {num_weights}),
                          to_numpy(std::move(network.in_ranges), {inputs, 2}),
                          to_numpy(std::move(network.out_ranges), {outputs, 2}));
}

}  // namespace

// How threadpoolctl tells this module from the many others whose file is named
// _core: the controller in swarmnet/_threads.py looks for this symbol.
extern "C" __attribute__((visibility("default"))) int swarmnet_software_device_workers() {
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
    nb::register_exception_translator([](const std::exception_ptr& failure, void*) {
        try {
            std::rethrow_exception(failure);
        } catch (const swarmnet::Error& e) {
            nb::object exception = error_type(e.what());
            exception.attr("status") = e.status();
            PyErr_SetObject(error_type.ptr(), exception.ptr());
        } catch (const std::bad_alloc&) {  // anywhere in the library: MemoryError, with what to do
            PyErr_SetString(PyExc_MemoryError, swarmnet::kOutOfMemoryMessage);
        }
    });

    const PsoParameters defaults;
    nb::dict d;
    d["population"] = defaults.populationSize;
    d["omega"] = defaults.omega;
    d["phi_p"] = defaults.phiP;
    d["phi_g"] = defaults.phiG;
    d["lower"] = defaults.lowerLimit;
    d["upper"] = defaults.upperLimit;
    d["max_speed"] = defaults.maxSpeed;
    m.attr("DEFAULTS") = d;
    m.attr("MAX_WORKERS") = swarmnet::kMaxWorkers;

    m.def("train", &train, "layers"_a, "x"_a, "y"_a, "in_ranges"_a, "out_ranges"_a, "population"_a, "omega"_a,
          "phi_p"_a, "phi_g"_a, "lower"_a, "upper"_a, "max_speed"_a, "neighbours"_a, "iterations"_a,
          "time_limit"_a, "mse"_a, "seed"_a.none(), "device"_a, "checkpoint"_a, "checkpoint_every"_a,
          "on_progress"_a.none(), "workers"_a = 0,
          "Trains a population; max_speed 0 means the built-in limit, workers 0 every core. Returns the best "
          "network's weights, its error, the moves made, the progress and whether a stop or Ctrl-C ended it.");
    m.def("predict", &predict, "layers"_a, "weights"_a, "in_ranges"_a, "out_ranges"_a, "x"_a,
          "The network's outputs (S x O) on raw inputs, as the query mode computes them.");
    m.def("save_network", &save_network, "layers"_a, "weights"_a, "in_ranges"_a, "out_ranges"_a, "path"_a,
          "Writes a network file the command line reads.");
    m.def("load_network", &load_network, "path"_a, "(layers, weights, in_ranges, out_ranges) of a network file.");
    m.def("version_report", &swarmnet::version_report, "The report of `swarmnet --version`.");
    m.def("device_description", &swarmnet::device_description,
          "The device trainings with device=\"auto\" run on.");
    m.def("software_device_workers", &swarmnet::software_device_workers,
          "The software device's threads for the calling thread's work: in a fit's progress report the fit's.");
}
