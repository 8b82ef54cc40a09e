// Where the network file goes and what the input files' problems look like,
// through the built binary: save targets of every kind, the output check before
// training, and write errors of the statistics file.
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fcntl.h>

#include <functional>
#include <iostream>
#include <optional>
#include <regex>
#include <thread>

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
        const RunResult r = files.train(target, c.unprivileged ? *launcher : "");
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
