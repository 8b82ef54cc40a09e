// The command line, run through the built binary.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <thread>

#include "driver.h"
#include "stop_signal.h"
#include "swarmnet/swarmnet.h"
#include "test_support.h"

namespace {

const std::string kUsage =
    "Usage: " SWARMNET_BINARY
    " train  <nnet_config_file>  <training_samples_file>  [<PSO_parameters_file> [<output_network_file]]\n"
    "       " SWARMNET_BINARY " <network_file>\n"
    "       " SWARMNET_BINARY " timings <nnet_config_file>  <training_samples_file>  [<PSO_parameters_file>]\n";

struct XorFiles {
    ScratchDir dir;
    XorFiles() {
        dir.file("xor.nnet", "2 3 1\n");
        dir.file("xor.samples", kXorSamples);
        dir.file("xor.pso", "Iterations: 60\n");
    }
};

}  // namespace

TEST(CommandLine, UsageCases) {
    struct Case {
        const char* arguments;
        bool complains_on_stderr;
    };
    const Case cases[] = {{"", true},           {"train", false},         {"train a.nnet", false},
                          {"timings", false},    {"timings a.nnet", false}, {"net.nn extra", false},
                          {"Train a b", false}};
    ScratchDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments);
        const RunResult r = run_swarmnet(dir.path(), c.arguments);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, kUsage);
        EXPECT_EQ(r.err, c.complains_on_stderr ? "Wrong number of command line arguments.\n" : "");
    }
    EXPECT_TRUE(fs::is_empty(dir.path())) << "a usage error touches no file";
}

TEST(CommandLine, HelpAndVersionAnswerOnStandardOutput) {
    ScratchDir dir;
    for (const char* option : {"--help", "-h"}) {
        SCOPED_TRACE(option);
        const RunResult r = run_swarmnet(dir.path(), option);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, kUsage);
        EXPECT_EQ(r.err, "");
    }
    const RunResult version = run_swarmnet(dir.path(), "--version");
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.err, "");
    const std::regex expected(
        "swarmnet [0-9]+\\.[0-9]+\\.[0-9]+\n"
        "build: (CUDA [0-9.]+ for GPU architectures [0-9a-z -]+, with the software device .*|without CUDA, .*)\n"
        "device: (GPU 0, .*, compute capability [0-9]+\\.[0-9]+, [0-9]+ MiB of memory|"
        "software device, [0-9]+ worker threads, (AVX512|AVX2|SSE2) lanes.*)\n");
    EXPECT_TRUE(std::regex_match(version.out, expected)) << version.out;
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

// The PSO file's "Threads" sets the software device's worker count of the
// train and timings modes: the process runs that many threads less one more
// than with "Threads: 1" (the pool's workers beside the launching thread), and
// one per core without the key. A value that is no whole number from 1 to 1024
// is warned about as the other optional keys' are and leaves one worker per
// core. The count changes no result: trainings on 1, 3 and every core save the
// same network.
TEST(CommandLine, ThreadsKeySetsTheWorkerCount) {
    SKIP_ON_A_REAL_GPU();  // the version report names the GPU instead
    XorFiles xor_;
    const fs::path& dir = xor_.dir.path();
    std::smatch found;
    const std::string version = run_swarmnet(dir, "--version").out;
    ASSERT_TRUE(std::regex_search(version, found, std::regex("software device, ([0-9]+) worker threads"))) << version;
    const int every_core = std::stoi(found[1]);
    // The threads of the mode run with `key_line` in its PSO file, counted
    // once `ready` is on standard output (the pool is up by then), and the
    // run's standard error up to that moment.
    auto threads_of = [&](const std::string& mode, const std::string& key_line, const std::string& ready) {
        xor_.dir.file("threads.pso", key_line + "Population size: 64\nIterations: 100000000\n");
        fs::remove(dir / ".stdout");  // the last run's, which already holds `ready`
        const pid_t pid = start_swarmnet(dir, {mode, "xor.nnet", "xor.samples", "threads.pso"});
        const bool up = wait_for_text(dir / ".stdout", ready, 60);
        long threads = 0;
        for ([[maybe_unused]] const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
            ++threads;
        }
        const std::string err = read_file(dir / ".stderr");
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        EXPECT_TRUE(up) << read_file(dir / ".stdout") << err;
        return std::make_pair(threads, err);
    };
    const long one = threads_of("train", "Threads: 1\n", "Swarm fitness (0) = ").first;
    struct Case {
        const char* line;  // the key's line, "" for none
        int workers;
        const char* ignored;  // the value the warning quotes, or null for no warning
    };
    const Case cases[] = {
        {"", every_core, nullptr},      {"Threads: 3\n", 3, nullptr},       {"Threads: 2 threads\n", 2, nullptr},
        {"Threads: 0\n", every_core, "0"}, {"Threads: -2\n", every_core, "-2"}, {"Threads: 2.5\n", every_core, "2.5"},
        {"Threads: 1025\n", every_core, "1025"}, {"Threads: two\n", every_core, "two"},
        {"Threads:\n", every_core, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const auto [threads, err] = threads_of("train", c.line, "Swarm fitness (0) = ");
        EXPECT_EQ(threads - one, c.workers - 1);
        EXPECT_EQ(err, c.ignored ? std::string("Warning: PSO parameters file threads.pso line 1: the value of "
                                               "\"Threads\" is not a whole number of threads from 1 to 1024: \"") +
                                       c.ignored + "\"; it is ignored\n"
                                 : "");
    }
    // The timings mode's report shows the key; its trainings are measured on its count.
    const auto timings_one = threads_of("timings", "Threads: 1\n", "\n  Threads: 1\n");
    const auto timings_three = threads_of("timings", "Threads: 3\n", "\n  Threads: 3\n");
    EXPECT_EQ(timings_three.first - timings_one.first, 2);

    xor_.dir.file("every.pso", "Population size: 64\nIterations: 120\nSeed: 5\n");
    xor_.dir.file("one.pso", "Population size: 64\nIterations: 120\nSeed: 5\nThreads: 1\n");
    xor_.dir.file("three.pso", "Threads: 3\nPopulation size: 64\nIterations: 120\nSeed: 5\n");
    for (const char* name : {"every", "one", "three"}) {
        const std::string n = name;
        const RunResult r = run_swarmnet(dir, "train xor.nnet xor.samples " + n + ".pso " + n + ".nn");
        ASSERT_EQ(r.status, 0) << r.err;
    }
    EXPECT_EQ(read_file(dir / "one.nn"), read_file(dir / "every.nn"));
    EXPECT_EQ(read_file(dir / "three.nn"), read_file(dir / "every.nn"));
}

// Answers that cannot be written (a full disk or device) end the query mode,
// --help and --version with a message and a status of their own, never with
// success.
TEST(CommandLine, UnwritableStandardOutputIsAnError) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "needs /dev/full";
    XorFiles xor_;
    ASSERT_EQ(run_swarmnet(xor_.dir.path(), "train xor.nnet xor.samples xor.pso").status, 0);
    struct Case {
        const char* arguments;
        const char* input;
    };
    const Case cases[] = {{"--help", ""}, {"-h", ""}, {"--version", ""}, {"network.nn", "0 1\n1 0\n"}, {"network.nn", ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments + std::string(" with input \"") + c.input + "\"");
        const RunResult r =
            run_command(xor_.dir.path(), "('" SWARMNET_BINARY "' " + std::string(c.arguments) + " >/dev/full)", c.input);
        EXPECT_EQ(r.status, 207);
        EXPECT_EQ(r.err, "Error writing standard output: No space left on device\n");
    }
}

TEST(CommandLine, TrainPrintsItsStepsAndSavesTheNetwork) {
    XorFiles xor_;
    const RunResult r = run_swarmnet(xor_.dir.path(), "train xor.nnet xor.samples xor.pso");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::regex expected(
        "C\\+\\+ host took [0-9]+\\.[0-9] ms\n"
        "C\\+\\+ device took [0-9]+\\.[0-9] ms\n"
        "C\\+\\+ host mse took [0-9]+\\.[0-9] ms\n"
        "C\\+\\+ device mse took [0-9]+\\.[0-9] ms\n"
        "Swarm fitness \\(0\\) = [-+.e0-9]+\n"
        "Swarm fitness \\(50\\) = [-+.e0-9]+\n"
        "NN training took [0-9]+\\.[0-9] ms\n");
    EXPECT_TRUE(std::regex_match(r.out, expected)) << r.out;
    EXPECT_EQ(fs::file_size(xor_.dir / "network.nn"), 92u);

    const RunResult named = run_swarmnet(xor_.dir.path(), "train xor.nnet xor.samples xor.pso other.nn ignored");
    ASSERT_EQ(named.status, 0) << named.err;
    EXPECT_EQ(named.err, "Warning: the argument \"ignored\" after the output network file is ignored\n");
    EXPECT_EQ(fs::file_size(xor_.dir / "other.nn"), 92u);
    EXPECT_FALSE(fs::exists(xor_.dir / "ignored"));
}

// Without a Seed key every run draws its own swarm, also runs started within
// the same second.
TEST(CommandLine, RunsWithoutSeedDiffer) {
    XorFiles xor_;
    xor_.dir.file("quick.pso", "Iterations: 1\n");
    std::vector<std::string> networks;
    for (const char* name : {"a.nn", "b.nn", "c.nn"}) {
        const RunResult r =
            run_swarmnet(xor_.dir.path(), std::string("train xor.nnet xor.samples quick.pso ") + name);
        ASSERT_EQ(r.status, 0) << r.err;
        networks.push_back(read_file(xor_.dir / name));
    }
    EXPECT_NE(networks[0], networks[1]);
    EXPECT_NE(networks[0], networks[2]);
    EXPECT_NE(networks[1], networks[2]);
}

// The quick start's example learns xor whatever the seed; these seeds are
// ones on which the swarm's best alone settled on answering 0.5 to two cases
// (tools/seed_check.py runs the first thousand).
TEST(CommandLine, XorExampleLearnsWithHardSeeds) {
    const std::string example = SWARMNET_SOURCE_DIR "/examples/xor/";
    const std::string settings = read_file(example + "xor.pso");
    for (int seed : {4, 12, 98}) {
        SCOPED_TRACE(seed);
        ScratchDir dir;
        dir.file("seeded.pso", settings + "Seed: " + std::to_string(seed) + "\n");
        const RunResult r = run_swarmnet(
            dir.path(), "train '" + example + "xor.nnet' '" + example + "xor.samples' seeded.pso xor.nn");
        ASSERT_EQ(r.status, 0) << r.err;
        NeuralNetworks saved(dir / "xor.nn");
        for (float a : {0.0f, 1.0f}) {
            for (float b : {0.0f, 1.0f}) {
                EXPECT_NEAR(saved({a, b})[0], a != b ? 1.0f : 0.0f, 0.1f) << a << " xor " << b;
            }
        }
    }
}

// The default run (no PSO file: 60 s) stopped by a signal once it trains: it
// stops after the current pass, reports it, saves the network as a finished
// training does and ends with 128 + the signal's number.
TEST(CommandLine, SignalStopsTrainingAndSavesTheNetwork) {
    for (int signal_number : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal_number);
        XorFiles xor_;
        const pid_t pid = start_swarmnet(xor_.dir.path(), {"train", "xor.nnet", "xor.samples"});
        ASSERT_GT(pid, 0);
        const bool training = wait_for_text(xor_.dir / ".stdout", "Swarm fitness (0) = ", 60);
        kill(pid, signal_number);
        int raw = 0;
        ASSERT_EQ(waitpid(pid, &raw, 0), pid);
        ASSERT_TRUE(training) << read_file(xor_.dir / ".stderr");
        ASSERT_TRUE(WIFEXITED(raw)) << "ended by the signal itself";
        EXPECT_EQ(WEXITSTATUS(raw), 128 + signal_number);
        const std::string out = read_file(xor_.dir / ".stdout");
        EXPECT_TRUE(std::regex_search(
            out, std::regex("\nTraining interrupted after [0-9]+ moves?\nNN training took [0-9]+\\.[0-9] ms\n$")))
            << out;
        EXPECT_EQ(read_file(xor_.dir / ".stderr"), "");
        ASSERT_EQ(fs::file_size(xor_.dir / "network.nn"), 92u);
        NeuralNetworks saved(xor_.dir / "network.nn");
        for (float a : {0.0f, 1.0f}) {
            const float answer = saved({a, 1.0f - a})[0];
            EXPECT_TRUE(answer >= 0.0f && answer <= 1.0f) << answer;
        }
    }
}

// Signals the process inherited as ignored stay ignored: the training runs to
// its limit and the run ends as a finished one.
TEST(CommandLine, SignalsInheritedAsIgnoredStayIgnored) {
    XorFiles xor_;
    xor_.dir.file("timed.pso", "Time: 1\n");
    const pid_t pid = start_swarmnet(xor_.dir.path(), {"train", "xor.nnet", "xor.samples", "timed.pso"},
                                     {SIGINT, SIGTERM});
    ASSERT_GT(pid, 0);
    const bool training = wait_for_text(xor_.dir / ".stdout", "Swarm fitness (0) = ", 60);
    kill(pid, SIGINT);
    kill(pid, SIGTERM);
    int raw = 0;
    ASSERT_EQ(waitpid(pid, &raw, 0), pid);
    ASSERT_TRUE(training) << read_file(xor_.dir / ".stderr");
    ASSERT_TRUE(WIFEXITED(raw)) << "ended by the signal itself";
    EXPECT_EQ(WEXITSTATUS(raw), 0);
    const std::string out = read_file(xor_.dir / ".stdout");
    EXPECT_EQ(out.find("Training interrupted"), std::string::npos) << out;
    EXPECT_EQ(fs::file_size(xor_.dir / "network.nn"), 92u);
}

// The first signal is only recorded; the second one takes the default action.
TEST(CommandLineDeathTest, SecondSignalEndsTheProcessAtOnce) {
    EXPECT_EXIT(
        {
            install_training_interrupt();
            raise(SIGTERM);
            if (training_stop_signal() != SIGTERM) _exit(1);
            raise(SIGINT);
            _exit(2);
        },
        testing::KilledBySignal(SIGINT), "");
}

TEST(CommandLine, FailedRunLeavesNoNetworkFile) {
    XorFiles xor_;
    xor_.dir.file("none.pso", "Time: 0\n");
    const RunResult r = run_swarmnet(xor_.dir.path(), "train xor.nnet xor.samples none.pso");
    EXPECT_EQ(r.status, 177);
    EXPECT_EQ(r.err, "No terminating conditions\n");
    EXPECT_FALSE(fs::exists(xor_.dir / "network.nn"));
}

TEST(QueryMode, FramingAndEndOfInput) {
    XorFiles xor_;
    ASSERT_EQ(run_swarmnet(xor_.dir.path(), "train xor.nnet xor.samples xor.pso").status, 0);
    NeuralNetworks nets(xor_.dir / "network.nn");
    auto answer = [&](float a, float b) {
        std::ostringstream text;
        text << nets({a, b})[0];
        return text.str();
    };
    // Values may be split across lines as the user likes.
    const RunResult r = run_swarmnet(xor_.dir.path(), "network.nn", "0 1\n1\n\n0\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "Neural network loaded.\n\nInput:Output: " + answer(0, 1) + " \n\nInput:Output: " +
                         answer(1, 0) + " \n\nInput:");
    // A word read as the stream reads floats may hold several values, even
    // across queries: "0-1" is 0 and -1.
    const RunResult split = run_swarmnet(xor_.dir.path(), "network.nn", "1 0-1\n1\n");
    EXPECT_EQ(split.status, 0);
    EXPECT_EQ(split.out, "Neural network loaded.\n\nInput:Output: " + answer(1, 0) +
                             " \n\nInput:Output: " + answer(-1, 1) + " \n\nInput:");

    // An unanswered last query is a failure a script can see.
    const RunResult cut = run_swarmnet(xor_.dir.path(), "network.nn", "1 0\n1");
    EXPECT_EQ(cut.status, 208);
    EXPECT_EQ(cut.err, "End of input in the middle of query 2 (1 of 2 values given); it was not answered.\n");

    // A value that is not a number is quoted whole, at its own place.
    struct Bad {
        const char* input;
        const char* place;  // the message up to its fixed ending
    };
    const Bad bad_cases[] = {
        {"1 0\n0.5 abc\n", "Error in query 2: value 2 of 2 (\"abc\")"},
        {"1a 0\n", "Error in query 1: value 1 of 2 (\"1a\")"},
        {"0,1 1\n", "Error in query 1: value 1 of 2 (\"0,1\")"},
        {"1 0\n1e39 0\n", "Error in query 2: value 1 of 2 (\"1e39\")"},
        {"1 0\n0 1\n1 1-2x\n", "Error in query 3: value 2 of 2 (\"1-2x\")"},
        {"0 x123456789012345678901234567890123456789012345\n",
         "Error in query 1: value 2 of 2 (\"x123456789012345678901234567890123456789...\")"},
    };
    for (const Bad& c : bad_cases) {
        SCOPED_TRACE(c.input);
        const RunResult bad = run_swarmnet(xor_.dir.path(), "network.nn", c.input);
        EXPECT_EQ(bad.status, 208);
        EXPECT_EQ(bad.err, std::string(c.place) + " is not a number (or is out of range for a 32-bit float)\n");
    }
    const RunResult bad = run_swarmnet(xor_.dir.path(), "network.nn", "1 0\n0.5 abc\n");
    EXPECT_EQ(bad.out, "Neural network loaded.\n\nInput:Output: " + answer(1, 0) + " \n\nInput:");
}

TEST(QueryMode, AnyOtherSingleWordIsANetworkFile) {
    ScratchDir dir;
    const RunResult r = run_swarmnet(dir.path(), "Train");
    EXPECT_EQ(r.status, 218);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error opening file: Train\n");
}

// The report, the summary and the statistics file for 1000, 250 and 4 samples
// (the last rows of a file of fewer than 100 samples have 0 samples).
TEST(TimingsMode, ReportSummaryAndStatisticsFile) {
    for (int samples : {1000, 250, 4}) {
        SCOPED_TRACE(samples);
        ScratchDir dir;
        dir.file("net", "2 3 1\n");
        dir.file("pso", "Iterations: 2\n");
        std::string text = "2 1\n0 1\n0 1\n0 10\n";
        for (int s = 0; s < samples; ++s) text += std::to_string(s % 2) + " " + std::to_string(s % 3 / 2) + " 5\n";
        dir.file("samples", text);
        const RunResult r = run_swarmnet(dir.path(), "timings net samples pso");
        ASSERT_EQ(r.status, 0) << r.err;
        const std::vector<std::string> out = lines_of(r.out);
        ASSERT_GT(out.size(), 30u);
        const std::vector<std::string> report = {"Neural network info", "-------------------",
                                                 "Number of test data: " + std::to_string(samples),
                                                 "Layers: 2", "3", "1", "Input ranges:", "[0,1]", "[0,1]",
                                                 "Output ranges:", "[0,10]", "Total weights: 13",
                                                 "128 threads per block.",
                                                 "Using shared memory for simulation function (3144B per block).",
                                                 "Last layer is not linear",
                                                 "Difference between CPU and GPU output: max=0 average=0",
                                                 "PSO parameters info:"};
        for (size_t i = 0; i < report.size(); ++i) {
            // A real GPU rounds differently from the host (fast exponential, fused multiply-add).
            if (device::UsesCuda() && report[i].rfind("Difference", 0) == 0) continue;
            EXPECT_EQ(out[i], report[i]);
        }
        // 4 P (ceil(S / B) (L + 2O + W) + S (I + O)) bytes, in kilobytes
        const int mem_read = 4 * 128 * ((samples + 127) / 128 * 18 + samples * 3) / 1024;
        EXPECT_NE(r.out.find("\nmem read = " + std::to_string(mem_read) + "\n"), std::string::npos);
        EXPECT_TRUE(std::regex_search(r.out, std::regex("\nCPU time = [0-9.]+ ms  \\([0-9.inf]+ Mnets/s\\)\n")));
        EXPECT_TRUE(std::regex_search(r.out, std::regex("\nPSO GPU speedup = [0-9.infa-]+x\n")));

        const std::vector<std::string> stats = lines_of(read_file(dir / "stats.cvs"));
        ASSERT_EQ(stats.size(), 104u);
        EXPECT_EQ(stats[0], "Population size=128");
        EXPECT_EQ(stats[1], "Number of mesurements=5");
        EXPECT_EQ(stats[2], "Number of weights=13;Number of threads=" + std::to_string(128 * samples));
        EXPECT_EQ(stats[3], "Number of samples;CPU time;GPU time(shared);GPU time(local);GPU speedup;PSO CPU "
                            "time;PSO GPU time(shared);PSO GPU time(local);PSO GPU speedup");
        const std::regex row("([0-9]+)(;(-?[0-9]+\\.[0-9]|-?inf|-?nan)){8}");
        for (int i = 100; i >= 1; --i) {
            const std::string& line = stats[4 + 100 - i];
            std::smatch match;
            ASSERT_TRUE(std::regex_match(line, match, row)) << line;
            EXPECT_EQ(std::stoi(match[1]), samples * i / 100);
            EXPECT_NE(r.out.find("i=" + std::to_string(i) + "\tNumber of samples=" +
                                 std::to_string(samples * i / 100) + "\n"),
                      std::string::npos);
        }
        // Standard error shows the sweep's progress and nothing else: the
        // trainings have an iteration limit.
        std::string progress;
        for (int k = 1; k <= 100; ++k) {
            const int rows_samples = samples * (101 - k) / 100;
            progress += "timings: row " + std::to_string(k) + " of 100 (" + std::to_string(rows_samples) +
                        (rows_samples == 1 ? " sample)\n" : " samples)\n");
        }
        EXPECT_EQ(r.err, progress);
        if (samples < 100) {
            EXPECT_NE(r.out.find("CUDA error after NN GPU simulate networks: invalid configuration argument"),
                      std::string::npos);
        }
    }
}

// A training's time in the summary and in stats.cvs is the whole training's:
// one limited to 0.3 s takes nearly all of it (the first pass is not timed).
TEST(TimingsMode, TrainingTimesAreWholeTrainings) {
    XorFiles xor_;
    NeuralNetworks nets(xor_.dir / "xor.nnet", xor_.dir / "xor.samples", xor_.dir.file("timed.pso", "Time: 0.3\n"));
    testing::internal::CaptureStdout();
    const PathTimes times = measure_trainings(nets);
    testing::internal::GetCapturedStdout();
    for (double ms : {times.cpu, times.gpu_shared, times.gpu_local}) EXPECT_GT(ms, 200.0);
}

// Without a PSO parameters file every training runs for the default 60 s: the
// mode says what that costs before it starts.
TEST(TimingsMode, TimeLimitedSweepAnnouncesItsCost) {
    XorFiles xor_;
    const pid_t pid = start_swarmnet(xor_.dir.path(), {"timings", "xor.nnet", "xor.samples"});
    ASSERT_GT(pid, 0);
    const bool announced = wait_for_text(xor_.dir / ".stderr", "\n", 60);
    kill(pid, SIGKILL);
    int raw = 0;
    ASSERT_EQ(waitpid(pid, &raw, 0), pid);
    ASSERT_TRUE(announced);
    EXPECT_EQ(read_file(xor_.dir / ".stderr"),
              "The timings mode runs 303 trainings, each until its time limit of 60 s (no Iterations or MSE "
              "limit is set): about 5 h 3 min in all. An Iterations limit in a PSO parameters file makes them "
              "shorter.\n");
}

// Each value lands in the column its header names, whatever the row's numbers.
TEST(TimingsMode, StatisticsRowPutsEveryPathInItsColumn) {
    const PathTimes simulation{1.0, 2.0, 4.0};
    const PathTimes training{10.0, 20.0, 40.0};
    const std::vector<std::string> header = {"Number of samples", "CPU time", "GPU time(shared)",
                                             "GPU time(local)", "GPU speedup", "PSO CPU time",
                                             "PSO GPU time(shared)", "PSO GPU time(local)", "PSO GPU speedup"};
    const std::vector<std::string> expected = {"7", "1.0", "2.0", "4.0", "0.5", "10.0", "20.0", "40.0", "0.5"};
    const std::string row = stats_row(7, simulation, training);
    ASSERT_EQ(row.back(), '\n');
    std::vector<std::string> cells;
    std::istringstream fields(row.substr(0, row.size() - 1));
    for (std::string cell; std::getline(fields, cell, ';');) cells.push_back(cell);
    ASSERT_EQ(cells.size(), header.size()) << row;
    for (size_t c = 0; c < header.size(); ++c) EXPECT_EQ(cells[c], expected[c]) << header[c];
}

TEST(CommandLine, SeedKeyMakesTrainingsRepeatable) {
    XorFiles xor_;
    xor_.dir.file("seeded.pso", "Iterations: 120\nSeed: 12345\n");
    auto progress = [](const std::string& out) {
        std::string lines;
        for (const std::string& line : lines_of(out)) {
            if (line.rfind("Swarm fitness", 0) == 0) lines += line + "\n";
        }
        return lines;
    };
    const RunResult first = run_swarmnet(xor_.dir.path(), "train xor.nnet xor.samples seeded.pso a.nn");
    const RunResult second = run_swarmnet(xor_.dir.path(), "train xor.nnet xor.samples seeded.pso b.nn");
    ASSERT_EQ(first.status, 0) << first.err;
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(progress(first.out), progress(second.out));
    EXPECT_EQ(lines_of(progress(first.out)).size(), 3u);
    EXPECT_EQ(read_file(xor_.dir / "a.nn"), read_file(xor_.dir / "b.nn"));
}

// Every refusal through the binary: its message, its status, an existing
// network file left untouched and no statistics file left behind.
TEST(CommandLine, MalformedInputsAreRefusedWithoutLosingFiles) {
    struct Case {
        const char* name;
        const char* config;
        std::string samples;
        const char* pso;
        const char* mode;
        int status;
        const char* message;
    };
    const std::string xor_samples = kXorSamples;
    const Case cases[] = {
        {"one_layer", "2", xor_samples, "Iterations: 1", "train", 252, "at least two"},
        {"zero_layer", "2 0 1", xor_samples, "Iterations: 1", "train", 251, "layer size 2 is 0"},
        {"mismatch", "3 3 1", xor_samples, "Iterations: 1", "train", 107, "^Input size from config"},
        {"cut_sample", "2 3 1", xor_samples + "1", "Iterations: 1", "timings", 246, "sample 5 is incomplete"},
        {"equal_bounds", "2 3 1", "2 1 0 1 2 2 0 1 0 0 0", "Iterations: 1", "timings", 243, "equal bounds"},
        {"range_beyond_a_float", "1 3 1", "1 1\n-2e38 2e38\n1e38 5e37\n1 1e38\n-1 6e37\n", "Iterations: 1", "train", 243,
         "range of input 1, from -2e\\+38 to 2e\\+38, is too wide"},
        {"limits_beyond_a_float", "2 3 1", xor_samples, "Iterations: 1\nLower limit: -3e38\nUpper limit: 3e38", "train",
         143, "^Wrong boundary: the lower limit -3e\\+38 and the upper limit 3e\\+38 are farther apart"},
        {"no_samples", "2 3 1", "2 1 0 1 0 1 0 1", "Iterations: 1", "train", 245, "no complete sample"},
        {"no_condition", "2 3 1", xor_samples, "Time: 0", "train", 177, "^No terminating conditions\n$"},
        {"wrong_boundary", "2 3 1", xor_samples, "Iterations: 1\nUpper limit: -1", "timings", 143, "^Wrong boundary\n$"},
        {"no_population", "2 3 1", xor_samples, "Population size: 0\nIterations: 1", "train", 242, "population size is 0"},
        // Held-out samples are read as the training samples are, with the same messages and statuses.
        {"validation_file_missing", "2 3 1", xor_samples, "Iterations: 1\nValidation samples: absent.samples", "train",
         249, "^Error opening file: absent.samples\n$"},
        {"validation_of_another_shape", "2 3 1", xor_samples, "Iterations: 1\nValidation samples: net", "train", 107,
         "^Output size from config file does not match data output size\n$"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        dir.file("net", c.config);
        dir.file("samples", c.samples);
        dir.file("pso", c.pso);
        dir.file("network.nn", "a network trained earlier");
        const RunResult r = run_swarmnet(dir.path(), std::string(c.mode) + " net samples pso");
        EXPECT_EQ(r.status, c.status);
        EXPECT_TRUE(std::regex_search(r.err, std::regex(c.message))) << r.err;
        EXPECT_EQ(read_file(dir / "network.nn"), "a network trained earlier");
        EXPECT_FALSE(fs::exists(dir / "stats.cvs"));
        EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 4)
            << "no temporary or partial file is left";
    }
    ScratchDir dir;
    dir.file("broken.nn", std::string(10, '\1'));
    const RunResult broken = run_swarmnet(dir.path(), "broken.nn", "1 2\n");
    EXPECT_EQ(broken.status, 217);
    EXPECT_EQ(broken.out, "");
    EXPECT_NE(broken.err.find("Error in network file broken.nn: "), std::string::npos) << broken.err;
    // A network whose ranges no training accepts would answer NaN: it is refused, not queried.
    for (const bool input : {true, false}) {
        swarmnet::Network wide{{1, 1}, {0.5f, 0.5f}, {-1, 1}, {0, 1}};
        (input ? wide.in_ranges : wide.out_ranges) = {-2e38f, 2e38f};
        swarmnet::save_network(wide, dir / "wide.nn");
        const RunResult refused = run_swarmnet(dir.path(), "wide.nn", "1\n");
        EXPECT_EQ(refused.status, 217);
        EXPECT_EQ(refused.out, "");
        EXPECT_NE(refused.err.find(std::string("Error in network file wide.nn: the range of ") +
                                   (input ? "input" : "output") + " 1, from -2e+38 to 2e+38, is too wide"),
                  std::string::npos)
            << refused.err;
    }
}

// An allocation that fails past the memory estimate (here under an address
// space cap below what the population takes) ends with the memory refusal's
// status and message, not with an uncaught exception's abort (134). Not under
// the sanitizers, whose shadow memory alone passes any such cap.
TEST(CommandLine, AllocationFailureIsTheMemoryRefusal) {
#ifdef SWARMNET_SANITIZED
    GTEST_SKIP() << "the sanitizers' shadow memory does not fit a 2 GiB address space";
#endif
    // 125 networks of 1,004,002 weights: about 3.5 GiB by the estimate, within
    // the memory of any machine that runs the suite, above the cap.
    if (static_cast<int64_t>(sysconf(_SC_PHYS_PAGES)) * sysconf(_SC_PAGE_SIZE) < (int64_t{5} << 30)) {
        GTEST_SKIP() << "the estimate of 3.5 GiB needs a machine of 5 GiB or more";
    }
    ScratchDir dir;
    dir.file("wide.nnet", "1 1000 1000 1\n");
    dir.file("wide.samples", "1 1\n0 1\n0 1\n0 0\n1 1\n");
    dir.file("wide.pso", "Population size: 125\nIterations: 1\n");
    const RunResult r = run_command(
        dir.path(), "ulimit -v 2097152 && '" SWARMNET_BINARY "' train wide.nnet wide.samples wide.pso wide.nn");
    EXPECT_EQ(r.status, 240) << r.err;
    EXPECT_EQ(r.err, std::string(swarmnet::kOutOfMemoryMessage) + "\n");
    EXPECT_FALSE(fs::exists(dir / "wide.nn"));
}

// The network file holds the swarm's best: its error on the training samples is
// the one the last progress line printed (the last pass here is a multiple of
// 50), not the larger error of the best network of the last positions.
TEST(CommandLine, SavedNetworkIsTheSwarmsBest) {
    const std::string examples = SWARMNET_SOURCE_DIR "/examples/iris/";
    std::istringstream samples(read_file(examples + "iris.samples"));
    int inputs = 0, outputs = 0;
    samples >> inputs >> outputs;
    float range_bound = 0.0f;
    for (int i = 0; i < 2 * (inputs + outputs); ++i) samples >> range_bound;
    std::vector<std::vector<float>> x, t;
    for (float value; samples >> value;) {
        x.push_back({value});
        for (int i = 1; i < inputs; ++i) samples >> value, x.back().push_back(value);
        t.emplace_back(outputs);
        for (float& target : t.back()) samples >> target;
    }
    ASSERT_EQ(x.size(), 105u);

    // Seeds whose last positions hold no network as good as the swarm's best.
    for (int seed : {2, 4, 6, 8}) {
        SCOPED_TRACE(seed);
        ScratchDir dir;
        dir.file("pso", "Population size: 32\nIterations: 100\nSeed: " + std::to_string(seed) + "\n");
        const RunResult r = run_swarmnet(
            dir.path(), "train '" + examples + "iris.nnet' '" + examples + "iris.samples' pso iris.nn");
        ASSERT_EQ(r.status, 0) << r.err;
        const size_t last = r.out.rfind("Swarm fitness (100) = ");
        ASSERT_NE(last, std::string::npos) << r.out;
        const double printed = std::stod(r.out.substr(last + 22));

        NeuralNetworks saved(dir / "iris.nn");
        float sum = 0.0f;
        for (size_t s = 0; s < x.size(); ++s) {
            const std::vector<float> y = saved(x[s]);
            for (int k = 0; k < outputs; ++k) sum = sum + (y[k] - t[s][k]) * (y[k] - t[s][k]);
        }
        EXPECT_NEAR(sum / static_cast<float>(x.size() * outputs), printed, 5e-6 * printed);
    }
}

// With held-out samples a "Validation error (N)" line, the least held-out
// error so far in the progress lines' format, follows each progress line; the
// "Swarm fitness" lines are those of the training without them, and the
// network saved is the one of the printed held-out error.
TEST(CommandLine, HeldOutSamplesPrintTheirErrorAndChooseTheNetworkSaved) {
    const std::string examples = SWARMNET_SOURCE_DIR "/examples/diabetes/";
    ScratchDir dir;
    const std::string settings = "Population size: 32\nIterations: 200\nSeed: 3\n";
    dir.file("plain.pso", settings);
    dir.file("held.pso", settings + "Validation samples: " + examples + "diabetes.test.samples\n");
    const std::string files = "train '" + examples + "diabetes.nnet' '" + examples + "diabetes.samples' ";
    const RunResult plain = run_swarmnet(dir.path(), files + "plain.pso plain.nn");
    const RunResult held = run_swarmnet(dir.path(), files + "held.pso held.nn");
    ASSERT_EQ(plain.status, 0) << plain.err;
    ASSERT_EQ(held.status, 0) << held.err;
    EXPECT_EQ(held.err, "");
    std::vector<std::string> fitness_lines, validation_lines;
    const std::vector<std::string> lines = lines_of(held.out);
    for (size_t k = 0; k < lines.size(); ++k) {
        if (lines[k].rfind("Swarm fitness (", 0) != 0) continue;
        fitness_lines.push_back(lines[k]);
        ASSERT_LT(k + 1, lines.size());
        const std::string moves = lines[k].substr(15, lines[k].find(')') - 15);
        EXPECT_EQ(lines[k + 1].rfind("Validation error (" + moves + ") = ", 0), 0u) << held.out;
        validation_lines.push_back(lines[k + 1]);
    }
    std::vector<std::string> plain_fitness_lines;
    for (const std::string& line : lines_of(plain.out)) {
        if (line.rfind("Swarm fitness (", 0) == 0) plain_fitness_lines.push_back(line);
        EXPECT_EQ(line.rfind("Validation", 0), std::string::npos) << "a line of held-out samples without them";
    }
    EXPECT_EQ(fitness_lines, plain_fitness_lines);
    ASSERT_EQ(validation_lines.size(), 5u);

    const swarmnet::Samples held_out = swarmnet::read_samples(examples + "diabetes.test.samples", {});
    std::ostringstream error;
    error << static_cast<double>(swarmnet::mean_squared_error(swarmnet::load_network(dir / "held.nn"), held_out));
    EXPECT_EQ(validation_lines.back(), "Validation error (200) = " + error.str());
    EXPECT_TRUE(read_file(dir / "held.nn") != read_file(dir / "plain.nn")) << "the fixture keeps the same network";
}
