// Checkpoints: a training killed at any moment and started again with the same
// command writes the network an uninterrupted training writes; a checkpoint
// that is another training's, or damaged, is refused and left as it was.
#include <sys/wait.h>

#include <cstdio>
#include <map>
#include <random>
#include <regex>

#include "checkpoint.h"
#include "test_support.h"

namespace {

const std::string kDiabetes = SWARMNET_SOURCE_DIR "/examples/diabetes/";

// The diabetes example (10 inputs, 354 samples) in a scratch folder, with a
// PSO file of the given settings, once without and once with a checkpoint.
struct TrainingFiles {
    ScratchDir dir;
    explicit TrainingFiles(const std::string& settings, const std::string& every = "0.05") {
        dir.file("net", read_file(kDiabetes + "diabetes.nnet"));
        dir.file("samples", read_file(kDiabetes + "diabetes.samples"));
        dir.file("plain.pso", settings);
        dir.file("ck.pso", settings + "Checkpoint: run.ckpt\nCheckpoint every: " + every + "\n");
    }
    std::string checkpoint() const { return dir / "run.ckpt"; }
};

// The "Swarm fitness (N) = E" lines of `out`, by N.
std::map<int, std::string> progress_lines(const std::string& out) {
    std::map<int, std::string> lines;
    for (const std::string& line : lines_of(out)) {
        if (line.rfind("Swarm fitness (", 0) == 0) lines[std::stoi(line.substr(15))] = line;
    }
    return lines;
}

int resumed_at(const std::string& out) {
    std::smatch m;
    if (!std::regex_search(out, m, std::regex("Resuming from checkpoint run.ckpt at move ([0-9]+)\n"))) return -1;
    return std::stoi(m[1]);
}

// Waits for the training `pid` to end; true when it ended by itself (not killed).
bool wait_for(pid_t pid, int& status) {
    int raw = 0;
    if (waitpid(pid, &raw, 0) != pid) return false;
    status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -WTERMSIG(raw);
    return WIFEXITED(raw);
}

// Starts the training, waits until it has written a checkpoint and sends
// `signal_number` a moment later; returns its exit status (minus the signal's
// number when the signal ended it).
int interrupt_training(const TrainingFiles& files, int signal_number, int delay_ms) {
    const pid_t pid = start_swarmnet(files.dir.path(), {"train", "net", "samples", "ck.pso", "ck.nn"});
    for (int tick = 0; tick < 1200 && !fs::exists(files.checkpoint()); ++tick) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) return 0;  // already done
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    kill(pid, signal_number);
    int status = 0;
    wait_for(pid, status);
    return status;
}

TrainingState read_checkpoint(const std::string& path, CheckpointFingerprint& fingerprint) {
    return parse_checkpoint(path, read_checkpoint_file(path), fingerprint);
}

// A seeded library training of `iterations` moves on the diabetes samples
// that writes its checkpoints to `checkpoint`.
PsoParameters library_checkpoint_settings(int iterations, const std::string& checkpoint) {
    PsoParameters settings;
    settings.iterations = iterations;
    settings.time = 0;
    settings.seedGiven = true;
    settings.seed = 2;
    settings.checkpointGiven = true;
    std::snprintf(settings.checkpoint, sizeof settings.checkpoint, "%s", checkpoint.c_str());
    return settings;
}

// Options that stop a library training at its progress step of `moves`.
swarmnet::TrainOptions stop_at(int moves) {
    swarmnet::TrainOptions options;
    options.on_progress = [moves](const swarmnet::Progress& p) { return p.moves < moves; };
    return options;
}

}  // namespace

// SIGKILL at random moments, several times over, each time started again with
// the same command: the network file is the uninterrupted training's byte for
// byte, every progress line printed is the uninterrupted one's, the resumed
// run says where it goes on right after the four timed steps and prints every
// line after that move, and the finished training removes its checkpoint.
TEST(Checkpoint, KilledTrainingsResumeBitForBit) {
    const struct {
        const char* name;
        const char* settings;
    } cases[] = {
        {"swarm's best", "Iterations: 8000\nSeed: 5\n"},
        {"Neighbours and Max speed", "Iterations: 8000\nSeed: 9\nNeighbours: 2\nMax speed: 1.5\n"},
        {"weight penalty", "Iterations: 8000\nSeed: 5\nAlpha: 0.01\n"},
    };
    std::mt19937 random(20261230);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TrainingFiles files(c.settings);
        const RunResult plain = run_swarmnet(files.dir.path(), "train net samples plain.pso plain.nn");
        ASSERT_EQ(plain.status, 0) << plain.err;
        const std::map<int, std::string> expected = progress_lines(plain.out);

        int kills = 0;
        std::string last_out;  // the run that finished the training
        for (int attempt = 0; attempt < 3 && last_out.empty(); ++attempt) {
            const int status = interrupt_training(files, SIGKILL, std::uniform_int_distribution<int>(0, 400)(random));
            const std::string out = read_file(files.dir / ".stdout");
            for (const auto& [moves, line] : progress_lines(out)) EXPECT_EQ(line, expected.at(moves));
            if (status == -SIGKILL && fs::exists(files.checkpoint())) {
                ++kills;
            } else if (status == -SIGKILL) {
                // Killed after the training had ended, saved and removed its
                // checkpoint: it had finished.
                ASSERT_TRUE(fs::exists(files.dir / "ck.nn"));
                last_out = out;
            } else {
                ASSERT_EQ(status, 0) << read_file(files.dir / ".stderr");  // it finished first
                last_out = out;
            }
        }
        ASSERT_GE(kills, 1) << "the training ended before it could be killed";
        if (last_out.empty()) {
            CheckpointFingerprint fingerprint;
            const int checkpoint_moves = read_checkpoint(files.checkpoint(), fingerprint).moves;
            const RunResult resumed = run_swarmnet(files.dir.path(), "train net samples ck.pso ck.nn");
            ASSERT_EQ(resumed.status, 0) << resumed.err;
            EXPECT_EQ(resumed.err, "");
            EXPECT_EQ(resumed_at(resumed.out), checkpoint_moves);
            last_out = resumed.out;
        }
        const int last_moves = resumed_at(last_out);
        const std::vector<std::string> lines = lines_of(last_out);
        ASSERT_GE(lines.size(), 5u);
        EXPECT_EQ(lines[4], "Resuming from checkpoint run.ckpt at move " + std::to_string(last_moves));
        std::map<int, std::string> after;
        for (const auto& [moves, line] : expected) {
            if (moves > last_moves) after[moves] = line;
        }
        EXPECT_EQ(progress_lines(last_out), after);
        EXPECT_EQ(read_file(files.dir / "ck.nn"), read_file(files.dir / "plain.nn"));
        EXPECT_FALSE(fs::exists(files.checkpoint())) << "a finished training removes its checkpoint";
    }
}

// A checkpoint that does not belong to the training (other samples, layers or
// any one of the settings its fingerprint holds) or is damaged (a flipped
// byte, cut short, a generator position outside its ring under a right length
// and checksum) is refused before anything runs, with a status of its own and
// a message that names the file and what is wrong; it is left exactly as it
// was and no network is written.
TEST(Checkpoint, MismatchesAndDamageAreRefused) {
    const std::string settings = "Iterations: 100000\nSeed: 3\n";
    TrainingFiles files(settings);
    ASSERT_EQ(interrupt_training(files, SIGTERM, 0), 143) << read_file(files.dir / ".stderr");
    ASSERT_TRUE(fs::exists(files.checkpoint())) << "a stopped training keeps its checkpoint";
    fs::remove(files.dir / "ck.nn");
    const std::string good = read_file(files.checkpoint());
    std::string samples = read_file(files.dir / "samples");
    samples[samples.rfind(' ') + 1] ^= 1;  // the last target's first digit
    files.dir.file("other.samples", samples);
    files.dir.file("other.net", "10 3 1\n");
    std::string flipped = good;
    flipped[flipped.size() / 2] ^= 0x10;
    CheckpointFingerprint fingerprint;
    TrainingState state = read_checkpoint(files.checkpoint(), fingerprint);
    state.random.position = 34;
    const std::vector<unsigned char> off_ring =
        checkpoint_bytes(fingerprint, state.moves, state.time_used_us, state.progress, state.random,
                         view_of(state.swarm));
    struct Case {
        std::string name;
        std::string content;
        std::string arguments;
        std::string what;
    };
    std::vector<Case> cases = {
        {"other samples", good, "net other.samples ck.pso", "on other samples (354 samples, against this "
                                                            "training's 354, with other values or ranges)"},
        {"other layers", good, "other.net samples ck.pso", "layer sizes 10 2 1, but this training's are 10 3 1"},
        {"a flipped byte", flipped, "net samples ck.pso", "its checksum does not match its content (it is damaged)"},
        {"cut short", good.substr(0, good.size() - 9), "net samples ck.pso", "(it is truncated)"},
        {"generator position out of its ring", std::string(off_ring.begin(), off_ring.end()), "net samples ck.pso",
         "its content does not fill it as a checkpoint's does (it is damaged)"},
    };
    // One row for every setting of the fingerprint, each the only change: the
    // PSO file of the training and the setting's values there and here.
    const struct {
        const char* name;
        std::string settings;
        const char* values;
    } other_settings[] = {
        {"Population size", settings + "Population size: 127\n", "128 there, 127 here"},
        {"Lower limit", settings + "Lower limit: -2\n", "-1 there, -2 here"},
        {"Upper limit", settings + "Upper limit: 2\n", "1 there, 2 here"},
        {"phiP", settings + "phiP: 1.4\n", "1.49618 there, 1.4 here"},
        {"phiG", settings + "phiG: 1.4\n", "1.49618 there, 1.4 here"},
        {"omega", settings + "omega: 0.7\n", "0.72984 there, 0.7 here"},
        {"Max speed", settings + "Max speed: 1.5\n", "2 there, 1.5 here"},
        {"Max speed given", settings + "Max speed: 2\n", "0 there, 1 here"},
        {"Neighbours", settings + "Neighbours: 2\n", "0 there, 2 here"},
        {"Iterations", "Iterations: 99999\nSeed: 3\n", "100000 there, 99999 here"},
        {"Time", settings + "Time: 50\n", "0 there, 50 here"},
        {"MSE", settings + "MSE: 0.001\n", "0 there, 0.001 here"},
        {"Seed", "Iterations: 100000\nSeed: 4\n", "3 there, 4 here"},
    };
    std::vector<std::string> names;
    for (const auto& other : other_settings) {
        const std::string file = "other " + std::string(other.name) + ".pso";
        files.dir.file(file, other.settings + "Checkpoint: run.ckpt\n");
        cases.push_back({std::string("other ") + other.name, good, "net samples '" + file + "'",
                         "other PSO settings (" + std::string(other.name) + " is " + other.values + ")"});
        names.push_back(other.name);
    }
    std::vector<std::string> fingerprinted;
    for (const auto& setting : fingerprint_settings(PsoParameters())) fingerprinted.push_back(setting.first);
    EXPECT_EQ(names, fingerprinted) << "a row for every setting the fingerprint holds";
    // The weight penalty is recorded only when there is one, so that a
    // checkpoint of a training without it is still one with Alpha 0.
    files.dir.file("other Alpha.pso", settings + "Alpha: 0.5\nCheckpoint: run.ckpt\n");
    cases.push_back({"other Alpha", good, "net samples 'other Alpha.pso'",
                     "other PSO settings (Alpha is not recorded there, 0.5 here)"});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        files.dir.file("run.ckpt", c.content);
        const RunResult r = run_swarmnet(files.dir.path(), "train " + c.arguments + " ck.nn");
        EXPECT_EQ(r.status, 199);
        EXPECT_EQ(r.out, "") << "refused before anything runs";
        EXPECT_EQ(r.err.rfind("Checkpoint run.ckpt cannot be resumed: ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find(c.what), std::string::npos) << r.err;
        EXPECT_EQ(read_file(files.checkpoint()), c.content) << "the checkpoint is left as it was";
        EXPECT_FALSE(fs::exists(files.dir / "ck.nn"));
    }
}

// A checkpoint path that names a folder is refused with the checkpoint's status.
TEST(Checkpoint, FolderInPlaceOfTheFileIsRefused) {
    TrainingFiles files("Iterations: 10\nSeed: 3\n");
    fs::create_directory(files.checkpoint());
    const RunResult r = run_swarmnet(files.dir.path(), "train net samples ck.pso ck.nn");
    EXPECT_EQ(r.status, 199);
    EXPECT_EQ(r.err.rfind("Checkpoint run.ckpt cannot be resumed: it cannot be read (not a regular file); ", 0), 0u)
        << r.err;
    EXPECT_FALSE(fs::exists(files.dir / "ck.nn"));
}

// The "Time" limit counts the time the training used before it was stopped:
// a checkpoint whose clock has used the whole limit goes on for no move.
TEST(Checkpoint, TimeUsedBeforeCounts) {
    TrainingFiles files("Time: 40\nSeed: 4\n");
    ASSERT_EQ(interrupt_training(files, SIGTERM, 200), 143) << read_file(files.dir / ".stderr");
    CheckpointFingerprint fingerprint;
    TrainingState state = read_checkpoint(files.checkpoint(), fingerprint);
    EXPECT_GT(state.time_used_us, 0);
    EXPECT_LT(state.time_used_us, 40000000);
    // The same training, its clock moved on to the end of its window.
    write_checkpoint_file(files.checkpoint(),
                          checkpoint_bytes(fingerprint, state.moves, 40000000, state.progress, state.random,
                                           view_of(state.swarm)));
    const RunResult r = run_swarmnet(files.dir.path(), "train net samples ck.pso ck.nn");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(resumed_at(r.out), state.moves);
    EXPECT_TRUE(progress_lines(r.out).empty()) << r.out;
    EXPECT_FALSE(fs::exists(files.checkpoint()));
    EXPECT_TRUE(fs::exists(files.dir / "ck.nn"));
}

// A library training stopped part way and trained again with the same
// settings goes on from its checkpoint: the same network, moves and progress
// as one training, and the checkpoint gone once it is done. Its thread count
// ("Threads") may change in between, as it changes no result.
TEST(Checkpoint, LibraryTrainingGoesOn) {
    ScratchDir dir;
    const swarmnet::Samples samples = swarmnet::read_samples(kDiabetes + "diabetes.samples", {});
    const std::string checkpoint = dir / "lib.ckpt";
    PsoParameters settings = library_checkpoint_settings(300, checkpoint);
    settings.checkpointGiven = false;
    const swarmnet::Training whole = swarmnet::train({10, 2, 1}, samples, settings);
    settings.checkpointGiven = true;
    settings.threadsGiven = true;
    settings.threads = 1;
    const swarmnet::Training first = swarmnet::train({10, 2, 1}, samples, settings, stop_at(100));
    EXPECT_TRUE(first.stopped);
    ASSERT_TRUE(fs::exists(checkpoint));
    settings.threads = 3;
    const swarmnet::Training rest = swarmnet::train({10, 2, 1}, samples, settings);
    EXPECT_FALSE(rest.stopped);
    EXPECT_EQ(rest.best.weights, whole.best.weights);
    EXPECT_EQ(rest.moves, whole.moves);
    EXPECT_EQ(rest.progress, whole.progress);
    EXPECT_FALSE(fs::exists(checkpoint));
}

// With held-out samples and a patience, a stopped library training goes on
// from its checkpoint to what the uninterrupted one gives: the same moves (the
// patience ending both at the same one), the same checks and the same network
// kept. A checkpoint of held-out samples is refused by a training under
// another patience, other held-out samples or none.
TEST(Checkpoint, HeldOutChecksGoOnBitForBit) {
    ScratchDir dir;
    const swarmnet::Samples samples = swarmnet::read_samples(kDiabetes + "diabetes.samples", {});
    const swarmnet::Samples held_out = swarmnet::read_samples(kDiabetes + "diabetes.test.samples", {});
    const std::string checkpoint = dir / "lib.ckpt";
    PsoParameters settings = library_checkpoint_settings(3000, checkpoint);
    settings.checkpointGiven = false;
    swarmnet::TrainOptions checked;
    checked.validation = &held_out;
    checked.patience = 150;
    const swarmnet::Training whole = swarmnet::train({10, 2, 1}, samples, settings, checked);
    ASSERT_LT(whole.moves, 3000) << "the patience ends the training";
    ASSERT_LT(whole.best_validation_move, 100) << "the network kept must come from before the checkpoint";
    ASSERT_GT(whole.moves, 100) << "and the patience must end the training after it";
    settings.checkpointGiven = true;
    swarmnet::TrainOptions first_part = stop_at(100);
    first_part.validation = &held_out;
    first_part.patience = 150;
    EXPECT_TRUE(swarmnet::train({10, 2, 1}, samples, settings, first_part).stopped);
    ASSERT_TRUE(fs::exists(checkpoint));

    const std::string saved = read_file(checkpoint);
    swarmnet::Samples other = held_out;
    other.y[0] += 1.0f;
    const struct {
        const char* name;
        const swarmnet::Samples* validation;
        int patience;
        const char* what;
    } refusals[] = {
        {"another patience", &held_out, 151, "(Patience is 150 there, 151 here)"},
        {"other held-out samples", &other, 150, "(Validation samples hash is "},
        {"none", nullptr, 0, "it was written with other PSO settings"},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.name);
        swarmnet::TrainOptions options;
        options.validation = r.validation;
        options.patience = r.patience;
        try {
            swarmnet::train({10, 2, 1}, samples, settings, options);
            ADD_FAILURE() << "resumed";
        } catch (const swarmnet::Error& refused) {
            EXPECT_EQ(refused.code, kCheckpointRefused);
            EXPECT_NE(std::string(refused.what()).find(r.what), std::string::npos) << refused.what();
        }
        EXPECT_EQ(read_file(checkpoint), saved);
    }

    const swarmnet::Training rest = swarmnet::train({10, 2, 1}, samples, settings, checked);
    EXPECT_FALSE(rest.stopped);
    EXPECT_EQ(rest.moves, whole.moves);
    EXPECT_EQ(rest.best.weights, whole.best.weights);
    EXPECT_EQ(rest.progress, whole.progress);
    EXPECT_EQ(rest.best_validation_move, whole.best_validation_move);
    EXPECT_EQ(rest.best_validation_error, whole.best_validation_error);
    EXPECT_EQ(rest.validation_progress, whole.validation_progress);
    EXPECT_FALSE(fs::exists(checkpoint));
}

// A checkpoint knows its objective by name: a training of another objective
// (the mean squared error here) refuses it, one of the same goes on from it
// to the uninterrupted training's network, and an objective of the caller's
// without a name cannot have a checkpoint at all.
TEST(Checkpoint, AnObjectiveIsKnownByItsName) {
    ScratchDir dir;
    const swarmnet::Samples samples = swarmnet::read_samples(kDiabetes + "diabetes.samples", {});
    const std::string checkpoint = dir / "mae.ckpt";
    PsoParameters settings = library_checkpoint_settings(200, checkpoint);
    swarmnet::TrainOptions mae;
    mae.objective = swarmnet::builtin_objective("mae");
    settings.checkpointGiven = false;
    const swarmnet::Training whole = swarmnet::train({10, 2, 1}, samples, settings, mae);
    settings.checkpointGiven = true;
    swarmnet::TrainOptions mae_stopping = stop_at(100);
    mae_stopping.objective = mae.objective;
    ASSERT_TRUE(swarmnet::train({10, 2, 1}, samples, settings, mae_stopping).stopped);
    const std::string written = read_file(checkpoint);
    try {
        swarmnet::train({10, 2, 1}, samples, settings);
        ADD_FAILURE() << "the mean squared error went on from the checkpoint of the mean absolute error";
    } catch (const swarmnet::Error& refused) {
        EXPECT_EQ(refused.code, kCheckpointRefused);
        EXPECT_NE(std::string(refused.what())
                      .find("written by a training of the objective \"mae\", but this training's is the mean "
                            "squared error"),
                  std::string::npos)
            << refused.what();
    }
    EXPECT_TRUE(read_file(checkpoint) == written) << "the checkpoint is left as it was";
    const swarmnet::Training rest = swarmnet::train({10, 2, 1}, samples, settings, mae);
    EXPECT_EQ(rest.best.weights, whole.best.weights);
    EXPECT_EQ(rest.best_fitness, whole.best_fitness);
    EXPECT_EQ(rest.progress, whole.progress);
    EXPECT_FALSE(fs::exists(checkpoint));

    swarmnet::TrainOptions unnamed;
    unnamed.objective.fitnesses = mae.objective.fitnesses;
    try {
        swarmnet::train({10, 2, 1}, samples, settings, unnamed);
        ADD_FAILURE() << "a checkpoint was written for an objective without a name";
    } catch (const swarmnet::Error& refused) {
        EXPECT_EQ(refused.code, -101);
        EXPECT_NE(std::string(refused.what()).find("needs the objective's name"), std::string::npos) << refused.what();
    }
    EXPECT_FALSE(fs::exists(checkpoint));
}

// The time used adds up over every run of a training: stopped, resumed and
// stopped again, the second checkpoint holds the first's time and its own run's.
// The first's is moved on to 1000 s, more than any run here takes, so that a
// checkpoint of its own run's time alone cannot pass.
TEST(Checkpoint, TimeUsedAddsUpOverResumes) {
    ScratchDir dir;
    const swarmnet::Samples samples = swarmnet::read_samples(kDiabetes + "diabetes.samples", {});
    const std::string checkpoint = dir / "lib.ckpt";
    const PsoParameters settings = library_checkpoint_settings(300, checkpoint);
    ASSERT_TRUE(swarmnet::train({10, 2, 1}, samples, settings, stop_at(100)).stopped);
    CheckpointFingerprint fingerprint;
    const TrainingState first = read_checkpoint(checkpoint, fingerprint);
    const int64_t first_time = 1000000000;
    write_checkpoint_file(checkpoint, checkpoint_bytes(fingerprint, first.moves, first_time, first.progress,
                                                       first.random, view_of(first.swarm)));
    ASSERT_TRUE(swarmnet::train({10, 2, 1}, samples, settings, stop_at(200)).stopped);
    const TrainingState second = read_checkpoint(checkpoint, fingerprint);
    EXPECT_EQ(second.moves, 200);
    EXPECT_GT(second.time_used_us, first_time);
}

// A checkpoint named through a symbolic link is written where the link points,
// the link left a link, and a finished training removes that file and keeps
// the link, which the next training writes through again.
TEST(Checkpoint, NamedThroughALinkIsRemovedWhereWritten) {
    ScratchDir dir;
    fs::create_directory(dir / "store");
    fs::create_symlink("store/run.ckpt", dir / "link.ckpt");
    const swarmnet::Samples samples = swarmnet::read_samples(kDiabetes + "diabetes.samples", {});
    const PsoParameters settings = library_checkpoint_settings(200, dir / "link.ckpt");
    ASSERT_TRUE(swarmnet::train({10, 2, 1}, samples, settings, stop_at(100)).stopped);
    ASSERT_TRUE(fs::is_regular_file(dir / "store/run.ckpt"));
    ASSERT_TRUE(fs::is_symlink(fs::symlink_status(dir / "link.ckpt")));
    EXPECT_FALSE(swarmnet::train({10, 2, 1}, samples, settings).stopped);
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "store/run.ckpt"))) << "the checkpoint written is removed";
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dir / "link.ckpt"))) << "the link stays";
}

// The memory check counts the bytes of a checkpoint, three more copies of the
// swarm, when the training writes checkpoints: between the two needs, a
// population that writes them is refused and one that does not is accepted.
// The bytes are allocated once, at their size (a vector grown past its
// reserve doubles).
TEST(Checkpoint, MemoryCheckCountsItsBytes) {
    ScratchDir dir;
    const std::string config = dir.file("net", "2 300 1");
    const std::string samples = dir.file("samples", kXorSamples);
    PopulationSetup between;  // 128 networks of 1201 weights: about 4.1 MiB without, 5.9 MiB with
    between.memory_budget = 9 << 19;
    NeuralNetworks plain(config, samples, dir.file("plain.pso", "Iterations: 10\n"), between);
    EXPECT_EQ(plain.getNumWeights(), 1201);
    try {
        NeuralNetworks with_checkpoints(config, samples, dir.file("ck.pso", "Iterations: 10\nCheckpoint: run.ckpt\n"),
                                        between);
        ADD_FAILURE() << "a population that writes checkpoints was accepted";
    } catch (const swarmnet::Error& refusal) {
        EXPECT_EQ(refusal.code, -16);
        EXPECT_STREQ(refusal.what(), "Population too large: 128 networks of 1201 weights on 4 samples need about 5 "
                                     "MiB of memory, more than the 4 MiB available; use a smaller population size, "
                                     "fewer samples or a smaller network");
    }
    SwarmState swarm;
    swarm.positions.assign(128 * 1201, 0.5f);
    swarm.speeds = swarm.bestPositions = swarm.positions;
    swarm.bestFitnesses.assign(128, 1.0f);
    swarm.bestSwarmPosition.assign(1201, 0.5f);
    CheckpointFingerprint fingerprint;
    fingerprint.layers = {2, 300, 1};
    fingerprint.settings = fingerprint_settings(PsoParameters());
    const std::vector<unsigned char> bytes =
        checkpoint_bytes(fingerprint, 10, 0, std::vector<float>(3, 1.0f), RandomState{}, view_of(swarm));
    EXPECT_EQ(bytes.capacity(), bytes.size());
}
