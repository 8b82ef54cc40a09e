// The host forward pass and error on the worked examples.
#include <cmath>

#include "test_support.h"

namespace {

// A one-network population of the given shape whose samples file is `samples`.
struct SmallPopulation {
    ScratchDir dir;
    NeuralNetworks nets;
    SmallPopulation(const std::string& config, const std::string& samples, int networks = 1)
        : nets(dir.file("net", config), dir.file("samples", samples),
               dir.file("pso", "Population size: " + std::to_string(networks) + "\nIterations: 1\n")) {}
};

}  // namespace

TEST(HostSimulation, WorkedExamples) {
    struct Case {
        const char* name;
        std::string config, samples;
        std::vector<float> weights;
        float expected;
    };
    const std::vector<Case> cases = {
        // Scaled inputs 1 and -1; the output layer of a two-layer network is linear.
        {"linear_output", "2 1", "2 1 0 1 0 1 0 1  1 0 0", {0.5f, 1, -1}, 2.5f},
        {"sigmoid_then_range", "2 3 1", "2 1 0 1 0 1 0 10  0.3 0.7 0", std::vector<float>(13, 0), 5.0f},
        {"linear_zero", "2 1", "2 1 0 1 0 1 0 10  0.3 0.7 0", std::vector<float>(3, 0), 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SmallPopulation p(c.config, c.samples);
        p.nets.updateWeights(c.weights);
        p.nets.host_SimulateNeuralNetworks();
        EXPECT_FLOAT_EQ(p.nets.getOutputs()[0], c.expected);
    }
}

TEST(HostSimulation, BuffersAlternateAndOutputLandsInOutput) {
    // L = 3: layer 1 goes to temp_output; L = 4: layers 1 and 3 to output, 2 to temp.
    const int three[] = {1, 2, 1}, four[] = {1, 2, 2, 1};
    const float ranges[] = {0, 1};
    const float input[] = {0};
    float output[4] = {-7, -7, -7, -7}, temp[4] = {-7, -7, -7, -7};
    const std::vector<float> zeros(15, 0.0f);
    simulate_neural_network(input, zeros.data(), output, 3, three, ranges, temp, 0);
    EXPECT_EQ(temp[0], 0.5f);
    EXPECT_EQ(temp[1], 0.5f);
    EXPECT_EQ(output[0], 0.5f);
    EXPECT_EQ(output[1], -7.0f);

    // Layer 2 has bias 1 so its values differ from those of layer 1.
    std::vector<float> w(4 + 6 + 3, 0.0f);
    w[4] = w[7] = 1.0f;
    float out4[4] = {-7, -7, -7, -7}, temp4[4] = {-7, -7, -7, -7};  // room beyond the widest layer
    simulate_neural_network(input, w.data(), out4, 4, four, ranges, temp4, 0);
    EXPECT_FLOAT_EQ(temp4[0], sigmoid(1.0f));
    EXPECT_FLOAT_EQ(temp4[1], sigmoid(1.0f));
    EXPECT_FLOAT_EQ(out4[0], 0.5f);
    EXPECT_FLOAT_EQ(out4[1], 0.5f) << "layer 1's second value, untouched by the output layer";

    // lastLayerLinear makes a deep network's output layer linear.
    float linear_out[4], linear_temp[4];
    simulate_neural_network(input, zeros.data(), linear_out, 3, three, ranges, linear_temp, 1);
    EXPECT_EQ(linear_out[0], 0.0f);
}

TEST(HostError, MeanSquaredErrorPerNetwork) {
    // Network out = bias + weight * input with inputs -1 and 1 (range -1 1).
    SmallPopulation one("1 1", "1 1 -1 1 0 1  -1 0  1 0");
    one.nets.updateWeights({2, 1});  // outputs 1 and 3 against targets 0 and 0
    one.nets.host_SimulateNeuralNetworks();
    EXPECT_EQ(one.nets.host_computeMSE(), std::vector<float>{5.0f});

    // O = 2 divides by 2S; network 1 reads its outputs from S * O on, targets from 0.
    SmallPopulation two("1 2", "1 2 -1 1 0 1 0 1  -1 0 0  1 0 0", 2);
    two.nets.updateWeights({1, 0, 0, 0, /* network 1 */ 2, 0, 0, 0});
    two.nets.host_SimulateNeuralNetworks();
    EXPECT_EQ(two.nets.host_computeMSE(), (std::vector<float>{0.5f, 2.0f}));
}

TEST(Sigmoid, ExponentialWithinSinglePrecision) {
    double worst = 0.0;
    float worst_x = 0.0f;
    for (float x = -87.0f; x <= 88.0f; x += 0.00173f) {
        const double exact = std::exp(static_cast<double>(x));
        const double relative = std::fabs(swarm_expf(x) - exact) / exact;
        if (relative > worst) {
            worst = relative;
            worst_x = x;
        }
    }
    EXPECT_LT(worst, 2.5e-7) << "at x = " << worst_x;  // about 2 units in the last place
    EXPECT_EQ(swarm_expf(0.0f), 1.0f);
    EXPECT_TRUE(std::isnan(swarm_expf(NAN)));
    EXPECT_GT(swarm_expf(1000.0f), 1e38f);
    EXPECT_EQ(swarm_expf(-1000.0f), 0.0f);
    EXPECT_EQ(sigmoid(0.0f), 0.5f);
    EXPECT_EQ(sigmoid(200.0f), 1.0f);
    EXPECT_LT(sigmoid(-200.0f), 1e-37f);
}
