// Fuzzes the network configuration reader (with a fixed, valid samples file)
// and, for shapes small enough to be quick, the host simulation of the result.
#include <cstdio>

#include "NN.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    PopulationSetup small;
    small.memory_budget = int64_t{16} << 20;  // small populations keep the fuzzer fast
    static const char samples_text[] = "2 1\n0 1\n-1 1\n0 10\n0 0 0\n0 1 10\n1 0 10\n1 1 0\n";
    const FuzzFile config(data, size);
    const FuzzFile samples(reinterpret_cast<const uint8_t*>(samples_text), sizeof samples_text - 1);
    try {
        NeuralNetworks nets(config.path(), samples.path(), "", small);
        if (static_cast<long long>(nets.getNumWeights()) * nets.getNumSimulations() < 200000) {
            nets.host_SimulateNeuralNetworks();
            nets.host_computeMSE();
        }
    } catch (const swarmnet::Error&) {
    }
    return 0;
}
