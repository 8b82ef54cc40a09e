// The host forward pass and error on the worked examples.
#include <algorithm>
#include <cmath>

#include "test_support.h"
#include "util.h"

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

// The error sums count whole units of 2^-k: exact, so the same in any order and
// any split of the samples; what an integer cannot hold becomes NaN or infinite.
TEST(ErrorSums, ExactInAnyOrderAndSplit) {
    const int k = 61;
    const double scale = error_scale(k);
    std::vector<double> errors;
    random_seed(test_random(), 8);
    for (int i = 0; i < 20000; ++i) {
        // errors from 2^-60 to 1 (the bound of this unit: counts from a few
        // units to 2^61), and a few of 2^20 whose counts take the two-word path
        const double fraction = (random_draw(test_random()) % 1000000 + 1) / 1e6;
        errors.push_back(std::ldexp(fraction, -static_cast<int>(random_draw(test_random()) % 60)));
        if (i % 5000 == 0) errors.push_back(std::ldexp(fraction, 20));
    }
    auto sum_of = [&](size_t begin, size_t end) {
        ErrorSum sum{0, 0};
        for (size_t i = begin; i < end; ++i) add_sample_error(sum, errors[i], scale);
        return sum;
    };
    const ErrorSum whole = sum_of(0, errors.size());
    long double exact = 0.0L;
    for (double e : errors) exact += e;
    const double values = static_cast<double>(errors.size());
    EXPECT_NEAR(mean_error(whole, error_unit(k), values), static_cast<double>(exact / values), 1e-7 * static_cast<double>(exact / values));

    const size_t third = errors.size() / 3;
    const ErrorSum a = sum_of(0, third), b = sum_of(third, 2 * third), c = sum_of(2 * third, errors.size());
    std::reverse(errors.begin(), errors.end());
    for (const ErrorSum& other : {merged_error_sums(merged_error_sums(a, b), c),
                                  merged_error_sums(c, merged_error_sums(b, a)), sum_of(0, errors.size())}) {
        EXPECT_EQ(other.low, whole.low);
        EXPECT_EQ(other.high, whole.high);
    }

    struct Case {
        const char* name;
        std::vector<double> share_a, share_b;  // two shares' sample errors
        float expected;                        // NaN: a NaN
    };
    const Case cases[] = {
        {"counts past 2^63 units are exact", {0x1p30 + 0x1p8}, {0x1p30 + 0x1p8}, 0x1p30f + 0x1p8f},
        {"one infinite error", {1.0, INFINITY}, {2.0}, INFINITY},
        {"a count past 2^95 units", {1.0, 0x1p40}, {}, INFINITY},
        {"infinite in both shares stays infinite", {INFINITY}, {INFINITY}, INFINITY},
        {"NaN wins over infinite", {1.0, INFINITY}, {NAN, 2.0}, NAN},
        {"NaN in one share", {1.0}, {NAN}, NAN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ErrorSum sa{0, 0}, sb{0, 0};
        for (double e : c.share_a) add_sample_error(sa, e, scale);
        for (double e : c.share_b) add_sample_error(sb, e, scale);
        const float mean = mean_error(merged_error_sums(sa, sb), error_unit(k),
                                      static_cast<double>(c.share_a.size() + c.share_b.size()));
        if (std::isnan(c.expected)) {
            EXPECT_TRUE(std::isnan(mean)) << mean;
        } else {
            EXPECT_EQ(mean, c.expected);
        }
    }
    EXPECT_TRUE(std::isnan(mean_error(ErrorSum{0, 0}, error_unit(k), 0.0))) << "no samples";
}

// Through the population, on the host and the device alike: outputs far
// outside their range still count exactly, tiny errors far below a float
// output's precision are resolved, a NaN or overflowing output is NaN or infinite.
TEST(HostError, LargeTinyAndNonFiniteErrors) {
    // out = bias for inputs -1 and 1; targets 0 in the range 0 1 (bound 1)
    SmallPopulation p("1 1", "1 1 -1 1 0 1  -1 0  1 0");
    const struct {
        const char* name;
        float bias;
        float expected;  // NaN: a NaN
    } cases[] = {
        {"1000 range widths off", 1000.0f, 1.0e6f},
        {"a count in [2^63, 2^64) units (2^-61): 6.25 x 2^61", 2.5f, 6.25f},
        {"2^-28 off: 2^-56, below the squared precision of an output near 1", 0x1p-28f, 0x1p-56f},
        {"beyond what the sum holds", 1e30f, INFINITY},
        {"an infinite output", INFINITY, INFINITY},
        {"a NaN output", NAN, NAN},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        p.nets.updateWeights({c.bias, 0.0f});
        p.nets.host_SimulateNeuralNetworks();
        p.nets.device_SimulateNeuralNetworks();
        for (const float mse : {p.nets.host_computeMSE()[0], p.nets.device_computeMSE()[0]}) {
            if (std::isnan(c.expected)) {
                EXPECT_TRUE(std::isnan(mse)) << mse;
            } else {
                EXPECT_EQ(mse, c.expected);
            }
        }
    }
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
