// Fuzzes the network file loader, then evaluates a loaded network once.
#include <vector>

#include "NN.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool installed = install_fuzz_error_handler();
    (void)installed;
    const FuzzFile file(data, size);
    try {
        NeuralNetworks nets(file.path());
        nets(std::vector<float>(static_cast<size_t>(nets.getInputSize()), 0.5f));
    } catch (const ExpectedExit&) {
    }
    return 0;
}
