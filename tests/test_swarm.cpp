// The ask/tell swarm (swarmnet::Swarm): its forward passes are the plain
// forward pass of its positions, a swarm told the training error is the
// training, its state continues bit for bit, and bad arguments are refused.
#include <cfloat>
#include <cmath>
#include <cstring>

#include "swarmnet/swarmnet.h"
#include "sample_sets.h"
#include "test_support.h"

namespace {

class AskTellSwarm : public testing::Test {
protected:
    void TearDown() override { restore_software_device_defaults(); }
};

PsoParameters seeded(unsigned seed, int networks) {
    PsoParameters params;
    params.populationSize = networks;
    params.seedGiven = true;
    params.seed = seed;
    return params;
}

bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// Counts the outputs that differ in their bits, printing the first few.
int mismatches(const std::vector<float>& expected, const std::vector<float>& got) {
    EXPECT_EQ(expected.size(), got.size());
    int count = 0;
    for (size_t i = 0; i < std::min(expected.size(), got.size()); ++i) {
        if (std::memcmp(&expected[i], &got[i], sizeof(float)) == 0) continue;
        if (++count <= 5) ADD_FAILURE() << "output " << i << ": expected " << expected[i] << ", got " << got[i];
    }
    return count;
}

// Every network of `positions` on every row of `x`, through the plain forward
// pass with the inputs scaled as a training scales them: P x S x O.
std::vector<float> plain_forward_each(const std::vector<float>& positions, const std::vector<int>& layers,
                                      const std::vector<float>& in_ranges, const std::vector<float>& out_ranges,
                                      const std::vector<float>& x) {
    const int L = static_cast<int>(layers.size()), I = layers.front(), O = layers.back();
    const size_t W = static_cast<size_t>(num_weights(L, layers.data()));
    const size_t P = positions.size() / W, S = x.size() / I;
    std::vector<float> scaled(x.size()), outputs(P * S * O);
    for (size_t i = 0; i < x.size(); ++i) scaled[i] = scale_input(x[i], in_ranges[2 * (i % I)], in_ranges[2 * (i % I) + 1]);
    std::vector<float> output(static_cast<size_t>(widest_layer(L, layers.data()))), temp(output.size());
    for (size_t p = 0; p < P; ++p) {
        for (size_t s = 0; s < S; ++s) {
            simulate_neural_network(&scaled[s * I], &positions[p * W], output.data(), L, layers.data(),
                                    out_ranges.data(), temp.data(), 0);
            std::copy(output.begin(), output.begin() + O, outputs.begin() + static_cast<long>((p * S + s) * O));
        }
    }
    return outputs;
}

// Each network's mean squared error on `samples` from its outputs (P x S x
// O), summed exactly as a training sums it.
std::vector<float> exact_errors(const std::vector<float>& outputs, const swarmnet::Samples& samples) {
    const int S = static_cast<int>(samples.x.size()) / samples.inputs, O = samples.outputs;
    const int unit = error_unit_exponent(sample_error_bound(samples.y.data(), S, O, samples.out_ranges.data()));
    std::vector<float> errors(outputs.size() / (static_cast<size_t>(S) * O));
    for (size_t p = 0; p < errors.size(); ++p) {
        const ErrorSum sum = network_error_sum(outputs.data() + p * S * O, samples.y.data(), S, O, error_scale(unit));
        errors[p] = mean_error(sum, error_unit(unit), static_cast<double>(S) * O);
    }
    return errors;
}

// A fitness that depends on every output: what a test of the moves needs.
std::vector<float> output_sums(const std::vector<float>& outputs, int networks) {
    std::vector<float> fitness(static_cast<size_t>(networks), 0.0f);
    const size_t per_network = outputs.size() / networks;
    for (size_t i = 0; i < outputs.size(); ++i) fitness[i / per_network] += outputs[i] * outputs[i];
    return fitness;
}

}  // namespace

// forward (network p on row p) and forward_each (every network on every row)
// are the plain forward pass of positions(), bit for bit, on the host and on
// the software device (in lanes and in the per-thread code a GPU runs), before
// and after a move; the best network answers in predict what forward gave it.
TEST_F(AskTellSwarm, ForwardsAreThePlainForwardPass) {
    SKIP_ON_A_REAL_GPU();
    struct Shape {
        const char* name;
        std::vector<int> layers;
        int networks;
        bool given_ranges;  // else the inputs as given and outputs in [0, 1]
    };
    // 37 networks: a block in slices; 4 300 3 (2403 weights, a layer of 300):
    // networks packed in lanes with their own rows and the 512 buffers, in
    // groups narrowed to one vector to keep them in the cache; 20 300 3
    // (7203 weights): network by network, over two blocks of networks.
    const Shape shapes[] = {{"2 3 1", {2, 3, 1}, 5, false},
                            {"3 5 4 2", {3, 5, 4, 2}, 37, true},
                            {"4 300 3", {4, 300, 3}, 19, false},
                            {"20 300 3", {20, 300, 3}, 130, true}};
    struct Path {
        const char* name;
        swarmnet::Device device;
        soft_device::Execution execution;
    };
    const Path paths[] = {{"host", swarmnet::Device::Host, soft_device::Execution::Lanes},
                          {"software device", swarmnet::Device::SoftwareDevice, soft_device::Execution::Lanes},
                          {"per-thread", swarmnet::Device::SoftwareDevice, soft_device::Execution::PerThread}};
    random_seed(test_random(), 31);
    for (const Shape& shape : shapes)
    for (const Path& path : paths) {
        SCOPED_TRACE(std::string(shape.name) + " on " + path.name);
        soft_device::set_execution(path.execution);
        const int I = shape.layers.front(), O = shape.layers.back(), P = shape.networks;
        swarmnet::SwarmOptions options;
        options.device = path.device;
        if (shape.given_ranges) {
            for (int j = 0; j < I; ++j) options.in_ranges.insert(options.in_ranges.end(), {-3.0f + j, 2.0f * j + 1});
            for (int k = 0; k < O; ++k) options.out_ranges.insert(options.out_ranges.end(), {-1.0f, 4.0f - k});
        }
        swarmnet::Swarm swarm(shape.layers, seeded(3, P), options);
        ASSERT_EQ(swarm.networks(), P);
        ASSERT_EQ(swarm.weights(), num_weights(static_cast<int>(shape.layers.size()), shape.layers.data()));
        if (!shape.given_ranges) {  // the inputs as given: the range [-1, 1] each
            std::vector<float> as_given;
            for (int j = 0; j < I; ++j) as_given.insert(as_given.end(), {-1.0f, 1.0f});
            EXPECT_EQ(swarm.in_ranges(), as_given);
        }
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(round == 0 ? "initial positions" : "after a move");
            const std::vector<float> positions = swarm.positions();
            ASSERT_EQ(positions.size(), static_cast<size_t>(P) * swarm.weights());
            std::vector<float> rows(static_cast<size_t>(P) * I), x(static_cast<size_t>(7) * I);
            for (float& v : rows) v = (random_draw(test_random()) % 2001 - 1000) / 300.0f;
            for (float& v : x) v = (random_draw(test_random()) % 2001 - 1000) / 300.0f;
            const std::vector<float> each = swarm.forward_each(x.data(), 7);
            EXPECT_EQ(mismatches(plain_forward_each(positions, shape.layers, swarm.in_ranges(), swarm.out_ranges(), x), each), 0);
            const std::vector<float> forward = swarm.forward(rows.data(), P);
            std::vector<float> expected(static_cast<size_t>(P) * O);
            for (int p = 0; p < P; ++p) {
                const std::vector<float> one(positions.begin() + static_cast<long>(p) * swarm.weights(),
                                             positions.begin() + static_cast<long>(p + 1) * swarm.weights());
                const std::vector<float> row(rows.begin() + p * I, rows.begin() + (p + 1) * I);
                const std::vector<float> answer =
                    plain_forward_each(one, shape.layers, swarm.in_ranges(), swarm.out_ranges(), row);
                std::copy(answer.begin(), answer.end(), expected.begin() + p * O);
            }
            EXPECT_EQ(mismatches(expected, forward), 0);
            if (path.device == swarmnet::Device::SoftwareDevice) {
                // The positions arranged for the lanes at this forward serve
                // the next one whichever way the device runs it.
                soft_device::set_execution(path.execution == soft_device::Execution::Lanes
                                               ? soft_device::Execution::PerThread
                                               : soft_device::Execution::Lanes);
                EXPECT_EQ(mismatches(expected, swarm.forward(rows.data(), P)), 0);
                soft_device::set_execution(path.execution);
            }

            // The fitness picks the last network: the best network is it as
            // forward ran it, and predict answers its row alike.
            std::vector<float> fitness(static_cast<size_t>(P), 1.0f);
            fitness.back() = 0.5f - round;
            swarm.tell(fitness.data(), P);
            const swarmnet::Network best = swarm.best_network();
            EXPECT_TRUE(same_bits(best.weights, std::vector<float>(positions.end() - swarm.weights(), positions.end())));
            EXPECT_EQ(best.in_ranges, swarm.in_ranges());
            const std::vector<float> predicted = swarmnet::predict(best, rows.data() + (P - 1) * I, 1);
            EXPECT_TRUE(same_bits(predicted, std::vector<float>(forward.end() - O, forward.end())));
        }
        EXPECT_EQ(swarm.moves(), 2);
        EXPECT_TRUE(swarm.forward_each(nullptr, 0).empty());
    }
}

// A swarm told, at every pass, the training error of forward_each on the
// training's samples is that training: the same best network and error, bit
// for bit, on the host path and on the software device; with the global best
// and with a ring and a speed limit; and the network file `swarmnet train`
// writes with the same settings and Seed.
TEST_F(AskTellSwarm, SwarmDrivenByTheTrainingErrorIsTheTraining) {
    SKIP_ON_A_REAL_GPU();
    struct Case {
        const char* name;
        std::vector<int> layers;
        swarmnet::Samples samples;
        PsoParameters params;
    };
    PsoParameters ring = seeded(5, 24);
    ring.neighbours = 2;
    ring.neighboursGiven = true;
    ring.maxSpeed = 0.5f;
    ring.maxSpeedGiven = true;
    const Case cases[] = {{"global best", {3, 5, 2}, wave_samples(64), seeded(5, 32)},
                          {"a ring of 2, max speed 0.5", {3, 4, 3, 2}, wave_samples(40), ring}};
    for (const Case& c : cases)
    for (swarmnet::Device device : {swarmnet::Device::Host, swarmnet::Device::SoftwareDevice}) {
        SCOPED_TRACE(std::string(c.name) + (device == swarmnet::Device::Host ? " on the host" : " on the software device"));
        constexpr int kMoves = 60;
        PsoParameters limited = c.params;
        limited.iterations = kMoves;
        limited.time = 0.0f;
        swarmnet::TrainOptions train_options;
        train_options.device = device;
        const swarmnet::Training trained = swarmnet::train(c.layers, c.samples, limited, train_options);

        swarmnet::SwarmOptions options;
        options.in_ranges = c.samples.in_ranges;
        options.out_ranges = c.samples.out_ranges;
        options.device = device;
        swarmnet::Swarm swarm(c.layers, c.params, options);
        const long S = static_cast<long>(c.samples.x.size()) / c.samples.inputs;
        for (int pass = 0; pass <= kMoves; ++pass) {  // the initial swarm, then after each move
            const std::vector<float> errors = exact_errors(swarm.forward_each(c.samples.x.data(), S), c.samples);
            swarm.tell(errors.data(), static_cast<long>(errors.size()));
        }
        EXPECT_EQ(swarm.moves(), kMoves + 1);
        EXPECT_EQ(swarm.best_fitness(), trained.best_mse);
        EXPECT_TRUE(same_bits(swarm.best_network().weights, trained.best.weights));
        EXPECT_EQ(swarm.best_network().in_ranges, trained.best.in_ranges);
    }

    ScratchDir dir;
    dir.file("xor.nnet", "2 3 1\n");
    dir.file("xor.samples", kXorSamples);
    dir.file("xor.pso", "Population size: 32\nIterations: 120\nSeed: 7\n");
    const RunResult r = run_swarmnet(dir.path(), "train xor.nnet xor.samples xor.pso cli.nn");
    ASSERT_EQ(r.status, 0) << r.err;
    const swarmnet::Samples samples = xor_samples();
    swarmnet::SwarmOptions options;
    options.in_ranges = samples.in_ranges;
    options.out_ranges = samples.out_ranges;
    swarmnet::Swarm swarm({2, 3, 1}, swarmnet::read_pso_parameters(dir / "xor.pso", {}), options);
    for (int pass = 0; pass <= 120; ++pass) {
        const std::vector<float> errors = exact_errors(swarm.forward_each(samples.x.data(), 4), samples);
        swarm.tell(errors.data(), 32);
    }
    swarmnet::save_network(swarm.best_network(), dir / "swarm.nn");
    EXPECT_EQ(read_file(dir / "swarm.nn"), read_file(dir / "cli.nn"));
}

// A swarm rebuilt mid-way from its state, in memory or from its file, and on
// the other path, goes on exactly as the swarm it was taken from: the same
// positions, bests, draws and state at the end.
TEST_F(AskTellSwarm, StateContinuesBitForBit) {
    SKIP_ON_A_REAL_GPU();
    const swarmnet::Samples samples = wave_samples(20);
    ScratchDir dir;
    for (swarmnet::Device device : {swarmnet::Device::Host, swarmnet::Device::SoftwareDevice}) {
        SCOPED_TRACE(device == swarmnet::Device::Host ? "host" : "software device");
        swarmnet::SwarmOptions options;
        options.in_ranges = samples.in_ranges;
        options.device = device;
        options.maximize = true;
        PsoParameters params = seeded(8, 12);
        params.neighbours = 1;
        swarmnet::Swarm original({3, 6, 2}, params, options);
        auto step = [&](swarmnet::Swarm& swarm) {
            const std::vector<float> fitness = output_sums(swarm.forward_each(samples.x.data(), 20), 12);
            swarm.tell(fitness.data(), 12);
        };
        for (int pass = 0; pass < 7; ++pass) step(original);
        const std::vector<unsigned char> bytes = original.state();
        original.save(dir / "swarm.state");
        swarmnet::Swarm from_bytes(bytes);
        swarmnet::Swarm from_file = swarmnet::Swarm::load(dir / "swarm.state");
        const swarmnet::Device other =
            device == swarmnet::Device::Host ? swarmnet::Device::SoftwareDevice : swarmnet::Device::Host;
        swarmnet::Swarm elsewhere(bytes, other);
        EXPECT_EQ(from_bytes.device(), device);
        EXPECT_EQ(elsewhere.device(), other);
        EXPECT_TRUE(from_file.maximize());
        for (int pass = 0; pass < 9; ++pass) {
            step(original);
            step(from_bytes);
            step(from_file);
            step(elsewhere);
        }
        const std::vector<unsigned char> end = original.state();
        for (swarmnet::Swarm* copy : {&from_bytes, &from_file, &elsewhere}) {
            EXPECT_TRUE(same_bits(copy->positions(), original.positions()));
            EXPECT_TRUE(same_bits(copy->best_network().weights, original.best_network().weights));
            EXPECT_EQ(copy->best_fitness(), original.best_fitness());
            EXPECT_EQ(copy->moves(), 16);
            std::vector<unsigned char> theirs = copy->state();
            if (copy == &elsewhere) continue;  // it names the other device
            EXPECT_TRUE(theirs == end);
        }
        EXPECT_GT(original.best_fitness(), 0.0f) << "maximised: the largest sum of squares";
    }
}

// Every refusal throws with its code and says what was expected.
TEST_F(AskTellSwarm, RefusesWhatDoesNotFit) {
    struct Case {
        const char* name;
        void (*attempt)();
        int code;
        const char* message;
    };
    using swarmnet::Swarm;
    using swarmnet::SwarmOptions;
    static const float kRows[6] = {0, 1, 2, 3, 4, 5};
    const Case cases[] = {
        {"one layer", [] { Swarm({2}, seeded(1, 4)); }, -101, "at least two"},
        {"input ranges short", [] { SwarmOptions o; o.in_ranges = {0, 1}; Swarm({2, 1}, seeded(1, 4), o); }, -101,
         "there are 2 input range bounds, but 2 inputs need 4"},
        {"output ranges long", [] { SwarmOptions o; o.out_ranges = {0, 1, 2}; Swarm({2, 1}, seeded(1, 4), o); }, -101,
         "3 output range bounds"},
        {"NaN range", [] { SwarmOptions o; o.out_ranges = {0, NAN}; Swarm({2, 1}, seeded(1, 4), o); }, -102,
         "output ranges hold a value that is not finite"},
        {"flat input", [] { SwarmOptions o; o.in_ranges = {0, 1, 2, 2}; Swarm({2, 1}, seeded(1, 4), o); }, -101,
         "input 2 has equal bounds"},
        {"wide output", [] { SwarmOptions o; o.out_ranges = {-3e38f, 3e38f}; Swarm({2, 1}, seeded(1, 4), o); }, -101,
         "is too wide"},
        {"NaN omega", [] { PsoParameters p = seeded(1, 4); p.omega = NAN; Swarm({2, 1}, p); }, -102,
         "omega is nan, but a finite number"},
        {"no speed", [] { PsoParameters p = seeded(1, 4); p.maxSpeedGiven = true; p.maxSpeed = 0; Swarm({2, 1}, p); },
         -101, "a positive limit"},
        {"ring below 0", [] { PsoParameters p = seeded(1, 4); p.neighbours = -1; Swarm({2, 1}, p); }, -101, "0 (the swarm's best) or more"},
        {"no networks", [] { Swarm({2, 1}, seeded(1, 0)); }, -14, "population size is 0"},
        {"limits", [] { PsoParameters p = seeded(1, 4); p.lowerLimit = 1; Swarm({2, 1}, p); }, -113, "Wrong boundary"},
        {"too many values", [] { Swarm({2, 40000, 1}, seeded(1, 20000)); }, -15, "more than the 2147483647 supported"},
        {"over the budget", [] { SwarmOptions o; o.memory_budget = 1 << 20; Swarm({2, 300, 1}, seeded(1, 128), o); },
         -16, "MiB of memory"},
        {"rows not one per network",
         [] { Swarm s({2, 1}, seeded(1, 3)); s.forward(kRows, 2); }, -101,
         "forward takes one input row per network: 3 rows of 2 inputs, but was given 2 rows"},
        {"a NaN input",
         [] { Swarm s({3, 1}, seeded(1, 2)); const float rows[6] = {0, 1, NAN, 3, 4, 5}; s.forward(rows, 2); },
         -102, "inputs hold a value that is not finite (nan at position 2)"},
        {"rows below 0", [] { Swarm s({2, 1}, seeded(1, 3)); s.forward_each(kRows, -1); }, -101, "below 0"},
        {"fitnesses short",
         [] { Swarm s({2, 1}, seeded(1, 3)); s.tell(kRows, 2); }, -101,
         "tell takes one fitness per network: 3 values, but was given 2"},
        {"no best yet", [] { Swarm s({2, 1}, seeded(1, 3)); s.best_network(); }, -101, "no best network yet"},
        {"only NaN fitnesses",
         [] { Swarm s({2, 1}, seeded(1, 2)); const float f[2] = {NAN, INFINITY}; s.tell(f, 2); s.best_network(); },
         -101, "no fitness has been accepted"},
        {"a flipped byte",
         [] { std::vector<unsigned char> b = Swarm({2, 1}, seeded(1, 2)).state(); b[b.size() / 2] ^= 1; Swarm{b}; },
         -57, "The swarm state cannot be restored: its checksum does not match its content (it is damaged)"},
        {"cut short",
         [] { std::vector<unsigned char> b = Swarm({2, 1}, seeded(1, 2)).state(); b.resize(b.size() - 9); Swarm{b}; },
         -57, "but its header announces"},
        {"another version",
         [] { std::vector<unsigned char> b = Swarm({2, 1}, seeded(1, 2)).state(); b[8] = 7; Swarm{b}; },
         -57, "it has format version 7, but this build reads version 1"},
        {"not a swarm state", [] { Swarm{std::vector<unsigned char>(40, 'x')}; }, -57,
         "it is not a swarm state (its first bytes are not a swarm state's)"},
        {"no file", [] { Swarm::load("/nonexistent/swarm.state"); }, -57,
         "The swarm state in /nonexistent/swarm.state cannot be restored: it cannot be read (No such file"},
        {"no folder", [] { Swarm({2, 1}, seeded(1, 2)).save("/nonexistent/swarm.state"); }, -55,
         "Error opening file: /nonexistent/swarm.state"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            c.attempt();
            ADD_FAILURE() << "not refused";
        } catch (const swarmnet::Error& refused) {
            EXPECT_EQ(refused.code, c.code) << refused.what();
            EXPECT_NE(std::string(refused.what()).find(c.message), std::string::npos) << refused.what();
        }
    }
    if (!device::UsesCuda()) {
        SwarmOptions gpu;
        gpu.device = swarmnet::Device::Gpu;
        try {
            Swarm({2, 1}, seeded(1, 2), gpu);
            ADD_FAILURE() << "a GPU swarm without a GPU";
        } catch (const swarmnet::Error& refused) {
            EXPECT_EQ(refused.code, -103) << refused.what();
        }
    }
}
