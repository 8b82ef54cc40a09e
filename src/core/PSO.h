// Particle swarm optimisation: the swarm settings with their parameters file
// (PsoParameters, declared in the public header swarmnet/pso_parameters.h) and
// a minimising swarm with one global best over flat float vectors. The swarm
// knows nothing of networks: the caller evaluates the positions and hands back
// one fitness per particle (lower is better).
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "swarm_move.h"
#include "swarmnet/pso_parameters.h"
#include "util.h"

// Everything a swarm is between two moves: what a checkpoint keeps, so that a
// swarm given it back moves on exactly as the one it was taken from.
struct SwarmState {
    int iterations = 0;
    std::vector<float> positions;      // N x D, particle-major
    std::vector<float> speeds;         // N x D
    std::vector<float> bestPositions;  // N x D
    std::vector<float> bestFitnesses;  // N
    std::vector<float> bestSwarmPosition;  // D
    float bestSwarmFitness = 0.0f;
};

class ParticleSwarmOptimization {
public:
    // Random positions in [lowerLimit, upperLimit) and speeds in [-range, range),
    // drawn from `random`, which every move draws from too. `parameters` and
    // `random` must outlive the swarm; the parameters are read anew on every step.
    ParticleSwarmOptimization(PsoParameters& parameters, RandomState& random);

    std::vector<float>& getPositions() { return particlePositions_; }
    void updateFitnesses(std::vector<float>& fitnesses);
    // The bookkeeping of updateFitnesses without its copies: every particle
    // whose fitness is a new personal best takes it, in index order, into
    // `improved`; returns the particle whose position becomes the swarm's best,
    // or -1. For a swarm whose positions live elsewhere (on a device), which
    // then copies the positions the same way.
    int acceptFitnesses(const std::vector<float>& fitnesses, std::vector<int>& improved);
    float getSwarmFitness() const { return bestSwarmFitness_; }
    std::vector<float>& getBestPosition() { return bestSwarmPosition_; }
    // Every particle's best position, in the layout of the positions; a particle
    // that has no best yet (no fitness accepted) gives its current position.
    std::vector<float> getParticleBests() const;
    void nextIteration();
    // What a move elsewhere needs of the swarm: the count of moves made,
    // advanced by one; the settings read anew from the parameters; the
    // attractors of a ring neighbourhood (null for the swarm's best), valid
    // until the next call; and the generator the move draws from.
    void countMove() { ++iterations_; }
    MoveSettings moveSettings() const;
    const int* moveAttractors();
    RandomState& generator() { return random_; }

    // The state, read in place (a checkpoint writes it as it is).
    int getIterations() const { return iterations_; }
    const std::vector<float>& getSpeeds() const { return particleSpeeds_; }
    const std::vector<float>& getBestParticlePositions() const { return bestParticlePositions_; }
    const std::vector<float>& getBestParticleFitnesses() const { return bestParticleFitnesses_; }
    const std::vector<float>& getSwarmBestPosition() const { return bestSwarmPosition_; }
    const std::vector<float>& getCurrentPositions() const { return particlePositions_; }
    // The speeds and personal bests, for a swarm that moves elsewhere (on a
    // device) to copy its own back into, in place.
    std::vector<float>& speedsToWrite() { return particleSpeeds_; }
    std::vector<float>& bestPositionsToWrite() { return bestParticlePositions_; }
    // Takes the state of a swarm of the same N and D (a checkpoint's) in place of
    // its own; false, leaving its own, when the sizes differ.
    bool restoreState(SwarmState&& state);

    // Attractor of each particle: the particle whose personal best it is pulled
    // towards, from a ring of `neighbours` particles on each side (ties go to the
    // lower index). Only meaningful for a ring that leaves some particle out.
    static void ring_attractors(const std::vector<float>& bestFitnesses, int neighbours,
                                std::vector<int>& attractors);

private:
    bool ringNeighbourhood() const;

    const PsoParameters& params_;
    RandomState& random_;
    int iterations_;
    // N particles of D components each, particle-major: component j of particle
    // i at i * D + j (the layout of the population's weights).
    std::vector<float> particlePositions_;
    std::vector<float> particleSpeeds_;
    std::vector<float> bestParticlePositions_;
    std::vector<float> bestParticleFitnesses_;
    std::vector<float> bestSwarmPosition_;
    float bestSwarmFitness_;
    std::vector<int> attractors_;  // scratch of a ring neighbourhood's move, N entries
    std::vector<int> improved_;    // scratch of updateFitnesses: the new personal bests
    // Scratch of a move: the generator's state at the start of each piece of
    // the move's draws.
    std::vector<RandomState> pieceStates_;
};

// A move's draws are taken in pieces of kRandomJump draws, kMovePiece
// components, each from the generator's state jumped ahead to its start.
constexpr size_t kMovePiece = kRandomJump / 2;
inline size_t move_piece_count(size_t components) { return (components + kMovePiece - 1) / kMovePiece; }
// Pieces a long jump passes: the runs whose starts move_run_starts sets.
constexpr int kPiecesPerRun = kRandomLongJump / kRandomJump;
// The generator's state at the start of every piece of a move of `components`
// components that begins with `random`.
void move_start_states(const RandomState& random, size_t components, std::vector<RandomState>& states);
// The same in two steps: move_run_starts sizes `states` and sets the start of
// every kPiecesPerRun-th piece, a long jump after another on the calling thread; then
// jump_to_piece sets piece p's from its run's, in one jump, independently of
// every other piece's (so on any worker).
void move_run_starts(const RandomState& random, size_t components, std::vector<RandomState>& states);
// `states`: every piece's state, its run's start already set (a host vector's data or a device buffer).
void jump_to_piece(RandomState* states, long piece);
