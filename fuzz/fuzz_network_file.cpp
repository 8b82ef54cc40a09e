// Fuzzes the network file loader, from a file of known length and from a pipe,
// and evaluates a loaded network once. Both ways must agree on every input:
// the same refusal, or the same network giving the same answer.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "NN.h"
#include "fuzz_support.h"

namespace {

struct Outcome {
    int code = 0;  // the refusal's exit code; 0 when the file loaded
    std::vector<float> weights, answer;
};

Outcome load(const std::string& path) {
    Outcome outcome;
    try {
        NeuralNetworks nets(path);
        outcome.weights = nets.getWeights();
        outcome.answer = nets(std::vector<float>(static_cast<size_t>(nets.getInputSize()), 0.5f));
    } catch (const swarmnet::Error& refused) {
        outcome.code = refused.code;
    }
    return outcome;
}

// Bit for bit, so that NaN weights compare equal to themselves.
bool same(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() &&
           (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const FuzzFile file(data, size);
    const Outcome from_file = load(file.path());
    const FuzzPipe pipe(data, size);
    if (pipe.path().empty()) return 0;
    const Outcome from_pipe = load(pipe.path());
    if (from_file.code != from_pipe.code || !same(from_file.weights, from_pipe.weights) ||
        !same(from_file.answer, from_pipe.answer)) {
        std::abort();  // a file and a pipe holding the same bytes must load alike
    }
    return 0;
}
