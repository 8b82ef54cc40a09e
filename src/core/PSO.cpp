// The PSO parameters file and the particle swarm.
#include "PSO.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <limits>
#include <locale>
#include <sstream>

#include "device/soft_device.h"
#include "util.h"

namespace {

// Truncates toward zero; values beyond the int range saturate instead of
// invoking undefined behaviour (a later size check then refuses them).
int truncate_to_int(double value) {
    if (value >= 2147483647.0) return INT_MAX;
    if (value <= -2147483648.0) return INT_MIN;
    return static_cast<int>(value);
}

// Every key of the PSO parameters file, in the order each line is tested: the
// keys a warning about an unknown name suggests, so a key the reader learns
// belongs here too (a test checks the table of keys in docs/reference.md against this list).
const char* const kKeys[] = {"Population size", "omega", "phiP",      "phiG",
                             "Lower limit",     "Upper limit", "Iterations", "Time",
                             "MSE",             "Seed",        "Max speed",  "Neighbours",
                             "Checkpoint",      "Checkpoint every"};

// What follows the first "name:" of `line`, without leading blanks, cut to 40
// characters: the value as the user wrote it, for a message.
std::string value_text(const std::string& line, const std::string& name) {
    const size_t colon = line.find(name + ':') + name.size() + 1;
    const size_t start = std::min(line.find_first_not_of(" \t\r", colon), line.size());
    return line.substr(start, 40);
}

std::string lower_case(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Levenshtein distance: the fewest single-character insertions, deletions and
// substitutions that turn `a` into `b`.
size_t edit_distance(const std::string& a, const std::string& b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t substitution = diagonal + (a[i - 1] == b[j - 1] ? 0 : 1);
            diagonal = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, substitution});
        }
    }
    return row[b.size()];
}

// The name of a line shaped like a setting: blanks, a name (a letter, then
// letters, digits, blanks, '_' or '-'), a colon, a number and nothing but
// blanks after it. Empty for comments, prose and every other line.
std::string setting_name(const std::string& line) {
    const size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos || !std::isalpha(static_cast<unsigned char>(line[start]))) {
        return "";
    }
    const size_t colon = line.find(':', start);
    if (colon == std::string::npos) return "";
    for (size_t i = start; i < colon; ++i) {
        const unsigned char c = static_cast<unsigned char>(line[i]);
        if (!std::isalnum(c) && c != ' ' && c != '\t' && c != '_' && c != '-') return "";
    }
    std::istringstream rest(line.substr(colon + 1));
    rest.imbue(std::locale::classic());
    double number = 0.0;
    if (!(rest >> number) || !(rest >> std::ws).eof()) return "";
    return line.substr(start, line.find_last_not_of(" \t", colon - 1) + 1 - start);
}

// Warns about a line that names no key but is shaped like a setting, naming
// the key it most likely means: the same letters in another case, or the
// nearest key by edit distance when it is close enough to be a typo.
template <class Warn>
void warn_if_unknown_key(const std::string& line, Warn& warn) {
    const std::string name = setting_name(line);
    if (name.empty()) return;
    const std::string lower = lower_case(name);
    const char* nearest = nullptr;
    size_t nearest_distance = 0;
    for (const char* key : kKeys) {
        const size_t distance = edit_distance(lower, lower_case(key));
        if (nearest == nullptr || distance < nearest_distance) {
            nearest = key;
            nearest_distance = distance;
        }
    }
    std::string what = "\"" + name + "\" is not a key, so the line is ignored";
    if (nearest_distance == 0) {
        what += "; did you mean \"" + std::string(nearest) + "\"? (keys are case-sensitive)";
    } else if (nearest_distance <= std::max<size_t>(1, std::strlen(nearest) / 3)) {
        what += "; did you mean \"" + std::string(nearest) + "\"?";
    } else {
        what += " (the keys are";
        for (const char* key : kKeys) what += std::string(key == kKeys[0] ? " \"" : ", \"") + key + "\"";
        what += ")";
    }
    warn(what);
}

// A draw r in [0, 1): the next C library value times 2^-31, in double precision.
inline double draw(RandomState& random) {
    return static_cast<double>(random_draw(random)) * (1.0 / 2147483648.0);
}

}  // namespace

// ---- PsoParameters ------------------------------------------------------------

PsoParameters::PsoParameters() { SetDefaults(); }

void PsoParameters::SetDefaults() {
    populationSize = 128;
    lowerLimit = -1.0f;
    upperLimit = 1.0f;
    phiP = 1.49618f;
    phiG = 1.49618f;
    omega = 0.72984f;
    maxSpeed = 2.0f;
    iterations = 0;
    maxFitness = 0.0f;
    time = 60.0f;
    seedGiven = false;
    seed = 0;
    maxSpeedGiven = false;
    neighboursGiven = false;
    neighbours = 0;
    checkpointGiven = false;
    std::memset(checkpoint, 0, sizeof checkpoint);
    checkpointEveryGiven = false;
    checkpointEvery = 60.0f;
}

PsoParameters::PsoParameters(std::string fileName,
                             const std::function<void(const std::string&)>& warn_to) {
    SetDefaults();
    std::ifstream file(fileName);
    if (!file.is_open()) error("Error opening file: " + fileName, -238);

    // Naming a first terminating condition removes the defaults of the other two.
    enum Condition { kIterations, kTime, kMse };
    bool terminatingConditions = false;
    auto name_condition = [&](Condition named) {
        if (terminatingConditions) return;
        if (named != kIterations) iterations = 0;
        if (named != kTime) time = 0.0f;
        if (named != kMse) maxFitness = 0.0f;
        terminatingConditions = true;
    };

    // Problems that the reading passes over are reported and never fatal.
    int line_number = 0;
    auto warn = [&](const std::string& what) {
        const std::string message =
            "PSO parameters file " + fileName + " line " + std::to_string(line_number) + ": " + what;
        if (warn_to) {
            warn_to(message);
        } else {
            warning(message);
        }
    };
    std::string line;
    int every_line = 0;  // the line of the "Checkpoint every" taken
    bool line_names_key = false;  // set by the key tests below when one matches
    // Tests the line against one key: false when the line does not name it.
    // When it does and no number follows the colon, `value` is left as it was
    // (the field keeps its value) and the user is told.
    auto key = [&](const char* name, double& value) {
        const double kept = value;
        value = std::numeric_limits<double>::quiet_NaN();  // stream extraction never reads a NaN
        if (!ParseLine(line, name, value)) {
            value = kept;
            return false;
        }
        line_names_key = true;
        if (std::isnan(value)) {
            std::ostringstream kept_text;
            kept_text << kept;
            const std::string text = value_text(line, name);
            warn("the value of \"" + std::string(name) + "\" is " +
                 (text.empty() ? "missing" : "not a number: \"" + text + "\"") +
                 "; the setting keeps its value " + kept_text.str());
            value = kept;
        }
        return true;
    };

    // Tests the line against a key beyond the nine swarm keys. `take` sets the
    // field from the value and returns true, or returns false and leaves it;
    // a value it refuses (also a missing one, passed as a NaN) is ignored with
    // a warning that says it is not `wanted`.
    auto optional_key = [&](const char* name, const char* wanted, auto take) {
        double value = std::numeric_limits<double>::quiet_NaN();  // stream extraction never reads a NaN
        if (!ParseLine(line, name, value)) return;
        line_names_key = true;
        if (take(value)) return;
        warn("the value of \"" + std::string(name) + "\" is not " + wanted + ": \"" +
             value_text(line, name) + "\"; it is ignored");
    };

    // A line of 100 characters or more ends the reading (getline sets failbit).
    char buffer[101];
    while (file.getline(buffer, 100)) {
        line = buffer;
        ++line_number;
        line_names_key = false;
        double value = populationSize;
        if (key("Population size", value)) populationSize = truncate_to_int(value);
        value = omega;
        if (key("omega", value)) omega = static_cast<float>(value);
        value = phiP;
        if (key("phiP", value)) phiP = static_cast<float>(value);
        value = phiG;
        if (key("phiG", value)) phiG = static_cast<float>(value);
        value = lowerLimit;
        if (key("Lower limit", value)) lowerLimit = static_cast<float>(value);
        value = upperLimit;
        if (key("Upper limit", value)) upperLimit = static_cast<float>(value);
        value = iterations;
        if (key("Iterations", value)) {
            name_condition(kIterations);
            iterations = truncate_to_int(value);
        }
        value = time;
        if (key("Time", value)) {
            name_condition(kTime);
            time = static_cast<float>(value);
        }
        value = maxFitness;
        if (key("MSE", value)) {
            name_condition(kMse);
            maxFitness = static_cast<float>(value);
        }
        // Beyond the nine swarm keys: "Seed: N" makes the run repeatable. Only a
        // whole number that fits the generator's seed is taken.
        optional_key("Seed", "a whole number from 0 to 4294967295", [&](double value) {
            if (!(value >= 0.0 && value <= 4294967295.0 && value == std::trunc(value))) return false;
            seedGiven = true;
            seed = static_cast<unsigned>(value);
            return true;
        });
        // "Max speed: V" and "Neighbours: K" tune the swarm for larger networks.
        optional_key("Max speed", "a positive number", [&](double value) {
            const float limit = static_cast<float>(value);
            if (!(limit > 0.0f && std::isfinite(limit))) return false;
            maxSpeed = limit;
            maxSpeedGiven = true;
            return true;
        });
        optional_key("Neighbours", "a whole number of 0 or more", [&](double value) {
            if (!(value >= 0.0 && value == std::trunc(value))) return false;
            neighbours = truncate_to_int(value);
            neighboursGiven = true;
            return true;
        });
        // "Checkpoint: FILE" takes the rest of the line, without the blanks
        // around it, as the file's name; "Checkpoint every: SECONDS" a
        // positive number of seconds.
        const size_t checkpoint_key = line.find("Checkpoint:");
        if (checkpoint_key != std::string::npos) {
            line_names_key = true;
            std::string name = line.substr(checkpoint_key + std::strlen("Checkpoint:"));
            name.erase(0, std::min(name.find_first_not_of(" \t"), name.size()));
            name.erase(name.find_last_not_of(" \t\r") + 1);
            if (name.empty()) {
                warn("the value of \"Checkpoint\" is missing (a file name is expected); it is ignored");
            } else {
                checkpointGiven = true;  // a line holds at most 99 characters: the name fits
                std::memset(checkpoint, 0, sizeof checkpoint);
                std::memcpy(checkpoint, name.data(), std::min(name.size(), sizeof checkpoint - 1));
            }
        }
        optional_key("Checkpoint every", "a positive number of seconds", [&](double value) {
            const float seconds = static_cast<float>(value);
            if (!(seconds > 0.0f && std::isfinite(seconds))) return false;
            checkpointEvery = seconds;
            checkpointEveryGiven = true;
            every_line = line_number;
            return true;
        });
        if (!line_names_key) warn_if_unknown_key(line, warn);
    }
    // A folder opens, and its reads fail: not to be taken for an empty file
    // (the defaults would train without a word).
    if (file.bad()) {
        const int reason = errno;
        refuse_unreadable("Error in PSO parameters file " + fileName + ": ", reason, -238);
    }
    if (checkpointEveryGiven && !checkpointGiven) {
        line_number = every_line;
        warn("\"Checkpoint every\" has no effect without \"Checkpoint\" (the file to write)");
    }
    // A line too long for the buffer ends the reading; the user is told when
    // that leaves lines unread.
    if (file.fail() && !file.eof()) {
        ++line_number;
        file.clear();
        file.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
        file >> std::ws;
        if (file.peek() != std::char_traits<char>::eof()) {
            warn("the line has 100 characters or more, which ends the reading: it and the lines "
                 "after it are ignored");
        }
    }
}

bool PsoParameters::ParseLine(std::string line, std::string paramName, double& result) {
    paramName += ':';
    const size_t position = line.find(paramName);
    if (position == std::string::npos) return false;
    std::istringstream rest(line.substr(position + paramName.size()));
    rest.imbue(std::locale::classic());
    double value = 0.0;
    if (rest >> value) result = value;
    return true;
}

void PsoParameters::PrintInfo() {
    std::cout << "PSO parameters info:\n";
    std::cout << "  Population size: " << populationSize << std::endl;
    std::cout << "  Limits: [" << lowerLimit << "," << upperLimit << "]\n";
    std::cout << "  Max speed: " << maxSpeed << std::endl;
    if (neighboursGiven) std::cout << "  Neighbours: " << neighbours << std::endl;
    std::cout << "  omega: " << omega << "   phiP: " << phiP << "   phiG: " << phiG << std::endl;
    std::cout << "  Time: " << time << std::endl;
    std::cout << "  Iterations: " << iterations << std::endl;
    std::cout << "  MSE: " << maxFitness << std::endl;
    if (checkpointGiven) std::cout << "  Checkpoint: " << checkpoint << std::endl;
    if (checkpointEveryGiven) std::cout << "  Checkpoint every: " << checkpointEvery << std::endl;
}

// ---- ParticleSwarmOptimization ------------------------------------------------

ParticleSwarmOptimization::ParticleSwarmOptimization(PsoParameters& parameters, RandomState& random)
    : params_(parameters), random_(random), iterations_(0), bestSwarmFitness_(FLT_MAX) {
    const size_t particles = static_cast<size_t>(std::max(0, params_.populationSize));
    const size_t dimensions = static_cast<size_t>(std::max(0, params_.nDimensions));
    particlePositions_.assign(particles * dimensions, 0.0f);
    particleSpeeds_.assign(particles * dimensions, 0.0f);
    bestParticlePositions_.assign(particles * dimensions, 0.0f);
    bestParticleFitnesses_.assign(particles, 0.0f);
    bestSwarmPosition_.assign(dimensions, 0.0f);
    attractors_.assign(particles, 0);

    for (size_t i = 0; i < particles; ++i) {
        for (size_t j = 0; j < dimensions; ++j) {
            const float range = params_.upperLimit - params_.lowerLimit;
            if (!(range > 0.0f)) error("Wrong boundary", -113);
            // Limits a float cannot span would draw infinite or NaN weights.
            if (!std::isfinite(range)) {
                error("Wrong boundary: the lower limit " + float_text(params_.lowerLimit) + " and the upper limit " +
                          float_text(params_.upperLimit) +
                          " are farther apart than the largest 32-bit float (3.40282e+38); give closer limits",
                      -113);
            }
            const double r1 = draw(random_);
            const double r2 = draw(random_);
            particlePositions_[i * dimensions + j] =
                static_cast<float>(r1 * range + params_.lowerLimit);
            particleSpeeds_[i * dimensions + j] = static_cast<float>(r2 * range * 2.0 - range);
        }
        bestParticleFitnesses_[i] = FLT_MAX;
    }
    bestSwarmFitness_ = FLT_MAX;
}

int ParticleSwarmOptimization::acceptFitnesses(const std::vector<float>& fitnesses,
                                               std::vector<int>& improved) {
    if (fitnesses.size() != bestParticleFitnesses_.size() ||
        static_cast<long>(fitnesses.size()) != params_.populationSize) {
        error("Wrong number of fitnesses.", -243);
    }
    improved.clear();
    int swarm_holder = -1;
    for (size_t i = 0; i < fitnesses.size(); ++i) {
        // Strict comparisons: ties keep the earlier holder, NaN never wins.
        if (!(fitnesses[i] < bestParticleFitnesses_[i])) continue;
        improved.push_back(static_cast<int>(i));
        bestParticleFitnesses_[i] = fitnesses[i];
        if (fitnesses[i] < bestSwarmFitness_) {
            swarm_holder = static_cast<int>(i);
            bestSwarmFitness_ = fitnesses[i];
        }
    }
    return swarm_holder;
}

// The positions do not change within a pass, so copying the last holder of
// the swarm's best alone is what copying at every new holder would leave.
void ParticleSwarmOptimization::updateFitnesses(std::vector<float>& fitnesses) {
    const int swarm_holder = acceptFitnesses(fitnesses, improved_);
    const size_t dimensions = bestSwarmPosition_.size();
    for (const int i : improved_) {
        const float* position = &particlePositions_[static_cast<size_t>(i) * dimensions];
        std::copy(position, position + dimensions, &bestParticlePositions_[static_cast<size_t>(i) * dimensions]);
    }
    if (swarm_holder >= 0) {
        const float* position = &particlePositions_[static_cast<size_t>(swarm_holder) * dimensions];
        std::copy(position, position + dimensions, bestSwarmPosition_.begin());
    }
}

std::vector<float> ParticleSwarmOptimization::getParticleBests() const {
    std::vector<float> bests = bestParticlePositions_;
    const size_t dimensions = bestSwarmPosition_.size();
    for (size_t i = 0; i < bestParticleFitnesses_.size(); ++i) {
        if (bestParticleFitnesses_[i] != FLT_MAX) continue;  // never accepted a fitness
        std::copy(&particlePositions_[i * dimensions], &particlePositions_[i * dimensions] + dimensions,
                  &bests[i * dimensions]);
    }
    return bests;
}

bool ParticleSwarmOptimization::restoreState(SwarmState&& state) {
    if (state.positions.size() != particlePositions_.size() || state.speeds.size() != particleSpeeds_.size() ||
        state.bestPositions.size() != bestParticlePositions_.size() ||
        state.bestFitnesses.size() != bestParticleFitnesses_.size() ||
        state.bestSwarmPosition.size() != bestSwarmPosition_.size()) {
        return false;
    }
    iterations_ = state.iterations;
    particlePositions_ = std::move(state.positions);
    particleSpeeds_ = std::move(state.speeds);
    bestParticlePositions_ = std::move(state.bestPositions);
    bestParticleFitnesses_ = std::move(state.bestFitnesses);
    bestSwarmPosition_ = std::move(state.bestSwarmPosition);
    bestSwarmFitness_ = state.bestSwarmFitness;
    return true;
}

void ParticleSwarmOptimization::ring_attractors(const std::vector<float>& bestFitnesses,
                                                int neighbours, std::vector<int>& attractors) {
    const long particles = static_cast<long>(bestFitnesses.size());
    const long reach = std::min<long>(std::max(neighbours, 0), particles / 2);
    attractors.resize(bestFitnesses.size());
    for (long i = 0; i < particles; ++i) {
        long best = i;
        for (long offset = -reach; offset <= reach; ++offset) {
            long j = i + offset;  // reach <= N / 2: one turn of the ring at most
            if (j < 0) j += particles;
            if (j >= particles) j -= particles;
            const float f = bestFitnesses[j];
            if (f < bestFitnesses[best] || (f == bestFitnesses[best] && j < best)) best = j;
        }
        attractors[i] = static_cast<int>(best);
    }
}

bool ParticleSwarmOptimization::ringNeighbourhood() const {
    // A ring that reaches every particle is the swarm's best: use that.
    const long particles = static_cast<long>(bestParticleFitnesses_.size());
    return params_.neighbours > 0 && 2L * params_.neighbours + 1 < particles;
}

MoveSettings ParticleSwarmOptimization::moveSettings() const {
    // Without the "Max speed" key the limit is the setting truncated to an int.
    const int whole_limit = truncate_to_int(params_.maxSpeed);
    MoveSettings settings;
    settings.omega = params_.omega;
    settings.phiP = params_.phiP;
    settings.phiG = params_.phiG;
    settings.negative_limit = !params_.maxSpeedGiven && whole_limit < 0 ? 1 : 0;
    settings.whole_limit = static_cast<float>(whole_limit);
    settings.abs_limit = params_.maxSpeedGiven ? params_.maxSpeed : std::fabs(static_cast<float>(whole_limit));
    return settings;
}

const int* ParticleSwarmOptimization::moveAttractors() {
    if (!ringNeighbourhood()) return nullptr;
    ring_attractors(bestParticleFitnesses_, params_.neighbours, attractors_);
    return attractors_.data();
}

// A move of many pieces takes a long jump to every 16th piece's start on one
// thread, then the jumps within each run of 16 on the workers.
void move_start_states(const RandomState& random, size_t components, std::vector<RandomState>& states) {
    constexpr long kRun = kRandomLongJump / kRandomJump;
    const long pieces = static_cast<long>(move_piece_count(components));
    states.resize(static_cast<size_t>(pieces));
    if (pieces == 0) return;
    states[0] = random;
    for (long run = kRun; run < pieces; run += kRun) {
        states[run] = states[run - kRun];
        random_long_jump(states[run]);
    }
    auto jump_within_runs = [&](long first_run, long end_run) {
        for (long run = first_run; run < end_run; ++run) {
            for (long p = run * kRun + 1; p < std::min(pieces, (run + 1) * kRun); ++p) {
                states[p] = states[p - 1];
                random_jump(states[p]);
            }
        }
    };
    const long runs = (pieces + kRun - 1) / kRun;
    // A few runs cost less than waking the workers for them.
    soft_device::parallel_for(runs, runs < 4 ? runs : 1, jump_within_runs);
}

// The move's 2 N D draws are taken in pieces of kRandomJump (kMovePiece
// components), each drawn from the generator's state jumped ahead to the
// piece's start. So the pieces run in parallel on the software device's
// workers, and every component still gets exactly the draws that drawing one
// after another gives it; the generator ends where those draws leave it.
void ParticleSwarmOptimization::nextIteration() {
    ++iterations_;
    const int* attractors = moveAttractors();
    const size_t total = particleSpeeds_.size();
    if (total == 0) return;
    move_start_states(random_, total, pieceStates_);
    const long pieces = static_cast<long>(pieceStates_.size());
    const MoveSettings settings = moveSettings();
    const size_t dimensions = bestSwarmPosition_.size();
    RandomState end_state{};
    auto move_pieces = [&](long first, long end) {
        int draws[kRandomJump];
        for (long p = first; p < end; ++p) {
            const size_t begin = static_cast<size_t>(p) * kMovePiece;
            const size_t count = std::min(kMovePiece, total - begin);
            RandomState state = pieceStates_[p];
            draw_and_move_piece(state, draws, begin, count, particlePositions_.data(), particleSpeeds_.data(),
                                bestParticlePositions_.data(), bestSwarmPosition_.data(), attractors, dimensions,
                                settings);
            if (p == pieces - 1) end_state = state;
        }
    };
    // A move of a few pieces costs less than waking the workers for it.
    constexpr long kParallelPieces = 8;
    soft_device::parallel_for(pieces, pieces < kParallelPieces ? pieces : 1, move_pieces);
    random_ = end_state;
}
