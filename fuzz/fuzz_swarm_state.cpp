// Fuzzes the reader of an ask/tell swarm's state (swarmnet::Swarm from bytes):
// the input as it is (almost always refused by its checksum), and the input
// with its length and checksum made right, so that every field behind them is
// reached. A state that is taken must be written back to the very same bytes.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "checkpoint.h"
#include "fuzz_support.h"

namespace {

void rebuild(const std::vector<unsigned char>& bytes) {
    try {
        swarmnet::Swarm swarm(bytes);
        if (swarm.state() != bytes) std::abort();  // a taken state is exactly what the swarm writes
    } catch (const swarmnet::Error&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<unsigned char> bytes(data, data + size);
    rebuild(bytes);
    if (!frame_checks_pass(bytes)) return 0;
    rebuild(bytes);
    return 0;
}
