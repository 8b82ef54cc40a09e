// The swarm kept on the device against the host swarm: its move and bests
// kernels in lanes and in the per-thread code a GPU runs, and whole trainings
// on the device paths against the host path.
#include <cmath>

#include "device/soft_device.h"
#include "device_swarm.h"
#include "driver.h"
#include "test_support.h"
#include "util.h"

namespace {

class DeviceSwarmTest : public testing::Test {
protected:
    void TearDown() override { soft_device::set_execution(soft_device::Execution::Lanes); }
    ScratchDir dir;
};

// A fitness from each particle's position, with a tie between particles 0 and
// 1 and a NaN for particle 2, so that the strict comparisons are exercised.
std::vector<float> fitnesses_of(const std::vector<float>& positions, size_t particles) {
    const size_t dimensions = positions.size() / particles;
    std::vector<float> fitnesses(particles);
    for (size_t i = 0; i < particles; ++i) {
        float sum = 0.0f;
        for (size_t j = 0; j < dimensions; ++j) sum += positions[i * dimensions + j] * positions[i * dimensions + j];
        fitnesses[i] = sum / static_cast<float>(dimensions);
    }
    fitnesses[1] = fitnesses[0];
    fitnesses[2] = std::nanf("");
    return fitnesses;
}

}  // namespace

// Moves of 1 to 18 pieces of the generator's sequence (the last one partial),
// with the swarm's best, a ring, a "Max speed" and a negative whole-number
// limit: the device swarm ends where the host swarm ends, bit for bit, and so
// does the generator.
TEST_F(DeviceSwarmTest, MovesAndBestsMatchTheHostSwarmBitForBit) {
    SKIP_ON_A_REAL_GPU();
    struct Case {
        const char* name;
        int particles, dimensions;
        int neighbours;
        float max_speed;
        bool max_speed_given;
        int workers = 0;  // 0: the process's count
    };
    const Case cases[] = {
        {"one partial piece, swarm's best", 7, 13, 0, 2.0f, false},
        {"18 pieces, ring of 2", 128, 549, 2, 2.0f, false},
        // One worker takes the pieces in groups as wide as the lanes, the
        // last group partial and ending on the partial piece.
        {"18 pieces on one worker, ring of 2", 128, 549, 2, 2.0f, false, 1},
        {"5 pieces, Max speed 0.05", 40, 549, 0, 0.05f, true},
        {"negative whole limit", 9, 1000, 1, -1.5f, false},
    };
    for (const auto execution : {soft_device::Execution::Lanes, soft_device::Execution::PerThread}) {
        soft_device::set_execution(execution);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) +
                         (execution == soft_device::Execution::Lanes ? ", lanes" : ", per thread"));
            soft_device::set_worker_count(c.workers);
            PsoParameters params;
            params.populationSize = c.particles;
            params.nDimensions = c.dimensions;
            params.neighbours = c.neighbours;
            params.maxSpeed = c.max_speed;
            params.maxSpeedGiven = c.max_speed_given;
            RandomState host_random = seeded_random(11), device_random = seeded_random(11);
            ParticleSwarmOptimization host(params, host_random);
            ParticleSwarmOptimization on_host_side(params, device_random);
            device::Buffer<float> positions;
            ASSERT_EQ(positions.allocate(host.getPositions().size()), device::Success);
            DeviceSwarm device_swarm(on_host_side, positions);
            for (int pass = 0; pass < 4; ++pass) {
                if (pass > 0) {
                    host.nextIteration();
                    device_swarm.move();
                }
                std::vector<float> fitnesses = fitnesses_of(host.getPositions(), c.particles);
                host.updateFitnesses(fitnesses);
                device_swarm.updateFitnesses(fitnesses);
            }
            device_swarm.copyToHost();
            EXPECT_EQ(device::GetLastError(), device::Success);
            EXPECT_EQ(on_host_side.getIterations(), host.getIterations());
            EXPECT_EQ(on_host_side.getCurrentPositions(), host.getCurrentPositions());
            EXPECT_EQ(on_host_side.getSpeeds(), host.getSpeeds());
            EXPECT_EQ(on_host_side.getBestParticlePositions(), host.getBestParticlePositions());
            EXPECT_EQ(on_host_side.getSwarmBestPosition(), host.getSwarmBestPosition());
            EXPECT_EQ(on_host_side.getSwarmFitness(), host.getSwarmFitness());
            EXPECT_EQ(random_draw(device_random), random_draw(host_random)) << "the generator ends alike";
        }
    }
    soft_device::set_worker_count(0);
}

// A training on either device kernel, with the swarm on the device, prints the
// progress and ends on the weights and generator of the host path's training.
TEST_F(DeviceSwarmTest, TrainingsOnTheDeviceEqualTheHostPathBitForBit) {
    SKIP_ON_A_REAL_GPU();
    std::string samples = "3 2\n-2 3\n-2 3\n-2 3\n-1 4\n-1 4\n";
    RandomState data = seeded_random(5);
    for (int s = 0; s < 20; ++s) {
        for (int v = 0; v < 5; ++v) samples += std::to_string(random_draw(data) % 1000 / 200.0 - 2) + " ";
        samples += "\n";
    }
    const std::string config = dir.file("net", "3 40 9 2");
    const std::string sample_file = dir.file("samples", samples);
    const std::string pso = dir.file("pso", "Population size: 128\nIterations: 60\nNeighbours: 3\nSeed: 3\n");
    auto train = [&](int type, std::vector<float>& weights, int& next_draw) {
        NeuralNetworks nets(config, sample_file, pso);
        testing::internal::CaptureStdout();
        nets.train(type, command_line_training());
        const std::string out = testing::internal::GetCapturedStdout();
        weights = nets.getWeights();
        next_draw = random_draw(nets.random());
        return out.substr(0, out.find("NN training took"));
    };
    std::vector<float> host_weights;
    int host_draw = 0;
    const std::string host_lines = train(NeuralNetworks::force_CPU, host_weights, host_draw);
    for (int type : {NeuralNetworks::no_force, NeuralNetworks::force_GPU_local}) {
        SCOPED_TRACE(type);
        std::vector<float> weights;
        int draw = 0;
        EXPECT_EQ(train(type, weights, draw), host_lines);
        EXPECT_EQ(weights, host_weights);
        EXPECT_EQ(draw, host_draw);
    }
}
