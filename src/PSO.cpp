// The PSO parameters file and the particle swarm.
#include "PSO.h"

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <locale>
#include <sstream>

#include "util.h"

namespace {

// Truncates toward zero; values beyond the int range saturate instead of
// invoking undefined behaviour (a later size check then refuses them).
int truncate_to_int(double value) {
    if (value >= 2147483647.0) return INT_MAX;
    if (value <= -2147483648.0) return INT_MIN;
    return static_cast<int>(value);
}

// A draw r in [0, 1): the next C library value times 2^-31, in double precision.
inline double draw() { return static_cast<double>(random_draw()) * (1.0 / 2147483648.0); }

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
}

PsoParameters::PsoParameters(std::string fileName) {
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

    // A line of 100 characters or more ends the reading (getline sets failbit).
    char buffer[101];
    while (file.getline(buffer, 100)) {
        const std::string line(buffer);
        // A key whose value is not a number still counts as found; its field keeps
        // the value it had.
        double value = populationSize;
        if (ParseLine(line, "Population size", value)) populationSize = truncate_to_int(value);
        value = omega;
        if (ParseLine(line, "omega", value)) omega = static_cast<float>(value);
        value = phiP;
        if (ParseLine(line, "phiP", value)) phiP = static_cast<float>(value);
        value = phiG;
        if (ParseLine(line, "phiG", value)) phiG = static_cast<float>(value);
        value = lowerLimit;
        if (ParseLine(line, "Lower limit", value)) lowerLimit = static_cast<float>(value);
        value = upperLimit;
        if (ParseLine(line, "Upper limit", value)) upperLimit = static_cast<float>(value);
        value = iterations;
        if (ParseLine(line, "Iterations", value)) {
            name_condition(kIterations);
            iterations = truncate_to_int(value);
        }
        value = time;
        if (ParseLine(line, "Time", value)) {
            name_condition(kTime);
            time = static_cast<float>(value);
        }
        value = maxFitness;
        if (ParseLine(line, "MSE", value)) {
            name_condition(kMse);
            maxFitness = static_cast<float>(value);
        }
        // Beyond the nine swarm keys: "Seed: N" makes the run repeatable.
        value = seed;
        if (ParseLine(line, "Seed", value)) {
            seedGiven = true;
            seed = static_cast<unsigned>(std::fmod(std::fabs(std::trunc(value)), 4294967296.0));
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
    std::cout << "  omega: " << omega << "   phiP: " << phiP << "   phiG: " << phiG << std::endl;
    std::cout << "  Time: " << time << std::endl;
    std::cout << "  Iterations: " << iterations << std::endl;
    std::cout << "  MSE: " << maxFitness << std::endl;
}

// ---- ParticleSwarmOptimization ------------------------------------------------

ParticleSwarmOptimization::ParticleSwarmOptimization(PsoParameters& parameters)
    : params_(parameters), iterations_(0), bestSwarmFitness_(FLT_MAX) {
    const size_t particles = static_cast<size_t>(std::max(0, params_.populationSize));
    const size_t dimensions = static_cast<size_t>(std::max(0, params_.nDimensions));
    particlePositions_.assign(particles * dimensions, 0.0f);
    particleSpeeds_.assign(particles * dimensions, 0.0f);
    bestParticlePositions_.assign(particles * dimensions, 0.0f);
    bestParticleFitnesses_.assign(particles, 0.0f);
    bestSwarmPosition_.assign(dimensions, 0.0f);

    for (size_t i = 0; i < particles; ++i) {
        for (size_t j = 0; j < dimensions; ++j) {
            const float range = params_.upperLimit - params_.lowerLimit;
            if (!(range > 0.0f)) error("Wrong boundary", -113);
            const double r1 = draw();
            const double r2 = draw();
            particlePositions_[i * dimensions + j] =
                static_cast<float>(r1 * range + params_.lowerLimit);
            particleSpeeds_[i * dimensions + j] = static_cast<float>(r2 * range * 2.0 - range);
        }
        bestParticleFitnesses_[i] = FLT_MAX;
    }
    bestSwarmFitness_ = FLT_MAX;
}

void ParticleSwarmOptimization::updateFitnesses(std::vector<float>& fitnesses) {
    if (fitnesses.size() != bestParticleFitnesses_.size() ||
        static_cast<long>(fitnesses.size()) != params_.populationSize) {
        error("Wrong number of fitnesses.", -243);
    }
    const size_t dimensions = bestSwarmPosition_.size();
    for (size_t i = 0; i < fitnesses.size(); ++i) {
        // Strict comparisons: ties keep the earlier holder, NaN never wins.
        if (!(fitnesses[i] < bestParticleFitnesses_[i])) continue;
        const float* position = &particlePositions_[i * dimensions];
        std::copy(position, position + dimensions, &bestParticlePositions_[i * dimensions]);
        bestParticleFitnesses_[i] = fitnesses[i];
        if (fitnesses[i] < bestSwarmFitness_) {
            std::copy(position, position + dimensions, bestSwarmPosition_.begin());
            bestSwarmFitness_ = fitnesses[i];
        }
    }
}

// v = omega v + rP phiP (p - x) + rG phiG (g - x), in single precision, then
// the speed limit. The draws come a batch at a time in the order in which one
// draw per step would take them (rP, then rG, component after component), and
// each batch is walked in runs that do not cross a particle's end, so the inner
// loop has no index wrap-around and the compiler can vectorise it.
void ParticleSwarmOptimization::updateSpeeds() {
    const size_t dimensions = bestSwarmPosition_.size();
    const float omega = params_.omega;
    const float phiP = params_.phiP;
    const float phiG = params_.phiG;
    const int limit = truncate_to_int(params_.maxSpeed);
    const float abs_limit = std::fabs(static_cast<float>(limit));
    constexpr float kScale = 1.0f / 2147483648.0f;  // 2^-31: a draw becomes r in [0, 1]
    constexpr size_t kBatch = 2048;
    int draws[2 * kBatch];
    float* speeds = particleSpeeds_.data();
    const float* positions = particlePositions_.data();
    const float* personal = bestParticlePositions_.data();
    const float* swarm = bestSwarmPosition_.data();
    size_t component = 0;  // k mod D at the start of each run
    const size_t total = particleSpeeds_.size();
    for (size_t begin = 0; begin < total; begin += kBatch) {
        const size_t count = std::min(kBatch, total - begin);
        random_draws(draws, static_cast<int>(2 * count));
        for (size_t c = 0; c < count;) {
            const size_t run = std::min(count - c, dimensions - component);
            const size_t k0 = begin + c;
            const int* d = draws + 2 * c;
            const float* g = swarm + component;
            for (size_t t = 0; t < run; ++t) {
                const float rP = static_cast<float>(d[2 * t]) * kScale;
                const float rG = static_cast<float>(d[2 * t + 1]) * kScale;
                const float x = positions[k0 + t];
                float v = omega * speeds[k0 + t] + rP * phiP * (personal[k0 + t] - x) +
                          rG * phiG * (g[t] - x);
                if (limit >= 0) {
                    // limit < v ? limit : v, then -limit > v ? -limit : v: a NaN
                    // speed stays NaN, exactly as with the test |v| > limit.
                    v = abs_limit < v ? abs_limit : v;
                    v = -abs_limit > v ? -abs_limit : v;
                } else if (std::fabs(v) > static_cast<float>(limit)) {
                    v = std::copysign(abs_limit, v);  // a negative limit: every speed to its size
                }
                speeds[k0 + t] = v;
            }
            c += run;
            component += run;
            if (component == dimensions) component = 0;
        }
    }
}

void ParticleSwarmOptimization::moveParticles() {
    for (size_t k = 0; k < particlePositions_.size(); ++k) {
        particlePositions_[k] += particleSpeeds_[k];
    }
}

void ParticleSwarmOptimization::nextIteration() {
    ++iterations_;
    updateSpeeds();
    moveParticles();
}
