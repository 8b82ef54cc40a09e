// Where the network file goes and what the input files' problems look like,
// through the built binary: save targets of every kind, the output check before
// training, and write errors of the statistics file.
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <iostream>
#include <optional>
#include <regex>
#include <thread>

#include "signal_hold.h"
#include "test_support.h"

namespace {

constexpr uid_t kNobody = 65534;

// The launcher that runs the binary as an unprivileged user when the tests run
// as root, so that file permissions hold for it as they do for users: empty
// when the tests run unprivileged already, none when root cannot drop its rights.
std::optional<std::string> unprivileged_launcher() {
    if (geteuid() != 0) return std::string();
    if (std::system("command -v setpriv >/dev/null 2>&1") != 0) return std::nullopt;
    return std::string("setpriv --reuid=65534 --regid=65534 --clear-groups");
}

// Hands the folder and everything in it to the unprivileged user (when root).
void give_to_nobody(const fs::path& folder) {
    if (geteuid() != 0) return;
    EXPECT_EQ(lchown(folder.c_str(), kNobody, kNobody), 0);
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        EXPECT_EQ(lchown(entry.path().c_str(), kNobody, kNobody), 0) << entry.path();
    }
}

struct TrainFiles {
    ScratchDir dir;
    TrainFiles() {
        dir.file("net", "2 3 1\n");
        dir.file("samples", kXorSamples);
        dir.file("pso", "Population size: 8\nIterations: 1\n");
    }
    RunResult train(const std::string& target, const std::string& launcher = "") {
        return run_command(dir.path(), launcher + " '" SWARMNET_BINARY "' train net samples pso '" + target + "'");
    }
};

mode_t current_umask() {
    const mode_t mask = umask(0);
    umask(mask);
    return mask;
}

// A device that refuses every write for want of space: a node of its own in
// the scratch folder where the tests may create one (so that a broken save
// could never replace the system's /dev/full), else a link to /dev/full.
void make_full_device(const fs::path& path) {
    if (mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 7)) != 0) fs::create_symlink("/dev/full", path);
}

fs::perms permissions_of(const std::string& path) { return fs::status(path).permissions(); }

}  // namespace

// Every kind of save target: the network reaches the file the user named, and
// the name stays what it was (a link, a device, a FIFO, one of two hard links,
// a file with its own mode and owner).
TEST(SaveTargets, EveryKindGetsTheNetworkAndStaysWhatItWas) {
    struct Case {
        const char* name;
        bool unprivileged;  // permissions must hold: run as an ordinary user
        std::function<std::string(const ScratchDir&)> prepare;  // returns the target argument
        int status;
        const char* message;  // on standard error (a regular expression), for a failure
        std::function<void(const ScratchDir&)> check;
        const char* before_run = "";  // shell commands before the run (a umask)
    };
    struct stat before {};
    auto network_at = [](const std::string& path) {
        ASSERT_EQ(read_file(path).size(), 92u) << path;  // anything else would end the test run
        NeuralNetworks loaded(path);
        EXPECT_EQ(loaded.getNumWeights(), 13);
    };
    std::string fifo_read;
    const Case cases[] = {
        {"new_file", false, [](const ScratchDir&) { return "new.nn"; }, 0, "",
         [&](const ScratchDir& d) {
             network_at(d / "new.nn");
             EXPECT_EQ(permissions_of(d / "new.nn"), static_cast<fs::perms>(0666 & ~current_umask()));
         }},
        {"new_file_under_umask_077", false, [](const ScratchDir&) { return "new.nn"; }, 0, "",
         [&](const ScratchDir& d) {
             network_at(d / "new.nn");
             EXPECT_EQ(permissions_of(d / "new.nn"), static_cast<fs::perms>(0600));
         },
         "umask 077;"},
        {"name_of_255_bytes_is_replaced_whole", false,
         [&](const ScratchDir& d) {
             const std::string name = std::string(252, 'n') + ".nn";
             d.file(name, "an older network");
             stat((d / name).c_str(), &before);
             return name;
         },
         0, "",
         [&](const ScratchDir& d) {
             const std::string name = std::string(252, 'n') + ".nn";
             network_at(d / name);
             struct stat after {};
             stat((d / name).c_str(), &after);
             EXPECT_NE(after.st_ino, before.st_ino) << "replaced, not written in place";
             EXPECT_EQ(std::distance(fs::directory_iterator(d.path()), fs::directory_iterator()), 4)
                 << "the three input files and the network file, no temporary file";
         }},
        {"regular_file_keeps_mode_and_owner", false,
         [&](const ScratchDir& d) {
             d.file("kept.nn", "an older network");
             chmod((d / "kept.nn").c_str(), 0640);
             if (geteuid() == 0) {
                 EXPECT_EQ(chown((d / "kept.nn").c_str(), kNobody, kNobody), 0);
             }
             stat((d / "kept.nn").c_str(), &before);
             return "kept.nn";
         },
         0, "",
         [&](const ScratchDir& d) {
             network_at(d / "kept.nn");
             struct stat after {};
             stat((d / "kept.nn").c_str(), &after);
             EXPECT_EQ(after.st_mode & 07777, 0640u);
             EXPECT_EQ(after.st_uid, before.st_uid);
             EXPECT_EQ(after.st_gid, before.st_gid);
             for (const auto& entry : fs::directory_iterator(d.path())) {
                 EXPECT_EQ(entry.path().filename().string().rfind("kept.nn.", 0), std::string::npos)
                     << "a temporary file is left: " << entry.path();
             }
         }},
        {"symbolic_link", false,
         [](const ScratchDir& d) {
             fs::create_directory(d / "real");
             d.file("real/target.nn", "an older network");
             fs::create_symlink("real/target.nn", d / "link.nn");
             return "link.nn";
         },
         0, "",
         [&](const ScratchDir& d) {
             ASSERT_TRUE(fs::is_symlink(d / "link.nn"));
             EXPECT_EQ(fs::read_symlink(d / "link.nn"), "real/target.nn");
             network_at(d / "real/target.nn");
         }},
        {"dangling_link", false,
         [](const ScratchDir& d) {
             fs::create_directory(d / "real");
             fs::create_symlink("real/later.nn", d / "later.nn");
             return "later.nn";
         },
         0, "",
         [&](const ScratchDir& d) {
             EXPECT_TRUE(fs::is_symlink(d / "later.nn"));
             network_at(d / "real/later.nn");
         }},
        {"hard_links", false,
         [](const ScratchDir& d) {
             d.file("a.nn", "an older network");
             fs::create_hard_link(d / "a.nn", d / "b.nn");
             return "a.nn";
         },
         0, "",
         [&](const ScratchDir& d) {
             network_at(d / "b.nn");
             EXPECT_TRUE(fs::equivalent(d / "a.nn", d / "b.nn"));
             EXPECT_EQ(fs::hard_link_count(d / "a.nn"), 2u);
         }},
        {"fifo_with_reader", false,
         [](const ScratchDir& d) {
             EXPECT_EQ(mkfifo((d / "pipe.nn").c_str(), 0644), 0);
             return "pipe.nn";
         },
         0, "",
         [&](const ScratchDir& d) {
             EXPECT_TRUE(fs::is_fifo(d / "pipe.nn"));
             EXPECT_EQ(fifo_read.size(), 92u);
         }},
        {"character_device", false,
         [](const ScratchDir& d) -> std::string {
             // Creating a device needs privileges; without them the row is skipped.
             if (mknod((d / "null.nn").c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) return "";
             return "null.nn";
         },
         0, "", [](const ScratchDir& d) { EXPECT_TRUE(fs::is_character_file(d / "null.nn")); }},
        {"full_device_reports_the_write_error", false,
         [](const ScratchDir& d) {
             make_full_device(d / "full");
             fs::create_symlink("full", d / "full.nn");
             return "full.nn";
         },
         200, "^Error writing network file full.nn \\(in folder .\\): No space left on device; ",
         [](const ScratchDir& d) {
             EXPECT_TRUE(fs::is_symlink(d / "full.nn"));
             EXPECT_FALSE(fs::is_regular_file(d / "full.nn"));
         }},
        {"read_only_file_is_refused", true,
         [](const ScratchDir& d) {
             d.file("ro.nn", "an older network");
             chmod((d / "ro.nn").c_str(), 0444);
             return "ro.nn";
         },
         201, "^Error opening file: ro.nn\n$",
         [](const ScratchDir& d) { EXPECT_EQ(read_file(d / "ro.nn"), "an older network"); }},
        {"writable_file_in_read_only_folder", true,
         [&](const ScratchDir& d) {
             fs::create_directory(d / "locked");
             d.file("locked/net.nn", "an older network");
             stat((d / "locked/net.nn").c_str(), &before);
             chmod((d / "locked").c_str(), 0555);
             return "locked/net.nn";
         },
         0, "",
         [&](const ScratchDir& d) {
             network_at(d / "locked/net.nn");
             struct stat after {};
             stat((d / "locked/net.nn").c_str(), &after);
             EXPECT_EQ(after.st_ino, before.st_ino) << "written in place";
             EXPECT_EQ(std::distance(fs::directory_iterator(d / "locked"), fs::directory_iterator()), 1);
         }},
    };
    const std::optional<std::string> launcher = unprivileged_launcher();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.unprivileged && !launcher) {
            std::cout << "skipped " << c.name << ": root cannot drop its rights here (no setpriv)\n";
            continue;
        }
        TrainFiles files;
        const std::string target = c.prepare(files.dir);
        if (target.empty()) {
            std::cout << "skipped " << c.name << ": cannot create the target here\n";
            continue;
        }
        if (c.unprivileged) give_to_nobody(files.dir.path());
        std::thread reader;
        const fs::path fifo = files.dir / "pipe.nn";
        if (fs::is_fifo(fifo)) reader = std::thread([&] { fifo_read = read_file(fifo.string()); });
        const RunResult r = files.train(target, c.before_run + (c.unprivileged ? *launcher : ""));
        if (reader.joinable()) {
            // Releases the reader should the run have failed before opening the FIFO.
            const int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
            if (writer >= 0) close(writer);
            reader.join();
        }
        EXPECT_EQ(r.status, c.status) << r.err;
        if (c.status == 0) {
            EXPECT_EQ(r.err, "");
            EXPECT_NE(r.out.find("NN training took"), std::string::npos);
        } else {
            EXPECT_TRUE(std::regex_search(r.err, std::regex(c.message))) << r.err;
        }
        c.check(files.dir);
    }
}

// Another user's writable file in a sticky folder (as in /tmp): the folder
// takes the temporary file but refuses to let it replace that user's file, so
// the network is written in place, keeping the file's owner, instead of the
// training being lost.
TEST(SaveTargets, AnotherUsersWritableFileInStickyFolderIsWrittenInPlace) {
    const std::optional<std::string> launcher = unprivileged_launcher();
    if (geteuid() != 0 || !launcher) {
        GTEST_SKIP() << "needs root, to own a file that an unprivileged user then saves to";
    }
    TrainFiles files;
    give_to_nobody(files.dir.path());
    const fs::path shared = files.dir / "shared";
    fs::create_directory(shared);
    chmod(shared.c_str(), 01777);
    const std::string target = (shared / "net.nn").string();
    files.dir.file("shared/net.nn", "an older network");
    chmod(target.c_str(), 0666);
    struct stat before {};
    ASSERT_EQ(stat(target.c_str(), &before), 0);

    const RunResult r = files.train("shared/net.nn", *launcher);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    ASSERT_EQ(read_file(target).size(), 92u);
    struct stat after {};
    ASSERT_EQ(stat(target.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "written in place";
    EXPECT_EQ(after.st_uid, 0u);
    EXPECT_EQ(std::distance(fs::directory_iterator(shared), fs::directory_iterator()), 1)
        << "no temporary file is left";
}

// A user who may write another user's file through its group, and replace it
// in its folder, keeps the file's group and mode; the owner becomes the user,
// since only a privileged user may give a file away.
TEST(SaveTargets, GroupMemberKeepsTheFilesGroup) {
    const std::optional<std::string> launcher = unprivileged_launcher();
    if (geteuid() != 0 || !launcher) {
        GTEST_SKIP() << "needs root, to own a file that a member of its group then saves to";
    }
    constexpr gid_t kGroup = 4242;
    TrainFiles files;
    give_to_nobody(files.dir.path());
    const std::string target = files.dir.file("shared.nn", "an older network");
    ASSERT_EQ(chown(target.c_str(), 0, kGroup), 0);
    ASSERT_EQ(chmod(target.c_str(), 0664), 0);

    const RunResult r =
        files.train("shared.nn", "setpriv --reuid=65534 --regid=65534 --groups=" + std::to_string(kGroup));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(target).size(), 92u);
    struct stat after {};
    ASSERT_EQ(stat(target.c_str(), &after), 0);
    EXPECT_EQ(after.st_gid, kGroup);
    EXPECT_EQ(after.st_uid, kNobody);
    EXPECT_EQ(after.st_mode & 07777, 0664u);
}

namespace {

// The environment that preloads the fsync stand-in (tests/fsync_shim.cpp) into
// the built binary with `choice`, as a prefix of its command line. A sanitized
// binary wants its runtime loaded first; it is told not to insist.
std::string with_fsync_shim(const std::string& choice) {
    return "SWARMNET_FSYNC_SHIM='" + choice + "' LD_PRELOAD='" SWARMNET_FSYNC_SHIM
           "' ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0\" ";
}

}  // namespace

// A save that fails once its temporary file exists leaves the old file as it
// was and no temporary file: a write past the file size limit (whose signal
// must not end the process half-way) and a failed sync of the file. A failed
// sync of the folder after the rename fails the save too: the new file is in
// place, but a save reported as done must survive a crash.
TEST(SaveTargets, FailedWriteOrSyncKeepsTheOldFileAndLeavesNoTemporaryFile) {
    struct Case {
        const char* name;
        std::string before_run;
        const char* message;
        bool old_file_kept;
    };
    const std::string in_folder = "Error writing network file net.nn (in folder .): ";
    const Case cases[] = {
        {"file_size_limit", "ulimit -f 2;", "File too large; any existing file of that name is unchanged", true},
        {"file_sync_fails", with_fsync_shim("fail-file"),
         "Input/output error; any existing file of that name is unchanged", true},
        {"folder_sync_fails", with_fsync_shim("fail-folder"),
         "Input/output error; the network file was written, but may not survive a crash", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TrainFiles files;
        files.dir.file("net", "2 300 1\n");  // a 4.8 kB network file, past a limit of 1 kB
        files.dir.file("net.nn", "an older network");
        const std::vector<std::string> before = entries_of(files.dir.path());
        const RunResult r = files.train("net.nn", c.before_run);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.err, in_folder + c.message + "\n");
        EXPECT_EQ(entries_of(files.dir.path()), before) << "no temporary file is left";
        if (c.old_file_kept) {
            EXPECT_EQ(read_file(files.dir / "net.nn"), "an older network");
        } else {
            EXPECT_EQ(read_file(files.dir / "net.nn").size(), 4844u);
        }
    }
}

namespace {

// Waits up to `seconds` for `done` to hold.
template <class Condition>
bool wait_until(Condition&& done, int seconds) {
    for (int tick = 0; tick < seconds * 20; ++tick) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

struct Ended {
    bool killed;  // by a signal, else exited
    int status;   // the signal's number, or the exit status
};

// Runs `swarmnet arguments` in `folder` with the sync of the save's temporary
// file held (the fsync stand-in, with `more_shim` words for it) until
// `during_save` has run; `stop_signal`, unless 0, is sent first, once the
// training runs.
Ended run_with_held_save(const fs::path& folder, const std::string& arguments, int stop_signal,
                         const std::function<void(pid_t)>& during_save, const std::string& more_shim = "") {
    const std::string command = "cd '" + folder.string() + "' && exec env " +
                                with_fsync_shim("hold:" + folder.string() + more_shim) + "'" SWARMNET_BINARY "' " +
                                arguments + " >.stdout 2>.stderr </dev/null";
    const pid_t pid = fork();
    if (pid == 0) {
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    const bool training =
        stop_signal == 0 || wait_until([&] { return read_file(folder / ".stdout").find("Swarm fitness (0) = ") !=
                                                    std::string::npos; },
                                       60);
    if (training && stop_signal != 0) kill(pid, stop_signal);
    const bool saving = training && wait_until([&] { return fs::exists(folder / "fsync-started"); }, 60);
    if (saving) {
        during_save(pid);
        // The signal's handler runs on its own time: give it a moment before the save goes on.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    } else {
        ADD_FAILURE() << "the run did not reach its save: " << read_file(folder / ".stderr");
        kill(pid, SIGKILL);
    }
    std::ofstream(folder / "fsync-release") << "";
    int raw = 0;
    EXPECT_EQ(waitpid(pid, &raw, 0), pid);
    return WIFSIGNALED(raw) ? Ended{true, WTERMSIG(raw)} : Ended{false, WEXITSTATUS(raw)};
}

}  // namespace

// Signals that reach a save while it writes its temporary file (a slow disk)
// wait until the file has replaced the network file, then take their usual
// action: a second signal after the one that stopped the training ends the
// process, a hang-up too, also when the save then fails (the temporary file is
// gone by then) or only the folder's sync fails (the file is in place). A training that ended by its terminating condition is finished
// whatever arrives after its last pass: stop signals, one or two, leave its
// status 0, and nothing ends it between the save and the removal of its
// checkpoint. No temporary file is left, and the network file is whole.
TEST(SaveTargets, SignalsDuringTheSaveWaitForTheReplacement) {
    struct Case {
        const char* name;
        const char* pso;          // its settings, or nullptr for the defaults: a training of 60 s
        int stop_signal;          // sent while training, 0 for none
        std::vector<int> signals_during_save;
        Ended expected;
        const char* more_shim = "";
        bool saved = true;  // else the save fails and there is no network file
    };
    const char* finished = "Population size: 8\nIterations: 1\n";
    // A checkpoint after every pass, so that one is there when the training ends.
    const char* checkpointed = "Population size: 8\nIterations: 20\nCheckpoint: run.ckpt\nCheckpoint every: 1e-9\n";
    const Case cases[] = {
        {"second_signal", nullptr, SIGTERM, {SIGINT}, {true, SIGINT}},
        {"hang_up", finished, 0, {SIGHUP}, {true, SIGHUP}},
        {"hang_up_then_the_folder_sync_fails", finished, 0, {SIGHUP}, {true, SIGHUP}, ",fail-folder"},
        {"hang_up_then_the_save_fails", finished, 0, {SIGHUP}, {true, SIGHUP}, ",fail-file", false},
        {"stop_signal_after_the_training", finished, 0, {SIGTERM}, {false, 0}},
        {"two_stop_signals_after_a_checkpointed_training", checkpointed, 0, {SIGTERM, SIGINT}, {false, 0}, ",only:net.nn"},
        {"hang_up_after_a_checkpointed_training", checkpointed, 0, {SIGHUP}, {true, SIGHUP}, ",only:net.nn"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TrainFiles files;
        if (c.pso != nullptr) files.dir.file("pso", c.pso);
        const Ended ended = run_with_held_save(
            files.dir.path(), std::string("train net samples '") + (c.pso != nullptr ? "pso" : "") + "' net.nn",
            c.stop_signal,
            [&](pid_t pid) {
                for (int signal_number : c.signals_during_save) kill(pid, signal_number);
            },
            c.more_shim);
        EXPECT_EQ(ended.killed, c.expected.killed);
        EXPECT_EQ(ended.status, c.expected.status);
        EXPECT_EQ(read_file(files.dir / ".stderr"), "");
        EXPECT_EQ(read_file(files.dir / ".stdout").find("Training interrupted") != std::string::npos,
                  c.stop_signal != 0);
        std::vector<std::string> entries = {".stderr", ".stdout", "fsync-release", "fsync-started", "net",
                                            "pso", "samples"};
        if (c.saved) {
            ASSERT_EQ(read_file(files.dir / "net.nn").size(), 92u);
            NeuralNetworks saved(files.dir / "net.nn");
            entries.insert(entries.begin() + 5, "net.nn");
        }
        EXPECT_EQ(entries_of(files.dir.path()), entries)
            << "no temporary file is left, nor the checkpoint of a finished training";
    }
}

namespace {

// The signals that reached the handler below, in their order.
std::atomic<int> g_user_signals{0};
std::atomic<int> g_received[64];
void count_user_signal(int signal_number) {
    const int slot = g_user_signals.fetch_add(1);
    if (slot < 64) g_received[slot].store(signal_number);
}
std::atomic<int> g_other_signals{0};
void count_other_signal(int) { g_other_signals.fetch_add(1); }

// Gives each of `signals` the action `handler` for as long as it lives, then
// puts back what they had.
struct HandlerFor {
    std::vector<int> signals;
    std::vector<struct sigaction> before;
    HandlerFor(std::vector<int> signal_numbers, void (*handler)(int)) : signals(std::move(signal_numbers)) {
        struct sigaction counting {};
        counting.sa_handler = handler;
        sigemptyset(&counting.sa_mask);
        before.resize(signals.size());
        for (size_t k = 0; k < signals.size(); ++k) sigaction(signals[k], &counting, &before[k]);
        g_user_signals = 0;
        g_other_signals = 0;
    }
    ~HandlerFor() {
        for (size_t k = 0; k < signals.size(); ++k) sigaction(signals[k], &before[k], nullptr);
    }
};

}  // namespace

// Saves in two threads at once share one hold: a signal that arrives while
// either saves waits until both have ended, is then delivered once, also when
// one of the saves fails (the first or the last), and the action it had
// before (here a handler) is the action it has after. A SIGXFSZ is dropped
// when either save's write failed for the file size limit, whose signal it is.
TEST(SaveTargets, HoldsOfTwoThreadsNestAndPutTheActionsBack) {
    struct Case {
        const char* name;
        bool first_too_large, last_too_large;
        int file_size_signals;  // SIGXFSZ delivered
    };
    const Case cases[] = {
        {"both_saves_succeed", false, false, 1},
        {"the_last_save_fails", false, true, 0},
        {"the_first_save_fails", true, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HandlerFor counting({SIGUSR1}, count_user_signal);
        HandlerFor size_limit({SIGXFSZ}, count_other_signal);
        std::thread([] { hold_signals(); }).join();  // the first save begins
        hold_signals();                               // a second one, in this thread
        raise(SIGUSR1);
        raise(SIGXFSZ);
        std::thread([&] { release_signals(c.first_too_large); }).join();  // the first ends
        EXPECT_EQ(g_user_signals.load() + g_other_signals.load(), 0) << "held while the second save goes on";
        release_signals(c.last_too_large);
        EXPECT_EQ(g_user_signals.load(), 1) << "delivered when the last save ends";
        EXPECT_EQ(g_other_signals.load(), c.file_size_signals);
        raise(SIGUSR1);
        EXPECT_EQ(g_user_signals.load(), 2) << "the handler is back";
    }
}

// A handler that the program installs while a save holds the signals (a host
// setting its own, from another thread) stays after the save, and gets the
// signals that arrived before it was installed; each signal that arrived is
// delivered once, however many different ones arrived, in the order of their
// first arrival.
TEST(SaveTargets, HoldKeepsAHandlerInstalledMeanwhileAndLosesNoSignal) {
    {
        HandlerFor first({SIGUSR2}, count_other_signal);
        hold_signals();
        raise(SIGUSR2);
        HandlerFor installed_during_the_hold({SIGUSR2}, count_user_signal);
        raise(SIGUSR2);  // taken by the new handler at once
        EXPECT_EQ(g_user_signals.load(), 1);
        release_signals(false);
        EXPECT_EQ(g_user_signals.load(), 2) << "what arrived before it was installed";
        raise(SIGUSR2);
        EXPECT_EQ(g_user_signals.load(), 3) << "the new handler stays";
        EXPECT_EQ(g_other_signals.load(), 0);
    }
    std::vector<int> signals;  // 20 real-time signals, more than a short log would keep
    for (int k = 0; k < 20; ++k) signals.push_back(SIGRTMIN + (7 * k) % 20);
    HandlerFor counting(signals, count_user_signal);
    hold_signals();
    for (int signal_number : signals) raise(signal_number);
    raise(signals[0]);  // a repeat is delivered once, as the kernel keeps a standard signal
    release_signals(false);
    ASSERT_EQ(g_user_signals.load(), 20);
    for (size_t k = 0; k < signals.size(); ++k) EXPECT_EQ(g_received[k].load(), signals[k]) << k;
}

// A host that takes a signal on one thread only (blocking it on the others,
// the saving thread among them) still gets a signal that arrived during the
// save: it goes to the process, as it came, not to the saving thread.
TEST(SaveTargets, HeldSignalGoesToTheThreadThatTakesIt) {
    HandlerFor counting({SIGUSR1}, count_user_signal);
    sigset_t user;
    sigemptyset(&user);
    sigaddset(&user, SIGUSR1);
    sigset_t mask_before;
    pthread_sigmask(SIG_BLOCK, &user, &mask_before);
    std::atomic<bool> recorded{false}, done{false};
    hold_signals();
    std::thread taker([&] {
        pthread_sigmask(SIG_UNBLOCK, &user, nullptr);
        raise(SIGUSR1);  // arrives during the hold, on this thread
        recorded = true;
        wait_until([&] { return done.load(); }, 60);
    });
    EXPECT_TRUE(wait_until([&] { return recorded.load(); }, 60));
    release_signals(false);
    EXPECT_TRUE(wait_until([] { return g_user_signals.load() == 1; }, 60)) << "delivered to a thread that takes it";
    done = true;
    taker.join();
    // A signal left pending on this thread is discarded before it may run.
    signal(SIGUSR1, SIG_IGN);
    pthread_sigmask(SIG_SETMASK, &mask_before, nullptr);
}

// The save opens what it checked: a link put in place of the network file
// while the save writes is refused, neither followed nor replaced, and the
// temporary file is removed.
TEST(SaveTargets, LinkSwappedInDuringTheSaveIsRefused) {
    TrainFiles files;
    files.dir.file("net.nn", "an older network");
    files.dir.file("elsewhere.nn", "another file");
    const Ended ended = run_with_held_save(files.dir.path(), "train net samples pso net.nn", 0, [&](pid_t) {
        fs::remove(files.dir / "net.nn");
        fs::create_symlink("elsewhere.nn", files.dir / "net.nn");
    });
    EXPECT_FALSE(ended.killed);
    EXPECT_EQ(ended.status, 200);
    EXPECT_EQ(read_file(files.dir / ".stderr"),
              "Error writing network file net.nn (in folder .): another file or a link took its name during the "
              "save; any existing file of that name is unchanged\n");
    EXPECT_TRUE(fs::is_symlink(files.dir / "net.nn"));
    EXPECT_EQ(read_file(files.dir / "elsewhere.nn"), "another file");
    EXPECT_EQ(entries_of(files.dir.path()),
              (std::vector<std::string>{".stderr", ".stdout", "elsewhere.nn", "fsync-release", "fsync-started", "net",
                                        "net.nn", "pso", "samples"}));
}

// A network file that cannot be written is refused before the first timed
// step, with nothing printed and no file left behind.
TEST(SaveTargets, UnwritableOutputIsRefusedBeforeTraining) {
    struct Case {
        const char* target;
        bool unprivileged;
    };
    const Case cases[] = {{"no/such/dir/x.nn", false}, {".", false}, {"net/x.nn", false}, {"", false},
                          {"ro.nn", true}, {"locked/new.nn", true}};
    const std::optional<std::string> launcher = unprivileged_launcher();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        if (c.unprivileged && !launcher) continue;
        TrainFiles files;
        files.dir.file("ro.nn", "an older network");
        chmod((files.dir / "ro.nn").c_str(), 0444);
        fs::create_directory(files.dir / "locked");
        chmod((files.dir / "locked").c_str(), 0555);
        if (c.unprivileged) give_to_nobody(files.dir.path());
        const auto entries = [&] {
            return std::distance(fs::recursive_directory_iterator(files.dir.path()),
                                 fs::recursive_directory_iterator());
        };
        const auto entries_before = entries();
        const RunResult r = files.train(c.target, c.unprivileged ? *launcher : "");
        EXPECT_EQ(r.status, 201);
        EXPECT_EQ(r.err, std::string("Error opening file: ") + c.target + "\n");
        EXPECT_EQ(r.out, "") << "no step ran";
        EXPECT_EQ(entries(), entries_before) << "no file is left behind";
        EXPECT_EQ(read_file(files.dir / "ro.nn"), "an older network");
    }
}

// A failed write of the statistics file ends the run at once with its reason,
// before the sample sweep's trainings.
TEST(StatisticsFile, WriteErrorsEndTheRun) {
    TrainFiles files;
    make_full_device(files.dir / "stats.cvs");
    const RunResult r = run_swarmnet(files.dir.path(), "timings net samples pso");
    EXPECT_EQ(r.status, 165);
    EXPECT_EQ(r.err, "Error writing file stats.cvs: No space left on device\n");
    EXPECT_NE(r.out.find("PSO GPU speedup"), std::string::npos);
    EXPECT_EQ(r.out.find("i=100"), std::string::npos);
    EXPECT_FALSE(fs::is_regular_file(files.dir / "stats.cvs"));
}
