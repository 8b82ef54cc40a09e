// The particle swarm, with a seeded generator so every case repeats.
#include <cfloat>
#include <cmath>
#include <cstdlib>

#include "PSO.h"
#include "device/soft_device.h"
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

double draw() { return random_draw(test_random()) * (1.0 / 2147483648.0); }

}  // namespace

TEST(Swarm, ConstructionDrawsTwicePerComponentWithinRanges) {
    PsoParameters p = swarm_parameters(2, 3);
    random_seed(test_random(), 42);
    std::vector<double> expected_draws;
    for (int i = 0; i < 13; ++i) expected_draws.push_back(random_draw(test_random()));
    random_seed(test_random(), 42);
    ParticleSwarmOptimization pso(p, test_random());
    EXPECT_EQ(random_draw(test_random()), expected_draws[12]) << "construction makes exactly 12 draws";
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
    EXPECT_EXIT(AS_MAIN(ParticleSwarmOptimization pso(equal, test_random())), testing::ExitedWithCode(143),
                "^Wrong boundary\n$");
    PsoParameters p = swarm_parameters(2, 3);
    ParticleSwarmOptimization pso(p, test_random());
    std::vector<float> three(3, 1.0f);
    EXPECT_EXIT(AS_MAIN(pso.updateFitnesses(three)), testing::ExitedWithCode(13),
                "^Wrong number of fitnesses.\n$");
}

TEST(Swarm, BestsTiesAndUnusableFitnesses) {
    PsoParameters p = swarm_parameters(3, 2);
    random_seed(test_random(), 3);
    ParticleSwarmOptimization pso(p, test_random());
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
    const std::vector<float> bests = pso.getParticleBests();
    EXPECT_EQ(std::vector<float>(bests.begin(), bests.begin() + 4), std::vector<float>(start.begin(), start.begin() + 4))
        << "a fitness equal to a particle's best, or worse, keeps that best's position";
    EXPECT_NE(std::vector<float>(bests.begin(), bests.begin() + 4), std::vector<float>(pso.getPositions().begin(), pso.getPositions().begin() + 4))
        << "the particles have moved away from their bests";

    std::vector<float> better = {1.0f, 0.25f, NAN};
    const std::vector<float> moved = pso.getPositions();
    pso.updateFitnesses(better);
    EXPECT_EQ(pso.getSwarmFitness(), 0.25f);
    EXPECT_EQ(pso.getBestPosition(), std::vector<float>(moved.begin() + 2, moved.begin() + 4));

    PsoParameters q = swarm_parameters(1, 1);
    ParticleSwarmOptimization never(q, test_random());
    std::vector<float> nan = {NAN};
    never.updateFitnesses(nan);
    EXPECT_EQ(never.getSwarmFitness(), FLT_MAX);
}

// Replays the draws of construction and of one move to check the speed rule,
// the speed limit (truncated to a whole number unless the "Max speed" key gave
// it, then exact), the attractor of a ring, that positions are free to leave
// the initial interval, and that the move leaves the generator after its
// draws. A swarm of more than 8192 draws a move is drawn in pieces on the
// software device's workers, several pieces side by side in SIMD lanes; its
// pieces here end inside particles.
TEST(Swarm, MoveFollowsSpeedRuleAndClampsSpeeds) {
    struct Case {
        float maxSpeed;
        bool maxSpeedGiven;
        int neighbours;
        float limit;
        std::vector<int> attractors;  // of particles 0..3 after fitnesses 3, 1, 2, 4
        int dimensions;
        int workers;
    };
    const Case cases[] = {
        {2.0f, false, 0, 2.0f, {1, 1, 1, 1}, 5, 1},
        {2.5f, false, 0, 2.0f, {1, 1, 1, 1}, 5, 1},
        {1.5f, false, 0, 1.0f, {1, 1, 1, 1}, 5, 1},
        {1.5f, true, 0, 1.5f, {1, 1, 1, 1}, 5, 1},
        {2.5f, true, 1, 2.5f, {1, 1, 1, 2}, 5, 1},
        {2.0f, false, 0, 2.0f, {1, 1, 1, 1}, 2600, 1},
        {2.0f, false, 0, 2.0f, {1, 1, 1, 1}, 2600, 4},
        {2.5f, true, 1, 2.5f, {1, 1, 1, 2}, 5001, 3},
        // 18 pieces on one worker: groups as wide as the lanes, the last
        // partial and ending on the partial piece.
        {2.5f, true, 1, 2.5f, {1, 1, 1, 2}, 18000, 1},
        // One piece alone: a whole move of 4000 components.
        {2.0f, false, 0, 2.0f, {1, 1, 1, 1}, 1000, 1},
        // A negative whole limit (only the library can set one): every speed
        // becomes 3 with its own sign.
        {-3.0f, false, 0, -3.0f, {1, 1, 1, 1}, 5, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.maxSpeed << (c.maxSpeedGiven ? " given" : "") << ", "
                                        << c.neighbours << " neighbours, " << c.dimensions
                                        << " dimensions, " << c.workers << " workers");
        soft_device::set_worker_count(c.workers);
        const int D = c.dimensions;
        const int components = 4 * D;
        PsoParameters p = swarm_parameters(4, D, -3, 3);
        p.maxSpeed = c.maxSpeed;
        p.maxSpeedGiven = c.maxSpeedGiven;
        p.neighbours = c.neighbours;
        random_seed(test_random(), 9);
        ParticleSwarmOptimization pso(p, test_random());
        std::vector<float> fitness = {3, 1, 2, 4};
        pso.updateFitnesses(fitness);
        const std::vector<float> x = pso.getPositions();

        // Replay: 2 draws per component for construction, 2 for the move, then
        // the first draw after the move.
        random_seed(test_random(), 9);
        std::vector<float> v(components);
        for (float& speed : v) {
            draw();
            speed = static_cast<float>(draw() * 6.0 * 2 - 6.0);
        }
        std::vector<double> move_draws(2 * components);
        for (double& d : move_draws) d = draw();
        const int next_draw = random_draw(test_random());
        random_seed(test_random(), 9);
        for (int k = 0; k < 2 * components; ++k) random_draw(test_random());

        pso.nextIteration();
        EXPECT_EQ(random_draw(test_random()), next_draw) << "the move takes exactly its draws";
        bool left_interval = false;
        int clamped = 0;
        for (int k = 0; k < components; ++k) {
            const double rP = move_draws[2 * k];
            const double rG = move_draws[2 * k + 1];
            // Each particle's own best is its first position here.
            const float g = x[c.attractors[k / D] * D + k % D];
            float speed = static_cast<float>(p.omega * v[k] + rP * p.phiP * (x[k] - x[k]) +
                                             rG * p.phiG * (g - x[k]));
            if (std::fabs(speed) > c.limit) {
                speed = std::copysign(c.limit, speed);
                ++clamped;
            }
            if (pso.getPositions()[k] != x[k] + speed) {
                ADD_FAILURE() << "component " << k << ": " << pso.getPositions()[k]
                              << ", expected " << x[k] + speed;
                break;
            }
            left_interval |= std::fabs(pso.getPositions()[k]) > 3.0f;
        }
        EXPECT_GT(clamped, 0);
        if (c.limit > 0) {
            EXPECT_LT(clamped, components);
        }
        EXPECT_TRUE(left_interval) << "positions are not held within the limits";
    }
    soft_device::set_worker_count(0);
}

// ---- the two swarm keys: "Max speed" and "Neighbours" ------------------------

// The start state of every piece of a move is the generator jumped ahead one
// piece at a time, also where long jumps and the workers take over (a single
// piece, a partial run of 16, several runs with a partial last one).
TEST(Swarm, MovePiecesStartWhereOneJumpAfterAnotherLands) {
    for (size_t pieces : {1, 7, 16, 17, 50}) {
        SCOPED_TRACE(pieces);
        const RandomState start = seeded_random(9);
        std::vector<RandomState> states;
        move_start_states(start, pieces * kMovePiece - 1, states);
        ASSERT_EQ(states.size(), pieces);
        RandomState expected = start;
        for (size_t p = 0; p < pieces; ++p) {
            RandomState from_piece = states[p], from_jumps = expected;
            std::vector<int> piece_draws(40), jump_draws(40);
            random_draws(from_piece, piece_draws.data(), 40);
            random_draws(from_jumps, jump_draws.data(), 40);
            EXPECT_EQ(piece_draws, jump_draws) << "piece " << p;
            random_jump(expected);
        }
    }
}

TEST(SwarmKeys, ReadWarnedOrIgnored) {
    struct Case {
        const char* content;
        float maxSpeed;
        bool maxSpeedGiven;
        int neighbours;
        bool neighboursGiven;
        const char* warning;  // "" for none
    };
    const Case cases[] = {
        {"Iterations: 5\n", 2.0f, false, 0, false, ""},
        {"Max speed: 0.1\nNeighbours: 2\n", 0.1f, true, 2, true, ""},
        {"Max speed: 2.5 # not truncated\n", 2.5f, true, 0, false, ""},
        {"Neighbours: 0\n", 2.0f, false, 0, true, ""},
        {"Max speed: 0\n", 2.0f, false, 0, false, "line 1: the value of \"Max speed\" is not a positive number: \"0\"; it is ignored"},
        {"\nMax speed: -0.5\n", 2.0f, false, 0, false, "line 2: the value of \"Max speed\" is not a positive number: \"-0.5\""},
        {"Max speed: fast\n", 2.0f, false, 0, false, "the value of \"Max speed\" is not a positive number"},
        {"Max speed: 1e39\n", 2.0f, false, 0, false, "the value of \"Max speed\" is not a positive number"},
        {"Neighbours: -1\n", 2.0f, false, 0, false, "line 1: the value of \"Neighbours\" is not a whole number of 0 or more: \"-1\""},
        {"Neighbours: 1.5\n", 2.0f, false, 0, false, "the value of \"Neighbours\" is not a whole number of 0 or more"},
        {"Neighbours: some\n", 2.0f, false, 0, false, "the value of \"Neighbours\" is not a whole number of 0 or more"},
    };
    ScratchDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content);
        const std::string path = dir.file("pso", c.content);
        testing::internal::CaptureStderr();
        const PsoParameters p(path);
        const std::string warnings = testing::internal::GetCapturedStderr();
        EXPECT_EQ(p.maxSpeed, c.maxSpeed);
        EXPECT_EQ(p.maxSpeedGiven, c.maxSpeedGiven);
        EXPECT_EQ(p.neighbours, c.neighbours);
        EXPECT_EQ(p.neighboursGiven, c.neighboursGiven);
        if (*c.warning == '\0') {
            EXPECT_EQ(warnings, "");
        } else {
            EXPECT_NE(warnings.find("Warning: PSO parameters file " + path + " "), std::string::npos) << warnings;
            EXPECT_NE(warnings.find(c.warning), std::string::npos) << warnings;
        }
    }
}

TEST(SwarmKeys, ReportShowsTheLimitInUseAndTheRing) {
    ScratchDir dir;
    PsoParameters p(dir.file("pso", "Max speed: 0.1\nNeighbours: 2\n"));
    testing::internal::CaptureStdout();
    p.PrintInfo();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "PSO parameters info:\n"
              "  Population size: 128\n"
              "  Limits: [-1,1]\n"
              "  Max speed: 0.1\n"
              "  Neighbours: 2\n"
              "  omega: 0.72984   phiP: 1.49618   phiG: 1.49618\n"
              "  Time: 60\n"
              "  Iterations: 0\n"
              "  MSE: 0\n");
}

// Which particle's personal best each particle follows with one neighbour on
// each side: the ring wraps, and of equal bests the lower index wins.
TEST(SwarmKeys, RingAttractorsWithOneNeighbour) {
    struct Case {
        std::vector<float> fitnesses;
        std::vector<int> attractors;
    };
    const Case cases[] = {
        {{5, 3, 4, 3, 9, 1}, {5, 1, 1, 3, 5, 5}},
        {{2, 7, 7, 7, 2}, {0, 0, 1, 4, 0}},  // 0 and 4 tie across the wrap: 0 wins
        {{FLT_MAX, FLT_MAX, FLT_MAX, FLT_MAX}, {0, 0, 1, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.fitnesses));
        std::vector<int> attractors;
        ParticleSwarmOptimization::ring_attractors(c.fitnesses, 1, attractors);
        EXPECT_EQ(attractors, c.attractors);
    }
}

// A ring that reaches every particle (K >= N/2) moves the swarm exactly as the
// swarm's best does; one neighbour on each side moves it differently.
TEST(SwarmKeys, WideRingMovesAsTheGlobalBest) {
    auto trajectory = [](int neighbours) {
        PsoParameters p = swarm_parameters(6, 4);
        p.neighbours = neighbours;
        random_seed(test_random(), 11);
        ParticleSwarmOptimization pso(p, test_random());
        for (int move = 0; move < 30; ++move) {
            if (move > 0) pso.nextIteration();
            std::vector<float> sphere(6, 0.0f);
            for (int k = 0; k < 24; ++k) sphere[k / 4] += pso.getPositions()[k] * pso.getPositions()[k];
            pso.updateFitnesses(sphere);
        }
        return pso.getPositions();
    };
    const std::vector<float> global = trajectory(0);
    EXPECT_EQ(trajectory(3), global);
    EXPECT_EQ(trajectory(1000), global);
    EXPECT_NE(trajectory(1), global);
}
