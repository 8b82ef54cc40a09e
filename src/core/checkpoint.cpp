// The checkpoint file: its bytes, their checks and its atomic write (the
// network file's save, under the checkpoint's name and codes).
#include "checkpoint.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <locale>
#include <sstream>

#include "file_save.h"
#include "network_file.h"

namespace {

// "SWARMNET", "CKPT" in ASCII: a checkpoint's first eight bytes.
const unsigned char kMagic[8] = {'S', 'W', 'N', 'C', 'K', 'P', 'T', '\n'};

// The murmur finaliser: a bijection of 64-bit words that spreads every bit.
inline uint64_t mix(uint64_t x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdull;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ull;
    x ^= x >> 33;
    return x;
}

[[noreturn]] void refuse(const std::string& fileName, const std::string& what) {
    error("Checkpoint " + fileName + " cannot be resumed: " + what +
              "; it is left as it is (remove it, or name another Checkpoint file, to train from "
              "the start)",
          kCheckpointRefused);
}

// Appends plain values to a checkpoint's bytes.
struct Writer {
    std::vector<unsigned char> bytes;
    void put(const void* data, size_t size) {
        if (size == 0) return;  // an empty vector's data may be null
        const unsigned char* at = static_cast<const unsigned char*>(data);
        bytes.insert(bytes.end(), at, at + size);
    }
    template <class T>
    void value(const T& v) {
        put(&v, sizeof v);
    }
    void floats(const std::vector<float>& values) {
        value(static_cast<uint64_t>(values.size()));
        put(values.data(), values.size() * sizeof(float));
    }
};

// Reads them back; running past the end means a damaged file (the length and
// checksum checks come first, so this is a second line of defence).
struct Reader {
    const std::string& fileName;
    const std::vector<unsigned char>& bytes;
    size_t at;
    void get(void* data, size_t size) {
        if (size == 0) return;  // an empty vector's data may be null
        if (size > bytes.size() - at) refuse(fileName, "its content runs past its end (it is damaged)");
        std::memcpy(data, bytes.data() + at, size);
        at += size;
    }
    template <class T>
    T value() {
        T v{};
        get(&v, sizeof v);
        return v;
    }
    std::vector<float> floats() {
        const uint64_t count = value<uint64_t>();
        if (count > (bytes.size() - at) / sizeof(float)) {
            refuse(fileName, "its content runs past its end (it is damaged)");
        }
        std::vector<float> values(static_cast<size_t>(count));
        get(values.data(), values.size() * sizeof(float));
        return values;
    }
};

std::string layers_text(const std::vector<int>& layers) {
    std::string text;
    for (int size : layers) text += (text.empty() ? "" : " ") + std::to_string(size);
    return text;
}

// The shortest text that reads back as `value` (as a float when it is one):
// 0.72984, not 0.729839981.
std::string number_text(double value) {
    const bool is_float = static_cast<double>(static_cast<float>(value)) == value;
    std::string text;
    for (int precision = 6; precision <= 17; ++precision) {
        std::ostringstream out;
        out.imbue(std::locale::classic());
        out.precision(precision);
        out << value;
        text = out.str();
        std::istringstream in(text);
        in.imbue(std::locale::classic());
        double back = 0.0;
        in >> back;
        if (is_float ? static_cast<float>(back) == static_cast<float>(value) : back == value) break;
    }
    return text;
}

}  // namespace

std::vector<std::pair<std::string, double>> fingerprint_settings(const PsoParameters& p) {
    return {{"Population size", p.populationSize},
            {"Lower limit", p.lowerLimit},
            {"Upper limit", p.upperLimit},
            {"phiP", p.phiP},
            {"phiG", p.phiG},
            {"omega", p.omega},
            {"Max speed", p.maxSpeed},
            {"Max speed given", p.maxSpeedGiven ? 1.0 : 0.0},
            {"Neighbours", p.neighbours},
            {"Iterations", p.iterations},
            {"Time", p.time},
            {"MSE", p.maxFitness},
            {"Seed", p.seedGiven ? static_cast<double>(p.seed) : -1.0}};
}

SwarmStateView view_of(const ParticleSwarmOptimization& swarm) {
    return SwarmStateView{swarm.getIterations(),          swarm.getCurrentPositions(),
                          swarm.getSpeeds(),              swarm.getBestParticlePositions(),
                          swarm.getBestParticleFitnesses(), swarm.getSwarmBestPosition(),
                          swarm.getSwarmFitness()};
}

SwarmStateView view_of(const SwarmState& swarm) {
    return SwarmStateView{swarm.iterations,    swarm.positions,     swarm.speeds, swarm.bestPositions,
                          swarm.bestFitnesses, swarm.bestSwarmPosition, swarm.bestSwarmFitness};
}

uint64_t hash_bytes(const void* data, size_t bytes, uint64_t seed) {
    const unsigned char* p = static_cast<const unsigned char*>(data);
    // Four independent chains over 8-byte words, so the multiplications overlap.
    uint64_t h[4] = {mix(seed ^ 0x9E3779B97F4A7C15ull), mix(seed + 1), mix(seed + 2), mix(seed + 3)};
    size_t i = 0;
    for (; i + 32 <= bytes; i += 32) {
        for (int lane = 0; lane < 4; ++lane) {
            uint64_t word;
            std::memcpy(&word, p + i + 8 * lane, 8);
            h[lane] = mix(h[lane] ^ word);
        }
    }
    for (; i + 8 <= bytes; i += 8) {
        uint64_t word;
        std::memcpy(&word, p + i, 8);
        h[0] = mix(h[0] ^ word);
    }
    uint64_t tail = 0;
    for (size_t shift = 0; i < bytes; ++i, shift += 8) tail |= static_cast<uint64_t>(p[i]) << shift;
    uint64_t result = mix(static_cast<uint64_t>(bytes) ^ mix(h[1] ^ tail));
    for (uint64_t lane : h) result = mix(result ^ lane);
    return result;
}

std::vector<unsigned char> checkpoint_bytes(const CheckpointFingerprint& fingerprint, int moves,
                                            int64_t time_used_us, const std::vector<float>& progress,
                                            const RandomState& random, const SwarmStateView& swarm) {
    Writer out;
    const size_t N = swarm.bestFitnesses.size();
    const size_t D = swarm.bestSwarmPosition.size();
    // Reserved at the exact size: a vector that grows past its reserve
    // doubles, and a checkpoint is three copies of the swarm.
    size_t settings_bytes = 0;
    for (const auto& setting : fingerprint.settings) settings_bytes += 4 + setting.first.size() + 8;
    const size_t header_bytes = sizeof kMagic + 4 + 8;
    const size_t fingerprint_bytes = 4 + 4 * fingerprint.layers.size() + 4 + 8 + 8 + 4 + settings_bytes;
    const size_t state_bytes = 4 + 8 + (8 + 4 * progress.size()) + sizeof random.ring + 4 + 4 +
                               5 * 8 + 4 * (3 * N * D + N + D) + 4;
    out.bytes.reserve(header_bytes + fingerprint_bytes + state_bytes + 8);
    out.put(kMagic, sizeof kMagic);
    out.value(kCheckpointVersion);
    out.value(uint64_t{0});  // the total length, filled in below
    // The fingerprint.
    out.value(static_cast<uint32_t>(fingerprint.layers.size()));
    for (int size : fingerprint.layers) out.value(static_cast<int32_t>(size));
    out.value(static_cast<int32_t>(fingerprint.processes));
    out.value(fingerprint.samples);
    out.value(fingerprint.samples_hash);
    out.value(static_cast<uint32_t>(fingerprint.settings.size()));
    for (const auto& [name, value] : fingerprint.settings) {
        out.value(static_cast<uint32_t>(name.size()));
        out.put(name.data(), name.size());
        out.value(value);
    }
    // The state.
    out.value(static_cast<int32_t>(moves));
    out.value(time_used_us);
    out.floats(progress);
    out.put(random.ring, sizeof random.ring);
    out.value(static_cast<uint32_t>(random.position));
    out.value(static_cast<int32_t>(swarm.iterations));
    out.floats(swarm.positions);
    out.floats(swarm.speeds);
    out.floats(swarm.bestPositions);
    out.floats(swarm.bestFitnesses);
    out.floats(swarm.bestSwarmPosition);
    out.value(swarm.bestSwarmFitness);
    const uint64_t length = out.bytes.size() + sizeof(uint64_t);
    std::memcpy(out.bytes.data() + sizeof kMagic + sizeof kCheckpointVersion, &length, sizeof length);
    out.value(hash_bytes(out.bytes.data(), out.bytes.size()));
    return std::move(out.bytes);
}

TrainingState parse_checkpoint(const std::string& fileName, const std::vector<unsigned char>& bytes,
                               CheckpointFingerprint& fingerprint) {
    constexpr size_t kHeader = sizeof kMagic + sizeof(uint32_t) + sizeof(uint64_t);
    if (bytes.size() < sizeof kMagic || std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0) {
        refuse(fileName, "it is not a checkpoint (its first bytes are not a checkpoint's)");
    }
    if (bytes.size() < kHeader + sizeof(uint64_t)) {
        refuse(fileName, "it is " + std::to_string(bytes.size()) + " bytes long, too short for a checkpoint (it is truncated)");
    }
    Reader in{fileName, bytes, sizeof kMagic};
    const uint32_t version = in.value<uint32_t>();
    if (version != kCheckpointVersion) {
        refuse(fileName, "it has format version " + std::to_string(version) + ", but this build reads version " +
                             std::to_string(kCheckpointVersion));
    }
    const uint64_t length = in.value<uint64_t>();
    if (length != bytes.size()) {
        refuse(fileName, "it is " + std::to_string(bytes.size()) + " bytes long, but its header announces " +
                             std::to_string(length) + (length > bytes.size() ? " (it is truncated)" : " (it is damaged)"));
    }
    uint64_t checksum = 0;
    std::memcpy(&checksum, bytes.data() + bytes.size() - sizeof checksum, sizeof checksum);
    if (checksum != hash_bytes(bytes.data(), bytes.size() - sizeof checksum)) {
        refuse(fileName, "its checksum does not match its content (it is damaged)");
    }

    fingerprint = CheckpointFingerprint{};
    const uint32_t L = in.value<uint32_t>();
    if (L > bytes.size()) refuse(fileName, "its content runs past its end (it is damaged)");
    for (uint32_t l = 0; l < L; ++l) fingerprint.layers.push_back(in.value<int32_t>());
    fingerprint.processes = in.value<int32_t>();
    fingerprint.samples = in.value<int64_t>();
    fingerprint.samples_hash = in.value<uint64_t>();
    const uint32_t settings = in.value<uint32_t>();
    if (settings > bytes.size()) refuse(fileName, "its content runs past its end (it is damaged)");
    for (uint32_t k = 0; k < settings; ++k) {
        const uint32_t size = in.value<uint32_t>();
        if (size > bytes.size() - in.at) refuse(fileName, "its content runs past its end (it is damaged)");
        std::string name(size, '\0');
        in.get(&name[0], size);
        fingerprint.settings.emplace_back(std::move(name), in.value<double>());
    }

    TrainingState state;
    state.moves = in.value<int32_t>();
    state.time_used_us = in.value<int64_t>();
    state.progress = in.floats();
    in.get(state.random.ring, sizeof state.random.ring);
    state.random.position = in.value<uint32_t>();
    state.swarm.iterations = in.value<int32_t>();
    state.swarm.positions = in.floats();
    state.swarm.speeds = in.floats();
    state.swarm.bestPositions = in.floats();
    state.swarm.bestFitnesses = in.floats();
    state.swarm.bestSwarmPosition = in.floats();
    state.swarm.bestSwarmFitness = in.value<float>();
    if (in.at + sizeof(uint64_t) != bytes.size() || state.random.position >= 34 || state.moves < 0) {
        refuse(fileName, "its content does not fill it as a checkpoint's does (it is damaged)");
    }
    const size_t N = state.swarm.bestFitnesses.size();
    const size_t D = state.swarm.bestSwarmPosition.size();
    if (state.swarm.positions.size() != N * D || state.swarm.speeds.size() != N * D ||
        state.swarm.bestPositions.size() != N * D) {
        refuse(fileName, "its swarm's arrays do not fit together (it is damaged)");
    }
    return state;
}

void check_fingerprint(const std::string& fileName, const CheckpointFingerprint& found,
                       const CheckpointFingerprint& expected) {
    if (found.layers != expected.layers) {
        refuse(fileName, "it was written by a training of layer sizes " + layers_text(found.layers) +
                             ", but this training's are " + layers_text(expected.layers));
    }
    if (found.processes != expected.processes) {
        refuse(fileName, "it was written by a job of " + std::to_string(found.processes) +
                             " process(es), but this job has " + std::to_string(expected.processes) +
                             "; resume it on " + std::to_string(found.processes));
    }
    if (found.samples != expected.samples || found.samples_hash != expected.samples_hash) {
        refuse(fileName, "it was written by a training on other samples (" + std::to_string(found.samples) +
                             " samples, against this training's " + std::to_string(expected.samples) +
                             (found.samples == expected.samples ? ", with other values or ranges)" : ")"));
    }
    for (const auto& [name, value] : expected.settings) {
        const double* theirs = nullptr;
        for (const auto& setting : found.settings) {
            if (setting.first == name) theirs = &setting.second;
        }
        const bool equal = theirs != nullptr && (*theirs == value || (*theirs != *theirs && value != value));
        if (!equal) {
            refuse(fileName, "it was written with other PSO settings (" + name + " is " +
                                 (theirs ? number_text(*theirs) : std::string("not recorded")) +
                                 " there, " + number_text(value) + " here)");
        }
    }
    if (found.settings.size() != expected.settings.size()) {
        refuse(fileName, "it was written with other PSO settings");
    }
}

void check_state_sizes(const std::string& fileName, const TrainingState& state, int particles, int dimensions) {
    if (state.swarm.bestFitnesses.size() != static_cast<size_t>(particles) ||
        state.swarm.bestSwarmPosition.size() != static_cast<size_t>(dimensions)) {
        refuse(fileName, "its swarm has " + std::to_string(state.swarm.bestFitnesses.size()) + " particles of " +
                             std::to_string(state.swarm.bestSwarmPosition.size()) + " weights, but this training's has " +
                             std::to_string(particles) + " of " + std::to_string(dimensions));
    }
}

std::vector<unsigned char> read_checkpoint_file(const std::string& fileName) {
    struct stat info {};
    // A folder opens as a stream whose end lies beyond any size: refuse it first.
    if (::stat(fileName.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
        refuse(fileName, "it cannot be read (not a regular file)");
    }
    std::ifstream file(fileName, std::ios::binary | std::ios::ate);
    if (!file.is_open()) refuse(fileName, std::string("it cannot be read (") + std::strerror(errno) + ")");
    const std::streamoff size = file.tellg();
    if (size < 0) refuse(fileName, "it cannot be read (not a regular file)");
    std::vector<unsigned char> bytes(static_cast<size_t>(size));
    file.seekg(0);
    file.read(reinterpret_cast<char*>(bytes.data()), size);
    if (file.gcount() != size) refuse(fileName, "it cannot be read whole");
    return bytes;
}

void write_checkpoint_file(const std::string& fileName, std::vector<unsigned char> bytes) {
    static const SavedFileKind kCheckpoint{"checkpoint", kCheckpointNotWritable, kCheckpointWriteFailed};
    // Handed on, not copied: the save holds the bytes while it writes them.
    save_file(fileName, kCheckpoint, [&] { return std::move(bytes); });
}

void remove_checkpoint_file(const std::string& fileName) {
    const std::string written = file_a_save_writes(fileName);
    if (written.empty()) return;  // an open file of /proc, written in place: nothing to remove
    struct stat info {};
    if (::lstat(written.c_str(), &info) == 0 && S_ISREG(info.st_mode)) ::unlink(written.c_str());
}
