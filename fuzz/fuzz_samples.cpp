// Fuzzes the training samples reader behind a fixed 2-3-1 configuration: the
// reader must agree with the stream reader (the same values bit for bit, or
// the same error; the same warnings), from a file and from a pipe; then the
// population it built is simulated and scored.
#include <cstdlib>
#include <cstring>

#include "NN.h"
#include "fuzz_support.h"
#include "samples_file.h"

namespace {

struct Outcome {
    int code = 0;
    std::string message;
    std::string warnings;
    TrainingSamples samples;
};

template <class Reader>
Outcome read_with(Reader reader, const std::string& path) {
    Outcome outcome;
    const Capture warnings(std::cerr);
    try {
        outcome.samples = reader(path, 2, 1, SamplesWarn{});
    } catch (const swarmnet::Error& refused) {
        outcome.code = refused.code;
        outcome.message = refused.what();
    }
    outcome.warnings = warnings.text.str();
    return outcome;
}

bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

void require_same(const Outcome& a, const Outcome& b, const char* what) {
    if (a.code == b.code && a.message == b.message && a.warnings == b.warnings &&
        same_bits(a.samples.in_ranges, b.samples.in_ranges) &&
        same_bits(a.samples.out_ranges, b.samples.out_ranges) &&
        same_bits(a.samples.inputs, b.samples.inputs) && same_bits(a.samples.targets, b.samples.targets)) {
        return;
    }
    std::fprintf(stderr, "%s: the readers disagree\n  code %d, %s%s  code %d, %s%s", what, a.code,
                 a.message.c_str(), a.warnings.c_str(), b.code, b.message.c_str(), b.warnings.c_str());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    PopulationSetup small;
    small.memory_budget = int64_t{16} << 20;  // small populations keep the fuzzer fast
    static const char config_text[] = "2 3 1\n";
    static const char pso_text[] = "Population size: 4\nIterations: 1\n";
    const FuzzFile config(reinterpret_cast<const uint8_t*>(config_text), sizeof config_text - 1);
    const FuzzFile pso(reinterpret_cast<const uint8_t*>(pso_text), sizeof pso_text - 1);
    const FuzzFile samples(data, size);

    // The paths differ, and the messages name them: each names its own.
    const Outcome fast = read_with(read_training_samples, samples.path());
    require_same(fast, read_with(read_training_samples_by_stream, samples.path()), "file");
    const FuzzPipe piped(data, size);
    if (!piped.path().empty()) {
        Outcome from_pipe = read_with(read_training_samples, piped.path());
        for (std::string* text : {&from_pipe.message, &from_pipe.warnings}) {
            const size_t at = text->find(piped.path());  // the name comes before any quote
            if (at != std::string::npos) text->replace(at, piped.path().size(), samples.path());
        }
        require_same(fast, from_pipe, "pipe");
    }

    const Silence quiet_warnings(std::cerr);
    try {
        NeuralNetworks nets(config.path(), samples.path(), pso.path(), small);
        nets.host_SimulateNeuralNetworks();
        nets.host_computeMSE();
    } catch (const swarmnet::Error&) {
    }
    return 0;
}
