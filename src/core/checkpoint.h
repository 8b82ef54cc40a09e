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
// PSO settings other than the two checkpoint keys (and the objective's name,
// objective_setting), and the number of MPI processes (a job of another size
// splits the samples otherwise).
struct CheckpointFingerprint {
    std::vector<int> layers;
    int processes = 1;
    int64_t samples = 0;
    uint64_t samples_hash = 0;
    std::vector<std::pair<std::string, double>> settings;  // key name, value
};

// The PSO settings of a fingerprint, named as their keys are.
std::vector<std::pair<std::string, double>> fingerprint_settings(const PsoParameters& params);

// The entries among a fingerprint's settings of a training with held-out
// samples: their count, a hash of them (its 53 high bits, which a double
// holds exactly) and the patience. Trainings without have none.
std::vector<std::pair<std::string, double>> validation_settings(int64_t samples, uint64_t samples_hash,
                                                                int patience);

// The entry among a fingerprint's settings that names a training's objective
// other than the mean squared error (whose trainings have none, as before
// there were others): "objective: " and its name, which no PSO key can be.
std::pair<std::string, double> objective_setting(const std::string& name);

// A training's checks of the swarm's best on held-out samples: the network it
// keeps is the one of the least held-out error among those checked.
struct ValidationState {
    bool found = false;               // a check gave an error that is not NaN
    float best_error = 0.0f;          // the least held-out error checked (when found)
    float best_fitness = 0.0f;        // the swarm's best fitness when that network was checked
    int best_move = 0;                // the move of that check; the patience counts from it
    std::vector<float> best_position; // that network's weights (when found)
    std::vector<float> progress;      // best_error at every progress step (NaN before one is found)
};

// A training between two passes: what a resumed training takes back.
struct TrainingState {
    int moves = 0;                 // swarm moves made
    int64_t time_used_us = 0;      // the "Time" clock used so far (processor time and device waits)
    std::vector<float> progress;   // the swarm's best error at every progress step so far
    RandomState random{};          // the generator, which every later move draws from
    SwarmState swarm;
    // A training with held-out samples checks the swarm's bests on them;
    // other trainings' checkpoints have no such part.
    bool validated = false;
    ValidationState validation;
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
// `progress`, `random`, the swarm, and the held-out checks when `validation`
// is given), then a checksum of all before it. Without held-out checks the
// bytes are those of the trainings before there were any.
std::vector<unsigned char> checkpoint_bytes(const CheckpointFingerprint& fingerprint, int moves,
                                            int64_t time_used_us, const std::vector<float>& progress,
                                            const RandomState& random, const SwarmStateView& swarm,
                                            const ValidationState* validation = nullptr);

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
