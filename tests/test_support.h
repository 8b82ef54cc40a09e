// Helpers shared by the tests: scratch folders and files, a run of the built
// binary, and access to the population's private fields.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "NN.h"
#include "driver.h"
#include "swarmnet/swarmnet.h"
#include "device/runtime.h"
#include "device/soft_device.h"

namespace fs = std::filesystem;

// For a test that sets software-device properties or needs results bit for
// bit those of the host path: a real GPU rounds differently (fast exponential,
// fused multiply-add) and has fixed properties, so the test is skipped there.
#define SKIP_ON_A_REAL_GPU()                                                            \
    do {                                                                                \
        if (device::UsesCuda()) {                                                       \
            GTEST_SKIP() << "needs the software device, but a real GPU is in use ("     \
                         << device::DeviceDescription() << ")";                         \
        }                                                                               \
    } while (0)

// Runs the statements as the command line's main runs a mode: an error ends
// the process with its message on standard error and its code, so that a death
// test sees what a user of the program sees.
#define AS_MAIN(...) run_as_main([&] { __VA_ARGS__; })
template <class Statements>
void run_as_main(Statements&& statements) {
    try {
        statements();
    } catch (const swarmnet::Error& failure) {
        exit_with(failure);
    }
}

// The tests' own generator, for test data and for swarms built by hand; every
// population has its own.
inline RandomState& test_random() {
    static RandomState random = seeded_random(1);
    return random;
}

// The software device's settings as a run starts with them, for the tests that
// change them to restore.
inline void restore_software_device_defaults() {
    soft_device::set_properties(soft_device::default_properties());
    soft_device::set_worker_count(0);
    soft_device::refuse_launches(device::Success);
    soft_device::set_execution(soft_device::Execution::Lanes);
}

struct NeuralNetworksTestAccess {
    static std::vector<float>& inputs(NeuralNetworks& n) { return n.h_inputs_; }
    static std::vector<float>& targets(NeuralNetworks& n) { return n.h_targets_; }
    static std::vector<float>& in_ranges(NeuralNetworks& n) { return n.in_ranges_; }
    static std::vector<float>& out_ranges(NeuralNetworks& n) { return n.h_out_ranges_; }
    static std::vector<int>& layers(NeuralNetworks& n) { return n.h_layers_; }
    static bool uses_shared_memory(NeuralNetworks& n) { return n.useSharedMemoryInSimulation_; }
    static int shared_bytes(NeuralNetworks& n) { return n.sharedMemoryRequirements(n.blockSize_, false); }
    static void set_last_layer_linear(NeuralNetworks& n, bool linear) { n.lastLayerLinear_ = linear; }
    // The planned simulation's launch alone, its outputs left on the device.
};

// Removes `path` and everything in it, making every folder under it the
// owner's again first (a test may have locked one).
inline void remove_scratch(const fs::path& path) {
    std::error_code ignored;
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ignored);
    for (auto entry = fs::recursive_directory_iterator(path, ignored); entry != fs::recursive_directory_iterator();
         entry.increment(ignored)) {
        if (entry->is_directory(ignored) && !entry->is_symlink(ignored)) {
            fs::permissions(entry->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
        }
    }
    fs::remove_all(path, ignored);
}

// The folder that holds every scratch folder of a run of the test binary,
// named by this variable: test_main makes it and removes it at the end. The
// children that death tests start inherit it and make their scratch folders
// there too; they end without running destructors, so only that removal
// cleans up after them.
inline const char* const kScratchRootVariable = "SWARMNET_TEST_SCRATCH_ROOT";

// A fresh folder for one test, removed afterwards.
class ScratchDir {
public:
    ScratchDir() {
        const char* root = std::getenv(kScratchRootVariable);
        std::string pattern = root != nullptr ? (fs::path(root) / "scratch-XXXXXX").string()
                                              : (fs::temp_directory_path() / "swarmnet-test-XXXXXX").string();
        path_ = mkdtemp(&pattern[0]);
    }
    ~ScratchDir() { remove_scratch(path_); }
    const fs::path& path() const { return path_; }
    std::string file(const std::string& name, const std::string& content) const {
        const fs::path p = path_ / name;
        std::ofstream(p, std::ios::binary) << content;
        return p.string();
    }
    std::string operator/(const std::string& name) const { return (path_ / name).string(); }

private:
    fs::path path_;
};

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

struct RunResult {
    int status;
    std::string out;
    std::string err;
};

// Runs `command_line` (already shell-quoted) in `folder` with `input` on
// standard input.
inline RunResult run_command(const fs::path& folder, const std::string& command_line,
                             const std::string& input = "") {
    const fs::path in = folder / ".stdin", out = folder / ".stdout", err = folder / ".stderr";
    std::ofstream(in) << input;
    const std::string command = "cd '" + folder.string() + "' && " + command_line + " <'" +
                                in.string() + "' >'" + out.string() + "' 2>'" + err.string() + "'";
    const int raw = std::system(command.c_str());
    RunResult result{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, read_file(out.string()),
                     read_file(err.string())};
    fs::remove(in);
    fs::remove(out);
    fs::remove(err);
    return result;
}

// Runs the built swarmnet in `folder` with `arguments` (already shell-quoted)
// and `input` on standard input.
inline RunResult run_swarmnet(const fs::path& folder, const std::string& arguments,
                              const std::string& input = "") {
    return run_command(folder, "'" SWARMNET_BINARY "' " + arguments, input);
}

// Starts the built swarmnet in `folder` with its output in .stdout and .stderr
// and the signals `ignored` set to be ignored, as nohup or a script's
// background job leaves them; returns its process id.
inline pid_t start_swarmnet(const fs::path& folder, const std::vector<std::string>& arguments,
                     const std::vector<int>& ignored = {}) {
    const pid_t pid = fork();
    if (pid == 0) {
        for (int signal_number : ignored) signal(signal_number, SIG_IGN);
        if (chdir(folder.c_str()) != 0) _exit(126);
        const int out = open(".stdout", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open(".stderr", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(126);
        std::vector<char*> argv = {const_cast<char*>(SWARMNET_BINARY)};
        for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(SWARMNET_BINARY, argv.data());
        _exit(127);
    }
    return pid;
}

// Waits up to `seconds` for `text` to appear in `file`.
inline bool wait_for_text(const std::string& file, const std::string& text, int seconds) {
    for (int tick = 0; tick < seconds * 20; ++tick) {
        if (read_file(file).find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// The names in `folder`, sorted.
inline std::vector<std::string> entries_of(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    return lines;
}

// The XOR truth table in the samples format (2 inputs in 0..1, 1 output in 0..1).
inline const char* kXorSamples = "2 1\n0 1\n0 1\n0 1\n0 0 0\n0 1 1\n1 0 1\n1 1 0\n";
