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
    // The same content with the length (after the magic word and the version)
    // and the checksum that make it pass those two checks.
    constexpr size_t kLengthAt = 12;
    if (bytes.size() < kLengthAt + 8) return 0;
    const uint64_t length = bytes.size() + 8;
    std::memcpy(bytes.data() + kLengthAt, &length, sizeof length);
    const uint64_t checksum = hash_bytes(bytes.data(), bytes.size());
    const unsigned char* at = reinterpret_cast<const unsigned char*>(&checksum);
    bytes.insert(bytes.end(), at, at + sizeof checksum);
    rebuild(bytes);
    return 0;
}
