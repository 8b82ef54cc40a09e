// The particle swarm, with a seeded generator so every case repeats.
#include <cfloat>
#include <cmath>
#include <cstdlib>

#include "PSO.h"
#include "test_support.h"
#include "util.h"

namespace {

PsoParameters swarm_parameters(int particles, int dimensions, float lower = -1, float upper = 1) {
    PsoParameters p;
    p.populationSize = particles;
    p.nDimensions = dimensions;
    p.lowerLimit = lower;
    p.upperLimit = upper;
    return p;
}

double draw() { return random_draw() * (1.0 / 2147483648.0); }

}  // namespace

TEST(Swarm, ConstructionDrawsTwicePerComponentWithinRanges) {
    PsoParameters p = swarm_parameters(2, 3);
    random_seed(42);
    std::vector<double> expected_draws;
    for (int i = 0; i < 13; ++i) expected_draws.push_back(random_draw());
    random_seed(42);
    ParticleSwarmOptimization pso(p);
    EXPECT_EQ(random_draw(), expected_draws[12]) << "construction makes exactly 12 draws";
    const std::vector<float>& positions = pso.getPositions();
    ASSERT_EQ(positions.size(), 6u);
    for (int k = 0; k < 6; ++k) {
        const double r1 = expected_draws[2 * k] / 2147483648.0;
        EXPECT_FLOAT_EQ(positions[k], static_cast<float>(r1 * 2 - 1));
        EXPECT_GE(positions[k], -1.0f);
        EXPECT_LT(positions[k], 1.0f);
    }
    EXPECT_EQ(pso.getSwarmFitness(), FLT_MAX);
    EXPECT_EQ(pso.getBestPosition(), std::vector<float>(3, 0.0f));
}

TEST(Swarm, RefusesEmptyRangeAndWrongFitnessCount) {
    PsoParameters equal = swarm_parameters(2, 3, 1, 1);
    EXPECT_EXIT(ParticleSwarmOptimization pso(equal), testing::ExitedWithCode(143),
                "^Wrong boundary\n$");
    PsoParameters p = swarm_parameters(2, 3);
    ParticleSwarmOptimization pso(p);
    std::vector<float> three(3, 1.0f);
    EXPECT_EXIT(pso.updateFitnesses(three), testing::ExitedWithCode(13),
                "^Wrong number of fitnesses.\n$");
}

TEST(Swarm, BestsTiesAndUnusableFitnesses) {
    PsoParameters p = swarm_parameters(3, 2);
    random_seed(3);
    ParticleSwarmOptimization pso(p);
    const std::vector<float> start = pso.getPositions();
    std::vector<float> first = {0.5f, 0.5f, NAN};
    pso.updateFitnesses(first);
    EXPECT_EQ(pso.getSwarmFitness(), 0.5f);
    EXPECT_EQ(pso.getBestPosition(), std::vector<float>(start.begin(), start.begin() + 2))
        << "of equal fitnesses the lowest index becomes the swarm best";

    pso.nextIteration();
    std::vector<float> tie = {0.5f, INFINITY, NAN};
    pso.updateFitnesses(tie);
    EXPECT_EQ(pso.getBestPosition(), std::vector<float>(start.begin(), start.begin() + 2))
        << "a fitness equal to the best changes nothing";

    std::vector<float> better = {1.0f, 0.25f, NAN};
    const std::vector<float> moved = pso.getPositions();
    pso.updateFitnesses(better);
    EXPECT_EQ(pso.getSwarmFitness(), 0.25f);
    EXPECT_EQ(pso.getBestPosition(), std::vector<float>(moved.begin() + 2, moved.begin() + 4));

    PsoParameters q = swarm_parameters(1, 1);
    ParticleSwarmOptimization never(q);
    std::vector<float> nan = {NAN};
    never.updateFitnesses(nan);
    EXPECT_EQ(never.getSwarmFitness(), FLT_MAX);
}

// Replays the draws of construction and of one move to check the speed rule,
// the speed limit and that positions are free to leave the initial interval.
TEST(Swarm, MoveFollowsSpeedRuleAndClampsSpeeds) {
    for (float maxSpeed : {2.0f, 2.5f}) {
        SCOPED_TRACE(maxSpeed);
        PsoParameters p = swarm_parameters(4, 5, -3, 3);
        p.maxSpeed = maxSpeed;
        random_seed(9);
        ParticleSwarmOptimization pso(p);
        std::vector<float> fitness = {3, 1, 2, 4};
        pso.updateFitnesses(fitness);
        const std::vector<float> x = pso.getPositions();
        const std::vector<float> g = pso.getBestPosition();

        // Replay: 40 draws of construction, then 40 of the move.
        random_seed(9);
        std::vector<float> v(20);
        for (int k = 0; k < 20; ++k) {
            draw();
            v[k] = static_cast<float>(draw() * 6.0 * 2 - 6.0);
        }
        std::vector<double> move_draws(40);
        for (double& d : move_draws) d = draw();
        random_seed(9);
        for (int k = 0; k < 40; ++k) random_draw();

        pso.nextIteration();
        bool left_interval = false;
        for (int k = 0; k < 20; ++k) {
            const float rP = static_cast<float>(move_draws[2 * k]);
            const float rG = static_cast<float>(move_draws[2 * k + 1]);
            // Each particle's own best is its first position here.
            float speed = p.omega * v[k] + rP * p.phiP * (x[k] - x[k]) + rG * p.phiG * (g[k % 5] - x[k]);
            if (std::fabs(speed) > 2.0f) speed = std::copysign(2.0f, speed);
            EXPECT_FLOAT_EQ(pso.getPositions()[k], x[k] + speed) << "component " << k;
            left_interval |= std::fabs(pso.getPositions()[k]) > 3.0f;
        }
        EXPECT_TRUE(left_interval) << "positions are not held within the limits";
    }
}
