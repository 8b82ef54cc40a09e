// A training's checkpoint: its whole state between two passes, written so that
// a training killed at any moment (SIGKILL, a crash, a lost node) goes on
// from its last checkpoint exactly as if it had never stopped. The file holds
// a fingerprint of everything that shapes the trajectory, so that a checkpoint
// is never resumed by a training it does not belong to, and a checksum, so
// that a damaged one is refused rather than trained on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "PSO.h"
#include "util.h"

// Codes of a checkpoint refused (damaged, or another training's) and of a
// checkpoint file that cannot be created.
constexpr int kCheckpointRefused = -57;
constexpr int kCheckpointNotWritable = -58;
constexpr uint32_t kCheckpointVersion = 1;

// What must be the same for a training to resume a checkpoint: the layer
// sizes, the samples (their count and a hash of their values and ranges), the
// PSO settings other than the two checkpoint keys, and the number of MPI
// processes (a job of another size splits the samples otherwise).
struct CheckpointFingerprint {
    std::vector<int> layers;
    int processes = 1;
    int64_t samples = 0;
    uint64_t samples_hash = 0;
    std::vector<std::pair<std::string, double>> settings;  // key name, value
};

// The PSO settings of a fingerprint, named as their keys are.
std::vector<std::pair<std::string, double>> fingerprint_settings(const PsoParameters& params);

// A training between two passes: what a resumed training takes back.
struct TrainingState {
    int moves = 0;                 // swarm moves made
    int64_t time_used_us = 0;      // the "Time" clock used so far (processor time and device waits)
    std::vector<float> progress;   // the swarm's best error at every progress step so far
    RandomState random{};          // the generator, which every later move draws from
    SwarmState swarm;
};

// A swarm's state, read in place (a live swarm's or a TrainingState's).
struct SwarmStateView {
    int iterations;
    const std::vector<float>& positions;
    const std::vector<float>& speeds;
    const std::vector<float>& bestPositions;
    const std::vector<float>& bestFitnesses;
    const std::vector<float>& bestSwarmPosition;
    float bestSwarmFitness;
};
SwarmStateView view_of(const ParticleSwarmOptimization& swarm);
SwarmStateView view_of(const SwarmState& swarm);

// A 64-bit hash of `bytes` bytes at `data`, continuing from `seed`; every
// byte and its position count (not a cryptographic hash: it finds damage
// and other data, not forgery). Runs at several GB/s.
uint64_t hash_bytes(const void* data, size_t bytes, uint64_t seed = 0);

// The bytes of a checkpoint file: a magic word, the format version and the
// total length, the fingerprint, the state (`moves`, `time_used_us`,
// `progress`, `random`, the swarm), then a checksum of all before it.
std::vector<unsigned char> checkpoint_bytes(const CheckpointFingerprint& fingerprint, int moves,
                                            int64_t time_used_us, const std::vector<float>& progress,
                                            const RandomState& random, const SwarmStateView& swarm);

// Reads back what checkpoint_bytes wrote: the state, and the fingerprint in
// `fingerprint`. A file that is not a checkpoint, of another version, cut
// short, lengthened or damaged (checksum) is refused: Error kCheckpointRefused
// naming `fileName` and what is wrong.
TrainingState parse_checkpoint(const std::string& fileName, const std::vector<unsigned char>& bytes,
                               CheckpointFingerprint& fingerprint);

// Refuses (kCheckpointRefused, naming `fileName`) a checkpoint whose
// fingerprint `found` differs from this training's `expected`, saying what
// differs; then a state whose sizes do not fit the fingerprint.
void check_fingerprint(const std::string& fileName, const CheckpointFingerprint& found,
                       const CheckpointFingerprint& expected);

// Refuses a state whose swarm is not of `particles` particles of `dimensions`.
void check_state_sizes(const std::string& fileName, const TrainingState& state, int particles, int dimensions);

// The whole file `fileName`; refused (kCheckpointRefused) when it cannot be read.
std::vector<unsigned char> read_checkpoint_file(const std::string& fileName);

// Writes a checkpoint as the network file is saved: to a temporary file beside
// it, every write checked, synced, renamed over the old one, the folder synced
// and the signals held meanwhile. Throws (kCheckpointNotWritable when it cannot
// be created, -59 when a write fails), leaving any older checkpoint whole.
void write_checkpoint_file(const std::string& fileName, std::vector<unsigned char> bytes);
constexpr int kCheckpointWriteFailed = -59;

// ---- the state of an ask/tell swarm ------------------------------------------------
// The bytes of swarmnet::Swarm::state: the frame of a checkpoint (magic word,
// format version, length, checksum) under a magic word of its own, around
// what rebuilds the swarm and the swarm and generator as a checkpoint holds
// them.

constexpr uint32_t kSwarmStateVersion = 1;

// What rebuilds an ask/tell swarm beside its swarm and generator.
struct SwarmSetup {
    std::vector<int> layers;
    std::vector<std::pair<std::string, double>> settings;  // named as fingerprint_settings names them
    std::vector<float> in_ranges;                          // 2I
    std::vector<float> out_ranges;                         // 2O
    int32_t device = 0;                                    // swarmnet::Device, as its number
    int64_t memory_budget = 0;
    bool maximize = false;
};

struct AskTellState {
    SwarmSetup setup;
    RandomState random{};
    SwarmState swarm;
};

std::vector<unsigned char> swarm_state_bytes(const SwarmSetup& setup, const RandomState& random,
                                             const SwarmStateView& swarm);

// Reads back what swarm_state_bytes wrote. Bytes that are not a swarm's
// state, of another version, cut short, lengthened or damaged are refused
// with kCheckpointRefused, as a checkpoint is; `origin` is the file they were
// read from, for the message (empty: bytes given in memory).
AskTellState parse_swarm_state(const std::vector<unsigned char>& bytes, const std::string& origin);

// The same refusal, for a state whose frame is whole but whose content does
// not describe a swarm (`what` says why).
[[noreturn]] void refuse_swarm_state(const std::string& origin, const std::string& what);

// The whole file `fileName` (a swarm's state, as swarmnet::Swarm::save writes
// it); refused (kCheckpointRefused) when it cannot be read.
std::vector<unsigned char> read_swarm_file(const std::string& fileName);

// Removes the checkpoint a finished training wrote under `fileName`: the
// regular file its writes replaced, found through the symbolic links they
// followed. A link is the user's and stays, so that the next training writes
// through it again.
void remove_checkpoint_file(const std::string& fileName);
