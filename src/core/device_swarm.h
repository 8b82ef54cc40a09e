// A swarm whose positions, speeds and bests live in device memory, where the
// population simulates them: a pass then sends no positions to the device and
// brings only the P errors back. The host swarm it is made from keeps the
// bookkeeping (the bests' fitnesses, the count of moves, the generator), so
// both make the same decisions from the same errors, and a move on the device
// gives every component the draws and the arithmetic of a move on the host
// (swarm_move.h): a training gives the same result on either.
#pragma once

#include <cstddef>
#include <vector>

#include "PSO.h"
#include "device/runtime.h"

class DeviceSwarm {
public:
    // Copies `swarm`'s state to the device: its positions into `positions`
    // (the population's device weights, N x D floats, which the swarm then
    // moves in place), its speeds and bests into buffers of its own. A failed
    // allocation or copy throws.
    DeviceSwarm(ParticleSwarmOptimization& swarm, float* positions);

    // One move of every particle on the device; the host swarm counts it and
    // gives the settings, the attractors and the generator's start. It first
    // makes the copies of the last fitnesses' new bests, then moves.
    void move();
    // A pass's fitnesses: the host swarm's bookkeeping at once; the device
    // copies of the new bests' positions are launched by the next move (or
    // copyToHost), so that they run with that pass's launches.
    void updateFitnesses(const std::vector<float>& fitnesses);
    // Brings the device's vectors and the generator back into the host swarm,
    // which then holds the whole state (for a checkpoint, and at the end).
    void copyToHost();
    // Particle `particle`'s best position (D floats) into `destination`, once
    // the last fitnesses' new bests are copied: one particle's, not the swarm.
    void copyParticleBest(size_t particle, float* destination);
    // The swarm's best position (D floats) into `destination`, once the last
    // fitnesses' new bests are copied.
    void copySwarmBest(float* destination);

private:
    void fetchGenerator();
    void launchBestsCopy();

    ParticleSwarmOptimization& swarm_;
    float* positions_;
    size_t particles_;
    size_t dimensions_;
    device::Buffer<float> speeds_;
    device::Buffer<float> personal_bests_;
    device::Buffer<float> swarm_best_;
    device::Buffer<RandomState> start_states_;  // one per piece of a move
    device::Buffer<RandomState> end_state_;     // where the last piece leaves the generator
    device::Buffer<int> attractors_;            // N: a ring neighbourhood's
    device::Buffer<int> improved_;              // N: a pass's new personal bests
    bool generator_on_device_ = false;          // the last move's end state is not fetched yet
    bool copy_pending_ = false;                 // the last fitnesses' new bests are not copied yet
    int swarm_holder_ = -1;                     // their swarm's best, or -1
    std::vector<RandomState> host_states_;
    std::vector<int> host_improved_;
};
