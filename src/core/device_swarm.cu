// The swarm on the device: the move and the bests' copies as kernels (one
// source, compiled by nvcc for a GPU and by the host compiler for the software
// device), and the host side that launches them.
#include "device_swarm.h"

#include <algorithm>
#include <cstdint>
#include <string>

#include "device/launch.h"
#include "util.h"

namespace {
constexpr int kMoveThreads = 128;
constexpr int kCopyThreads = 128;
// Components of a network one block of the bests' copy takes: a network of
// tens of thousands of weights is copied by many blocks side by side, not by
// one worker while the others wait for it.
constexpr int kCopyComponents = 4096;
constexpr unsigned kMaxGridRows = 65535;  // a GPU's limit of the grid's y size
}  // namespace

// One block per piece of kMovePiece components, drawn from the piece's start
// state. On a GPU the piece's 2 x kMovePiece draws are made by one thread into
// shared memory (each value of the sequence needs the one three places back),
// then every thread moves every B-th component; the software device hands a
// worker a group of consecutive pieces (move_group_pieces), drawn side by side
// in SIMD lanes, then moved. With `starts_of_runs_only` the host has set the
// start of every run of kPiecesPerRun pieces alone, and each block jumps to its
// own pieces' starts from their run's (writing them into `start_states`, where
// no other block reads them): on the software device the jumps then run on
// the workers that move the pieces instead of in a launch of their own.
struct swarm_move {
    static constexpr bool kBarrierFree = false;
    static constexpr int kThreadSlice = 0;
    static constexpr bool kPacksBlocks = true;

    template <class Block>
    HD static void run(const Block& block, float* positions, float* speeds, const float* personal,
                       const float* swarm, const int* attractors, RandomState* start_states,
                       RandomState* end_state, long long total, int dimensions, MoveSettings settings,
                       int starts_of_runs_only) {
        const int piece = block.x();
        const size_t begin = static_cast<size_t>(piece) * kMovePiece;
        const size_t remaining = static_cast<size_t>(total) - begin;
        const size_t count = remaining < kMovePiece ? remaining : kMovePiece;
        const bool last_piece = remaining <= kMovePiece;  // it leaves the generator where the move ends
        if constexpr (Block::kRunsLanes) {
#if !defined(__CUDA_ARCH__)
            if (starts_of_runs_only) {
                for (int p = piece; p < piece + block.x_count(); ++p) jump_to_piece(start_states, p);
            }
            move_pieces(MovePieces{start_states, piece, block.x_count(), static_cast<size_t>(total), kMovePiece,
                                   positions, speeds, personal, swarm, attractors, static_cast<size_t>(dimensions),
                                   settings, end_state});
#endif
            return;
        }
        int* draws = block.template shared<int>();
        block.each_thread([&](int t) {
            if (t != 0) return;
#if !defined(__CUDA_ARCH__)
            if (starts_of_runs_only) jump_to_piece(start_states, piece);
#endif
            RandomState state = start_states[piece];
            for (size_t k = 0; k < 2 * count; ++k) draws[k] = random_draw(state);
            if (last_piece) *end_state = state;
        });
        block.barrier();  // every draw is made before any thread reads one
        const size_t D = static_cast<size_t>(dimensions);
        block.each_thread([&](int t) {
            for (size_t c = static_cast<size_t>(t); c < count; c += static_cast<size_t>(block.size())) {
                const size_t k = begin + c;
                const size_t particle = k / D;
                const size_t j = k - particle * D;
                const float* g = attractors != nullptr
                                     ? personal + static_cast<size_t>(attractors[particle]) * D + j
                                     : swarm + j;
                const float v =
                    new_speed(speeds[k], positions[k], personal[k], *g, draws[2 * c], draws[2 * c + 1], settings);
                speeds[k] = v;
                positions[k] = add_rounded(positions[k], v);
            }
        });
    }
};

// Block (e, y) with e < `improved_count` copies stretch y (kCopyComponents
// components) of the position of particle improved[e] into its personal best;
// blocks e = `improved_count`, when `swarm_holder` >= 0, copy that particle's
// position into the swarm's best. Rows past the grid's y size take every
// grid_rows()-th stretch.
struct keep_new_bests {
    static constexpr bool kBarrierFree = true;
    static constexpr int kThreadSlice = kCopyThreads;
    static constexpr bool kPacksBlocks = false;

    template <class Block>
    HD static void run(const Block& block, const float* positions, float* personal, float* swarm,
                       const int* improved, int improved_count, int swarm_holder, int dimensions) {
        const int e = block.x();
        const int particle = e < improved_count ? improved[e] : swarm_holder;
        const size_t D = static_cast<size_t>(dimensions);
        const float* source = positions + static_cast<size_t>(particle) * D;
        float* destination = e < improved_count ? personal + static_cast<size_t>(particle) * D : swarm;
        const size_t B = static_cast<size_t>(block.size());
        for (size_t begin = static_cast<size_t>(block.y()) * kCopyComponents; begin < D;
             begin += static_cast<size_t>(block.grid_rows()) * kCopyComponents) {
            const size_t end = begin + kCopyComponents < D ? begin + kCopyComponents : D;
            if constexpr (Block::kRunsLanes) {
                // The same components as the threads' loops below, a run of the
                // slice's threads at a time: a network of few weights would
                // otherwise cost a call per thread of the block, most with
                // nothing to copy.
                for (size_t row = begin; row < end; row += B) {
                    const size_t stop = row + static_cast<size_t>(block.end_thread) < end ? row + block.end_thread : end;
                    for (size_t j = row + static_cast<size_t>(block.first_thread); j < stop; ++j) {
                        destination[j] = source[j];
                    }
                }
            } else {
                block.each_thread([&](int t) {
                    for (size_t j = begin + static_cast<size_t>(t); j < end; j += B) destination[j] = source[j];
                });
            }
        }
    }
};

namespace {

template <class T>
void allocate(device::Buffer<T>& buffer, size_t count) {
    if (buffer.allocate(std::max<size_t>(count, 1)) != device::Success || !buffer) {
        error("Error allocating device memory", -12);
    }
}

template <class T>
void upload(T* destination, const T* source, size_t count, int code) {
    if (count == 0) return;
    if (device::Memcpy(destination, source, sizeof(T) * count, device::MemcpyHostToDevice) != device::Success) {
        error("Error copying to device memory", code);
    }
}

}  // namespace

DeviceSwarm::DeviceSwarm(ParticleSwarmOptimization& swarm, float* positions)
    : swarm_(swarm),
      positions_(positions),
      particles_(swarm.getBestParticleFitnesses().size()),
      dimensions_(swarm.getSwarmBestPosition().size()) {
    const size_t total = particles_ * dimensions_;
    allocate(speeds_, total);
    allocate(personal_bests_, total);
    allocate(swarm_best_, dimensions_);
    allocate(start_states_, move_piece_count(total));
    allocate(end_state_, 1);
    allocate(attractors_, particles_);
    allocate(improved_, particles_);
    upload(positions_, swarm.getCurrentPositions().data(), total, -17);
    upload(speeds_.get(), swarm.getSpeeds().data(), total, -17);
    upload(personal_bests_.get(), swarm.getBestParticlePositions().data(), total, -17);
    upload(swarm_best_.get(), swarm.getSwarmBestPosition().data(), dimensions_, -17);
}

void DeviceSwarm::fetchGenerator() {
    if (!generator_on_device_) return;
    // The copy waits for the move; a failure is the pass's pending error.
    device::Memcpy(&swarm_.generator(), end_state_, sizeof(RandomState), device::MemcpyDeviceToHost);
    generator_on_device_ = false;
}

void DeviceSwarm::move() {
    swarm_.countMove();
    const int* attractors = swarm_.moveAttractors();
    const size_t total = particles_ * dimensions_;
    if (total == 0) return;
    // Every copy comes before the launches, so that a pass's launches can run
    // together (device::LaunchSequence).
    fetchGenerator();
    // A GPU's blocks find their pieces' starts made; the software device's
    // jump to theirs from their runs' on the workers that move them.
    const bool starts_of_runs_only = !device::UsesCuda();
    if (starts_of_runs_only) {
        move_run_starts(swarm_.generator(), total, host_states_);
    } else {
        move_start_states(swarm_.generator(), total, host_states_);
    }
    const int pieces = static_cast<int>(host_states_.size());
    upload(start_states_.get(), host_states_.data(), host_states_.size(), -23);
    if (attractors != nullptr) upload(attractors_.get(), attractors, particles_, -23);
    launchBestsCopy();
    // About as much work per component as a multiply-add per weight of a
    // simulation: a move of a few pieces runs on the launching thread.
    const CpuLaunchHints cpu{6.0 * static_cast<double>(total), move_group_pieces(pieces, soft_device::worker_count())};
    launch<swarm_move>(device::Dim3{static_cast<unsigned>(pieces), 1, 1}, device::Dim3{kMoveThreads, 1, 1},
                       sizeof(int) * 2 * kMovePiece, cpu, positions_, speeds_.get(),
                       static_cast<const float*>(personal_bests_), static_cast<const float*>(swarm_best_),
                       static_cast<const int*>(attractors != nullptr ? attractors_.get() : nullptr),
                       start_states_.get(), end_state_.get(), static_cast<long long>(total),
                       static_cast<int>(dimensions_), swarm_.moveSettings(), starts_of_runs_only ? 1 : 0);
    generator_on_device_ = true;
}

void DeviceSwarm::updateFitnesses(const std::vector<float>& fitnesses) {
    launchBestsCopy();  // a previous pass's, not yet made: its list is about to be replaced
    swarm_holder_ = swarm_.acceptFitnesses(fitnesses, host_improved_);
    if (dimensions_ == 0) return;
    upload(improved_.get(), host_improved_.data(), host_improved_.size(), -23);
    copy_pending_ = !host_improved_.empty() || swarm_holder_ >= 0;
}

void DeviceSwarm::launchBestsCopy() {
    if (!copy_pending_) return;
    copy_pending_ = false;
    const int improved_count = static_cast<int>(host_improved_.size());
    const int blocks = improved_count + (swarm_holder_ >= 0 ? 1 : 0);
    const unsigned stretches = std::min(ceil_div(static_cast<unsigned>(dimensions_), kCopyComponents), kMaxGridRows);
    launch<keep_new_bests>(device::Dim3{static_cast<unsigned>(blocks), stretches, 1}, device::Dim3{kCopyThreads, 1, 1},
                           0, CpuLaunchHints{static_cast<double>(blocks) * static_cast<double>(dimensions_)},
                           static_cast<const float*>(positions_), personal_bests_.get(), swarm_best_.get(),
                           static_cast<const int*>(improved_), improved_count, swarm_holder_,
                           static_cast<int>(dimensions_));
}

void DeviceSwarm::copyToHost() {
    launchBestsCopy();
    fetchGenerator();
    const size_t total = particles_ * dimensions_;
    // Straight into the host swarm's own arrays: a state made beside them would
    // hold a second copy of the swarm for a moment, at every checkpoint. The
    // bests' fitnesses, the count of moves and the swarm's best fitness are the
    // host swarm's already.
    const struct {
        float* destination;
        const float* source;
        size_t count;
    } copies[] = {{swarm_.getPositions().data(), positions_, total},
                  {swarm_.speedsToWrite().data(), speeds_, total},
                  {swarm_.bestPositionsToWrite().data(), personal_bests_, total},
                  {swarm_.getBestPosition().data(), swarm_best_, dimensions_}};
    for (const auto& copy : copies) {
        if (copy.count == 0) continue;
        const device::Error status = device::Memcpy(copy.destination, copy.source, sizeof(float) * copy.count,
                                                    device::MemcpyDeviceToHost);
        if (status != device::Success) {
            error(std::string("Device error in the copy of the swarm from the device: ") +
                      device::GetErrorString(status),
                  -31);
        }
    }
}

void DeviceSwarm::copySwarmBest(float* destination) {
    launchBestsCopy();
    if (dimensions_ == 0) return;
    const device::Error status =
        device::Memcpy(destination, swarm_best_.get(), sizeof(float) * dimensions_, device::MemcpyDeviceToHost);
    if (status != device::Success) {
        error(std::string("Device error in the copy of the swarm from the device: ") + device::GetErrorString(status),
              -31);
    }
}

void DeviceSwarm::copyParticleBest(size_t particle, float* destination) {
    launchBestsCopy();
    if (dimensions_ == 0) return;
    const device::Error status = device::Memcpy(destination, personal_bests_.get() + particle * dimensions_,
                                                sizeof(float) * dimensions_, device::MemcpyDeviceToHost);
    if (status != device::Success) {
        error(std::string("Device error in the copy of the swarm from the device: ") + device::GetErrorString(status),
              -31);
    }
}
