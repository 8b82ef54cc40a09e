// Throughput of the population's hot paths on five shapes, from tiny to wide:
// the host simulation, the software device's simulation (planned kernel and
// forced local kernel, on one worker, half of them and all), the host and device errors,
// one swarm move on the host and on the device, the passes of a training, and
// a pass's device launches (and launches that do next to nothing) one at a
// time against one launch sequence. Rates are in Mnets/s (network-on-sample simulations)
// and GFLOP/s (2 W flops per simulation).
#include <benchmark/benchmark.h>
#include <cmath>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "NN.h"
#include "checkpoint.h"
#include "device_swarm.h"
#include "PSO.h"
#include "device/lanes.h"
#include "device/launch.h"
#include "device/runtime.h"
#include "device/soft_device.h"
#include "util.h"

namespace {

struct Shape {
    const char* name;
    std::vector<int> layers;
    int samples;
    int networks;
    int moves;  // of one timed training: a few milliseconds
};

const Shape kShapes[] = {
    {"A_2-3-1", {2, 3, 1}, 4, 128, 500},
    {"B_4-8-3", {4, 8, 3}, 150, 128, 100},
    {"C_4-30-30-3", {4, 30, 30, 3}, 1000, 128, 20},
    {"D_8-64-1", {8, 64, 1}, 1000, 256, 20},
    {"E_100-500-10", {100, 500, 10}, 100, 32, 20},
};

// A population of the shape with random samples, built through the real files.
std::unique_ptr<NeuralNetworks> make_population(const Shape& shape) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / ("swarmnet-bench-" + std::to_string(getpid()));
    fs::create_directories(dir);
    std::ofstream(dir / "net") << [&] {
        std::string text;
        for (int size : shape.layers) text += std::to_string(size) + " ";
        return text;
    }();
    const int inputs = shape.layers.front(), outputs = shape.layers.back();
    {
        std::ofstream samples(dir / "samples");
        samples << inputs << " " << outputs << "\n";
        for (int i = 0; i < inputs; ++i) samples << "-1 1\n";
        for (int k = 0; k < outputs; ++k) samples << "0 1\n";
        RandomState random = seeded_random(1);
        for (int s = 0; s < shape.samples; ++s) {
            for (int v = 0; v < inputs + outputs; ++v) samples << random_draw(random) % 1000 / 1000.0 << " ";
            samples << "\n";
        }
    }
    std::ofstream(dir / "pso") << "Population size: " << shape.networks << "\nIterations: 1\nSeed: 7\n";
    auto nets = std::make_unique<NeuralNetworks>((dir / "net").string(), (dir / "samples").string(),
                                                 (dir / "pso").string());
    fs::remove_all(dir);
    return nets;
}

void set_rates(benchmark::State& state, const NeuralNetworks& nets) {
    const double sims = nets.getNumSimulations();
    state.counters["Mnets/s"] = benchmark::Counter(sims / 1e6, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["GFLOP/s"] = benchmark::Counter(sims * 2.0 * nets.getNumWeights() / 1e9,
                                                   benchmark::Counter::kIsIterationInvariantRate);
}

// The reference a user would write: one network, one sample, one neuron at a
// time, with the C library's expf.
void plain_loop(benchmark::State& state, const Shape* shape) {
    auto nets = make_population(*shape);
    const std::vector<int>& layers = shape->layers;
    const int L = static_cast<int>(layers.size());
    const int W = nets->getNumWeights(), I = layers[0], O = layers[L - 1];
    const int P = shape->networks, S = shape->samples;
    std::vector<float> inputs(static_cast<size_t>(S) * I, 0.5f), outputs(static_cast<size_t>(P) * S * O);
    std::vector<float> a(1000), b(1000);
    const std::vector<float>& weights = nets->getWeights();
    for (auto _ : state) {
        for (int n = 0; n < P; ++n) {
            for (int s = 0; s < S; ++s) {
                const float* w = weights.data() + static_cast<size_t>(n) * W;
                const float* in = inputs.data() + static_cast<size_t>(s) * I;
                float* out = a.data();
                for (int l = 1; l < L; ++l) {
                    for (int i = 0; i < layers[l]; ++i) {
                        float sum = *w++;
                        for (int j = 0; j < layers[l - 1]; ++j) sum += in[j] * *w++;
                        out[i] = (L == 2) ? sum : 1.0f / (1.0f + expf(-sum));
                    }
                    in = out;
                    out = out == a.data() ? b.data() : a.data();
                }
                for (int k = 0; k < O; ++k) outputs[(static_cast<size_t>(n) * S + s) * O + k] = in[k];
            }
        }
        benchmark::DoNotOptimize(outputs.data());
    }
    set_rates(state, *nets);
}

void host_simulation(benchmark::State& state, const Shape* shape) {
    auto nets = make_population(*shape);
    for (auto _ : state) {
        nets->host_SimulateNeuralNetworks();
        benchmark::DoNotOptimize(nets->getOutputs().data());
    }
    set_rates(state, *nets);
}

// workers: 0 means every core this process may use.
void device_simulation(benchmark::State& state, const Shape* shape, bool force_local, int workers) {
    soft_device::set_worker_count(workers);
    auto nets = make_population(*shape);
    state.counters["workers"] = soft_device::worker_count();
    for (auto _ : state) {
        if (force_local) {
            nets->device_SimulateNeuralNetworks_forceLocalMem();
        } else {
            nets->device_SimulateNeuralNetworks();
        }
        benchmark::DoNotOptimize(nets->getOutputs().data());
    }
    set_rates(state, *nets);
    soft_device::set_worker_count(0);
}

// The host error of every network (the host path's training computes it every
// pass; a training on the device computes device_mse's).
void host_mse(benchmark::State& state, const Shape* shape) {
    auto nets = make_population(*shape);
    nets->device_SimulateNeuralNetworks();
    for (auto _ : state) benchmark::DoNotOptimize(nets->host_computeMSE());
    state.counters["Mnets/s"] = benchmark::Counter(nets->getNumSimulations() / 1e6,
                                                   benchmark::Counter::kIsIterationInvariantRate);
}

void device_mse(benchmark::State& state, const Shape* shape) {
    auto nets = make_population(*shape);
    nets->device_SimulateNeuralNetworks();
    for (auto _ : state) benchmark::DoNotOptimize(nets->device_computeMSE());
    state.counters["Mnets/s"] = benchmark::Counter(nets->getNumSimulations() / 1e6,
                                                   benchmark::Counter::kIsIterationInvariantRate);
}

// One swarm move; `neighbours` > 0 pulls towards a ring neighbourhood's best.
void swarm_move(benchmark::State& state, const Shape* shape, int neighbours) {
    auto nets = make_population(*shape);
    nets->psoParameters_.neighbours = neighbours;
    ParticleSwarmOptimization pso(nets->psoParameters_, nets->random());
    nets->host_SimulateNeuralNetworks();
    std::vector<float> mses = nets->host_computeMSE();
    pso.updateFitnesses(mses);
    for (auto _ : state) {
        pso.nextIteration();
        benchmark::DoNotOptimize(pso.getPositions().data());
    }
    const double components = static_cast<double>(nets->getWeights().size());
    state.counters["ns/component"] = benchmark::Counter(
        components * 1e-9, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// One swarm move kept on the device, as a training on the device makes it.
void device_swarm_move(benchmark::State& state, const Shape* shape) {
    auto nets = make_population(*shape);
    ParticleSwarmOptimization pso(nets->psoParameters_, nets->random());
    nets->host_SimulateNeuralNetworks();
    std::vector<float> mses = nets->host_computeMSE();
    pso.updateFitnesses(mses);
    device::Buffer<float> positions;
    if (positions.allocate(pso.getPositions().size()) != device::Success) {
        state.SkipWithError("no device memory");
        return;
    }
    DeviceSwarm on_device(pso, positions);
    for (auto _ : state) {
        on_device.move();
        device::DeviceSynchronize();
    }
    const double components = static_cast<double>(nets->getWeights().size());
    state.counters["ns/component"] = benchmark::Counter(
        components * 1e-9, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// The passes of a training as a user runs it (the planned kernel, the swarm on
// the device): each iteration trains `moves` moves, timed as the training
// times them (the first evaluation and the final simulation of the bests not
// counted).
void training_pass(benchmark::State& state, const Shape* shape, int moves) {
    auto nets = make_population(*shape);
    nets->psoParameters_.iterations = moves;
    nets->psoParameters_.time = 0.0f;
    nets->psoParameters_.maxFitness = 0.0f;
    for (auto _ : state) state.SetIterationTime(nets->train(NeuralNetworks::no_force) / 1000.0);
    state.counters["passes/s"] = benchmark::Counter(moves, benchmark::Counter::kIsIterationInvariantRate);
    const double sims = static_cast<double>(moves) * nets->getNumSimulations();
    state.counters["Mnets/s"] = benchmark::Counter(sims / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

// A pass's device launches, the simulation and the error, and the copy of the
// P error sums, as the software device serves them: one launch after another,
// or recorded in one launch sequence that the copy runs as one piece of work.
void pass_launches(benchmark::State& state, const Shape* shape, bool in_sequence) {
    auto nets = make_population(*shape);
    nets->device_SimulateNeuralNetworks();
    auto pass = [&] {
        nets->simulateOnDevice(NeuralNetworks::no_force);
        benchmark::DoNotOptimize(nets->device_computeMSE());
    };
    for (auto _ : state) {
        if (in_sequence) {
            device::LaunchSequence sequence;
            pass();
        } else {
            pass();
        }
    }
    set_rates(state, *nets);
}

// A kernel whose blocks add 1 to one value each, each value on a cache line of
// its own: what a launch of it costs is nearly all the scheduling of its blocks.
struct touch_block_values {
    static constexpr bool kBarrierFree = false;
    static constexpr int kThreadSlice = 0;
    static constexpr bool kPacksBlocks = false;

    template <class Block>
    static void run(const Block& block, float* values) {
        block.each_thread([&](int t) {
            if (t == 0) values[16 * block.x()] += 1;
        });
    }
};

// `launches` launches of 240 such blocks, each shared among the workers, one
// after another or in one launch sequence: the cost of posting a launch and
// waiting for its workers against that of the barrier between two launches.
void posted_launches(benchmark::State& state, int launches, bool in_sequence) {
    std::vector<float> values(16 * 240);
    auto launch_all = [&] {
        for (int i = 0; i < launches; ++i) {
            launch<touch_block_values>(device::Dim3{240, 1, 1}, device::Dim3{32, 1, 1}, 0,
                                       CpuLaunchHints{1e9}, values.data());
        }
    };
    for (auto _ : state) {
        if (in_sequence) {
            device::LaunchSequence sequence;
            launch_all();
        } else {
            launch_all();
        }
    }
    benchmark::DoNotOptimize(values.data());
    state.counters["us/launch"] = benchmark::Counter(
        launches * 1e-6, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// One checkpoint as a training writes it: the state's bytes (about 3 P W
// floats) and their atomic write beside the benchmark's files (temporary file,
// fsync, rename, folder sync). A training pays this once per "Checkpoint
// every" interval, 60 s unless set.
void checkpoint_write(benchmark::State& state, const Shape* shape) {
    auto nets = make_population(*shape);
    ParticleSwarmOptimization pso(nets->psoParameters_, nets->random());
    std::vector<float> mses = nets->host_computeMSE();
    pso.updateFitnesses(mses);
    CheckpointFingerprint fingerprint;
    fingerprint.layers = shape->layers;
    fingerprint.samples = shape->samples;
    fingerprint.settings = fingerprint_settings(nets->psoParameters_);
    const std::string path =
        (std::filesystem::temp_directory_path() / ("swarmnet-bench-" + std::to_string(getpid()) + ".ckpt")).string();
    const std::vector<float> progress(100, 1.0f);
    size_t bytes = 0;
    for (auto _ : state) {
        const std::vector<unsigned char> content =
            checkpoint_bytes(fingerprint, 5000, 0, progress, nets->random(), view_of(pso));
        bytes = content.size();
        write_checkpoint_file(path, content);
    }
    std::filesystem::remove(path);
    state.counters["MB"] = static_cast<double>(bytes) / 1e6;
}

// The processor's name as the kernel reports it, so that every table names the
// machine it was measured on.
std::string processor_model() {
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line;
    while (std::getline(cpuinfo, line)) {
        if (line.rfind("model name", 0) == 0) {
            const size_t colon = line.find(':');
            if (colon != std::string::npos) return line.substr(line.find_first_not_of(' ', colon + 1));
        }
    }
    return "unknown";
}

}  // namespace

int main(int argc, char** argv) {
    soft_device::set_worker_count(0);
    const int all_workers = soft_device::worker_count();
    const int half_workers = std::max(1, all_workers / 2);
    const lanes::Variant lanes_chosen = lanes::chosen_variant();
    benchmark::AddCustomContext("processor", processor_model());
    benchmark::AddCustomContext("lanes", lanes_chosen.name);
    benchmark::AddCustomContext("vector_bits", std::to_string(lanes_chosen.vector_bits));
    for (const Shape& shape : kShapes) {
        const std::string name = shape.name;
        benchmark::RegisterBenchmark(("plain_loop/" + name).c_str(), plain_loop, &shape)->UseRealTime();
        benchmark::RegisterBenchmark(("host_simulation/" + name).c_str(), host_simulation, &shape)->UseRealTime();
        for (int workers : {1, half_workers, 0}) {
            if (workers == half_workers && (half_workers == 1 || half_workers == all_workers)) continue;
            const std::string suffix = workers == 1               ? "/1_worker"
                                       : workers == half_workers ? "/half_workers"
                                                                 : "/all_workers";
            benchmark::RegisterBenchmark(("device_planned/" + name + suffix).c_str(), device_simulation,
                                         &shape, false, workers)->UseRealTime();
            benchmark::RegisterBenchmark(("device_local/" + name + suffix).c_str(), device_simulation,
                                         &shape, true, workers)->UseRealTime();
        }
        benchmark::RegisterBenchmark(("host_mse/" + name).c_str(), host_mse, &shape)->UseRealTime();
        benchmark::RegisterBenchmark(("device_mse/" + name).c_str(), device_mse, &shape)->UseRealTime();
        benchmark::RegisterBenchmark(("swarm_move/" + name).c_str(), swarm_move, &shape, 0)->UseRealTime();
        benchmark::RegisterBenchmark(("swarm_move_ring2/" + name).c_str(), swarm_move, &shape, 2)->UseRealTime();
        benchmark::RegisterBenchmark(("device_swarm_move/" + name).c_str(), device_swarm_move, &shape)->UseRealTime();
        benchmark::RegisterBenchmark(("training_pass/" + name).c_str(), training_pass, &shape,
                                     shape.moves)->UseManualTime();
        for (bool in_sequence : {false, true}) {
            benchmark::RegisterBenchmark(
                ("pass_launches/" + name + (in_sequence ? "/in_sequence" : "/one_at_a_time")).c_str(),
                pass_launches, &shape, in_sequence)->UseRealTime();
        }
        benchmark::RegisterBenchmark(("checkpoint_write/" + name).c_str(), checkpoint_write, &shape)->UseRealTime();
    }
    for (int launches : {2, 4}) {
        for (bool in_sequence : {false, true}) {
            benchmark::RegisterBenchmark(("posted_launches/" + std::to_string(launches) +
                                          (in_sequence ? "/in_sequence" : "/one_at_a_time"))
                                             .c_str(),
                                         posted_launches, launches, in_sequence)->UseRealTime();
        }
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
