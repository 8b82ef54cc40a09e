// The PSO parameters file (the table of its keys, their reader and their
// report) and the particle swarm.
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
#include "swarmnet/swarmnet.h"
#include "util.h"

namespace {

// Truncates toward zero; values beyond the int range saturate instead of
// invoking undefined behaviour (a later size check then refuses them).
int truncate_to_int(double value) {
    if (value >= 2147483647.0) return INT_MAX;
    if (value <= -2147483648.0) return INT_MIN;
    return static_cast<int>(value);
}

// Where the value of key `name` starts in `line`: just after the first
// "name:", wherever it stands in the line; npos when the line does not name it.
size_t value_start(const std::string& line, const char* name) {
    const std::string key = std::string(name) + ':';
    const size_t at = line.find(key);
    return at == std::string::npos ? at : at + key.size();
}

// The number that starts the value (blanks before it skipped, anything after
// it ignored), read in the C locale; NaN, which the extraction never reads,
// when there is none.
double value_number(const std::string& line, size_t start) {
    std::istringstream rest(line.substr(start));
    rest.imbue(std::locale::classic());
    double value = 0.0;
    return rest >> value ? value : std::numeric_limits<double>::quiet_NaN();
}

// The value without leading blanks, cut to 40 characters: as the user wrote
// it, for a message.
std::string value_text(const std::string& line, size_t start) {
    return line.substr(std::min(line.find_first_not_of(" \t\r", start), line.size()), 40);
}

// The value of a text key: the rest of the line without the blanks around it.
std::string value_rest(const std::string& line, size_t start) {
    std::string text = line.substr(start);
    text.erase(0, std::min(text.find_first_not_of(" \t"), text.size()));
    text.erase(text.find_last_not_of(" \t\r") + 1);
    return text;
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
    for (const PsoKey& key : pso_keys()) {
        const size_t distance = edit_distance(lower, lower_case(key.name));
        if (nearest == nullptr || distance < nearest_distance) {
            nearest = key.name;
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
        const char* separator = " \"";
        for (const PsoKey& key : pso_keys()) {
            what += separator + std::string(key.name) + "\"";
            separator = ", \"";
        }
        what += ")";
    }
    warn(what);
}

}  // namespace

// ---- The keys of the PSO parameters file --------------------------------------

const std::vector<PsoKey>& pso_keys() {
    // Each row: name, field, how the value is read, what it takes, whether it
    // ends a training; the field as a number, its setters from a number and
    // from a text, whether the file gave it; its report line, its part of the
    // line, whether only a given key is shown, how its value is shown; and
    // the estimators' parameter. The report's lines: 1 the population, 2 the
    // limits, 3 the speed limit, 4 the ring, 5 omega and the two pulls, 6 to
    // 8 the terminating conditions, 9 and 10 the checkpoint, 11 the threads,
    // 12 the weight penalty, 13 and 14 the held-out samples and the patience.
    static_assert(swarmnet::kMaxWorkers == 1024, "the \"Threads\" key's warnings name 1024");
    static const std::vector<PsoKey> keys = {
        {"Population size", "populationSize", PsoKeyValue::Number, "a number", false,
         [](const PsoParameters& p) -> double { return p.populationSize; },
         [](PsoParameters& p, double v) { p.populationSize = truncate_to_int(v); return true; }, nullptr, nullptr,
         1, "Population size: {}", false, [](std::ostream& out, const PsoParameters& p) { out << p.populationSize; },
         "n_networks"},
        {"omega", "omega", PsoKeyValue::Number, "a number", false,
         [](const PsoParameters& p) -> double { return p.omega; },
         [](PsoParameters& p, double v) { p.omega = static_cast<float>(v); return true; }, nullptr, nullptr,
         5, "omega: {}", false, [](std::ostream& out, const PsoParameters& p) { out << p.omega; }, "omega"},
        {"phiP", "phiP", PsoKeyValue::Number, "a number", false,
         [](const PsoParameters& p) -> double { return p.phiP; },
         [](PsoParameters& p, double v) { p.phiP = static_cast<float>(v); return true; }, nullptr, nullptr,
         5, "   phiP: {}", false, [](std::ostream& out, const PsoParameters& p) { out << p.phiP; }, "phi_p"},
        {"phiG", "phiG", PsoKeyValue::Number, "a number", false,
         [](const PsoParameters& p) -> double { return p.phiG; },
         [](PsoParameters& p, double v) { p.phiG = static_cast<float>(v); return true; }, nullptr, nullptr,
         5, "   phiG: {}", false, [](std::ostream& out, const PsoParameters& p) { out << p.phiG; }, "phi_g"},
        {"Lower limit", "lowerLimit", PsoKeyValue::Number, "a number", false,
         [](const PsoParameters& p) -> double { return p.lowerLimit; },
         [](PsoParameters& p, double v) { p.lowerLimit = static_cast<float>(v); return true; }, nullptr, nullptr,
         2, "Limits: [{}", false, [](std::ostream& out, const PsoParameters& p) { out << p.lowerLimit; },
         "weight_range"},
        {"Upper limit", "upperLimit", PsoKeyValue::Number, "a number", false,
         [](const PsoParameters& p) -> double { return p.upperLimit; },
         [](PsoParameters& p, double v) { p.upperLimit = static_cast<float>(v); return true; }, nullptr, nullptr,
         2, ",{}]", false, [](std::ostream& out, const PsoParameters& p) { out << p.upperLimit; }, "weight_range"},
        {"Iterations", "iterations", PsoKeyValue::Number, "a number", true,
         [](const PsoParameters& p) -> double { return p.iterations; },
         [](PsoParameters& p, double v) { p.iterations = truncate_to_int(v); return true; }, nullptr, nullptr,
         7, "Iterations: {}", false, [](std::ostream& out, const PsoParameters& p) { out << p.iterations; },
         "max_iter"},
        {"Time", "time", PsoKeyValue::Number, "a number", true,
         [](const PsoParameters& p) -> double { return p.time; },
         [](PsoParameters& p, double v) { p.time = static_cast<float>(v); return true; }, nullptr, nullptr,
         6, "Time: {}", false, [](std::ostream& out, const PsoParameters& p) { out << p.time; }, "time_limit"},
        {"MSE", "maxFitness", PsoKeyValue::Number, "a number", true,
         [](const PsoParameters& p) -> double { return p.maxFitness; },
         [](PsoParameters& p, double v) { p.maxFitness = static_cast<float>(v); return true; }, nullptr, nullptr,
         8, "MSE: {}", false, [](std::ostream& out, const PsoParameters& p) { out << p.maxFitness; }, "tol"},
        // Only a whole number that fits the generator's seed is taken.
        {"Seed", "seed", PsoKeyValue::CheckedNumber, "a whole number from 0 to 4294967295", false, nullptr,
         [](PsoParameters& p, double v) {
             if (!(v >= 0.0 && v <= 4294967295.0 && v == std::trunc(v))) return false;
             p.seedGiven = true;
             p.seed = static_cast<unsigned>(v);
             return true;
         },
         nullptr, [](const PsoParameters& p) { return p.seedGiven; }, 0, nullptr, false, nullptr, "random_state"},
        // The speed limit is reported whether given or not: without the key it
        // is the built-in one (the field truncated to a whole number).
        {"Max speed", "maxSpeed", PsoKeyValue::CheckedNumber, "a positive number", false,
         [](const PsoParameters& p) -> double { return p.maxSpeed; },
         [](PsoParameters& p, double v) {
             const float limit = static_cast<float>(v);
             if (!(limit > 0.0f && std::isfinite(limit))) return false;
             p.maxSpeed = limit;
             p.maxSpeedGiven = true;
             return true;
         },
         nullptr, [](const PsoParameters& p) { return p.maxSpeedGiven; }, 3, "Max speed: {}", false,
         [](std::ostream& out, const PsoParameters& p) { out << p.maxSpeed; }, "max_speed"},
        {"Neighbours", "neighbours", PsoKeyValue::CheckedNumber, "a whole number of 0 or more", false,
         [](const PsoParameters& p) -> double { return p.neighbours; },
         [](PsoParameters& p, double v) {
             if (!(v >= 0.0 && v == std::trunc(v))) return false;
             p.neighbours = truncate_to_int(v);
             p.neighboursGiven = true;
             return true;
         },
         nullptr, [](const PsoParameters& p) { return p.neighboursGiven; }, 4, "Neighbours: {}", true,
         [](std::ostream& out, const PsoParameters& p) { out << p.neighbours; }, "neighbours"},
        // A line holds at most 99 characters, so the name always fits the field.
        {"Checkpoint", "checkpoint", PsoKeyValue::Text, "a file name", false, nullptr, nullptr,
         [](PsoParameters& p, const std::string& name) {
             p.checkpointGiven = true;
             std::memset(p.checkpoint, 0, sizeof p.checkpoint);
             std::memcpy(p.checkpoint, name.data(), std::min(name.size(), sizeof p.checkpoint - 1));
         },
         [](const PsoParameters& p) { return p.checkpointGiven; }, 9, "Checkpoint: {}", true,
         [](std::ostream& out, const PsoParameters& p) { out << p.checkpoint; }, "checkpoint"},
        {"Checkpoint every", "checkpointEvery", PsoKeyValue::CheckedNumber, "a positive number of seconds", false,
         [](const PsoParameters& p) -> double { return p.checkpointEvery; },
         [](PsoParameters& p, double v) {
             const float seconds = static_cast<float>(v);
             if (!(seconds > 0.0f && std::isfinite(seconds))) return false;
             p.checkpointEvery = seconds;
             p.checkpointEveryGiven = true;
             return true;
         },
         nullptr, [](const PsoParameters& p) { return p.checkpointEveryGiven; }, 10, "Checkpoint every: {}", true,
         [](std::ostream& out, const PsoParameters& p) { out << p.checkpointEvery; }, "checkpoint_every"},
        // No default to show: without the key every core gets a worker.
        {"Threads", "threads", PsoKeyValue::CheckedNumber, "a whole number of threads from 1 to 1024", false,
         nullptr,
         [](PsoParameters& p, double v) {
             if (!(v >= 1.0 && v <= swarmnet::kMaxWorkers && v == std::trunc(v))) return false;
             p.threads = static_cast<int>(v);
             p.threadsGiven = true;
             return true;
         },
         nullptr, [](const PsoParameters& p) { return p.threadsGiven; }, 11, "Threads: {}", true,
         [](std::ostream& out, const PsoParameters& p) { out << p.threads; }, "n_jobs"},
        {"Alpha", "alpha", PsoKeyValue::CheckedNumber, "a number of 0 or more", false,
         [](const PsoParameters& p) -> double { return p.alpha; },
         [](PsoParameters& p, double v) {
             const float alpha = static_cast<float>(v);
             if (!(alpha >= 0.0f && std::isfinite(alpha))) return false;
             p.alpha = alpha;
             p.alphaGiven = true;
             return true;
         },
         nullptr, [](const PsoParameters& p) { return p.alphaGiven; }, 12, "Alpha: {}", true,
         [](std::ostream& out, const PsoParameters& p) { out << p.alpha; }, "alpha"},
        // As "Checkpoint": a line holds at most 99 characters.
        {"Validation samples", "validation", PsoKeyValue::Text, "a file name", false, nullptr, nullptr,
         [](PsoParameters& p, const std::string& name) {
             p.validationGiven = true;
             std::memset(p.validation, 0, sizeof p.validation);
             std::memcpy(p.validation, name.data(), std::min(name.size(), sizeof p.validation - 1));
         },
         [](const PsoParameters& p) { return p.validationGiven; }, 13, "Validation samples: {}", true,
         [](std::ostream& out, const PsoParameters& p) { out << p.validation; }, "early_stopping"},
        // No default to show: without the key the training does not stop early.
        {"Patience", "patience", PsoKeyValue::CheckedNumber, "a whole number of moves of 1 or more", false, nullptr,
         [](PsoParameters& p, double v) {
             if (!(v >= 1.0 && v <= 2147483647.0 && v == std::trunc(v))) return false;
             p.patience = static_cast<int>(v);
             p.patienceGiven = true;
             return true;
         },
         nullptr, [](const PsoParameters& p) { return p.patienceGiven; }, 14, "Patience: {}", true,
         [](std::ostream& out, const PsoParameters& p) { out << p.patience; }, "n_iter_no_change"},
    };
    return keys;
}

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
    threadsGiven = false;
    threads = 0;
    alphaGiven = false;
    alpha = 0.0f;
    validationGiven = false;
    std::memset(validation, 0, sizeof validation);
    patienceGiven = false;
    patience = 0;
}

PsoParameters::PsoParameters(std::string fileName,
                             const std::function<void(const std::string&)>& warn_to) {
    SetDefaults();
    std::ifstream file(fileName);
    if (!file.is_open()) error("Error opening file: " + fileName, -238);

    const std::vector<PsoKey>& keys = pso_keys();
    // Naming a first terminating condition removes the defaults of the other two.
    bool terminatingConditions = false;
    auto name_condition = [&](const PsoKey& named) {
        if (terminatingConditions) return;
        for (const PsoKey& other : keys) {
            if (other.terminating && &other != &named) other.take(*this, 0.0);
        }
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
    // The line on which each key last took a value, 0 for none.
    std::vector<int> taken_on(keys.size(), 0);
    // Tests `line` against every key, in the table's order: a key is named
    // where "name:" stands anywhere in the line, so one line may set several.
    // True when the line names a key, whether its value is taken or not.
    auto read_keys = [&](const std::string& line) {
        bool names_key = false;
        for (size_t k = 0; k < keys.size(); ++k) {
            const PsoKey& key = keys[k];
            const size_t start = value_start(line, key.name);
            if (start == std::string::npos) continue;
            names_key = true;
            const std::string name = std::string("\"") + key.name + "\"";
            if (key.value == PsoKeyValue::Text) {
                const std::string text = value_rest(line, start);
                if (text.empty()) {
                    warn("the value of " + name + " is missing (" + key.wanted + " is expected); it is ignored");
                } else {
                    key.take_text(*this, text);
                    taken_on[k] = line_number;
                }
                continue;
            }
            const double value = value_number(line, start);
            if (key.value == PsoKeyValue::CheckedNumber) {
                if (key.take(*this, value)) {
                    taken_on[k] = line_number;
                } else {
                    warn("the value of " + name + " is not " + key.wanted + ": \"" + value_text(line, start) +
                         "\"; it is ignored");
                }
                continue;
            }
            // A Number key without a number keeps its value, and a terminating
            // one still counts as named.
            if (std::isnan(value)) {
                std::ostringstream kept;
                kept << key.number(*this);
                const std::string text = value_text(line, start);
                warn("the value of " + name + " is " +
                     (text.empty() ? "missing" : "not " + std::string(key.wanted) + ": \"" + text + "\"") +
                     "; the setting keeps its value " + kept.str());
            }
            if (key.terminating) name_condition(key);
            if (!std::isnan(value)) {
                key.take(*this, value);
                taken_on[k] = line_number;
            }
        }
        return names_key;
    };

    // A line of 100 characters or more ends the reading (getline sets failbit).
    char buffer[101];
    while (file.getline(buffer, 100)) {
        const std::string line = buffer;
        ++line_number;
        if (!read_keys(line)) warn_if_unknown_key(line, warn);
    }
    // A folder opens, and its reads fail: not to be taken for an empty file
    // (the defaults would train without a word).
    if (file.bad()) {
        const int reason = errno;
        refuse_unreadable("Error in PSO parameters file " + fileName + ": ", reason, -238);
    }
    // An interval without a file to write is told at the line that set it.
    if (checkpointEveryGiven && !checkpointGiven) {
        for (size_t k = 0; k < keys.size(); ++k) {
            if (std::strcmp(keys[k].name, "Checkpoint every") == 0) line_number = taken_on[k];
        }
        warn("\"Checkpoint every\" has no effect without \"Checkpoint\" (the file to write)");
    }
    // So is a patience without held-out samples to count it on, which is then ignored.
    if (patienceGiven && !validationGiven) {
        for (size_t k = 0; k < keys.size(); ++k) {
            if (std::strcmp(keys[k].name, "Patience") == 0) line_number = taken_on[k];
        }
        warn("\"Patience\" has no effect without \"Validation samples\" (the held-out samples file), so it is "
             "ignored");
        patienceGiven = false;
        patience = 0;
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

void PsoParameters::PrintInfo() {
    const std::vector<PsoKey>& keys = pso_keys();
    int last_line = 0;
    for (const PsoKey& key : keys) last_line = std::max(last_line, key.report_line);
    std::cout << "PSO parameters info:\n";
    for (int line = 1; line <= last_line; ++line) {
        bool shown = false;
        for (const PsoKey& key : keys) {
            if (key.report_line != line || (key.reported_only_when_given && !key.given(*this))) continue;
            const std::string part = key.report;
            const size_t hole = std::min(part.find("{}"), part.size());
            std::cout << (shown ? "" : "  ") << part.substr(0, hole);
            key.show(std::cout, *this);
            std::cout << part.substr(std::min(hole + 2, part.size()));
            shown = true;
        }
        if (shown) std::cout << '\n';
    }
    std::cout << std::flush;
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

    const float range = params_.upperLimit - params_.lowerLimit;
    if (particles > 0 && dimensions > 0) {
        if (!(range > 0.0f)) error("Wrong boundary", -113);
        // Limits a float cannot span would draw infinite or NaN weights.
        if (!std::isfinite(range)) {
            error("Wrong boundary: the lower limit " + float_text(params_.lowerLimit) + " and the upper limit " +
                      float_text(params_.upperLimit) +
                      " are farther apart than the largest 32-bit float (3.40282e+38); give closer limits",
                  -113);
        }
    }
    // Two draws a component, r1 for its position and r2 for its speed, taken
    // from the generator in batches (the same values one call at a time gives).
    constexpr size_t kBatch = 4096;  // components a batch of draws covers
    const size_t total = particles * dimensions;
    std::vector<int> draws(2 * std::min(kBatch, total));
    for (size_t first = 0; first < total; first += kBatch) {
        const size_t count = std::min(kBatch, total - first);
        random_draws(random_, draws.data(), static_cast<int>(2 * count));
        for (size_t c = 0; c < count; ++c) {
            const double r1 = static_cast<double>(draws[2 * c]) * (1.0 / 2147483648.0);
            const double r2 = static_cast<double>(draws[2 * c + 1]) * (1.0 / 2147483648.0);
            particlePositions_[first + c] = static_cast<float>(r1 * range + params_.lowerLimit);
            particleSpeeds_[first + c] = static_cast<float>(r2 * range * 2.0 - range);
        }
    }
    for (size_t i = 0; i < particles; ++i) bestParticleFitnesses_[i] = FLT_MAX;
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

namespace {
constexpr long kRun = kPiecesPerRun;
}  // namespace

void move_run_starts(const RandomState& random, size_t components, std::vector<RandomState>& states) {
    const long pieces = static_cast<long>(move_piece_count(components));
    states.resize(static_cast<size_t>(pieces));
    if (pieces == 0) return;
    states[0] = random;
    for (long run = kRun; run < pieces; run += kRun) {
        states[run] = states[run - kRun];
        random_long_jump(states[run]);
    }
}

void jump_to_piece(RandomState* states, long piece) {
    const long from_run = piece % kRun;
    if (from_run == 0) return;
    states[piece] = states[piece - from_run];
    random_jumps(states[piece], static_cast<int>(from_run));
}

void move_start_states(const RandomState& random, size_t components, std::vector<RandomState>& states) {
    move_run_starts(random, components, states);
    const long pieces = static_cast<long>(states.size());
    auto jump = [&](long first, long end) {
        for (long p = first; p < end; ++p) jump_to_piece(states.data(), p);
    };
    // A jump costs about a thousand multiply-adds: waking the workers costs
    // more than the jumps of a few runs.
    soft_device::parallel_for(pieces, pieces < 4 * kRun ? pieces : kRun, jump);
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
    // Each group jumps to its own pieces' starts, on the worker that moves it.
    move_run_starts(random_, total, pieceStates_);
    const long pieces = static_cast<long>(pieceStates_.size());
    const MoveSettings settings = moveSettings();
    const size_t dimensions = bestSwarmPosition_.size();
    RandomState end_state{};
    const int group_pieces = move_group_pieces(pieces, soft_device::worker_count());
    const long groups = (pieces + group_pieces - 1) / group_pieces;
    auto move_groups = [&](long first, long end) {
        const long first_piece = first * group_pieces;
        const long end_piece = std::min(pieces, end * group_pieces);
        for (long p = first_piece; p < end_piece; ++p) jump_to_piece(pieceStates_.data(), p);
        move_pieces(MovePieces{pieceStates_.data(), first_piece, static_cast<int>(end_piece - first_piece), total,
                               kMovePiece, particlePositions_.data(), particleSpeeds_.data(),
                               bestParticlePositions_.data(), bestSwarmPosition_.data(), attractors, dimensions,
                               settings, &end_state});
    };
    // A move of a few pieces costs less than waking the workers for it.
    constexpr long kParallelPieces = 8;
    soft_device::parallel_for(groups, pieces < kParallelPieces ? groups : 1, move_groups);
    random_ = end_state;
}
