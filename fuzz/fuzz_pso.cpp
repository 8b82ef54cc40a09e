// Fuzzes the PSO parameters file reader (with its warnings) and the printing
// of what it read.
#include "PSO.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const FuzzFile file(data, size);
    const Silence quiet_warnings(std::cerr);
    try {
        PsoParameters parameters(file.path());
        const Silence silence;
        parameters.PrintInfo();
    } catch (const swarmnet::Error&) {
    }
    return 0;
}
