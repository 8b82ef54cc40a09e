// swarmnet::Swarm (swarmnet.h): a population's swarm moved by fitnesses that
// its caller computes. It is drawn as a training draws its swarm, simulates
// with the training's kernels and plan (and the ask/tell kernel of
// ask_tell_swarm.cu), and moves with the host swarm or the device swarm as a
// training's pass moves them, so that it gives a training's results bit for
// bit; its state is written in the checkpoint's frame (checkpoint.h).
#include <unistd.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <optional>

#include "NN.h"
#include "PSO.h"
#include "ask_tell_swarm.h"
#include "checkpoint.h"
#include "data_checks.h"
#include "device/lanes.h"
#include "device/runtime.h"
#include "device_swarm.h"
#include "file_save.h"
#include "samples_file.h"
#include "swarmnet/swarmnet.h"
#include "util.h"

namespace swarmnet {

namespace {

// A device buffer of at least `count` values (at least one), allocated anew
// only when it must grow.
template <class T>
void grow_device_buffer(device::Buffer<T>& buffer, size_t& capacity, size_t count) {
    count = std::max<size_t>(count, 1);
    if (buffer && count <= capacity) return;
    capacity = 0;
    if (buffer.allocate(count) != device::Success || !buffer) error("Error allocating device memory", -12);
    capacity = count;
}

template <class T>
void copy_to_device(T* destination, const T* source, size_t count, int code) {
    if (count == 0) return;
    if (device::Memcpy(destination, source, sizeof(T) * count, device::MemcpyHostToDevice) != device::Success) {
        error("Error copying to device memory", code);
    }
}

// `count` floats back from the device; a failed copy or a failure of the
// launches before it is the device error of `step`.
void download(float* destination, const float* source, size_t count, const char* step) {
    if (count > 0 && device::Memcpy(destination, source, sizeof(float) * count, device::MemcpyDeviceToHost) !=
                         device::Success) {
        error(std::string("Device error in ") + step + ": the copy from the device failed", -31);
    }
    exit_on_device_error(step);
}

void check_finite_setting(float value, const char* name) {
    if (!std::isfinite(value)) {
        throw Error(std::string("the PSO setting ") + name + " is " + float_text(value) +
                        ", but a finite number is expected",
                    kNotFinite);
    }
}

// Ranges of `count` values of kind `what` ("input"): `given`, or each
// [lower, upper] when none are given.
std::vector<float> ranges_or(const std::vector<float>& given, int count, float lower, float upper,
                             const char* what) {
    if (given.empty()) {
        std::vector<float> ranges;
        for (int k = 0; k < count; ++k) ranges.insert(ranges.end(), {lower, upper});
        return ranges;
    }
    check_range_count(given, count, what);
    check_finite(given, (std::string(what) + " ranges").c_str());
    return given;
}

// The PSO settings of a swarm's state, read back by their names: only a list
// that a swarm writes (fingerprint_settings of its settings, in that order) is
// taken, so that a swarm rebuilt from it writes the very same bytes.
PsoParameters settings_from(const std::vector<std::pair<std::string, double>>& settings, const std::string& origin) {
    auto damaged = [&] { refuse_swarm_state(origin, "its settings are not a swarm's (it is damaged)"); };
    auto value = [&](const char* name) {
        for (const auto& setting : settings) {
            if (setting.first == name) return setting.second;
        }
        refuse_swarm_state(origin, std::string("it does not hold the setting \"") + name + "\" (it is damaged)");
    };
    auto whole = [&](const char* name, double lowest, double highest) {
        const double v = value(name);
        if (!(v >= lowest && v <= highest && v == std::trunc(v))) damaged();
        return v;
    };
    auto single = [&](const char* name) {  // a float's value; a cast of a larger one would be undefined
        const double v = value(name);
        if (!(std::fabs(v) <= FLT_MAX)) damaged();
        return static_cast<float>(v);
    };
    PsoParameters params;
    params.populationSize = static_cast<int>(whole("Population size", 1, kMaxIndex));
    params.lowerLimit = single("Lower limit");
    params.upperLimit = single("Upper limit");
    params.phiP = single("phiP");
    params.phiG = single("phiG");
    params.omega = single("omega");
    params.maxSpeed = single("Max speed");
    params.maxSpeedGiven = value("Max speed given") != 0.0;
    params.neighbours = static_cast<int>(whole("Neighbours", 0, kMaxIndex));
    params.neighboursGiven = params.neighbours > 0;
    const double seed = whole("Seed", -1, 4294967295.0);
    params.seedGiven = seed >= 0;
    params.seed = params.seedGiven ? static_cast<unsigned>(seed) : 0;
    params.iterations = 0;
    params.time = 0.0f;
    params.maxFitness = 0.0f;
    if (fingerprint_settings(params) != settings) damaged();
    return params;
}

// Opened by every call that may reach the device: the memory and launches of
// a swarm kept to the software device go there even where a GPU is used.
class DeviceScope {
public:
    explicit DeviceScope(bool software_only) {
        if (software_only) scope_.emplace();
    }

private:
    std::optional<device::SoftwareDeviceScope> scope_;
};

}  // namespace

struct Swarm::Impl {
    std::vector<int> layers;
    std::vector<float> in_ranges;   // 2I
    std::vector<float> out_ranges;  // 2O
    Device device = Device::Auto;
    int64_t memory_budget = 0;
    bool maximize = false;
    PsoParameters params;  // the host swarm reads them, by reference, at every move
    RandomState random{};  // the generator, which the host swarm draws from
    std::unique_ptr<ParticleSwarmOptimization> swarm;

    bool on_host = false;        // Device::Host: the host simulation and the host swarm
    bool software_only = false;  // Device::SoftwareDevice: every call in a SoftwareDeviceScope
    SimulationPlan plan;
    device::Buffer<float> d_positions;  // P x W: the device swarm's positions, which it moves in place
    std::unique_ptr<DeviceSwarm> on_device;
    device::Buffer<int> d_layers;
    device::Buffer<float> d_out_ranges;
    device::Buffer<float> d_inputs;   // rows x I, scaled
    device::Buffer<float> d_outputs;  // the outputs of the last forward or forward_each
    size_t inputs_capacity = 0, outputs_capacity = 0;
    // The positions arranged for the software device's lanes (on a GPU never
    // allocated): made at the first forward after a move and read by every
    // forward until the next, which spares each forward a copy of every weight.
    device::Buffer<float> d_arranged;
    bool arranged_current = false;
    std::vector<float> fetched_positions;  // the device's positions, as positions() last fetched them
    bool positions_fetched = false;

    std::vector<float> scaled;  // scratch: the rows of a call, scaled
    std::vector<float> told;    // scratch: a tell's fitnesses, in the swarm's sense (lower is better)
    std::vector<float> output, temp_output;  // scratch of the host simulation, H floats each

    int P() const { return params.populationSize; }
    int W() const { return num_weights(L(), layers.data()); }
    int L() const { return static_cast<int>(layers.size()); }
    int I() const { return layers.front(); }
    int O() const { return layers.back(); }

    Impl(const std::vector<int>& layers_, const PsoParameters& params_, const SwarmOptions& options);
    ~Impl();
    void drawSwarm();
    void restoreSwarm(AskTellState&& state);
    void uploadShapeAndSwarm();
    void checkMemory(int64_t rows, int64_t output_values) const;
    const float* scaledRows(const float* raw, long rows, const char* what);
    const float* arrangedPositions();
    const std::vector<float>& currentPositions();

    // The swarm a state describes, on `device` (or on its own when null). A
    // state that passed the checksum but whose content a swarm refuses is
    // refused as damaged.
    static std::unique_ptr<Impl> rebuilt(const std::vector<unsigned char>& bytes, const Device* device,
                                         const std::string& origin);
};

// Every check of the arguments comes before anything is allocated or drawn.
Swarm::Impl::Impl(const std::vector<int>& layers_, const PsoParameters& params_, const SwarmOptions& options) {
    check_layers(layers_);
    layers = layers_;
    in_ranges = ranges_or(options.in_ranges, I(), -1.0f, 1.0f, "input");
    out_ranges = ranges_or(options.out_ranges, O(), 0.0f, 1.0f, "output");
    for (int j = 0; j < I(); ++j) {
        if (in_ranges[2 * j] == in_ranges[2 * j + 1]) {
            misfit("the range of input " + std::to_string(j + 1) +
                   " has equal bounds, so its values cannot be scaled; give a lower bound different from the "
                   "upper bound");
        }
    }
    const std::string too_wide = first_range_too_wide(in_ranges, out_ranges);
    if (!too_wide.empty()) misfit(too_wide + kNarrowerRange);
    check_finite_setting(params_.omega, "omega");
    check_finite_setting(params_.phiP, "phiP");
    check_finite_setting(params_.phiG, "phiG");
    if (params_.maxSpeedGiven) {
        check_finite_setting(params_.maxSpeed, "max speed");
        if (!(params_.maxSpeed > 0.0f)) {
            misfit("the PSO setting max speed is " + float_text(params_.maxSpeed) + ", but a positive limit is expected");
        }
    }
    if (params_.neighbours < 0) {
        misfit("the PSO setting neighbours is " + std::to_string(params_.neighbours) +
               ", but 0 (the swarm's best) or more is expected");
    }
    if (params_.populationSize < 1) {
        throw Error("the population size is " + std::to_string(params_.populationSize) +
                        ", but at least 1 network is needed",
                    -14);
    }
    if (options.device == Device::Gpu && !device::UsesCuda()) {
        throw Error("a GPU was asked for, but none can be used: " + device::DeviceDescription(), kNoDevice);
    }
    params = params_;
    params.nDimensions = W();
    // A swarm has no terminating condition, no checkpoint and no penalty (its
    // caller's fitnesses are what it minimises): its state keeps none.
    params.iterations = 0;
    params.time = 0.0f;
    params.maxFitness = 0.0f;
    params.checkpointGiven = false;
    params.checkpointEveryGiven = false;
    params.alphaGiven = false;
    params.alpha = 0.0f;
    device = options.device;
    memory_budget = options.memory_budget;
    maximize = options.maximize;
    on_host = device == Device::Host;
    software_only = device == Device::SoftwareDevice;
    checkMemory(0, 0);
    const DeviceScope scope(software_only);
    plan = plan_simulation(L(), layers.data());
    output.assign(static_cast<size_t>(widest_layer(L(), layers.data())), 0.0f);
    temp_output = output;
}

Swarm::Impl::~Impl() {
    // The device's memory is freed where it was allocated: in the software
    // device's scope for a swarm that keeps to it.
    const DeviceScope scope(software_only);
    on_device.reset();
    d_positions.release();
    d_layers.release();
    d_out_ranges.release();
    d_inputs.release();
    d_outputs.release();
    d_arranged.release();
}

// A training's draws, in its order: the population's P x W initial weights
// (which its first pass replaces with the swarm's positions), then the
// swarm's positions and speeds.
void Swarm::Impl::drawSwarm() {
    random_seed(random, params.seedGiven ? params.seed : fresh_seed());
    const int64_t initial_weights = static_cast<int64_t>(P()) * W();
    for (int64_t i = 0; i < initial_weights; ++i) random_draw(random);
    swarm = std::make_unique<ParticleSwarmOptimization>(params, random);
}

// As a training resumes its checkpoint: a swarm built (its draws taken from a
// generator that is then replaced), given the state, and the generator back.
void Swarm::Impl::restoreSwarm(AskTellState&& state) {
    swarm = std::make_unique<ParticleSwarmOptimization>(params, random);
    swarm->restoreState(std::move(state.swarm));
    random = state.random;
}

// On a device the swarm lives beside the layer sizes and output ranges that
// every simulation reads; the host keeps its bookkeeping.
void Swarm::Impl::uploadShapeAndSwarm() {
    if (on_host) return;
    const DeviceScope scope(software_only);
    const size_t positions = static_cast<size_t>(P()) * W();
    if (d_positions.allocate(positions) != device::Success || !d_positions || d_layers.allocate(layers.size()) != device::Success ||
        !d_layers || d_out_ranges.allocate(out_ranges.size()) != device::Success || !d_out_ranges) {
        error("Error allocating device memory", -12);
    }
    copy_to_device(d_layers.get(), layers.data(), layers.size(), -17);
    copy_to_device(d_out_ranges.get(), out_ranges.data(), out_ranges.size(), -17);
    on_device = std::make_unique<DeviceSwarm>(*swarm, d_positions.get());
}

// The swarm's memory (the training's count for its population: host and
// device copies of the positions, the speeds and the bests, and the
// positions arranged for the lanes), with the rows of one call and their
// outputs, on the host and on the device.
void Swarm::Impl::checkMemory(int64_t rows, int64_t output_values) const {
    const int64_t P64 = P();
    const int64_t W64 = W();
    // Checked on every forward pass: the message is built only for a refusal,
    // and the machine's memory is asked for once (a system call otherwise).
    auto what = [&] {
        return std::to_string(P64) + " networks of " + std::to_string(W64) + " weights" +
               (rows > 0 ? " on " + std::to_string(rows) + " input rows" : std::string());
    };
    const int64_t largest = std::max({P64 * W64, rows * I(), output_values});
    if (largest > kMaxIndex) {
        throw Error("Population too large: " + what() + " need an array of " + std::to_string(largest) +
                        " values, more than the 2147483647 supported; use a smaller population size, fewer rows "
                        "or a smaller network",
                    -15);
    }
    const int64_t floats = 8 * P64 * W64 + 2 * rows * I() + 2 * output_values +
                           2 * static_cast<int64_t>(widest_layer(L(), layers.data()));
    static const int64_t physical_memory = physical_memory_bytes();
    const int64_t budget = memory_budget > 0 ? memory_budget : physical_memory;
    if (4 * floats > budget) {
        throw Error("Population too large: " + what() + " need about " + std::to_string(4 * floats >> 20) +
                        " MiB of memory, more than the " + std::to_string(budget >> 20) +
                        " MiB available; use a smaller population size, fewer rows or a smaller network",
                    -16);
    }
}

// The `rows` raw rows at `raw`, checked and scaled from the input ranges as a
// training scales its samples.
const float* Swarm::Impl::scaledRows(const float* raw, long rows, const char* what) {
    const size_t count = static_cast<size_t>(rows) * I();
    if (count > 0 && raw == nullptr) misfit(std::string("the ") + what + " are missing (a null pointer)");
    check_finite(raw, count, what);
    scaled.resize(count);
    for (size_t r = 0; r < static_cast<size_t>(rows); ++r) {
        for (int j = 0; j < I(); ++j) {
            const size_t at = r * I() + j;
            scaled[at] = scale_input(raw[at], in_ranges[2 * j], in_ranges[2 * j + 1]);
        }
    }
    return scaled.data();
}

// The positions as the software device's lanes read them, arranged anew after
// a move; null on a GPU.
const float* Swarm::Impl::arrangedPositions() {
    if (device::UsesCuda()) return nullptr;
    if (!arranged_current) {
        if (!d_arranged && (d_arranged.allocate(static_cast<size_t>(lanes::arranged_floats(P(), W()))) != device::Success ||
                            !d_arranged)) {
            error("Error allocating device memory", -12);
        }
        launch_weights_arrangement(P(), W(), d_positions, d_arranged);
        arranged_current = true;
    }
    return d_arranged;
}

const std::vector<float>& Swarm::Impl::currentPositions() {
    if (on_host) return swarm->getCurrentPositions();
    if (!positions_fetched) {
        const DeviceScope scope(software_only);
        fetched_positions.resize(static_cast<size_t>(P()) * W());
        download(fetched_positions.data(), d_positions, fetched_positions.size(), "the copy of the swarm's positions");
        positions_fetched = true;
    }
    return fetched_positions;
}

// ---- the public interface ---------------------------------------------------------

Swarm::Swarm(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Swarm::Swarm(const std::vector<int>& layers, const PsoParameters& params, const SwarmOptions& options)
    : impl_(std::make_unique<Impl>(layers, params, options)) {
    impl_->drawSwarm();
    impl_->uploadShapeAndSwarm();
}

Swarm::Swarm(const std::vector<unsigned char>& state) : impl_(Impl::rebuilt(state, nullptr, "")) {}

Swarm::Swarm(const std::vector<unsigned char>& state, Device device) : impl_(Impl::rebuilt(state, &device, "")) {}

Swarm::Swarm(Swarm&& other) noexcept = default;
Swarm& Swarm::operator=(Swarm&& other) noexcept = default;
Swarm::~Swarm() = default;

int Swarm::networks() const { return impl_->P(); }
int Swarm::weights() const { return impl_->W(); }
const std::vector<int>& Swarm::layers() const { return impl_->layers; }
const std::vector<float>& Swarm::in_ranges() const { return impl_->in_ranges; }
const std::vector<float>& Swarm::out_ranges() const { return impl_->out_ranges; }
Device Swarm::device() const { return impl_->device; }
bool Swarm::maximize() const { return impl_->maximize; }
int Swarm::moves() const { return impl_->swarm->getIterations(); }

const std::vector<float>& Swarm::positions() { return impl_->currentPositions(); }

std::vector<float> Swarm::forward(const float* inputs, long rows) {
    Impl& s = *impl_;
    if (rows != s.P()) {
        misfit("forward takes one input row per network: " + std::to_string(s.P()) + " rows of " +
               std::to_string(s.I()) + " inputs, but was given " + std::to_string(rows) + " rows");
    }
    s.checkMemory(rows, static_cast<int64_t>(rows) * s.O());
    const float* scaled = s.scaledRows(inputs, rows, "inputs");
    const size_t P = static_cast<size_t>(s.P()), W = static_cast<size_t>(s.W()), O = static_cast<size_t>(s.O());
    std::vector<float> outputs(P * O);
    if (s.on_host) {
        const float* positions = s.swarm->getCurrentPositions().data();
        for (size_t p = 0; p < P; ++p) {
            simulate_neural_network(scaled + p * s.I(), positions + p * W, s.output.data(), s.L(), s.layers.data(),
                                    s.out_ranges.data(), s.temp_output.data(), 0);
            std::copy(s.output.begin(), s.output.begin() + static_cast<long>(O), outputs.begin() + static_cast<long>(p * O));
        }
        return outputs;
    }
    const DeviceScope scope(s.software_only);
    grow_device_buffer(s.d_inputs, s.inputs_capacity, s.scaled.size());
    grow_device_buffer(s.d_outputs, s.outputs_capacity, outputs.size());
    copy_to_device(s.d_inputs.get(), scaled, s.scaled.size(), -23);
    launch_rows_simulation(s.L(), s.layers.data(), s.P(),
                           SimulationBuffers{s.d_inputs, s.d_positions, s.d_outputs, s.d_layers, s.d_out_ranges},
                           s.arrangedPositions());
    download(outputs.data(), s.d_outputs, outputs.size(), "the swarm's forward pass");
    return outputs;
}

std::vector<float> Swarm::forward_each(const float* x, long samples) {
    Impl& s = *impl_;
    if (samples < 0) misfit("the number of rows is " + std::to_string(samples) + ", below 0");
    const int64_t output_values = static_cast<int64_t>(s.P()) * samples * s.O();
    s.checkMemory(samples, output_values);
    const float* scaled = s.scaledRows(x, samples, "inputs");
    std::vector<float> outputs(static_cast<size_t>(output_values));
    if (samples == 0) return outputs;  // a device refuses an empty grid
    const size_t S = static_cast<size_t>(samples), W = static_cast<size_t>(s.W()), O = static_cast<size_t>(s.O());
    if (s.on_host) {
        // The host path of a training: network after network, sample after sample.
        const float* positions = s.swarm->getCurrentPositions().data();
        for (size_t p = 0; p < static_cast<size_t>(s.P()); ++p) {
            for (size_t r = 0; r < S; ++r) {
                simulate_neural_network(scaled + r * s.I(), positions + p * W, s.output.data(), s.L(),
                                        s.layers.data(), s.out_ranges.data(), s.temp_output.data(), 0);
                float* answer = outputs.data() + (p * S + r) * O;
                for (size_t k = 0; k < O; ++k) answer[k] = s.output[k];
            }
        }
        return outputs;
    }
    const DeviceScope scope(s.software_only);
    grow_device_buffer(s.d_inputs, s.inputs_capacity, s.scaled.size());
    grow_device_buffer(s.d_outputs, s.outputs_capacity, outputs.size());
    copy_to_device(s.d_inputs.get(), scaled, s.scaled.size(), -23);
    launch_simulation(s.plan, s.L(), s.layers.data(), s.P(), static_cast<int>(samples), false,
                      SimulationBuffers{s.d_inputs, s.d_positions, s.d_outputs, s.d_layers, s.d_out_ranges});
    download(outputs.data(), s.d_outputs, outputs.size(), "the swarm's simulation");
    return outputs;
}

void Swarm::tell(const float* fitnesses, long count) {
    Impl& s = *impl_;
    if (count != s.P()) {
        misfit("tell takes one fitness per network: " + std::to_string(s.P()) + " values, but was given " +
               std::to_string(count));
    }
    if (fitnesses == nullptr) misfit("the fitnesses are missing (a null pointer)");
    // The swarm minimises: a larger fitness is better when maximising, and
    // negating keeps every NaN a NaN, the worst.
    s.told.assign(fitnesses, fitnesses + count);
    if (s.maximize) {
        for (float& f : s.told) f = -f;
    }
    if (s.on_host) {
        s.swarm->updateFitnesses(s.told);
        s.swarm->nextIteration();
        return;
    }
    const DeviceScope scope(s.software_only);
    {
        // The new bests' copies and the move run as one piece of work on the
        // software device, as in a training's pass.
        device::LaunchSequence move;
        s.on_device->updateFitnesses(s.told);
        s.on_device->move();
    }
    exit_on_device_error("the swarm's move");
    s.positions_fetched = false;
    s.arranged_current = false;
}

Network Swarm::best_network() {
    Impl& s = *impl_;
    // The network a training saves: the first with the least error, at its best position.
    const std::vector<float>& fitnesses = s.swarm->getBestParticleFitnesses();
    const int best = first_least_index(fitnesses);
    if (!(fitnesses[static_cast<size_t>(best)] < FLT_MAX)) {
        misfit("the swarm has no best network yet: no fitness has been accepted (tell it the fitnesses of its "
               "networks; a NaN, or a fitness as bad as the largest float, is never a best)");
    }
    Network network;
    network.layers = s.layers;
    network.in_ranges = s.in_ranges;
    network.out_ranges = s.out_ranges;
    const size_t W = static_cast<size_t>(s.W());
    network.weights.resize(W);
    if (s.on_host) {
        const float* position = s.swarm->getBestParticlePositions().data() + static_cast<size_t>(best) * W;
        std::copy(position, position + W, network.weights.begin());
    } else {
        const DeviceScope scope(s.software_only);
        s.on_device->copyParticleBest(static_cast<size_t>(best), network.weights.data());
    }
    return network;
}

float Swarm::best_fitness() const {
    const std::vector<float>& fitnesses = impl_->swarm->getBestParticleFitnesses();
    float best = fitnesses[static_cast<size_t>(first_least_index(fitnesses))];
    if (!(best < FLT_MAX)) best = INFINITY;  // nothing accepted yet
    return impl_->maximize ? -best : best;
}

std::vector<unsigned char> Swarm::state() {
    Impl& s = *impl_;
    if (!s.on_host) {
        const DeviceScope scope(s.software_only);
        s.on_device->copyToHost();  // the host swarm and the generator then hold the whole state
    }
    SwarmSetup setup;
    setup.layers = s.layers;
    setup.settings = fingerprint_settings(s.params);
    setup.in_ranges = s.in_ranges;
    setup.out_ranges = s.out_ranges;
    setup.device = static_cast<int32_t>(s.device);
    setup.memory_budget = s.memory_budget;
    setup.maximize = s.maximize;
    return swarm_state_bytes(setup, s.random, view_of(*s.swarm));
}

void Swarm::save(const std::string& path) {
    static const SavedFileKind kSwarmFile{"swarm file", -55, -56};
    save_file(path, kSwarmFile, [&] { return state(); });
}

std::unique_ptr<Swarm::Impl> Swarm::Impl::rebuilt(const std::vector<unsigned char>& bytes, const Device* device,
                                                  const std::string& origin) {
    AskTellState state = parse_swarm_state(bytes, origin);
    SwarmOptions options;
    options.in_ranges = state.setup.in_ranges;
    options.out_ranges = state.setup.out_ranges;
    options.memory_budget = state.setup.memory_budget;
    options.maximize = state.setup.maximize;
    if (state.setup.device < 0 || state.setup.device > static_cast<int32_t>(Device::Gpu)) {
        refuse_swarm_state(origin, "it names no device (it is damaged)");
    }
    options.device = device != nullptr ? *device : static_cast<Device>(state.setup.device);
    const PsoParameters params = settings_from(state.setup.settings, origin);
    const std::vector<int>& layers = state.setup.layers;
    try {
        check_layers(layers);
    } catch (const Error& refused) {
        refuse_swarm_state(origin, std::string("it does not describe a swarm: ") + refused.what() + " (it is damaged)");
    }
    // The swarm's arrays are the bytes' own: sizes that fit them keep what is
    // allocated for the swarm within the size of the bytes.
    const SwarmState& swarm = state.swarm;
    const int64_t W = num_weights_64(static_cast<int>(layers.size()), layers.data());
    if (swarm.bestFitnesses.size() != static_cast<size_t>(params.populationSize) ||
        static_cast<int64_t>(swarm.bestSwarmPosition.size()) != W) {
        refuse_swarm_state(origin, "its swarm has " + std::to_string(swarm.bestFitnesses.size()) + " networks of " +
                                       std::to_string(swarm.bestSwarmPosition.size()) + " weights, but its settings say " +
                                       std::to_string(params.populationSize) + " of " + std::to_string(W) +
                                       " (it is damaged)");
    }
    if (state.setup.in_ranges.size() != 2 * static_cast<size_t>(layers.front()) ||
        state.setup.out_ranges.size() != 2 * static_cast<size_t>(layers.back())) {
        refuse_swarm_state(origin, "its ranges do not fit its layer sizes (it is damaged)");
    }
    std::unique_ptr<Impl> impl;
    try {
        impl = std::make_unique<Impl>(layers, params, options);
        impl->restoreSwarm(std::move(state));
    } catch (const Error& refused) {
        if (refused.code == kNoDevice || refused.code == -15 || refused.code == -16) throw;
        refuse_swarm_state(origin, std::string("it does not describe a swarm: ") + refused.what() + " (it is damaged)");
    }
    impl->uploadShapeAndSwarm();
    return impl;
}

Swarm Swarm::load(const std::string& path) { return Swarm(Impl::rebuilt(read_swarm_file(path), nullptr, path)); }

Swarm Swarm::load(const std::string& path, Device device) {
    return Swarm(Impl::rebuilt(read_swarm_file(path), &device, path));
}

}  // namespace swarmnet
