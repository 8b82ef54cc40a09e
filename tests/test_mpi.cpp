// Data-parallel training: the shares of the samples, and (in an MPI build)
// jobs of several processes started through the MPI launcher.
#include <unistd.h>

#include <cmath>
#include <regex>

#include "mpi_job.h"
#include "test_support.h"

TEST(MpiJob, SharesAreContiguousAndDifferByAtMostOne) {
    const struct {
        int samples, size;
    } cases[] = {{10, 3}, {9, 3}, {3, 3}, {100000, 4}, {7, 1}, {1000003, 7}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.samples) + " samples, " + std::to_string(c.size) + " ranks");
        int next = 0;
        int smallest = c.samples, largest = 0;
        for (int rank = 0; rank < c.size; ++rank) {
            const mpi_job::Share share = mpi_job::share_of(c.samples, rank, c.size);
            EXPECT_EQ(share.first, next);
            next = share.first + share.count;
            smallest = std::min(smallest, share.count);
            largest = std::max(largest, share.count);
        }
        EXPECT_EQ(next, c.samples);
        EXPECT_LE(largest - smallest, 1);
    }
    EXPECT_EQ(mpi_job::share_of(10, 0, 3).count, 4);  // the first ranks keep the extra samples
    EXPECT_EQ(mpi_job::share_of(10, 2, 3).first, 7);
}

#if defined(SWARMNET_MPIEXEC)

namespace {

// The launcher, with every process on this host and MPI's traffic on shared
// memory and the loopback interface; as many processes as asked even on a
// machine with fewer cores.
std::string mpiexec() {
    std::string command = "'" SWARMNET_MPIEXEC "' --oversubscribe --mca btl self,vader --mca oob_tcp_if_include lo";
    if (geteuid() == 0) command += " --allow-run-as-root";
    return command;
}

// The launcher for a test: a job that hangs fails after two minutes.
std::string launcher() { return "timeout 120 " + mpiexec(); }

RunResult run_job(const fs::path& folder, int processes, const std::string& arguments) {
    return run_command(folder, launcher() + " -np " + std::to_string(processes) +
                                   " '" SWARMNET_BINARY "' " + arguments);
}

// Timing figures vary from run to run; everything else must not.
std::string without_times(const std::string& out) {
    return std::regex_replace(out, std::regex(" took [0-9]+\\.[0-9] ms"), " took _ ms");
}

int count_of(const std::string& text, const std::string& part) {
    int count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

// A one-input regression of 40 samples, so three processes keep 14, 13 and 13.
struct RegressionFiles {
    ScratchDir dir;
    std::vector<std::pair<float, float>> samples;
    RegressionFiles() {
        dir.file("net", "1 6 1\n");
        std::string text = "1 1\n0 4\n-1 1\n";
        for (int s = 0; s < 40; ++s) {
            const float x = 0.1f * static_cast<float>(s);
            const float y = std::sin(1.5f * x) * std::exp(-0.3f * x);
            samples.emplace_back(x, y);
            text += std::to_string(x) + " " + std::to_string(y) + "\n";
        }
        dir.file("samples", text);
    }
    // The network file's error over every sample, through the host path.
    double saved_error(const std::string& network_file) {
        NeuralNetworks net(dir / network_file);
        double sum = 0.0;
        for (const auto& [x, y] : samples) {
            const double d = net({x})[0] - y;
            sum += d * d;
        }
        return sum / static_cast<double>(samples.size());
    }
};

// The error of the last "Swarm fitness" line.
double last_fitness(const std::string& out) {
    double value = NAN;
    for (const std::string& line : lines_of(out)) {
        if (line.rfind("Swarm fitness (", 0) == 0) value = std::stod(line.substr(line.find(" = ") + 3));
    }
    return value;
}

}  // namespace

TEST(MpiTraining, OneProcessUnderTheLauncherIsAPlainRun) {
    RegressionFiles files;
    files.dir.file("pso", "Iterations: 60\nSeed: 7\n");
    const RunResult plain = run_swarmnet(files.dir.path(), "train net samples pso plain.nn");
    const RunResult one = run_job(files.dir.path(), 1, "train net samples pso one.nn");
    ASSERT_EQ(plain.status, 0) << plain.err;
    ASSERT_EQ(one.status, 0) << one.err;
    EXPECT_EQ(without_times(one.out), without_times(plain.out));
    EXPECT_EQ(read_file(files.dir / "one.nn"), read_file(files.dir / "plain.nn"));
}

// Several processes print the same lines and save the same network as one
// process, on the regression above and on the bundled examples (their own
// seeded settings): the error sums are exact, so a split of the samples changes
// no bit. The printed error is the saved network's.
TEST(MpiTraining, SeveralProcessesAgreeWithOne) {
    RegressionFiles files;
    files.dir.file("pso", "Iterations: 100\nSeed: 11\n");
    // The weight penalty and the progress lines' error of the swarm's best are the same on every process.
    files.dir.file("penalised.pso", "Iterations: 100\nSeed: 11\nAlpha: 0.01\n");
    const std::string examples = SWARMNET_SOURCE_DIR "/examples/";
    // Every process checks the swarm's bests on the held-out samples alike
    // and stops at the same move.
    files.dir.file("held.pso", "Iterations: 3000\nSeed: 11\nPatience: 60\nValidation samples: " + examples +
                                   "diabetes/diabetes.test.samples\n");
    const struct {
        const char* name;
        std::string arguments;  // the three input files
    } cases[] = {
        {"regression", "net samples pso"},
        {"regression with a weight penalty", "net samples penalised.pso"},
        {"iris", "'" + examples + "iris/iris.nnet' '" + examples + "iris/iris.samples' '" + examples + "iris/iris.pso'"},
        {"diabetes", "'" + examples + "diabetes/diabetes.nnet' '" + examples + "diabetes/diabetes.samples' '" +
                         examples + "diabetes/diabetes.pso'"},
        {"diabetes with held-out samples",
         "'" + examples + "diabetes/diabetes.nnet' '" + examples + "diabetes/diabetes.samples' held.pso"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const RunResult single = run_swarmnet(files.dir.path(), "train " + c.arguments + " single.nn");
        ASSERT_EQ(single.status, 0) << single.err;
        for (int processes : {2, 3}) {
            SCOPED_TRACE(std::to_string(processes) + " processes");
            const std::string file = "job" + std::to_string(processes) + ".nn";
            const RunResult job = run_job(files.dir.path(), processes, "train " + c.arguments + " " + file);
            ASSERT_EQ(job.status, 0) << job.err;
            EXPECT_EQ(job.err, "");
            EXPECT_EQ(count_of(job.out, "Swarm fitness ("), count_of(single.out, "Swarm fitness (")) << "rank 0 alone prints";
            EXPECT_EQ(without_times(job.out), without_times(single.out));
            EXPECT_EQ(read_file(files.dir / file), read_file(files.dir / "single.nn"));
        }
    }
    const RunResult single = run_swarmnet(files.dir.path(), "train net samples pso single.nn");
    EXPECT_NEAR(files.saved_error("single.nn"), last_fitness(single.out), 1e-5 * last_fitness(single.out));
}

// A job of two processes killed (SIGKILL to every process) three times, each
// time started again, goes on from rank 0's checkpoint exactly: it saves the
// network of one uninterrupted process. Each kill waits for the round's
// progress line at or past a move far from the training's end (and for a
// checkpoint), so that it always lands while the job trains, however loaded
// the machine. A job of another size refuses that checkpoint, which splits the
// samples otherwise.
TEST(MpiTraining, KilledJobResumesExactly) {
    RegressionFiles files;
    // Few passes: on a loaded machine every pass of a job waits for both
    // processes to get a core. The kills come early, the last one still 2900
    // passes before the end (about 0.3 s on an idle machine, where the watch
    // below reacts within a few milliseconds), so that a watch that a loaded
    // machine leaves unscheduled for a while still finds the job training.
    const std::string settings = "Iterations: 4000\nSeed: 13\n";
    files.dir.file("plain.pso", settings);
    files.dir.file("ck.pso", settings + "Checkpoint: run.ckpt\nCheckpoint every: 0.05\n");
    const RunResult single = run_swarmnet(files.dir.path(), "train net samples plain.pso plain.nn");
    ASSERT_EQ(single.status, 0) << single.err;
    bool resumes = false;
    for (const char* kill_at : {"300", "700", "1100"}) {
        SCOPED_TRACE(std::string("killed at move ") + kill_at);
        files.dir.file("kill.sh", mpiexec() + " -np 2 '" SWARMNET_BINARY "' train net samples ck.pso job.nn &\n"
                                  "job=$!\n"
                                  "moves() { sed -n 's/^Swarm fitness (\\([0-9]*\\)).*/\\1/p' .stdout | tail -n 1; }\n"
                                  "until { [ -e run.ckpt ] && [ \"$(moves)\" -ge " + std::string(kill_at) +
                                  " ] 2>/dev/null; } || ! kill -0 $job 2>/dev/null; do sleep 0.005; done\n"
                                  "kill -KILL $(pgrep -P $job) 2>/dev/null\n"
                                  "wait $job\n");
        const RunResult round = run_command(files.dir.path(), "timeout 120 sh kill.sh");
        ASSERT_TRUE(fs::exists(files.dir / "run.ckpt")) << "the job was not killed while it trained\n" << round.out;
        EXPECT_EQ(round.out.find("Resuming from checkpoint run.ckpt at move ") != std::string::npos, resumes)
            << round.out;
        resumes = true;
        // A process that outlived the others a moment may have been stopped
        // by the launcher's SIGTERM instead, and saved; only the checkpoint counts.
        fs::remove(files.dir / "job.nn");
    }
    const std::string checkpoint = read_file(files.dir / "run.ckpt");
    const RunResult other_size = run_swarmnet(files.dir.path(), "train net samples ck.pso one.nn");
    EXPECT_EQ(other_size.status, 199);
    EXPECT_NE(other_size.err.find("it was written by a job of 2 process(es), but this job has 1"), std::string::npos)
        << other_size.err;
    EXPECT_EQ(read_file(files.dir / "run.ckpt"), checkpoint);

    const RunResult resumed = run_job(files.dir.path(), 2, "train net samples ck.pso job.nn");
    ASSERT_EQ(resumed.status, 0) << resumed.err << resumed.out;
    EXPECT_NE(resumed.out.find("Resuming from checkpoint run.ckpt at move "), std::string::npos) << resumed.out;
    EXPECT_EQ(read_file(files.dir / "job.nn"), read_file(files.dir / "plain.nn"));
    EXPECT_FALSE(fs::exists(files.dir / "run.ckpt"));
}

// Rank 0's clock ends the training: every process stops at the same pass (a
// process that went on alone would wait for the others for ever).
TEST(MpiTraining, TimeLimitEndsEveryProcessAtOnePass) {
    RegressionFiles files;
    files.dir.file("pso", "Time: 0.3\n");
    const RunResult r = run_job(files.dir.path(), 3, "train net samples pso");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\nNN training took "), std::string::npos) << r.out;
    EXPECT_TRUE(fs::exists(files.dir / "network.nn"));
}

// A stop asked for from outside (SIGTERM to every process, as a batch system
// sends it, or to one process alone) stops every process at one pass, rank 0
// saves the network before any process leaves, and the job ends with 128 + 15.
TEST(MpiTraining, InterruptStopsEveryProcessAtOnePass) {
    RegressionFiles files;
    files.dir.file("pso", "Time: 60\n");
    const struct {
        const char* name;
        const char* signalled;  // which of the launcher's children get SIGTERM
    } cases[] = {
        {"every process", "$(pgrep -P $job)"},
        {"rank 1 alone",
         "$(for p in $(pgrep -P $job); do grep -qxz OMPI_COMM_WORLD_RANK=1 /proc/$p/environ && echo $p; done)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(files.dir / "network.nn");
        files.dir.file("stop.sh", mpiexec() + " -np 3 '" SWARMNET_BINARY "' train net samples pso &\n"
                                  "job=$!\n"
                                  "until grep -q 'Swarm fitness (0)' .stdout; do sleep 0.1; done\n"
                                  "kill -TERM " + std::string(c.signalled) + "\n"
                                  "wait $job\n");
        const RunResult r = run_command(files.dir.path(), "timeout 120 sh stop.sh");
        EXPECT_EQ(r.status, 143) << r.err;
        EXPECT_NE(r.out.find("\nTraining interrupted after "), std::string::npos) << r.out;
        EXPECT_TRUE(fs::exists(files.dir / "network.nn"));
    }
}

// Rank 0 alone reads the three files and hands them out: a job whose other
// processes are given other files, or none that exist, or a PSO file on
// standard input (which Open MPI gives to rank 0 alone), trains as the job
// that reads the same files everywhere, and makes the same exchanges on every
// process (settings that differ between processes once left them waiting for
// each other for ever: the launcher's timeout fails such a job).
TEST(MpiTraining, RankZeroAloneReadsTheInputs) {
    RegressionFiles files;
    const std::string settings = "Iterations: 60\nSeed: 7\n";
    files.dir.file("pso", settings);
    files.dir.file("other.pso", "Time: 1\nPopulation size: 5\nSeed: 3\n");
    const RunResult reference = run_job(files.dir.path(), 2, "train net samples pso reference.nn");
    ASSERT_EQ(reference.status, 0) << reference.err;
    const std::string rank_0 = " -np 1 '" SWARMNET_BINARY "' train net samples pso ";
    const std::string rank_1 = " : -np 1 '" SWARMNET_BINARY "' train ";
    const struct {
        const char* name;
        std::string command;  // writes the network file "job.nn"
        std::string input;
    } cases[] = {
        {"PSO settings on standard input",
         launcher() + " -np 2 '" SWARMNET_BINARY "' train net samples /dev/stdin job.nn", settings},
        {"rank 1 given missing files", launcher() + rank_0 + "job.nn" + rank_1 + "none none none job.nn", ""},
        {"rank 1 given other PSO settings", launcher() + rank_0 + "job.nn" + rank_1 + "net samples other.pso job.nn", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(files.dir / "job.nn");
        const RunResult r = run_command(files.dir.path(), c.command, c.input);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(without_times(r.out), without_times(reference.out));
        EXPECT_EQ(read_file(files.dir / "job.nn"), read_file(files.dir / "reference.nn"));
    }
}

// A fatal error ends the whole job with its status and its message, printed
// once, and leaves no network file: an input error, which is rank 0's alone
// whatever the others were given, and an error of any one process.
TEST(MpiTraining, FatalErrorsEndTheWholeJob) {
    RegressionFiles files;
    files.dir.file("pso", "Iterations: 20\n");
    files.dir.file("two", "1 1\n0 4\n-1 1\n0.5 0.1\n1.5 0.2\n");
    files.dir.file("wide", "2 1\n0 1\n0 1\n0 1\n0 0 0\n0 1 1\n1 0 1\n");
    const std::string job = launcher() + " -np 3 '" SWARMNET_BINARY "' ";
    const std::string good = " -np 1 '" SWARMNET_BINARY "' train net samples pso";
    const std::string rank_0_alone_lacks_samples =
        launcher() + " -np 1 '" SWARMNET_BINARY "' train net missing pso :" + good + " :" + good;
    const std::string rank_1_alone_fails =
        launcher() + good + " : -np 1 '" SWARMNET_BINARY "' timings net samples pso :" + good;
    const struct {
        const char* name;
        std::string command;
        int status;
        const char* message;
    } cases[] = {
        {"missing network configuration", job + "train none samples pso", 253, "Error opening file: none"},
        {"missing samples", job + "train net missing pso", 249, "Error opening file: missing"},
        {"rank 0 alone given missing samples", rank_0_alone_lacks_samples, 249, "Error opening file: missing"},
        {"samples of another input size", job + "train net wide pso", 107,
         "Input size from config file does not match data input size"},
        {"missing PSO parameters", job + "train net samples none", 18, "Error opening file: none"},
        {"rank 1 alone: another mode", rank_1_alone_fails, 189, "The timings mode runs as one process"},
        {"rank 0 alone: network file not created",
         launcher() + " -np 3 '" SWARMNET_BINARY "' train net samples pso no/such/folder.nn", 201,
         "Error opening file: no/such/folder.nn"},
        {"fewer samples than processes", launcher() + " -np 3 '" SWARMNET_BINARY "' train net two pso", 190,
         "The training samples file holds 2 samples, fewer than the 3 processes"},
        {"timings mode", launcher() + " -np 2 '" SWARMNET_BINARY "' timings net samples pso", 189,
         "The timings mode runs as one process, but this job has 2"},
        {"query mode", launcher() + " -np 2 '" SWARMNET_BINARY "' network.nn", 189,
         "The network query mode runs as one process, but this job has 2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const RunResult r = run_command(files.dir.path(), c.command);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(count_of(r.err, c.message), 1) << r.err;
        EXPECT_FALSE(fs::exists(files.dir / "network.nn"));
    }
}

// What does not end the job (a warning on an input file, which rank 0 alone
// reads) or ends it without error() (the usage text, which every process
// meets alike) is said once, by rank 0.
TEST(MpiTraining, WarningsAndUsageArePrintedOnce) {
    RegressionFiles files;
    files.dir.file("pso", "Iterations: 20\nNo such key: 1\n");
    files.dir.file("trailing", read_file(files.dir / "samples") + "end\n");
    const struct {
        const char* name;
        std::string arguments;
        int status;
        const char* message;
    } cases[] = {
        {"unknown key in the PSO parameters file", "train net samples pso", 0, "\"No such key\" is not a key"},
        {"text after the samples", "train net trailing pso", 0, "reading stopped at sample 41"},
        {"no argument", "", 255, "Wrong number of command line arguments."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const RunResult r = run_job(files.dir.path(), 3, c.arguments);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(count_of(r.err, c.message), 1) << r.err;
    }
}

namespace {

// A samples file of several reads of the samples reader (16 MiB each): 1.2
// million samples of 2 inputs and 1 output, every value on a line of its own
// (9 bytes), so that a read ends inside a sample. The samples at the ends of
// the shares of 3 processes have targets far out of the others' range, so
// that one lost, doubled or moved there changes the printed errors.
struct LargeSamplesFiles {
    ScratchDir dir;
    std::string text = "2 1\n0 1\n0 1\n0 1\n";
    LargeSamplesFiles() {
        dir.file("net", "2 4 1\n");
        text.reserve(text.size() + 9 * 3 * 1200000);
        const long outliers[] = {0, 399999, 400000, 799999, 800000, 1199999};
        char value[16];
        for (long s = 0; s < 1200000; ++s) {
            for (long k = 0; k < 3; ++k) {
                std::snprintf(value, sizeof value, "0.%06ld\n", (s * 7919 + k * 104729) % 1000000);
                text += value;
            }
            const long* outlier = std::find(std::begin(outliers), std::end(outliers), s);
            if (outlier != std::end(outliers)) {
                text.resize(text.size() - 9);
                text += std::to_string(1000 * (outlier - outliers + 1)) + "\n";
            }
        }
        dir.file("samples", text);
    }
};

}  // namespace

// A regular samples file is read twice by rank 0, which sends the shares as
// its second reading reaches them; a pipe is read once and held whole. Both
// give every process the same share, so the same training and network.
TEST(MpiSamples, StreamedSharesTrainAsHeldOnes) {
    LargeSamplesFiles files;
    files.dir.file("pso", "Iterations: 10\nPopulation size: 4\nSeed: 5\n");
    const RunResult streamed = run_job(files.dir.path(), 3, "train net samples pso streamed.nn");
    const RunResult held = run_command(files.dir.path(),
                                       launcher() + " -np 3 '" SWARMNET_BINARY "' train net /dev/stdin pso held.nn",
                                       files.text);
    ASSERT_EQ(streamed.status, 0) << streamed.err;
    ASSERT_EQ(held.status, 0) << held.err;
    EXPECT_EQ(streamed.err, "");
    EXPECT_EQ(without_times(streamed.out), without_times(held.out));
    EXPECT_EQ(read_file(files.dir / "streamed.nn"), read_file(files.dir / "held.nn"));
}

// What the end of a large file holds is found by rank 0's first reading,
// before any share is sent: a refusal ends the job with one process's
// message and status, printed once; a warning is printed once and the job
// trains on the samples before it.
TEST(MpiSamples, LateRefusalsAndWarningsAreOneProcesss) {
    LargeSamplesFiles files;
    files.dir.file("pso", "MSE: 1e30\nPopulation size: 4\n");
    const struct {
        const char* name;
        const char* tail;
        int status;
        const char* message;
    } cases[] = {
        {"a last sample cut short", "0.5\n0.5\n", 246, "sample 1200001 is incomplete"},
        {"a word that is not a number inside the last sample", "0.5\nx\n0.5\n", 246, "sample 1200001 is incomplete"},
        {"text after the samples", "end\n", 0, "reading stopped at sample 1200001, at \"end\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        files.dir.file("late", files.text + c.tail);
        const RunResult one = run_swarmnet(files.dir.path(), "train net late pso one.nn");
        const RunResult job = run_job(files.dir.path(), 3, "train net late pso job.nn");
        EXPECT_EQ(one.status, c.status) << one.err;
        EXPECT_EQ(job.status, c.status) << job.err;
        EXPECT_EQ(count_of(one.err, c.message), 1) << one.err;
        EXPECT_EQ(count_of(job.err, lines_of(one.err).front()), 1) << job.err;
        EXPECT_EQ(fs::exists(files.dir / "job.nn"), c.status == 0);
        fs::remove(files.dir / "job.nn");
    }
}

// A samples file that changes between rank 0's two readings (here: after the
// first, while rank 0 waits for the PSO settings from a FIFO) ends the job:
// the shares already sent may not be the file's. Whatever the second reading
// finds (more samples, a sample it refuses, another header), the file changed.
TEST(MpiSamples, AFileThatChangesBetweenTheReadingsEndsTheJob) {
    RegressionFiles files;
    const std::string text = read_file(files.dir / "samples");
    size_t sample_30 = 0;  // the second value of the 30th sample, after 3 lines of header and ranges
    for (int line = 0; line < 32; ++line) sample_30 = text.find('\n', sample_30) + 1;
    sample_30 = text.find(' ', sample_30) + 1;
    const struct {
        const char* name;
        std::string change;
    } cases[] = {
        {"a sample added", "echo '4 0.1' >>samples"},
        {"a sample's value made text", "printf x | dd of=samples bs=1 seek=" + std::to_string(sample_30) +
                                           " conv=notrunc 2>/dev/null"},
        {"another header", "printf 2 | dd of=samples bs=1 conv=notrunc 2>/dev/null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        files.dir.file("samples", text);
        fs::remove(files.dir / "pso.fifo");
        files.dir.file("change.sh", "mkfifo pso.fifo\n" + mpiexec() + " -np 3 '" SWARMNET_BINARY
                                        "' train net samples pso.fifo &\n"
                                        "job=$!\n"
                                        "exec 3>pso.fifo\n"  // returns once rank 0 opens it: the first reading is done
                                        + c.change + "\n"
                                        "echo 'Iterations: 20' >&3\n"
                                        "exec 3>&-\n"
                                        "wait $job\n");
        const RunResult r = run_command(files.dir.path(), "timeout 120 sh change.sh");
        EXPECT_EQ(r.status, 188) << r.err;
        EXPECT_EQ(count_of(r.err, "Error in training samples file samples: it changed while it was read"), 1)
            << r.err;
        EXPECT_FALSE(fs::exists(files.dir / "network.nn"));
    }
}

namespace {

// Two network namespaces of this test's own, joined by a veth pair with an
// address on each end, each namespace standing for a host. Removed, with
// whatever still runs in them, when the test ends, also when it fails.
class HostPair {
public:
    static constexpr const char* kAddress[2] = {"10.77.0.1", "10.77.0.2"};
    static constexpr const char* kInterface = "swn";  // the veth end in each namespace

    // `folder` keeps the commands' output; empty why_not() when both hosts are up.
    explicit HostPair(const fs::path& folder) : folder_(folder) {
        if (geteuid() != 0) {
            why_not_ = "making network namespaces needs root";
            return;
        }
        if (run_command(folder_, "command -v ip").status != 0) {
            why_not_ = "making network namespaces needs ip (iproute2)";
            return;
        }
        const std::string tag = "swarmnet-" + std::to_string(getpid()) + "-";
        for (int h = 0; h < 2; ++h) {
            const std::string ns = tag + std::to_string(h);
            const RunResult made = run_command(folder_, "ip netns add " + ns);
            if (made.status != 0) {
                why_not_ = "cannot make a network namespace: " + made.err;
                return;
            }
            namespace_[h] = ns;
        }
        const std::string link = std::string("ip link add ") + kInterface + " netns " + namespace_[0] +
                                 " type veth peer name " + kInterface + " netns " + namespace_[1];
        std::string setup = link;
        for (int h = 0; h < 2; ++h) {
            const std::string in = " && ip -n " + namespace_[h];
            setup += in + " addr add " + kAddress[h] + "/30 dev " + kInterface + in + " link set " +
                     kInterface + " up" + in + " link set lo up";
        }
        const RunResult linked = run_command(folder_, setup);
        if (linked.status != 0) why_not_ = "cannot link the two network namespaces: " + linked.err;
    }
    ~HostPair() {
        for (const std::string& ns : namespace_) {
            if (ns.empty()) continue;
            run_command(folder_, "ip netns pids " + ns + " | xargs -r kill -9; ip netns del " + ns);
        }
    }
    HostPair(const HostPair&) = delete;
    HostPair& operator=(const HostPair&) = delete;

    const std::string& why_not() const { return why_not_; }
    const std::string& name(int h) const { return namespace_[h]; }

private:
    fs::path folder_;
    std::string namespace_[2];
    std::string why_not_;
};

}  // namespace

// A job of two hosts, each process in its own network namespace, talking over
// TCP on the link between them alone (no shared memory), with the inputs only
// in rank 0's folder: it saves what a job of two processes on one host saves.
TEST(MpiAcrossHosts, TwoHostsOverTcpSaveWhatOneHostSaves) {
    RegressionFiles files;  // in rank 0's folder
    files.dir.file("pso", "Iterations: 60\nSeed: 7\n");
    const ScratchDir elsewhere;  // rank 1's folder, empty
    const HostPair hosts(files.dir.path());
    if (!hosts.why_not().empty()) GTEST_SKIP() << hosts.why_not();

    // Open MPI starts the daemon of a host through this "remote shell": it
    // enters the host's namespace and runs the command line it is given there.
    const std::string agent = files.dir.file(
        "agent.sh", std::string("#!/bin/sh\ncase \"$1\" in\n") +
                        "  " + HostPair::kAddress[0] + ") ns=" + hosts.name(0) + " ;;\n" +
                        "  " + HostPair::kAddress[1] + ") ns=" + hosts.name(1) + " ;;\n" +
                        "  *) echo \"no such host: $1\" >&2; exit 1 ;;\n" +
                        "esac\nshift\necho \"$ns\" >>'" + (files.dir / "entered") + "'\n" +
                        "exec ip netns exec \"$ns\" sh -c \"$*\"\n");
    fs::permissions(agent, fs::perms::owner_exec, fs::perm_options::add);
    const std::string rank = " '" SWARMNET_BINARY "' train net samples pso hosts.nn";
    // One core each would be the same core 0 on both "hosts".
    const std::string job =
        "timeout 120 ip netns exec " + hosts.name(0) + " '" SWARMNET_MPIEXEC "' --allow-run-as-root" +
        " --bind-to none --mca plm_rsh_agent '" + agent + "' --mca btl tcp,self" +
        " --mca btl_tcp_if_include " + HostPair::kInterface + " --mca oob_tcp_if_include " +
        HostPair::kInterface + " -np 1 -host " + HostPair::kAddress[0] + " -wdir '" +
        files.dir.path().string() + "'" + rank + " : -np 1 -host " + HostPair::kAddress[1] +
        " -wdir '" + elsewhere.path().string() + "'" + rank;
    const RunResult across = run_command(files.dir.path(), job);
    ASSERT_EQ(across.status, 0) << across.err;
    EXPECT_EQ(read_file(files.dir / "entered"), hosts.name(1) + "\n") << "rank 1 ran on the other host";
    EXPECT_TRUE(fs::is_empty(elsewhere.path()));

    const RunResult one_host = run_job(files.dir.path(), 2, "train net samples pso one_host.nn");
    ASSERT_EQ(one_host.status, 0) << one_host.err;
    EXPECT_EQ(without_times(across.out), without_times(one_host.out));
    EXPECT_EQ(read_file(files.dir / "hosts.nn"), read_file(files.dir / "one_host.nn"));
}

#endif
