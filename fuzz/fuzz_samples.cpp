// Fuzzes the training samples reader behind a fixed 2-3-1 configuration, then
// simulates and scores the population it built.
#include "NN.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool installed = install_fuzz_error_handler();
    (void)installed;
    set_memory_budget(int64_t{16} << 20);  // small populations keep the fuzzer fast
    static const char config_text[] = "2 3 1\n";
    static const char pso_text[] = "Population size: 4\nIterations: 1\n";
    const FuzzFile config(reinterpret_cast<const uint8_t*>(config_text), sizeof config_text - 1);
    const FuzzFile pso(reinterpret_cast<const uint8_t*>(pso_text), sizeof pso_text - 1);
    const FuzzFile samples(data, size);
    const Silence quiet_warnings(std::cerr);
    try {
        NeuralNetworks nets(config.path(), samples.path(), pso.path());
        nets.host_SimulateNeuralNetworks();
        nets.host_computeMSE();
    } catch (const ExpectedExit&) {
    }
    return 0;
}
