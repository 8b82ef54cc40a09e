// The kernels on the software device against the host path (in lanes and in
// the per-thread code a GPU runs), the launch plan and limits, the device error
// reports, the device mirror's refusals, and the clock of the "Time" limit.
#include <sched.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>

#include "device/soft_device.h"
#include "test_support.h"
#include "util.h"

using A = NeuralNetworksTestAccess;

namespace {

// How long a block of the sleeping launch below keeps the device busy.
constexpr int kSleepingBlockMicroseconds = 500;

// Restores the software device's defaults after each test.
class Device : public testing::Test {
protected:
    void TearDown() override { restore_software_device_defaults(); }
    ScratchDir dir;

    std::string random_samples(int inputs, int outputs, int samples) {
        std::string text = std::to_string(inputs) + " " + std::to_string(outputs) + "\n";
        for (int i = 0; i < inputs; ++i) text += "-2 3\n";
        for (int k = 0; k < outputs; ++k) text += "-1 4\n";
        for (int s = 0; s < samples; ++s) {
            for (int v = 0; v < inputs + outputs; ++v) text += std::to_string(random_draw(test_random()) % 1000 / 200.0 - 2) + " ";
            text += "\n";
        }
        return text;
    }
};

// Compares two output vectors bit for bit, printing the first mismatches and
// the largest difference.
void expect_identical(const std::vector<float>& host, const std::vector<float>& device) {
    ASSERT_EQ(host.size(), device.size());
    int mismatches = 0;
    float largest = 0.0f;
    for (size_t i = 0; i < host.size(); ++i) {
        if (host[i] == device[i]) continue;
        largest = std::max(largest, std::fabs(host[i] - device[i]));
        if (++mismatches <= 5) ADD_FAILURE() << "output " << i << ": host " << host[i] << ", device " << device[i];
    }
    EXPECT_EQ(mismatches, 0) << "largest difference " << largest;
}

// The same within |device - host| <= tolerance * (1 + |host|); NaN never passes.
void expect_close(const std::vector<float>& host, const std::vector<float>& device, float tolerance) {
    ASSERT_EQ(host.size(), device.size());
    int mismatches = 0;
    float largest = 0.0f;
    for (size_t i = 0; i < host.size(); ++i) {
        const float difference = std::fabs(host[i] - device[i]);
        if (difference <= tolerance * (1.0f + std::fabs(host[i]))) continue;
        if (!(difference <= largest)) largest = difference;
        if (++mismatches <= 5) ADD_FAILURE() << "output " << i << ": host " << host[i] << ", device " << device[i];
    }
    EXPECT_EQ(mismatches, 0) << "largest difference " << largest;
}

void set_grid_row_limit(unsigned rows) {
    device::DeviceProp properties = soft_device::default_properties();
    properties.maxGridSize[1] = static_cast<int>(rows);
    soft_device::set_properties(properties);
}

}  // namespace

TEST_F(Device, KernelsMatchHostBitForBit) {
    struct Shape {
        const char* config;
        int inputs, outputs, samples;
    };
    // Fewer than 32 samples pack several networks into one lane pass; with many
    // weights (3 40 9 2) they run network by network instead.
    const Shape shapes[] = {{"2 3 1", 2, 1, 4}, {"3 2", 3, 2, 37}, {"2 7 1", 2, 1, 300},
                            {"3 5 4 2", 3, 2, 129}, {"4 30 30 3", 4, 3, 61}, {"2 5 3", 2, 3, 9},
                            {"1 1", 1, 1, 1}, {"3 40 9 2", 3, 2, 20}};
    SKIP_ON_A_REAL_GPU();
    random_seed(test_random(), 17);
    // 65535 rows fit every grid here; with 2, the kernels' row stride covers the rest.
    for (unsigned row_limit : {65535u, 2u})
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(std::string(shape.config) + ", grid rows up to " + std::to_string(row_limit));
        set_grid_row_limit(row_limit);
        NeuralNetworks nets(dir.file("net", shape.config),
                            dir.file("samples", random_samples(shape.inputs, shape.outputs, shape.samples)),
                            dir.file("pso", "Population size: 19\n"));
        nets.host_SimulateNeuralNetworks();
        const std::vector<float> host = nets.getOutputs();
        const std::vector<float> host_mse = nets.host_computeMSE();
        for (int workers : {1, 7}) {
            SCOPED_TRACE(workers);
            soft_device::set_worker_count(workers);
            std::fill(nets.getOutputs().begin(), nets.getOutputs().end(), -1.0f);
            nets.device_SimulateNeuralNetworks();
            check_cuda_error("shared");
            expect_identical(host, nets.getOutputs());
            expect_identical(host_mse, nets.device_computeMSE());
            std::fill(nets.getOutputs().begin(), nets.getOutputs().end(), -1.0f);
            nets.device_SimulateNeuralNetworks_forceLocalMem();
            expect_identical(host, nets.getOutputs());
            EXPECT_TRUE(A::uses_shared_memory(nets)) << "forcing the local kernel is temporary";
        }
    }
}

// Every lane variant this processor runs, on a deep network with both
// activation kinds, against the host forward pass: one network on many
// samples, and several networks on few samples, packed into shared passes;
// each network on samples of its own too (the ask/tell swarm's forward), its
// weights copied into the lanes or read from their arrangement.
TEST_F(Device, EveryLaneVariantMatchesTheHostPath) {
    const int layers[] = {3, 9, 7, 2};
    const int W = num_weights(4, layers);
    const float ranges[] = {-1, 4, 0, 10};
    struct Case {
        int samples, networks;
        bool own_samples;  // each network reads its own samples, not network 0's
    };
    // 77: groups of 4, 2 and 1 vectors, and a partial one; 3 x 5 and 7 x 11:
    // lanes holding several networks, each network's samples across vectors;
    // 37 x 1 and 2 x 40 of their own: packed, and network by network.
    for (const Case c : {Case{77, 1, false}, Case{5, 3, false}, Case{11, 7, false}, Case{1, 37, true},
                         Case{40, 2, true}}) {
        SCOPED_TRACE(std::to_string(c.networks) + " networks on " + std::to_string(c.samples) + " samples" +
                     (c.own_samples ? " each of their own" : ""));
        std::vector<float> weights(static_cast<size_t>(W) * c.networks);
        random_seed(test_random(), 4);
        for (float& w : weights) w = (random_draw(test_random()) % 2001 - 1000) / 250.0f;
        const int inputs_stride = c.own_samples ? c.samples * 3 : 0;
        std::vector<float> inputs(c.samples * 3 * (c.own_samples ? c.networks : 1));
        for (float& x : inputs) x = (random_draw(test_random()) % 2001 - 1000) / 400.0f;
        for (int linear : {0, 1}) {
            std::vector<float> expected(static_cast<size_t>(c.samples) * 2 * c.networks);
            float output[9], temp[9];
            for (int n = 0; n < c.networks; ++n) {
                for (int s = 0; s < c.samples; ++s) {
                    simulate_neural_network(&inputs[n * inputs_stride + s * 3], &weights[n * W], output, 4, layers,
                                            ranges, temp, linear);
                    expected[(n * c.samples + s) * 2] = output[0];
                    expected[(n * c.samples + s) * 2 + 1] = output[1];
                }
            }
            std::vector<float> arranged(static_cast<size_t>(lanes::arranged_floats(c.networks, W)));
            lanes::arrange_weights(weights.data(), c.networks, W, 0, static_cast<int>(lanes::arranged_floats(c.networks, 1)),
                                   arranged.data());
            for (int v = 0; v < lanes::variant_count(); ++v)
            for (const bool read_arranged : {false, true}) {
                const lanes::Variant variant = lanes::variant(v);
                SCOPED_TRACE(std::string(variant.name) + (read_arranged ? ", arranged weights" : ""));
                if (!variant.supported || (read_arranged && !c.own_samples)) continue;
                std::vector<float> got(expected.size(), -1.0f);
                LaneTask task{inputs.data(), c.samples, weights.data(), 4, layers, ranges, linear, got.data()};
                task.networks = c.networks;
                task.weights_stride = W;
                task.outputs_stride = c.samples * 2;
                task.inputs_stride = inputs_stride;
                if (read_arranged) task.arranged_weights = arranged.data();
                variant.simulate_samples(task);
                expect_identical(expected, got);
            }
        }
    }
}

// A population large enough for the host error to be shared among the workers
// (in pieces of several networks, four summed side by side) still sums every
// network in order: bit for bit the serial sum of the device error kernel.
TEST_F(Device, HostErrorSharedAmongWorkersKeepsEachNetworksOrder) {
    SKIP_ON_A_REAL_GPU();
    random_seed(test_random(), 5);
    NeuralNetworks nets(dir.file("net", "3 4 2"), dir.file("samples", random_samples(3, 2, 5000)),
                        dir.file("pso", "Population size: 215\n"));
    soft_device::set_worker_count(7);
    nets.device_SimulateNeuralNetworks();
    expect_identical(nets.device_computeMSE(), nets.host_computeMSE());
}

// 1,048,600 equal samples: every network's mean is its error on one sample. A
// float running sum ends 0.84 % low on these samples (and past 2^24 samples
// stops growing at all).
TEST_F(Device, ErrorOverManySamplesIsTheTrueMean) {
    const int samples = 1048600;
    const std::string header = "1 1\n-1 1\n0 1\n";
    std::string many = header;
    many.reserve(header.size() + 9 * static_cast<size_t>(samples));
    for (int s = 0; s < samples; ++s) many += "0.3 0.86\n";
    random_seed(test_random(), 3);
    NeuralNetworks one(dir.file("net", "1 340 1"), dir.file("one", header + "0.3 0.86\n"),
                       dir.file("pso", "Population size: 4\n"));
    random_seed(test_random(), 3);
    NeuralNetworks all(dir / "net", dir.file("many", many), dir / "pso");
    one.host_SimulateNeuralNetworks();
    const std::vector<float> true_means = one.host_computeMSE();
    all.device_SimulateNeuralNetworks();
    const std::vector<float> host = all.host_computeMSE(), device = all.device_computeMSE();
    for (size_t n = 0; n < true_means.size(); ++n) {
        SCOPED_TRACE("network " + std::to_string(n));
        EXPECT_NEAR(host[n], true_means[n], 1e-5 * true_means[n]);
        EXPECT_NEAR(device[n], true_means[n], 1e-5 * true_means[n]);
    }
}

// Waking the workers ahead of launches (a timed step's start) leaves every
// launch's result as it was: after the workers have gone to sleep, right after
// another wake, and with more workers than cores (which never watch).
TEST_F(Device, WorkersWokenAheadRunLaunchesAsBefore) {
    SKIP_ON_A_REAL_GPU();
    random_seed(test_random(), 9);
    NeuralNetworks nets(dir.file("net", "4 30 30 3"), dir.file("samples", random_samples(4, 3, 700)),
                        dir.file("pso", "Population size: 23\n"));
    nets.host_SimulateNeuralNetworks();
    const std::vector<float> host = nets.getOutputs();
    for (int workers : {7, 2 * soft_device::worker_count() + 1}) {
        SCOPED_TRACE(workers);
        soft_device::set_worker_count(workers);
        for (int round = 0; round < 4; ++round) {
            // Long enough for the workers to stop watching and sleep.
            if (round % 2 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            soft_device::wake_workers();
            if (round == 3) soft_device::wake_workers();
            std::fill(nets.getOutputs().begin(), nets.getOutputs().end(), -1.0f);
            nets.device_SimulateNeuralNetworks();
            check_cuda_error("woken");
            expect_identical(host, nets.getOutputs());
        }
    }
}

TEST_F(Device, LaunchPlan) {
    struct Case {
        const char* config;
        size_t shared_memory;
        int max_threads;
        int block_size;
        bool shared_kernel;
        int shared_bytes;  // dynamic shared memory of one launch, when shared
    };
    SKIP_ON_A_REAL_GPU();
    const Case cases[] = {
        {"2 3 1", 49152, 1024, 128, true, 3144},
        {"2 10 1", 16384, 512, 128, true, 10424},
        {"4 30 30 3", 16384, 512, 47, true, 16012},
        {"100 500 10", 16384, 512, 128, false, 0},
        {"1 10 1", 1680, 1024, 16, true, 1424},  // exactly 16 threads fit
        {"1 10 1", 1679, 1024, 128, false, 0},   // 15 fit: the local kernel
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.config) + " / " + std::to_string(c.shared_memory));
        device::DeviceProp properties = soft_device::default_properties();
        properties.sharedMemPerBlock = c.shared_memory;
        properties.maxThreadsPerBlock = c.max_threads;
        soft_device::set_properties(properties);
        const int inputs = std::atoi(c.config);
        const int outputs = std::atoi(std::string(c.config).substr(std::string(c.config).rfind(' ')).c_str());
        NeuralNetworks nets(dir.file("net", c.config), dir.file("samples", random_samples(inputs, outputs, 3)),
                            dir.file("pso", "Population size: 2\n"));
        EXPECT_EQ(nets.getThreadsPerBlock(), c.block_size);
        EXPECT_EQ(A::uses_shared_memory(nets), c.shared_kernel);
        if (c.shared_kernel) {
            EXPECT_EQ(A::shared_bytes(nets), c.shared_bytes);
        }
        nets.device_SimulateNeuralNetworks();
        testing::internal::CaptureStdout();
        check_cuda_error("plan");
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "the planned launch runs";
    }
}

TEST_F(Device, FiguresOfTheTimingsReport) {
    NeuralNetworks nets(dir.file("net", "2 3 1"), dir.file("samples", random_samples(2, 1, 300)), "");
    EXPECT_EQ(nets.getNumBlocks(), 3 * 128);
    // 4 P (ceil(S/B) (L + 2O + W) + S (I + O)) = 4 * 128 * (3 * 18 + 300 * 3)
    EXPECT_EQ(nets.memSizeReadFromGlobal(), 488448);
}

TEST_F(Device, RefusedLaunchesAreReportedAndRunNothing) {
    SKIP_ON_A_REAL_GPU();
    NeuralNetworks nets(dir.file("net", "2 3 1"), dir.file("samples", random_samples(2, 1, 5)),
                        dir.file("pso", "Population size: 3\n"));
    nets.device_SimulateNeuralNetworks();
    const std::vector<float> before = nets.getOutputs();
    nets.updateWeights(std::vector<float>(nets.getWeights().size(), 0.25f));

    struct Refusal {
        const char* name;
        size_t shared_memory;
        int max_threads;
        int max_threads_x;
        device::Error refusal;
        const char* text;
    };
    const Refusal refusals[] = {
        {"too_many_threads", 49152, 64, 1024, device::Success, "invalid configuration argument"},
        {"block_wider_than_its_x_limit", 49152, 1024, 64, device::Success, "invalid configuration argument"},
        {"too_much_shared_memory", 1024, 1024, 1024, device::Success, "invalid argument"},
        {"refused_by_device", 49152, 1024, 1024, device::ErrorMemoryAllocation, "out of memory"},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.name);
        device::DeviceProp properties = soft_device::default_properties();
        properties.sharedMemPerBlock = r.shared_memory;
        properties.maxThreadsPerBlock = r.max_threads;
        properties.maxThreadsDim[0] = r.max_threads_x;
        soft_device::set_properties(properties);
        soft_device::refuse_launches(r.refusal);
        nets.device_SimulateNeuralNetworks();
        EXPECT_EQ(nets.getOutputs(), before) << "the copy-back brings the old outputs";
        testing::internal::CaptureStdout();
        check_cuda_error("NN GPU simulate networks");
        check_cuda_error("the next step");
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  std::string("CUDA error after NN GPU simulate networks: ") + r.text + "\n");
        soft_device::refuse_launches(device::Success);
    }
}

TEST_F(Device, ZeroSamplesLaunchAnEmptyGrid) {
    NeuralNetworks nets(dir.file("net", "2 3 1"), dir.file("samples", random_samples(2, 1, 5)), "");
    nets.reduceNumSamples(0);
    nets.device_SimulateNeuralNetworks();
    testing::internal::CaptureStdout();
    check_cuda_error("NN GPU simulate networks");
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "CUDA error after NN GPU simulate networks: invalid configuration argument\n");
}

TEST_F(Device, MirrorRefusals) {
    NeuralNetworks nets(dir.file("net", "2 3 1"), dir.file("samples", random_samples(2, 1, 5)), "");
    const size_t size = nets.getWeights().size();
    EXPECT_EXIT(AS_MAIN(nets.updateWeights(std::vector<float>(size + 1))), testing::ExitedWithCode(235),
                "^Wrong weights size.\n$");
    EXPECT_EXIT(AS_MAIN(nets.updateWeights(std::vector<float>(size - 1))), testing::ExitedWithCode(235),
                "^Wrong weights size.\n$");

    // 1001 neurons leave too little shared memory for 16 threads: the local
    // kernel, whose buffers hold 1000 values, must refuse them; 1000 still run.
    NeuralNetworks wide(dir.file("net", "2 1001 1"), dir.file("samples", random_samples(2, 1, 2)),
                        dir.file("pso", "Population size: 2\n"));
    EXPECT_EXIT(AS_MAIN(wide.device_SimulateNeuralNetworks()), testing::ExitedWithCode(227),
                "^Layer 2 of the network has 1001 neurons, more than the 1000 .* use layers of at most 1000 "
                "neurons, or train with the host simulation .*\n$");
    SKIP_ON_A_REAL_GPU();  // what follows compares bit for bit
    NeuralNetworks widest(dir.file("net", "2 1000 1"), dir.file("samples", random_samples(2, 1, 2)),
                          dir.file("pso", "Population size: 2\n"));
    widest.host_SimulateNeuralNetworks();
    const std::vector<float> host = widest.getOutputs();
    widest.device_SimulateNeuralNetworks();
    expect_identical(host, widest.getOutputs());
}

// The kernels' per-thread code, which a GPU runs, executed the way a GPU
// executes it: a host thread per CUDA thread, a real barrier, shared memory of
// exactly the launch's size (the lanes never run this code). On a real GPU the
// same table runs on it. Tolerance 1e-4 relative: a GPU's fast exponential and
// fused multiply-adds move outputs by a few units in their last place.
TEST_F(Device, PerThreadCodeMatchesTheHostPath) {
    struct Shape {
        const char* name;
        const char* config;
        int inputs, outputs, samples;
        bool linear_output;
        bool local_kernel;
        unsigned row_limit;
    };
    const Shape shapes[] = {
        {"shared, S not a multiple of B", "3 5 4 2", 3, 2, 129, false, false, 65535},
        {"shared, linear output", "3 5 4 2", 3, 2, 129, true, false, 65535},
        {"local, S not a multiple of B", "3 5 4 2", 3, 2, 129, false, true, 65535},
        {"local, linear output", "3 5 4 2", 3, 2, 129, true, true, 65535},
        {"two layers, one sample", "3 2", 3, 2, 1, false, false, 65535},
        {"widest layer of a 16-thread shared block", "1 340 1", 1, 1, 40, false, false, 65535},
        {"local, widest layer", "2 1000 1", 2, 1, 3, false, true, 65535},
        {"shared, rows beyond the grid's y limit", "2 7 1", 2, 1, 300, false, false, 2},
        {"local, rows beyond the grid's y limit", "2 7 1", 2, 1, 300, true, true, 2},
    };
    random_seed(test_random(), 23);
    soft_device::set_execution(soft_device::Execution::PerThread);
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(shape.name);
        set_grid_row_limit(shape.row_limit);
        NeuralNetworks nets(dir.file("net", shape.config),
                            dir.file("samples", random_samples(shape.inputs, shape.outputs, shape.samples)),
                            dir.file("pso", "Population size: 5\n"));
        A::set_last_layer_linear(nets, shape.linear_output);
        nets.host_SimulateNeuralNetworks();
        const std::vector<float> host = nets.getOutputs();
        const std::vector<float> host_mse = nets.host_computeMSE();
        std::fill(nets.getOutputs().begin(), nets.getOutputs().end(), std::nanf(""));
        if (shape.local_kernel) {
            nets.device_SimulateNeuralNetworks_forceLocalMem();
        } else {
            nets.device_SimulateNeuralNetworks();
        }
        testing::internal::CaptureStdout();
        check_cuda_error("simulation");
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        expect_close(host, nets.getOutputs(), 1e-4f);
        expect_close(host_mse, nets.device_computeMSE(), 1e-4f);
    }
}

// What a GPU refuses, the software device refuses: nothing runs and the error
// is pending; what a GPU runs, it runs in full.
TEST_F(Device, LaunchLimitsAreThoseOfAGpu) {
    SKIP_ON_A_REAL_GPU();
    struct Case {
        const char* name;
        device::Dim3 grid, block;
        size_t shared_bytes;
        device::Error expected;
    };
    const device::Dim3 one{1, 1, 1};
    const Case cases[] = {
        {"grid_y_at_its_limit", {2, 65535, 1}, one, 0, device::Success},
        {"grid_y_above", {1, 65536, 1}, one, 0, device::ErrorInvalidConfiguration},
        {"grid_z_above", {1, 1, 65536}, one, 0, device::ErrorInvalidConfiguration},
        {"grid_x_above", {2147483648u, 1, 1}, one, 0, device::ErrorInvalidConfiguration},
        {"empty_grid", {3, 0, 1}, one, 0, device::ErrorInvalidConfiguration},
        {"block_of_1024", one, {1024, 1, 1}, 0, device::Success},
        {"block_x_above", one, {1025, 1, 1}, 0, device::ErrorInvalidConfiguration},
        {"block_z_at_its_limit", one, {16, 1, 64}, 0, device::Success},
        {"block_z_above", one, {1, 1, 65}, 0, device::ErrorInvalidConfiguration},
        {"threads_above", one, {32, 32, 2}, 0, device::ErrorInvalidConfiguration},
        {"shared_memory_at_its_limit", one, one, 49152, device::Success},
        {"shared_memory_above", one, one, 49153, device::ErrorInvalidValue},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<long> threads_run{0};
        auto body = [&](int, int, void*, int first_thread, int end_thread, int) { threads_run += end_thread - first_thread; };
        soft_device::launch(c.grid, c.block, c.shared_bytes, soft_device::LaunchShape{}, body);
        EXPECT_EQ(device::GetLastError(), c.expected);
        const long expected_threads = c.expected != device::Success
                                          ? 0
                                          : static_cast<long>(c.grid.x) * c.grid.y * c.grid.z * c.block.x * c.block.y * c.block.z;
        EXPECT_EQ(threads_run, expected_threads);
    }
}

// A device error inside a training or the save's choice of network ends the
// run: every output after it is garbage, and no network file may come of it.
TEST_F(Device, DeviceErrorsEndTrainingAndSave) {
    SKIP_ON_A_REAL_GPU();
    NeuralNetworks nets(dir.file("net", "2 3 1"), dir.file("samples", kXorSamples),
                        dir.file("pso", "Iterations: 5\n"));
    soft_device::refuse_launches(device::ErrorMemoryAllocation);
    for (int type : {NeuralNetworks::no_force, NeuralNetworks::force_GPU_local}) {
        EXPECT_EXIT(AS_MAIN(nets.train(type)), testing::ExitedWithCode(225), "^Device error in training, pass 0: out of memory\n$");
    }
    EXPECT_EXIT(AS_MAIN(nets.saveWeights(dir / "net.nn")), testing::ExitedWithCode(225),
                "^Device error in the error computation that chooses the network: out of memory\n$");
    for (const fs::directory_entry& entry : fs::directory_iterator(dir.path())) {
        EXPECT_EQ(entry.path().filename().string().rfind("net.nn", 0), std::string::npos) << entry.path();
    }
    // A training on the host launches nothing and is not affected.
    testing::internal::CaptureStdout();
    nets.train(NeuralNetworks::force_CPU, command_line_training());
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.rfind("Swarm fitness (0) = ", 0), 0u) << out;
    EXPECT_EQ(out.find("CUDA error"), std::string::npos) << out;
}

// A block that keeps the device busy without any processor, as a GPU's kernel
// does for the host: whichever thread takes it sleeps.
void sleeping_block(void*, int, int, void*, int, int, int) {
    std::this_thread::sleep_for(std::chrono::microseconds(kSleepingBlockMicroseconds));
}

// Pinned to one core beside three workers, the host thread gets about a
// quarter of the processor during a launch; the clock of the "Time" limit
// still counts each launch in full, as the wait for a GPU. Each pass is a
// simulation and a launch of blocks that sleep, which the host thread waits
// for (or sleeps in) however loaded the machine is: the clock then exceeds
// the thread's processor time by at least those sleeps, and never exceeds the
// wall clock. The wall clock alone is no lower bound on a loaded machine,
// where the thread also waits for a core between launches, which counts
// nothing. Runs in a process of its own, whose workers start pinned, and ends
// with status 0 if so.
[[noreturn]] void time_clock_on_one_core(NeuralNetworks& nets) {
    cpu_set_t one_core;
    CPU_ZERO(&one_core);
    CPU_SET(sched_getcpu(), &one_core);
    sched_setaffinity(0, sizeof(one_core), &one_core);
    soft_device::set_worker_count(4);
    const auto wall_start = std::chrono::steady_clock::now();
    const int64_t clock_start = host_time_microseconds();
    const int64_t processor_start = thread_cpu_microseconds();
    double wall = 0;
    int passes = 0;
    while (wall < 300000) {
        nets.device_SimulateNeuralNetworks();
        soft_device::launch(device::Dim3{8, 1, 1}, device::Dim3{1, 1, 1}, 0, soft_device::LaunchShape{},
                            sleeping_block, nullptr);
        ++passes;
        wall = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - wall_start).count();
    }
    const double counted = static_cast<double>(host_time_microseconds() - clock_start);
    const double processor = static_cast<double>(thread_cpu_microseconds() - processor_start);
    const double slept = static_cast<double>(passes) * kSleepingBlockMicroseconds;
    std::fprintf(stderr, "wall %.0f us, counted %.0f us, processor %.0f us, %d passes\n", wall, counted, processor,
                 passes);
    std::exit(counted >= processor + slept && counted <= 1.02 * wall && processor < 0.7 * wall ? 0 : 1);
}

TEST_F(Device, TimeLimitClockCountsWaitsForTheDevice) {
    SKIP_ON_A_REAL_GPU();
    NeuralNetworks nets(dir.file("net", "4 30 30 3"), dir.file("samples", random_samples(4, 3, 500)),
                        dir.file("pso", "Population size: 32\n"));
    const std::string style = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(time_clock_on_one_core(nets), testing::ExitedWithCode(0), "");
    GTEST_FLAG_SET(death_test_style, style);
}

// A probe that fails says at which step and why: here for a GPU number one past
// the last GPU the runtime reports, which no machine has.
TEST(DeviceChoice, FailedProbeSaysWhy) {
    const device::GpuProbe probe = device::ProbeGpu(device::GpuCount());
    EXPECT_FALSE(probe.usable);
#if defined(SWARMNET_WITH_CUDA)
    EXPECT_EQ(probe.reason.rfind("reading its properties failed: ", 0), 0u) << probe.reason;
#else
    EXPECT_EQ(probe.reason, "this build has no CUDA");
#endif
}
