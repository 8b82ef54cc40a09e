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

// "SWARMNET", "CKPT" in ASCII: a checkpoint's first eight bytes; "SWRM" an
// ask/tell swarm's state.
const unsigned char kMagic[8] = {'S', 'W', 'N', 'C', 'K', 'P', 'T', '\n'};
// The checkpoint's word and this one differ in their fourth byte onwards, so each parser refuses
// the other kind's bytes at its first check, before it looks at version or length.
const unsigned char kSwarmMagic[8] = {'S', 'W', 'N', 'S', 'W', 'R', 'M', '\n'};
// Both magic words must have this length: begin_frame and check_frame take a reference to an array
// of exactly kMagicBytes, so a word of another size does not compile.
constexpr size_t kMagicBytes = sizeof kMagic;

// The murmur finaliser: a bijection of 64-bit words that spreads every bit.
inline uint64_t mix(uint64_t x) {
    // A multiplication carries changes upwards, so each shift first folds the high bits into the
    // low ones. Every step can be undone (the multipliers are odd), so distinct words stay
    // distinct. Zero maps to zero, which is why hash_bytes alters its seed before mixing it.
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdull;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ull;
    x ^= x >> 33;
    return x;
}

// The refusal of the bytes of one kind of saved state: its message around
// what is wrong, always with code kCheckpointRefused.
struct Refusal {
    std::string before;  // "Checkpoint NAME cannot be resumed: "
    std::string after;   // what the user may do
    // It does not return, so callers go straight on after a refusal, relying on the condition they
    // have just tested.
    [[noreturn]] void operator()(const std::string& what) const { error(before + what + after, kCheckpointRefused); }
};

Refusal checkpoint_refusal(const std::string& fileName) {
    return Refusal{"Checkpoint " + fileName + " cannot be resumed: ",
                   "; it is left as it is (remove it, or name another Checkpoint file, to train from the start)"};
}

[[noreturn]] void refuse(const std::string& fileName, const std::string& what) { checkpoint_refusal(fileName)(what); }

// An empty origin stands for bytes given in memory, so the message then names no file.
Refusal swarm_state_refusal(const std::string& origin) {
    return Refusal{origin.empty() ? std::string("The swarm state cannot be restored: ")
                                  : "The swarm state in " + origin + " cannot be restored: ",
                   ""};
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
        // Copies the object's own bytes, in the machine's byte order and at the width of T. T must
        // therefore be a plain type, and the type of each argument is part of the file format:
        // widening a field that is passed here shifts everything after it.
        put(&v, sizeof v);
    }
    // An array is its element count as 8 bytes, then its floats, so three floats take 8 + 12 = 20
    // bytes and an empty one takes 8. The size sums below count arrays the same way.
    void floats(const std::vector<float>& values) {
        value(static_cast<uint64_t>(values.size()));
        put(values.data(), values.size() * sizeof(float));
    }
};

// Reads them back; running past the end means damaged bytes (the length and
// checksum checks come first, so this is a second line of defence).
struct Reader {
    // Both members are references: the refusal and the bytes must outlive the reader, so the
    // parsers keep the refusal in a named local.
    const Refusal& refuse;
    const std::vector<unsigned char>& bytes;
    size_t at;
    void get(void* data, size_t size) {
        if (size == 0) return;  // an empty vector's data may be null
        // `at` never passes the end, because it moves only after this test; the subtraction
        // therefore cannot wrap, whereas at + size could for a damaged size.
        if (size > bytes.size() - at) refuse("its content runs past its end (it is damaged)");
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
        // The count is tested before the vector is allocated, so a damaged one cannot ask for a
        // huge block. Dividing the bytes left, instead of multiplying the count, keeps the test
        // free of overflow: with 10 bytes left, at most 2 floats are accepted.
        if (count > (bytes.size() - at) / sizeof(float)) refuse("its content runs past its end (it is damaged)");
        std::vector<float> values(static_cast<size_t>(count));
        get(values.data(), values.size() * sizeof(float));
        return values;
    }
    // A count of items of at least one byte each: never more than the bytes hold.
    uint32_t count() {
        const uint32_t n = value<uint32_t>();
        // This is a loose bound that keeps a damaged count from driving a long loop; each item
        // read afterwards is still checked by get.
        if (n > bytes.size()) refuse("its content runs past its end (it is damaged)");
        return n;
    }
};

// Both kinds of state begin with a magic word, the format version and the
// total length, and end with a checksum of all before it.
void begin_frame(Writer& out, const unsigned char (&magic)[kMagicBytes], uint32_t version) {
    out.put(magic, kMagicBytes);
    out.value(version);
    // The length is written as 8 bytes now so that the content starts at its final offset, 8 + 4 +
    // 8 = 20, and nothing has to move when the real value is known.
    out.value(uint64_t{0});  // the total length, filled in by end_frame
}

std::vector<unsigned char> end_frame(Writer& out) {
    // The length covers the whole file, including the checksum that is not yet appended: a frame
    // with 100 bytes of content has 120 here and announces 128.
    const uint64_t length = out.bytes.size() + sizeof(uint64_t);
    // The length goes to offset 12, after the magic word and the version. This must come before
    // the hash, which covers the header too; filling it in later would make check_frame find a
    // wrong checksum.
    std::memcpy(out.bytes.data() + kMagicBytes + sizeof(uint32_t), &length, sizeof length);
    out.value(hash_bytes(out.bytes.data(), out.bytes.size()));
    // A returned member is not moved implicitly, so without std::move the whole state would be
    // copied. The writer is spent afterwards.
    return std::move(out.bytes);
}

// Checks the frame of `bytes`, the state of a `noun` ("checkpoint"); returns
// the position of the content after the header.
size_t check_frame(const std::vector<unsigned char>& bytes, const unsigned char (&magic)[kMagicBytes],
                   uint32_t expected_version, const std::string& noun, const Refusal& refuse) {
    constexpr size_t kHeader = kMagicBytes + sizeof(uint32_t) + sizeof(uint64_t);
    // The checks run from the most general to the most exact, so that the message names the real
    // cause: foreign bytes, then too short, another version, a wrong length, and last a wrong
    // checksum. A truncated file would fail the checksum as well, but is reported as truncated.
    if (bytes.size() < kMagicBytes || std::memcmp(bytes.data(), magic, kMagicBytes) != 0) {
        refuse("it is not a " + noun + " (its first bytes are not a " + noun + "'s)");
    }
    // The smallest frame is a header of 20 bytes and a checksum of 8. From 28 bytes on, the reads
    // of version and length below, and the subtraction that finds the checksum, stay inside the
    // bytes.
    if (bytes.size() < kHeader + sizeof(uint64_t)) {
        refuse("it is " + std::to_string(bytes.size()) + " bytes long, too short for a " + noun + " (it is truncated)");
    }
    Reader in{refuse, bytes, kMagicBytes};
    const uint32_t version = in.value<uint32_t>();
    // The version is compared before the length and checksum are interpreted, since another
    // version may arrange or compute them differently.
    if (version != expected_version) {
        refuse("it has format version " + std::to_string(version) + ", but this build reads version " +
               std::to_string(expected_version));
    }
    const uint64_t length = in.value<uint64_t>();
    if (length != bytes.size()) {
        refuse("it is " + std::to_string(bytes.size()) + " bytes long, but its header announces " +
               std::to_string(length) + (length > bytes.size() ? " (it is truncated)" : " (it is damaged)"));
    }
    uint64_t checksum = 0;
    std::memcpy(&checksum, bytes.data() + bytes.size() - sizeof checksum, sizeof checksum);
    if (checksum != hash_bytes(bytes.data(), bytes.size() - sizeof checksum)) {
        refuse("its checksum does not match its content (it is damaged)");
    }
    // The reader has passed the magic word, version and length, so this is 20, where the parsers
    // begin. The checksum still lies at the end of the bytes, and the parsers must leave it
    // unread.
    return in.at;
}

// Each setting is a 4-byte name length, the name without a terminator and an 8-byte double; "phiP"
// takes 4 + 4 + 8 = 16 bytes. get_settings reads the same order and keeps it, duplicates included.
void put_settings(Writer& out, const std::vector<std::pair<std::string, double>>& settings) {
    out.value(static_cast<uint32_t>(settings.size()));
    for (const auto& [name, value] : settings) {
        out.value(static_cast<uint32_t>(name.size()));
        out.put(name.data(), name.size());
        out.value(value);
    }
}

std::vector<std::pair<std::string, double>> get_settings(Reader& in) {
    std::vector<std::pair<std::string, double>> settings;
    const uint32_t count = in.count();
    for (uint32_t k = 0; k < count; ++k) {
        const uint32_t size = in.value<uint32_t>();
        // Tested before the string is built, so that a damaged length cannot cause a huge
        // allocation; get would refuse it only after that.
        if (size > in.bytes.size() - in.at) in.refuse("its content runs past its end (it is damaged)");
        std::string name(size, '\0');
        in.get(&name[0], size);
        settings.emplace_back(std::move(name), in.value<double>());
    }
    return settings;
}

// The generator and the swarm, as both kinds of state hold them.
void put_generator_and_swarm(Writer& out, const RandomState& random, const SwarmStateView& swarm) {
    // The order and widths here are matched line by line by get_generator_and_swarm, and their sum
    // by generator_and_swarm_bytes. A field changed in one place must be changed in all three, and
    // the format version raised, as both kinds of state share this part.
    out.put(random.ring, sizeof random.ring);
    out.value(static_cast<uint32_t>(random.position));
    out.value(static_cast<int32_t>(swarm.iterations));
    out.floats(swarm.positions);
    out.floats(swarm.speeds);
    out.floats(swarm.bestPositions);
    out.floats(swarm.bestFitnesses);
    out.floats(swarm.bestSwarmPosition);
    out.value(swarm.bestSwarmFitness);
}

size_t generator_and_swarm_bytes(const SwarmStateView& swarm) {
    const size_t N = swarm.bestFitnesses.size();
    const size_t D = swarm.bestSwarmPosition.size();
    // The terms are the ring, its position, the iterations, five array counts of 8 bytes, the
    // floats and the best fitness. For N = 2 and D = 3 the floats take 4 * (18 + 2 + 3) = 92
    // bytes.
    return sizeof(RandomState::ring) + 4 + 4 + 5 * 8 + 4 * (3 * N * D + N + D) + 4;
}

void get_generator_and_swarm(Reader& in, RandomState& random, SwarmState& swarm) {
    in.get(random.ring, sizeof random.ring);
    random.position = in.value<uint32_t>();
    swarm.iterations = in.value<int32_t>();
    swarm.positions = in.floats();
    swarm.speeds = in.floats();
    swarm.bestPositions = in.floats();
    swarm.bestFitnesses = in.floats();
    swarm.bestSwarmPosition = in.floats();
    swarm.bestSwarmFitness = in.value<float>();
}

// The swarm's arrays fit each other: N x D, beside N and D.
void check_swarm_arrays(const SwarmState& swarm, const Refusal& refuse) {
    const size_t N = swarm.bestFitnesses.size();
    const size_t D = swarm.bestSwarmPosition.size();
    // N and D come from the two arrays that have one entry per particle and one per weight; with
    // 20 and 5 of them, each of the other three must hold 100 floats. Code that indexes particle
    // by weight relies on this, and a valid checksum does not prove it.
    if (swarm.positions.size() != N * D || swarm.speeds.size() != N * D || swarm.bestPositions.size() != N * D) {
        refuse("its swarm's arrays do not fit together (it is damaged)");
    }
}

std::string layers_text(const std::vector<int>& layers) {
    std::string text;
    for (int size : layers) text += (text.empty() ? "" : " ") + std::to_string(size);
    return text;
}

// The shortest text that reads back as `value` (as a float when it is one):
// 0.72984, not 0.729839981.
std::string number_text(double value) {
    // A value that a float holds exactly is compared as a float below, which lets a shorter text
    // pass: the float nearest 0.1 prints as 0.1, although as a double it differs from 0.1.
    const bool is_float = static_cast<double>(static_cast<float>(value)) == value;
    std::string text;
    // Digits are added until the text reads back: the float 16777216 fails with 6 and 7 digits and
    // passes with 8. Seventeen digits suffice for any finite double. A NaN equals nothing, so it
    // runs through all precisions and keeps the last text.
    for (int precision = 6; precision <= 17; ++precision) {
        std::ostringstream out;
        // The classic locale keeps the decimal point a point whatever global locale the host
        // program has set, for the writing and the reading back alike.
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
    // check_fingerprint matches these entries by name and shows the names in its messages.
    // Renaming one, or adding one unconditionally, makes existing checkpoints be refused, so a new
    // setting should be added only when it departs from its default, as Alpha is below.
    std::vector<std::pair<std::string, double>> settings = {{"Population size", p.populationSize},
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
    // A penalty changes every fitness; without one the settings are those a
    // checkpoint recorded before the penalty existed, so that it still resumes.
    if (p.alpha != 0.0f) settings.push_back({"Alpha", p.alpha});
    return settings;
}

namespace {

// Shared by objective_setting, which writes the entry, and objective_of, which looks for it; it is
// stored in checkpoints, so changing it would make those with a named objective unrecognised.
constexpr const char* kObjectivePrefix = "objective: ";

// The objective a fingerprint's settings name, in words.
std::string objective_of(const std::vector<std::pair<std::string, double>>& settings) {
    const std::string prefix = kObjectivePrefix;
    for (const auto& setting : settings) {
        // rfind from position 0 can match only at the start, so this is a test for the prefix, and
        // what follows it is the objective's name.
        if (setting.first.rfind(prefix, 0) == 0) return "\"" + setting.first.substr(prefix.size()) + "\"";
    }
    return "the mean squared error";
}

}  // namespace

// The name carries all the information and the value is a constant 0, so two objectives differ as
// settings by their names alone.
std::pair<std::string, double> objective_setting(const std::string& name) { return {kObjectivePrefix + name, 0.0}; }

std::vector<std::pair<std::string, double>> validation_settings(int64_t samples, uint64_t samples_hash,
                                                                int patience) {
    // Shifting by 11 leaves 64 - 11 = 53 bits, so the conversion to double loses nothing and equal
    // hashes compare equal after being saved and read back.
    return {{"Validation samples", static_cast<double>(samples)},
            {"Validation samples hash", static_cast<double>(samples_hash >> 11)},
            {"Patience", patience}};
}

SwarmStateView view_of(const ParticleSwarmOptimization& swarm) {
    return SwarmStateView{swarm.getIterations(),          swarm.getCurrentPositions(),
                          swarm.getSpeeds(),              swarm.getBestParticlePositions(),
                          swarm.getBestParticleFitnesses(), swarm.getSwarmBestPosition(),
                          swarm.getSwarmFitness()};
}

// The view holds references to the arrays but copies of the two scalars. It must not outlive the
// swarm, and should be taken afresh after the swarm changes, or its arrays and scalars may belong
// to different moments.
SwarmStateView view_of(const SwarmState& swarm) {
    return SwarmStateView{swarm.iterations,    swarm.positions,     swarm.speeds, swarm.bestPositions,
                          swarm.bestFitnesses, swarm.bestSwarmPosition, swarm.bestSwarmFitness};
}

uint64_t hash_bytes(const void* data, size_t bytes, uint64_t seed) {
    const unsigned char* p = static_cast<const unsigned char*>(data);
    // Four independent chains over 8-byte words, so the multiplications overlap.
    uint64_t h[4] = {mix(seed ^ 0x9E3779B97F4A7C15ull), mix(seed + 1), mix(seed + 2), mix(seed + 3)};
    size_t i = 0;
    // Each 32-byte block gives one word to each chain. Of 45 bytes, 32 go here, the next 8 into
    // chain 0 and the last 5 into the tail.
    for (; i + 32 <= bytes; i += 32) {
        for (int lane = 0; lane < 4; ++lane) {
            uint64_t word;
            // memcpy reads the word at any address; a cast pointer would need aligned data.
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
    // The tail is filled up with zeros, so an input and the same input with a zero byte added can
    // give the same tail. Mixing in the length tells them apart.
    uint64_t result = mix(static_cast<uint64_t>(bytes) ^ mix(h[1] ^ tail));
    // The chains are folded in one after another, with a mix between them, so that exchanging two
    // of them changes the result; a plain xor of all four would not notice.
    for (uint64_t lane : h) result = mix(result ^ lane);
    return result;
}

std::vector<unsigned char> checkpoint_bytes(const CheckpointFingerprint& fingerprint, int moves,
                                            int64_t time_used_us, const std::vector<float>& progress,
                                            const RandomState& random, const SwarmStateView& swarm,
                                            const ValidationState* validation) {
    Writer out;
    // Reserved at the exact size: a vector that grows past its reserve
    // doubles, and a checkpoint is three copies of the swarm.
    size_t settings_bytes = 0;
    // These sums mirror the writes below. They affect the reservation alone: a field left out
    // costs a reallocation and more memory, not a wrong file.
    for (const auto& setting : fingerprint.settings) settings_bytes += 4 + setting.first.size() + 8;
    const size_t header_bytes = kMagicBytes + 4 + 8;
    const size_t fingerprint_bytes = 4 + 4 * fingerprint.layers.size() + 4 + 8 + 8 + 4 + settings_bytes;
    size_t state_bytes = 4 + 8 + (8 + 4 * progress.size()) + generator_and_swarm_bytes(swarm);
    if (validation != nullptr) {
        state_bytes += 4 + 4 + 4 + 4 + (8 + 4 * validation->best_position.size()) + (8 + 4 * validation->progress.size());
    }
    out.bytes.reserve(header_bytes + fingerprint_bytes + state_bytes + 8);
    begin_frame(out, kMagic, kCheckpointVersion);
    // The fingerprint.
    out.value(static_cast<uint32_t>(fingerprint.layers.size()));
    // The casts fix each int at 4 bytes in the file, which the reader's value<int32_t> expects.
    for (int size : fingerprint.layers) out.value(static_cast<int32_t>(size));
    out.value(static_cast<int32_t>(fingerprint.processes));
    out.value(fingerprint.samples);
    out.value(fingerprint.samples_hash);
    put_settings(out, fingerprint.settings);
    // The state.
    out.value(static_cast<int32_t>(moves));
    out.value(time_used_us);
    out.floats(progress);
    put_generator_and_swarm(out, random, swarm);
    // The held-out checks come last, so that a checkpoint without them is
    // one of the format as it was before them.
    if (validation != nullptr) {
        out.value(static_cast<int32_t>(validation->found ? 1 : 0));
        out.value(validation->best_error);
        out.value(validation->best_fitness);
        out.value(static_cast<int32_t>(validation->best_move));
        out.floats(validation->best_position);
        out.floats(validation->progress);
    }
    return end_frame(out);
}

TrainingState parse_checkpoint(const std::string& fileName, const std::vector<unsigned char>& bytes,
                               CheckpointFingerprint& fingerprint) {
    // Declared before the reader, which keeps a reference to it. In the next statement check_frame
    // runs while the reader's position is being set, so no content is read from an unchecked
    // frame.
    const Refusal refusal = checkpoint_refusal(fileName);
    Reader in{refusal, bytes, check_frame(bytes, kMagic, kCheckpointVersion, "checkpoint", refusal)};
    fingerprint = CheckpointFingerprint{};
    const uint32_t L = in.count();
    for (uint32_t l = 0; l < L; ++l) fingerprint.layers.push_back(in.value<int32_t>());
    fingerprint.processes = in.value<int32_t>();
    fingerprint.samples = in.value<int64_t>();
    fingerprint.samples_hash = in.value<uint64_t>();
    fingerprint.settings = get_settings(in);

    TrainingState state;
    state.moves = in.value<int32_t>();
    state.time_used_us = in.value<int64_t>();
    state.progress = in.floats();
    get_generator_and_swarm(in, state.random, state.swarm);
    int32_t found = 0;
    // No flag announces the held-out checks. Without them the reader now stands exactly 8 bytes
    // before the end, at the checksum; anything more in between is taken as that part.
    if (in.at + sizeof(uint64_t) < bytes.size()) {
        state.validated = true;
        found = in.value<int32_t>();
        state.validation.found = found == 1;
        state.validation.best_error = in.value<float>();
        state.validation.best_fitness = in.value<float>();
        state.validation.best_move = in.value<int32_t>();
        state.validation.best_position = in.floats();
        state.validation.progress = in.floats();
    }
    // The content must end exactly at the checksum: less means bytes left over, more means a read
    // ran into the checksum. Without held-out checks, `found` and the validation state keep their
    // zero defaults and pass the tests on them. `found` is kept as a number so that values other
    // than 0 and 1 are refused.
    if (in.at + sizeof(uint64_t) != bytes.size() || state.random.position >= 34 || state.moves < 0 ||
        (found != 0 && found != 1) || state.validation.best_move < 0 || state.validation.best_move > state.moves ||
        (state.validation.found && state.validation.best_position.size() != state.swarm.bestSwarmPosition.size())) {
        refuse(fileName, "its content does not fill it as a checkpoint's does (it is damaged)");
    }
    check_swarm_arrays(state.swarm, refusal);
    return state;
}

std::vector<unsigned char> swarm_state_bytes(const SwarmSetup& setup, const RandomState& random,
                                             const SwarmStateView& swarm) {
    Writer out;
    // In order: layers, settings count, the two range arrays, device, memory budget and maximize;
    // the loop adds the settings themselves. As in checkpoint_bytes, this is a reservation that
    // must follow the writes to stay exact.
    size_t setup_bytes = 4 + 4 * setup.layers.size() + 4 + (8 + 4 * setup.in_ranges.size()) +
                         (8 + 4 * setup.out_ranges.size()) + 4 + 8 + 4;
    for (const auto& setting : setup.settings) setup_bytes += 4 + setting.first.size() + 8;
    out.bytes.reserve(kMagicBytes + 4 + 8 + setup_bytes + generator_and_swarm_bytes(swarm) + 8);
    begin_frame(out, kSwarmMagic, kSwarmStateVersion);
    out.value(static_cast<uint32_t>(setup.layers.size()));
    for (int size : setup.layers) out.value(static_cast<int32_t>(size));
    put_settings(out, setup.settings);
    out.floats(setup.in_ranges);
    out.floats(setup.out_ranges);
    out.value(setup.device);
    out.value(setup.memory_budget);
    out.value(static_cast<int32_t>(setup.maximize ? 1 : 0));
    put_generator_and_swarm(out, random, swarm);
    return end_frame(out);
}

AskTellState parse_swarm_state(const std::vector<unsigned char>& bytes, const std::string& origin) {
    const Refusal refusal = swarm_state_refusal(origin);
    Reader in{refusal, bytes, check_frame(bytes, kSwarmMagic, kSwarmStateVersion, "swarm state", refusal)};
    AskTellState state;
    const uint32_t L = in.count();
    for (uint32_t l = 0; l < L; ++l) state.setup.layers.push_back(in.value<int32_t>());
    state.setup.settings = get_settings(in);
    state.setup.in_ranges = in.floats();
    state.setup.out_ranges = in.floats();
    state.setup.device = in.value<int32_t>();
    state.setup.memory_budget = in.value<int64_t>();
    const int32_t maximize = in.value<int32_t>();
    // The raw number is kept beside the flag so that the test below can refuse a value that is
    // neither 0 nor 1, instead of reading it as false.
    state.setup.maximize = maximize == 1;
    get_generator_and_swarm(in, state.random, state.swarm);
    if (in.at + sizeof(uint64_t) != bytes.size() || state.random.position >= 34 || (maximize != 0 && maximize != 1)) {
        refusal("its content does not fill it as a swarm state's does (it is damaged)");
    }
    check_swarm_arrays(state.swarm, refusal);
    return state;
}

void refuse_swarm_state(const std::string& origin, const std::string& what) { swarm_state_refusal(origin)(what); }

void check_fingerprint(const std::string& fileName, const CheckpointFingerprint& found,
                       const CheckpointFingerprint& expected) {
    // The first difference found is the one reported, so the broad ones come first: a training of
    // another network usually differs in further ways that would explain less.
    if (found.layers != expected.layers) {
        refuse(fileName, "it was written by a training of layer sizes " + layers_text(found.layers) +
                             ", but this training's are " + layers_text(expected.layers));
    }
    if (found.processes != expected.processes) {
        refuse(fileName, "it was written by a job of " + std::to_string(found.processes) +
                             " process(es), but this job has " + std::to_string(expected.processes) +
                             "; resume it on " + std::to_string(found.processes));
    }
    // The hash catches samples that agree in number but not in values or ranges; the message adds
    // that remark only when the counts are equal, where it would otherwise look contradictory.
    if (found.samples != expected.samples || found.samples_hash != expected.samples_hash) {
        refuse(fileName, "it was written by a training on other samples (" + std::to_string(found.samples) +
                             " samples, against this training's " + std::to_string(expected.samples) +
                             (found.samples == expected.samples ? ", with other values or ranges)" : ")"));
    }
    const std::string found_objective = objective_of(found.settings);
    const std::string objective = objective_of(expected.settings);
    // Compared before the settings, where a different objective would show up as an oddly named
    // key that is "not recorded".
    if (found_objective != objective) {
        refuse(fileName, "it was written by a training of the objective " + found_objective +
                             ", but this training's is " + objective);
    }
    for (const auto& [name, value] : expected.settings) {
        const double* theirs = nullptr;
        for (const auto& setting : found.settings) {
            if (setting.first == name) theirs = &setting.second;
        }
        // A NaN differs from itself, so two NaN settings are matched explicitly; a plain
        // comparison would stop a training from resuming its own checkpoint.
        const bool equal = theirs != nullptr && (*theirs == value || (*theirs != *theirs && value != value));
        if (!equal) {
            refuse(fileName, "it was written with other PSO settings (" + name + " is " +
                                 (theirs ? number_text(*theirs) : std::string("not recorded")) +
                                 " there, " + number_text(value) + " here)");
        }
    }
    // The loop sees only names this training has. An entry present in the checkpoint alone, such
    // as Alpha when this training has no penalty, shows up as a difference in number.
    if (found.settings.size() != expected.settings.size()) {
        refuse(fileName, "it was written with other PSO settings");
    }
}

void check_state_sizes(const std::string& fileName, const TrainingState& state, int particles, int dimensions) {
    // Comparing these two sizes is enough, because parse_checkpoint has already made the three N x
    // D arrays fit them.
    if (state.swarm.bestFitnesses.size() != static_cast<size_t>(particles) ||
        state.swarm.bestSwarmPosition.size() != static_cast<size_t>(dimensions)) {
        refuse(fileName, "its swarm has " + std::to_string(state.swarm.bestFitnesses.size()) + " particles of " +
                             std::to_string(state.swarm.bestSwarmPosition.size()) + " weights, but this training's has " +
                             std::to_string(particles) + " of " + std::to_string(dimensions));
    }
}

namespace {

std::vector<unsigned char> read_state_file(const std::string& fileName, const Refusal& refuse) {
    struct stat info {};
    // A folder opens as a stream whose end lies beyond any size: refuse it first.
    if (::stat(fileName.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) refuse("it cannot be read (not a regular file)");
    // Opened at its end, so that tellg gives the size; the seek back to the start must precede the
    // read.
    std::ifstream file(fileName, std::ios::binary | std::ios::ate);
    if (!file.is_open()) refuse(std::string("it cannot be read (") + std::strerror(errno) + ")");
    const std::streamoff size = file.tellg();
    if (size < 0) refuse("it cannot be read (not a regular file)");
    std::vector<unsigned char> bytes(static_cast<size_t>(size));
    file.seekg(0);
    file.read(reinterpret_cast<char*>(bytes.data()), size);
    // A file that shrank after its size was taken gives fewer bytes than asked for. An empty file
    // passes with no bytes and is refused later by check_frame.
    if (file.gcount() != size) refuse("it cannot be read whole");
    return bytes;
}

}  // namespace

std::vector<unsigned char> read_checkpoint_file(const std::string& fileName) {
    return read_state_file(fileName, checkpoint_refusal(fileName));
}

std::vector<unsigned char> read_swarm_file(const std::string& fileName) {
    return read_state_file(fileName, swarm_state_refusal(fileName));
}

// The bytes are taken by value so that the callback can move them out. It can hand them over once:
// a second call would give an empty vector.
void write_checkpoint_file(const std::string& fileName, std::vector<unsigned char> bytes) {
    static const SavedFileKind kCheckpoint{"checkpoint", kCheckpointNotWritable, kCheckpointWriteFailed};
    // Handed on, not copied: the save holds the bytes while it writes them.
    save_file(fileName, kCheckpoint, [&] { return std::move(bytes); });
}

void remove_checkpoint_file(const std::string& fileName) {
    const std::string written = file_a_save_writes(fileName);
    if (written.empty()) return;  // an open file of /proc, written in place: nothing to remove
    struct stat info {};
    // lstat does not follow a symbolic link, so a link found at this path is left alone, as is
    // anything else that is not a regular file. A file already gone is no error, and a failed
    // unlink is not reported.
    if (::lstat(written.c_str(), &info) == 0 && S_ISREG(info.st_mode)) ::unlink(written.c_str());
}
