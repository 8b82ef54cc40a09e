// Fuzzes the checkpoint reader: the input as it is (almost always refused by
// its checksum), and the input with its length and checksum made right, so
// that every field behind them is reached. A checkpoint that is taken must
// be written back to the very same bytes, and its fingerprint compared with
// another training's must be refused, never crash.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "checkpoint.h"
#include "fuzz_support.h"

namespace {

void parse(const std::vector<unsigned char>& bytes) {
    CheckpointFingerprint fingerprint;
    TrainingState state;
    try {
        state = parse_checkpoint("fuzz.ckpt", bytes, fingerprint);
    } catch (const swarmnet::Error&) {
        return;
    }
    const std::vector<unsigned char> again = checkpoint_bytes(fingerprint, state.moves, state.time_used_us,
                                                              state.progress, state.random, view_of(state.swarm),
                                                              state.validated ? &state.validation : nullptr);
    if (again != bytes) std::abort();  // a taken checkpoint is exactly what its content writes
    CheckpointFingerprint other;
    other.layers = {2, 3, 1};
    other.settings = fingerprint_settings(PsoParameters());
    try {
        check_fingerprint("fuzz.ckpt", fingerprint, other);
        check_state_sizes("fuzz.ckpt", state, 128, 13);
    } catch (const swarmnet::Error&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<unsigned char> bytes(data, data + size);
    parse(bytes);
    if (!frame_checks_pass(bytes)) return 0;
    parse(bytes);
    return 0;
}
