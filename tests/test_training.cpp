// The training loop (the population's and the trainer's over an objective of
// its own), the network file and the evaluation of a loaded network.
#include <sys/fsuid.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "sample_sets.h"
#include "test_support.h"
#include "trainer.h"
#include "util.h"

using A = NeuralNetworksTestAccess;

namespace {

struct Xor {
    ScratchDir dir;
    std::string config = dir.file("xor.nnet", "2 3 1");
    std::string samples = dir.file("xor.samples", kXorSamples);
    std::string pso(const std::string& content) { return dir.file("xor.pso", content); }
};

std::vector<std::string> progress_lines(const std::string& out) {
    std::vector<std::string> found;
    for (const std::string& line : lines_of(out)) {
        if (line.rfind("Swarm fitness (", 0) == 0) found.push_back(line.substr(0, line.find(')') + 1));
    }
    return found;
}

float best(const std::vector<float>& mses) { return *std::min_element(mses.begin(), mses.end()); }

}  // namespace

// Replays the loop by hand with the same seed: the first pass evaluates the
// initial swarm unmoved, then each of the 3 moves is evaluated (4 evaluations).
TEST(Training, IterationLimitGivesMovesPlusOneEvaluations) {
    Xor xor_;
    const std::string pso = xor_.pso("Iterations: 3\n");
    NeuralNetworks trained(xor_.config, xor_.samples, pso, PopulationSetup{21});
    testing::internal::CaptureStdout();
    trained.train(NeuralNetworks::force_CPU, command_line_training());
    EXPECT_EQ(progress_lines(testing::internal::GetCapturedStdout()),
              std::vector<std::string>{"Swarm fitness (0)"});
    EXPECT_EQ(trained.getTrainedMoves(), 3);
    EXPECT_FALSE(trained.wasTrainingStopped());
    const int after_training = random_draw(trained.random());

    NeuralNetworks replay(xor_.config, xor_.samples, pso, PopulationSetup{21});
    ParticleSwarmOptimization swarm(replay.psoParameters_, replay.random());
    for (int pass = 0; pass < 4; ++pass) {
        if (pass > 0) swarm.nextIteration();
        replay.updateWeights(swarm.getPositions());
        replay.host_SimulateNeuralNetworks();
        std::vector<float> mses = replay.host_computeMSE();
        swarm.updateFitnesses(mses);
    }
    EXPECT_EQ(trained.getWeights(), swarm.getParticleBests()) << "training ends on the particles' bests";
    EXPECT_EQ(random_draw(replay.random()), after_training) << "training drew exactly what 3 moves draw";
}

// A stop asked for once the last pass is done (a signal right after the last
// progress line) finds the training finished: it ends by its terminating
// condition, not as stopped, whether the stop comes from outside or from the
// progress callback.
TEST(Training, StopAskedAfterTheLastPassFindsTheTrainingFinished) {
    for (bool from_the_callback : {false, true}) {
        SCOPED_TRACE(from_the_callback ? "progress callback" : "stop request");
        Xor xor_;
        NeuralNetworks trained(xor_.config, xor_.samples, xor_.pso("Iterations: 50\n"), PopulationSetup{21});
        bool last_pass_done = false;
        int stops_reported = 0;
        TrainingControl control;
        control.on_progress = [&](int moves, float, float) {
            last_pass_done = moves == 50;
            return !(from_the_callback && last_pass_done);
        };
        control.stop_requested = [&] { return last_pass_done; };
        control.on_stop = [&](int) { ++stops_reported; };
        trained.train(NeuralNetworks::force_CPU, control);
        EXPECT_FALSE(trained.wasTrainingStopped());
        EXPECT_EQ(stops_reported, 0);
        EXPECT_EQ(trained.getTrainedMoves(), 50);
    }
}

TEST(Training, ProgressLinesEveryFiftyMoves) {
    Xor xor_;
    NeuralNetworks nets(xor_.config, xor_.samples, xor_.pso("Iterations: 100\n"));
    testing::internal::CaptureStdout();
    nets.train(NeuralNetworks::no_force, command_line_training());
    EXPECT_EQ(progress_lines(testing::internal::GetCapturedStdout()),
              (std::vector<std::string>{"Swarm fitness (0)", "Swarm fitness (50)", "Swarm fitness (100)"}));
}

TEST(Training, MseThresholdStopsBeforeTheTimerStarts) {
    Xor xor_;
    NeuralNetworks nets(xor_.config, xor_.samples, xor_.pso("MSE: 1e9\nIterations: 1000\n"));
    testing::internal::CaptureStdout();
    const double ms = nets.train(NeuralNetworks::no_force, command_line_training());
    EXPECT_EQ(progress_lines(testing::internal::GetCapturedStdout()),
              std::vector<std::string>{"Swarm fitness (0)"});
    EXPECT_EQ(ms, 0.0) << "no move was made, so nothing was timed";
}

TEST(Training, TimeLimitEndsTraining) {
    Xor xor_;
    NeuralNetworks nets(xor_.config, xor_.samples, xor_.pso("Time: 0.2\n"));
    testing::internal::CaptureStdout();
    EXPECT_GT(nets.train(NeuralNetworks::force_GPU_shared), 0.0);
    testing::internal::GetCapturedStdout();
}

TEST(Training, EverySimulationTypeTrainsXorAndKeepsTheKernelChoice) {
    for (int type : {0, 1, 2, 3}) {
        SCOPED_TRACE(type);
        Xor xor_;
        NeuralNetworks nets(xor_.config, xor_.samples, xor_.pso("Iterations: 300\n"), PopulationSetup{5});
        nets.host_SimulateNeuralNetworks();
        const float initial = best(nets.host_computeMSE());
        testing::internal::CaptureStdout();
        nets.train(type);
        testing::internal::GetCapturedStdout();
        nets.host_SimulateNeuralNetworks();
        EXPECT_LT(best(nets.host_computeMSE()), 0.2f * initial);
        EXPECT_LT(best(nets.host_computeMSE()), 0.05f);
        EXPECT_TRUE(A::uses_shared_memory(nets));
    }
}

TEST(Training, Refusals) {
    Xor xor_;
    NeuralNetworks none(xor_.config, xor_.samples, xor_.pso("Time: 0\n"));
    EXPECT_EXIT(AS_MAIN(none.train(NeuralNetworks::no_force)), testing::ExitedWithCode(177),
                "^No terminating conditions\n$");
    NeuralNetworks nets(xor_.config, xor_.samples, xor_.pso("Iterations: 1\nLower limit: 1\n"));
    EXPECT_EXIT(AS_MAIN(nets.train(NeuralNetworks::no_force)), testing::ExitedWithCode(143), "^Wrong boundary\n$");
    EXPECT_EXIT(AS_MAIN(nets.train(4)), testing::ExitedWithCode(176), "Unknown simulation type 4");
}

// ---- the trainer over an objective of its own -------------------------------

namespace {

// An objective with no network behind it: each particle's sum of squares,
// least (0) at the origin. Its positions are the host swarm's, or, with
// `on_device`, a device buffer that the trainer's device swarm moves in place
// and that each pass copies back to evaluate.
struct SumOfSquares : Objective {
    int particles, dimensions;
    device::Buffer<float> d_positions;
    int passes = 0;

    SumOfSquares(int P, int D, bool on_device) : particles(P), dimensions(D) {
        if (on_device) {
            EXPECT_EQ(d_positions.allocate(static_cast<size_t>(P) * D), device::Success);
        }
    }
    float* device_positions() override { return d_positions.get(); }
    std::vector<float> fitnesses(const std::vector<float>& host_positions) override {
        ++passes;
        std::vector<float> positions = host_positions;
        if (d_positions) {
            EXPECT_TRUE(host_positions.empty());
            positions.resize(static_cast<size_t>(particles) * dimensions);
            device::Memcpy(positions.data(), d_positions, sizeof(float) * positions.size(), device::MemcpyDeviceToHost);
        }
        return of(positions);
    }
    void check_pass(int) override { EXPECT_EQ(device::GetLastError(), device::Success); }

    std::vector<float> of(const std::vector<float>& positions) const {
        std::vector<float> sums(static_cast<size_t>(particles), 0.0f);
        for (size_t k = 0; k < positions.size(); ++k) sums[k / dimensions] += positions[k] * positions[k];
        return sums;
    }
};

}  // namespace

// A new objective plugs into the loop as it is: the trainer minimises it,
// stops at the moves limit after moves + 1 evaluations, reports the best it
// found and ends on the particles' bests, which hold that best. With the
// positions on the device the swarm moves the objective's own buffer and
// gives the host swarm's results bit for bit.
TEST(Trainer, MinimisesAnObjectiveOfItsOwnOnTheHostOrTheDevice) {
    std::vector<float> bests_of_each;
    for (bool on_device : {false, true}) {
        SCOPED_TRACE(on_device ? "positions on the device" : "positions on the host");
        PsoParameters params;
        params.populationSize = 16;
        params.nDimensions = 6;
        params.iterations = 100;
        params.time = 0.0f;
        RandomState random = seeded_random(7);
        std::vector<float> progress;
        TrainingControl control;
        control.on_progress = [&](int, float best, float) {
            progress.push_back(best);
            return true;
        };
        SumOfSquares objective(params.populationSize, params.nDimensions, on_device);
        const TrainingOutcome outcome = Trainer(params, random, control).minimise(objective);

        EXPECT_EQ(outcome.moves, 100);
        EXPECT_FALSE(outcome.stopped);
        EXPECT_TRUE(outcome.evaluated);
        EXPECT_EQ(objective.passes, 101);
        ASSERT_EQ(progress.size(), 3u);  // after the initial evaluation, moves 50 and 100
        EXPECT_LT(progress.back(), 1e-3f * progress.front());
        const std::vector<float> of_bests = objective.of(outcome.particle_bests);
        EXPECT_EQ(*std::min_element(of_bests.begin(), of_bests.end()), progress.back());
        if (!bests_of_each.empty()) {
            EXPECT_EQ(outcome.particle_bests, bests_of_each);
        }
        bests_of_each = outcome.particle_bests;
    }
}

// A sample of weight 2 counts as the sample given twice on each of the
// training's paths: the host, the planned kernel and the local kernel (the
// device's error kernel summing the weighted errors), bit for bit.
TEST(Training, SampleWeightOf2IsTheSampleTwiceOnEveryPath) {
    const swarmnet::Samples base = wave_samples(30);
    swarmnet::Samples twice = base;
    twice.x.insert(twice.x.end(), base.x.begin() + 3 * 4, base.x.begin() + 3 * 5);
    twice.y.insert(twice.y.end(), base.y.begin() + 2 * 4, base.y.begin() + 2 * 5);
    std::vector<double> weights(30, 1.0);
    weights[4] = 2.0;
    PsoParameters params;
    params.populationSize = 12;
    params.iterations = 30;
    params.time = 0.0f;
    for (int path : {NeuralNetworks::force_CPU, NeuralNetworks::force_GPU_shared, NeuralNetworks::force_GPU_local}) {
        SCOPED_TRACE(path);
        NeuralNetworks weighted({3, 4, 2}, base.in_ranges, base.out_ranges, base.x, base.y, params,
                                PopulationSetup{17}, sample_weight_multiples(weights));
        NeuralNetworks copied({3, 4, 2}, twice.in_ranges, twice.out_ranges, twice.x, twice.y, params,
                              PopulationSetup{17});
        weighted.train(path);
        copied.train(path);
        EXPECT_EQ(weighted.getErrorUnitExponent(), copied.getErrorUnitExponent());
        EXPECT_EQ(weighted.getParticleBestFitnesses(), copied.getParticleBestFitnesses());
        EXPECT_EQ(weighted.getWeights(), copied.getWeights());
        // The device's outputs are a device simulation's: a training on the
        // host leaves them unwritten.
        weighted.device_SimulateNeuralNetworks();
        copied.device_SimulateNeuralNetworks();
        EXPECT_EQ(weighted.device_computeMSE(), copied.device_computeMSE());
    }
}

// ---- network file ----------------------------------------------------------

namespace {

// A population of `networks` 2-3-1 networks whose targets are all 0.5: a
// network whose output weights are all 0 answers 0.5 exactly (MSE 0).
struct HalfTargets {
    ScratchDir dir;
    NeuralNetworks nets;
    explicit HalfTargets(int networks)
        : nets(dir.file("net", "2 3 1"), dir.file("samples", "2 1 0 1 0 1 0 1  0 0 0.5  1 0 0.5  0.3 1 0.5"),
               dir.file("pso", "Population size: " + std::to_string(networks) + "\nIterations: 1\n")) {}

    void make_exact(int network, float hidden_weight) {
        std::vector<float> weights = nets.getWeights();
        for (int i = 0; i < 13; ++i) weights[network * 13 + i] = i < 9 ? hidden_weight : 0.0f;
        nets.updateWeights(weights);
    }
};

template <class T>
T value_at(const std::string& bytes, size_t offset) {
    T value;
    std::memcpy(&value, bytes.data() + offset, sizeof(T));
    return value;
}

}  // namespace

TEST(NetworkFile, LayoutAndChoiceOfTheBestNetwork) {
    HalfTargets p(128);
    p.make_exact(5, 0.2f);
    p.make_exact(9, 0.3f);  // an equal error: the lower index wins
    p.nets.device_SimulateNeuralNetworks();
    const std::string path = p.dir / "best.nn";
    p.nets.saveWeights(path);
    const std::string bytes = read_file(path);
    ASSERT_EQ(bytes.size(), 92u);
    EXPECT_EQ(value_at<int>(bytes, 0), 3);
    EXPECT_EQ(value_at<int>(bytes, 4), 2);
    EXPECT_EQ(value_at<int>(bytes, 8), 3);
    EXPECT_EQ(value_at<int>(bytes, 12), 1);
    for (int i = 0; i < 13; ++i) {
        EXPECT_EQ(value_at<float>(bytes, 16 + 4 * i), p.nets.getWeights()[5 * 13 + i]) << "weight " << i;
    }
    const float ranges[] = {0, 1, 0, 1, 0, 1};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(value_at<float>(bytes, 68 + 4 * i), ranges[i]);
    EXPECT_EQ(fs::directory_entry(path).status().permissions() & fs::perms::owner_read, fs::perms::owner_read);
}

TEST(NetworkFile, LoadedNetworkAnswersAsTheHostSimulationDid) {
    Xor xor_;
    NeuralNetworks nets(xor_.config, xor_.samples, xor_.pso("Iterations: 20\n"), PopulationSetup{8});
    testing::internal::CaptureStdout();
    nets.train(NeuralNetworks::no_force);
    testing::internal::GetCapturedStdout();
    const std::string path = xor_.dir / "xor.nn";
    nets.saveWeights(path);
    const std::vector<float> mses = nets.device_computeMSE();
    const int best_index = static_cast<int>(std::min_element(mses.begin(), mses.end()) - mses.begin());
    nets.host_SimulateNeuralNetworks();

    NeuralNetworks loaded(path);
    EXPECT_EQ(loaded.getNumberOfNetworks(), 1);
    const float raw_inputs[4][2] = {{0, 0}, {0, 1}, {1, 0}, {1, 1}};
    for (int s = 0; s < 4; ++s) {
        const std::vector<float> answer = loaded({raw_inputs[s][0], raw_inputs[s][1]});
        ASSERT_EQ(answer.size(), 1u);
        EXPECT_EQ(answer[0], nets.getOutputs()[best_index * 4 + s]) << "sample " << s;
    }
    EXPECT_EXIT(AS_MAIN(loaded({1, 2, 3})), testing::ExitedWithCode(209), "^Wrong number of inputs\n$");
    EXPECT_EXIT(AS_MAIN(loaded({1})), testing::ExitedWithCode(209), "^Wrong number of inputs\n$");
}

namespace {

// A pipe holding `bytes`, its writing end closed, named through /proc so the
// loader opens it by name: a file whose length cannot be known in advance.
class FilledPipe {
public:
    explicit FilledPipe(const std::string& bytes) {
        int ends[2];
        if (pipe(ends) != 0) ADD_FAILURE() << "pipe: " << std::strerror(errno);
        read_end_ = ends[0];
        EXPECT_EQ(write(ends[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        close(ends[1]);
    }
    ~FilledPipe() { close(read_end_); }
    std::string path() const { return "/proc/self/fd/" + std::to_string(read_end_); }

private:
    int read_end_ = -1;
};

// Caps the process's address space, so an allocation of what a file merely
// announces fails. Not under the sanitizers, whose shadow memory alone passes
// any such cap.
void limit_address_space(int64_t bytes) {
#ifndef SWARMNET_SANITIZED
    const rlimit limit{static_cast<rlim_t>(bytes), static_cast<rlim_t>(bytes)};
    setrlimit(RLIMIT_AS, &limit);
#else
    (void)bytes;
#endif
}

}  // namespace

// Every damaged file is refused the same way from a regular file and from a
// pipe; the pipe announcing 2^31 - 1 layers in 12 bytes must not make the
// loader allocate what it announces.
TEST(NetworkFile, LoaderRefusesDamagedFilesFromFilesAndPipes) {
    auto words = [](std::vector<int> values) {
        return std::string(reinterpret_cast<const char*>(values.data()), values.size() * 4);
    };
    const std::string good = words({3, 2, 3, 1}) + std::string(4 * (13 + 4 + 2), '\0');
    struct Case {
        const char* name;
        std::string bytes;
        int status;
        const char* message;
    };
    const Case cases[] = {
        {"truncated", good.substr(0, 91), 217, "announce 92 bytes"},
        {"empty", "", 217, "announce 4 bytes"},
        {"zero_layers", words({0}), 216, "announces 0 layers"},
        {"one_layer", words({1, 5}), 216, "announces 1 layers"},
        {"negative_size", words({2, 3, -1}) + std::string(64, '\0'), 215, "layer size 2 is -1"},
        {"huge_layer_count", words({2147483647, 1, 1}), 217, "announce 8589934592 bytes"},
        {"huge_weights", words({2, 30000, 30000}), 217, "announce 3600600012 bytes"},
        {"weights_overflow", words({3, 2, 1073741824, 4}), 214, "need more weights than the 2147483647 supported"},
        // Found by fuzzing: terms of 2^62 used to overflow the 64-bit sum.
        {"weights_sum_overflow", words({4, 2147483647, 2147483647, 2147483647, 2147483647}), 214,
         "need more weights than the 2147483647 supported"},
    };
    ScratchDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file(c.name, c.bytes);
        EXPECT_EXIT(AS_MAIN(NeuralNetworks loaded(path)), testing::ExitedWithCode(c.status),
                    std::string("^Error in network file .*") + c.name + ": .*" + c.message);
        const FilledPipe pipe(c.bytes);
        auto load_within_1_gib = [&] {
            limit_address_space(int64_t{1} << 30);
            NeuralNetworks loaded(pipe.path());
        };
        EXPECT_EXIT(AS_MAIN(load_within_1_gib()), testing::ExitedWithCode(c.status),
                    std::string("^Error in network file /proc/self/fd/[0-9]+: .*") + c.message);
    }
    EXPECT_EXIT(AS_MAIN(NeuralNetworks loaded(dir.file("cut", good.substr(0, 91)))), testing::ExitedWithCode(217),
                "its layer sizes announce 92 bytes, but the file has 91 bytes");
    const FilledPipe cut(good.substr(0, 91));
    EXPECT_EXIT(AS_MAIN(NeuralNetworks loaded(cut.path())), testing::ExitedWithCode(217),
                "it ends after 91 bytes, but its layer sizes announce 92 bytes");
    EXPECT_EXIT(AS_MAIN(NeuralNetworks absent(dir / "absent.nn")), testing::ExitedWithCode(218),
                "^Error opening file: .*absent.nn\n$");
}

// Bytes after the output ranges are ignored, from a file and from a pipe.
TEST(NetworkFile, LoaderIgnoresTrailingBytesAndReadsPipes) {
    Xor xor_;
    NeuralNetworks nets(xor_.config, xor_.samples, xor_.pso("Population size: 4\nIterations: 1\n"));
    nets.device_SimulateNeuralNetworks();
    const std::string path = xor_.dir / "xor.nn";
    nets.saveWeights(path);
    const std::string bytes = read_file(path);
    NeuralNetworks plain(path);
    const std::vector<float> expected = plain({0.25f, 0.75f});

    const FilledPipe piped(bytes);
    const FilledPipe piped_with_tail(bytes + "tail");
    for (const std::string& source :
         {xor_.dir.file("tail.nn", bytes + "tail"), piped.path(), piped_with_tail.path()}) {
        SCOPED_TRACE(source);
        NeuralNetworks loaded(source);
        EXPECT_EQ(loaded.getWeights(), plain.getWeights());
        EXPECT_EQ(loaded({0.25f, 0.75f}), expected);
    }
}

namespace {

struct Refusal {
    std::string message;
    int code;
};

// What `work` was refused with: the error is caught in this process, so the
// test looks at the very folder the refused call worked in (a death test's
// child would work in a scratch folder of its own).
template <class Work>
Refusal refusal_of(Work&& work) {
    Refusal refusal{"(no refusal)", 0};
    try {
        work();
    } catch (const swarmnet::Error& caught) {
        refusal = Refusal{caught.what(), caught.code};
    }
    return refusal;
}

// Runs `work` with the file rights of an ordinary user when the tests run as
// root (this thread's file system ids, which are all a save uses).
template <class Work>
void as_ordinary_user(Work&& work) {
    const bool root = geteuid() == 0;
    if (root) {
        setfsgid(65534);
        setfsuid(65534);
    }
    work();
    if (root) {
        setfsuid(0);
        setfsgid(0);
    }
}

}  // namespace

// A save refused when it starts leaves every file as it was and creates none.
TEST(NetworkFile, RefusedSaveKeepsTheExistingFiles) {
    ScratchDir dir;
    NeuralNetworks nets(dir.file("net", "2 3 1"), dir.file("samples", kXorSamples),
                        dir.file("pso", "Population size: 4\nIterations: 1\n"));
    nets.device_SimulateNeuralNetworks();
    // A loop of links is no new file: replacing one of its names would break it.
    const std::string loop_a = dir / "loop_a.nn";
    ASSERT_EQ(symlink((dir / "loop_b.nn").c_str(), loop_a.c_str()), 0);
    ASSERT_EQ(symlink(loop_a.c_str(), (dir / "loop_b.nn").c_str()), 0);
    // An existing file the user may not write is refused, as opening it would be.
    const std::string read_only = dir.file("ro.nn", "a read-only network");
    chmod(read_only.c_str(), 0444);
    if (geteuid() == 0) {
        ASSERT_EQ(chown(dir.path().c_str(), 65534, 65534), 0);
    }
    const std::vector<std::string> before = entries_of(dir.path());

    for (const std::string& target :
         {dir / "missing/network.nn", dir.path().string(), loop_a, read_only}) {
        SCOPED_TRACE(target);
        Refusal refusal;
        as_ordinary_user([&] { refusal = refusal_of([&] { nets.saveWeights(target); }); });
        EXPECT_EQ(refusal.code, -55);
        EXPECT_EQ(refusal.message, "Error opening file: " + target);
        EXPECT_EQ(entries_of(dir.path()), before) << "no file is made or removed";
    }
    struct stat link_info {};
    ASSERT_EQ(lstat(loop_a.c_str(), &link_info), 0);
    EXPECT_TRUE(S_ISLNK(link_info.st_mode));
    EXPECT_EQ(read_file(read_only), "a read-only network");
}

// A seeded training on the bundled iris example, recorded once: a change to the
// order or the arithmetic of the draws, the moves or the errors shows here.
TEST(Training, SeededRunRepeatsItsRecordedProgress) {
    ScratchDir dir;
    const std::string examples = SWARMNET_SOURCE_DIR "/examples/iris/";
    NeuralNetworks nets(examples + "iris.nnet", examples + "iris.samples",
                        dir.file("pso", "Population size: 32\nIterations: 200\nSeed: 1\n"));
    testing::internal::CaptureStdout();
    nets.train(NeuralNetworks::force_CPU, command_line_training());
    std::vector<std::string> lines;
    for (const std::string& line : lines_of(testing::internal::GetCapturedStdout())) {
        if (line.rfind("Swarm fitness (", 0) == 0) lines.push_back(line);
    }
    const std::vector<std::string> recorded = {
        "Swarm fitness (0) = 0.220857",   "Swarm fitness (50) = 0.00736593",
        "Swarm fitness (100) = 0.00296134", "Swarm fitness (150) = 0.00141027",
        "Swarm fitness (200) = 0.000757859"};
    EXPECT_EQ(lines, recorded);
}
