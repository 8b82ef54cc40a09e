// The library's interface: trainings from memory give what the command line
// gives, alone or in several threads at once; they report, stop when asked and
// throw instead of ending the process; predictions answer as the query mode.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <iterator>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <vector>

#include "swarmnet/swarmnet.h"
#include "sample_sets.h"
#include "test_support.h"

namespace {

PsoParameters seeded(unsigned seed, int moves, int networks = 32) {
    PsoParameters params;
    params.populationSize = networks;
    params.iterations = moves;
    params.time = 0.0f;
    params.seedGiven = true;
    params.seed = seed;
    return params;
}

bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

void expect_same_training(const swarmnet::Training& a, const swarmnet::Training& b) {
    EXPECT_EQ(a.best.layers, b.best.layers);
    EXPECT_TRUE(same_bits(a.best.weights, b.best.weights));
    EXPECT_TRUE(same_bits(a.progress, b.progress));
    EXPECT_EQ(a.best_mse, b.best_mse);
    EXPECT_EQ(a.moves, b.moves);
}

// The training of `options` on the software device and on the host is
// `expected`, its objective's best fitness included.
void expect_the_training_on_the_cpu_devices(const std::vector<int>& layers, const swarmnet::Samples& samples,
                                            const PsoParameters& params, const swarmnet::TrainOptions& options,
                                            const swarmnet::Training& expected) {
    for (swarmnet::Device choice : {swarmnet::Device::SoftwareDevice, swarmnet::Device::Host}) {
        swarmnet::TrainOptions on = options;
        on.device = choice;
        const swarmnet::Training again = swarmnet::train(layers, samples, params, on);
        expect_same_training(again, expected);
        EXPECT_EQ(again.best_fitness, expected.best_fitness);
    }
}

}  // namespace

// The same seed and settings give the very network file the train mode writes.
TEST(Library, SeededTrainingSavesWhatTheCommandLineSaves) {
    ScratchDir dir;
    dir.file("xor.nnet", "2 3 1\n");
    dir.file("xor.samples", kXorSamples);
    dir.file("xor.pso", "Population size: 32\nIterations: 120\nSeed: 7\n");
    const RunResult r = run_swarmnet(dir.path(), "train xor.nnet xor.samples xor.pso cli.nn");
    ASSERT_EQ(r.status, 0) << r.err;

    const swarmnet::Training trained =
        swarmnet::train({2, 3, 1}, xor_samples(), swarmnet::read_pso_parameters(dir / "xor.pso", {}));
    swarmnet::save_network(trained.best, dir / "library.nn");
    EXPECT_EQ(read_file(dir / "library.nn"), read_file(dir / "cli.nn"));
    EXPECT_EQ(trained.moves, 120);
    EXPECT_FALSE(trained.stopped);
    ASSERT_EQ(trained.progress.size(), 3u) << "moves 0, 50 and 100";
    for (const std::string& line : lines_of(r.out)) {
        if (line.rfind("Swarm fitness (100) = ", 0) != 0) continue;
        std::ostringstream shown;
        shown << static_cast<double>(trained.progress[2]);
        EXPECT_EQ(line, "Swarm fitness (100) = " + shown.str());
    }
    EXPECT_LE(trained.best_mse, trained.progress.back());
}

// Two trainings at once, of different shapes and paths, each give exactly what
// they give alone: nothing of a training is shared with another.
TEST(Library, TrainingsInTwoThreadsGiveWhatEachGivesAlone) {
    swarmnet::TrainOptions on_host;
    on_host.device = swarmnet::Device::Host;
    auto first = [] { return swarmnet::train({2, 4, 1}, xor_samples(), seeded(3, 150)); };
    auto second = [&] { return swarmnet::train({3, 6, 2}, wave_samples(300), seeded(11, 120, 40), on_host); };
    const swarmnet::Training first_alone = first();
    const swarmnet::Training second_alone = second();
    for (int round = 0; round < 3; ++round) {
        swarmnet::Training first_together, second_together;
        std::thread other([&] { second_together = second(); });
        first_together = first();
        other.join();
        expect_same_training(first_together, first_alone);
        expect_same_training(second_together, second_alone);
    }
}

// A training's worker count is its own: its progress callback sees it, the
// trainings beside it in other threads keep theirs, and each gives the network
// it gives alone on any count. The options' count comes first, then the
// settings' "Threads", then the process's. A count beyond the supported is
// refused.
TEST(Library, TrainingRunsOnItsOwnWorkerCount) {
    const int process_count = swarmnet::software_device_workers();
    // A training with the options' `workers` and the settings' `threads`, if any.
    auto train = [](int workers, std::optional<int> threads, int* seen) {
        swarmnet::TrainOptions options;
        options.workers = workers;
        options.on_progress = [seen](const swarmnet::Progress&) {
            *seen = swarmnet::software_device_workers();
            return true;
        };
        PsoParameters settings = seeded(11, 120, 40);
        settings.threadsGiven = threads.has_value();
        settings.threads = threads.value_or(0);
        return swarmnet::train({3, 6, 2}, wave_samples(300), settings, options);
    };
    int seen_alone = 0;
    const swarmnet::Training alone = train(0, std::nullopt, &seen_alone);
    EXPECT_EQ(seen_alone, process_count);
    const struct {
        int workers;
        std::optional<int> threads;
        int expected;
    } cases[] = {{1, std::nullopt, 1}, {3, std::nullopt, 3}, {0, std::nullopt, process_count}, {0, 2, 2}, {4, 2, 4}};
    constexpr size_t kCases = std::size(cases);
    int seen[kCases] = {};
    swarmnet::Training together[kCases];
    std::vector<std::thread> others;
    for (size_t t = 1; t < kCases; ++t) {
        others.emplace_back([&, t] { together[t] = train(cases[t].workers, cases[t].threads, &seen[t]); });
    }
    together[0] = train(cases[0].workers, cases[0].threads, &seen[0]);
    for (std::thread& other : others) other.join();
    for (size_t t = 0; t < kCases; ++t) {
        SCOPED_TRACE("workers " + std::to_string(cases[t].workers) + ", Threads " +
                     std::to_string(cases[t].threads.value_or(-1)));
        EXPECT_EQ(seen[t], cases[t].expected);
        expect_same_training(together[t], alone);
    }
    EXPECT_EQ(swarmnet::software_device_workers(), process_count) << "outside a training";
    const struct {
        int workers;
        std::optional<int> threads;
        std::string message;
    } refused_cases[] = {
        {-1, std::nullopt, "the worker count is -1, but it must be from 1 to 1024 threads"},
        {swarmnet::kMaxWorkers + 1, std::nullopt, "the worker count is 1025, but it must be from 1 to 1024 threads"},
        {0, 0, "the settings' \"Threads\" is 0, but it must be from 1 to 1024 threads"},
        {2, 1025, "the settings' \"Threads\" is 1025, but it must be from 1 to 1024 threads"},
    };
    for (const auto& c : refused_cases) {
        SCOPED_TRACE(c.message);
        try {
            train(c.workers, c.threads, &seen_alone);
            ADD_FAILURE() << "trained";
        } catch (const swarmnet::Error& refused) {
            EXPECT_EQ(refused.code, -101);
            EXPECT_NE(std::string(refused.what()).find(c.message), std::string::npos) << refused.what();
        }
    }
}

// On the software device the planned kernel and the host path round alike, so
// every device choice trains the same network.
TEST(Library, DevicePathsTrainAlike) {
    SKIP_ON_A_REAL_GPU();
    const swarmnet::Training automatic = swarmnet::train({3, 5, 2}, wave_samples(64), seeded(5, 60));
    for (swarmnet::Device choice : {swarmnet::Device::SoftwareDevice, swarmnet::Device::Host}) {
        swarmnet::TrainOptions options;
        options.device = choice;
        expect_same_training(swarmnet::train({3, 5, 2}, wave_samples(64), seeded(5, 60), options),
                             automatic);
    }
    swarmnet::TrainOptions gpu;
    gpu.device = swarmnet::Device::Gpu;
    try {
        swarmnet::train({3, 5, 2}, wave_samples(64), seeded(5, 60), gpu);
        ADD_FAILURE() << "trained without a GPU";
    } catch (const swarmnet::Error& refused) {
        EXPECT_EQ(refused.code, -103);
        EXPECT_NE(std::string(refused.what()).find("software device"), std::string::npos) << refused.what();
    }
}

namespace {

// The fitness a weight penalty gives a network of error `error`: the float
// nearest to the error plus alpha times the squares of its connection
// weights (not its biases), added in order in double, over `samples`.
float penalised_fitness(const swarmnet::Network& network, float error, float alpha, double samples) {
    double squares = 0.0;
    size_t at = 0;
    for (size_t l = 1; l < network.layers.size(); ++l) {
        for (int neuron = 0; neuron < network.layers[l]; ++neuron) {
            ++at;  // the bias
            for (int j = 0; j < network.layers[l - 1]; ++j, ++at) {
                squares += static_cast<double>(network.weights[at]) * network.weights[at];
            }
        }
    }
    return static_cast<float>(static_cast<double>(error) + static_cast<double>(alpha) * squares / samples);
}

}  // namespace

// A weight penalty changes what the swarm minimises, not what is reported:
// the error of the network kept, and at every progress step the error of the
// swarm's best (after 100 moves, the network kept), while its fitness adds the
// penalty. The command line's Alpha key trains the same network and prints the
// same errors, on every device path; Alpha 0 is no penalty, bit for bit.
TEST(Library, WeightPenaltyChangesTheFitnessNotTheReportedError) {
    SKIP_ON_A_REAL_GPU();
    const swarmnet::Samples samples = wave_samples(48);
    PsoParameters params = seeded(3, 100);
    const swarmnet::Training plain = swarmnet::train({3, 5, 2}, samples, params);
    params.alpha = 0.0f;
    params.alphaGiven = true;
    expect_same_training(swarmnet::train({3, 5, 2}, samples, params), plain);

    params.alpha = 0.02f;
    std::vector<swarmnet::Progress> steps;
    swarmnet::TrainOptions options;
    options.on_progress = [&](const swarmnet::Progress& step) {
        steps.push_back(step);
        return true;
    };
    const swarmnet::Training penalised = swarmnet::train({3, 5, 2}, samples, params, options);
    EXPECT_FALSE(same_bits(penalised.best.weights, plain.best.weights));
    EXPECT_EQ(penalised.best_mse, swarmnet::mean_squared_error(penalised.best, samples));
    EXPECT_EQ(penalised.best_fitness, penalised_fitness(penalised.best, penalised.best_mse, 0.02f, 48.0));
    EXPECT_GT(penalised.best_fitness, penalised.best_mse);
    ASSERT_EQ(steps.size(), 3u);
    EXPECT_EQ(penalised.progress.back(), penalised.best_mse);
    EXPECT_EQ(steps.back().best_fitness, penalised.best_fitness);
    for (size_t k = 0; k < steps.size(); ++k) {
        EXPECT_EQ(steps[k].best_mse, penalised.progress[k]);
        EXPECT_LT(steps[k].best_mse, steps[k].best_fitness);
    }
    options.on_progress = nullptr;
    for (swarmnet::Device choice : {swarmnet::Device::SoftwareDevice, swarmnet::Device::Host}) {
        options.device = choice;
        expect_same_training(swarmnet::train({3, 5, 2}, samples, params, options), penalised);
    }
    // An objective of its own has the penalty added to its values.
    options.objective = swarmnet::builtin_objective("mae");
    const swarmnet::Training by_mae = swarmnet::train({3, 5, 2}, samples, params, options);
    const std::vector<float> answers = swarmnet::predict(by_mae.best, samples.x.data(), 48);
    double absolute = 0.0;
    for (size_t k = 0; k < answers.size(); ++k) absolute += std::fabs(answers[k] - samples.y[k]);
    const float mae = static_cast<float>(absolute / static_cast<double>(answers.size()));
    EXPECT_NEAR(by_mae.best_fitness, penalised_fitness(by_mae.best, mae, 0.02f, 48.0), 1e-5);
    EXPECT_GT(by_mae.best_fitness, mae + 1e-3f);
    options.objective = {};

    ScratchDir dir;
    dir.file("wave.nnet", "3 5 2\n");
    std::string text = "3 2\n-2 3\n0 10\n5 -5\n-1 1\n0 4\n";
    for (int s = 0; s < 48; ++s) {
        char row[160];
        std::snprintf(row, sizeof row, "%.9g %.9g %.9g %.9g %.9g\n", samples.x[3 * s], samples.x[3 * s + 1],
                      samples.x[3 * s + 2], samples.y[2 * s], samples.y[2 * s + 1]);
        text += row;
    }
    dir.file("wave.samples", text);
    dir.file("wave.pso", "Population size: 32\nIterations: 100\nSeed: 3\nAlpha: 0.02\n");
    const RunResult r = run_swarmnet(dir.path(), "train wave.nnet wave.samples wave.pso cli.nn");
    ASSERT_EQ(r.status, 0) << r.err;
    const swarmnet::Training from_files = swarmnet::train(
        {3, 5, 2}, swarmnet::read_samples(dir / "wave.samples", {}), swarmnet::read_pso_parameters(dir / "wave.pso", {}));
    swarmnet::save_network(from_files.best, dir / "library.nn");
    EXPECT_EQ(read_file(dir / "library.nn"), read_file(dir / "cli.nn"));
    std::vector<std::string> printed;
    for (const std::string& line : lines_of(r.out)) {
        if (line.rfind("Swarm fitness (", 0) == 0) printed.push_back(line);
    }
    ASSERT_EQ(printed.size(), 3u) << r.out;
    std::ostringstream last;
    last << "Swarm fitness (100) = " << static_cast<double>(from_files.best_mse);
    EXPECT_EQ(printed.back(), last.str());
}

// Sample weights weigh the samples' errors as whole multiples: a weight of 2
// is the sample given twice, 0 the sample left out, all 1 no weights, bit for
// bit on every path, in the training and in mean_squared_error; the built-in
// objectives weigh their losses alike. An objective function of the caller's
// own is refused weights.
TEST(Library, SampleWeightsCountSamplesAsCopies) {
    const swarmnet::Samples base = wave_samples(40);
    struct Case {
        const char* name;
        std::vector<double> weights;
        std::vector<int> copies;  // the unweighted samples that give the same: indices into base
    };
    std::vector<int> each(40), twice_5(40), without_7;
    for (int s = 0; s < 40; ++s) {
        each[s] = s;
        twice_5[s] = s;
        if (s != 7) without_7.push_back(s);
    }
    twice_5.insert(twice_5.begin() + 20, 5);
    std::vector<double> ones(40, 1.0), two_at_5(40, 1.0), zero_at_7(40, 1.0), halves(40, 0.5);
    two_at_5[5] = 2.0;
    zero_at_7[7] = 0.0;
    halves[5] = 1.0;
    const Case cases[] = {
        {"all 1", ones, each},
        {"a 2", two_at_5, twice_5},
        {"a 0", zero_at_7, without_7},
        {"halves and a 1, scaled to whole numbers", halves, twice_5},
    };
    for (const char* objective : {"", "mae", "error_rate", "log_loss"}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", objective \"" + objective + "\"");
            swarmnet::Samples weighted = base, copied = base;
            weighted.weights = c.weights;
            copied.x.clear();
            copied.y.clear();
            for (int s : c.copies) {
                copied.x.insert(copied.x.end(), base.x.begin() + 3 * s, base.x.begin() + 3 * s + 3);
                copied.y.insert(copied.y.end(), base.y.begin() + 2 * s, base.y.begin() + 2 * s + 2);
            }
            for (swarmnet::Device choice : {swarmnet::Device::SoftwareDevice, swarmnet::Device::Host}) {
                swarmnet::TrainOptions options;
                options.device = choice;
                if (*objective != '\0') options.objective = swarmnet::builtin_objective(objective);
                const swarmnet::Training trained = swarmnet::train({3, 4, 2}, weighted, seeded(9, 50, 16), options);
                const swarmnet::Training unweighted = swarmnet::train({3, 4, 2}, copied, seeded(9, 50, 16), options);
                expect_same_training(trained, unweighted);
                EXPECT_EQ(trained.best_fitness, unweighted.best_fitness);
                EXPECT_EQ(swarmnet::mean_squared_error(trained.best, weighted), trained.best_mse);
                EXPECT_EQ(swarmnet::mean_squared_error(trained.best, copied), trained.best_mse);
            }
        }
    }
    swarmnet::Samples weighted = base;
    weighted.weights = ones;
    swarmnet::TrainOptions options;
    options.objective.fitnesses = [](const swarmnet::PopulationOutputs& outputs, float* fitnesses) {
        std::fill(fitnesses, fitnesses + outputs.networks, 0.5f);
    };
    try {
        swarmnet::train({3, 4, 2}, weighted, seeded(9, 5, 16), options);
        ADD_FAILURE() << "trained an objective function of its own on weights";
    } catch (const swarmnet::Error& refused) {
        EXPECT_EQ(refused.code, -101);
        EXPECT_NE(std::string(refused.what()).find("an objective function of its own"), std::string::npos)
            << refused.what();
    }
}

// A stop asked for from another thread, or by the progress callback, ends the
// training at the next pass with the best network found so far.
TEST(Library, StopsWhenAsked) {
    std::atomic<bool> stop{false};
    std::atomic<int> steps{0};
    swarmnet::TrainOptions options;
    options.stop = &stop;
    options.on_progress = [&](const swarmnet::Progress& progress) {
        if (progress.moves == 50) {
            std::thread([&] { stop = true; }).join();
        }
        ++steps;
        return true;
    };
    PsoParameters forever = seeded(2, 0);
    forever.time = 1e6f;  // ends only by the stop request
    const swarmnet::Training asked = swarmnet::train({2, 3, 1}, xor_samples(), forever, options);
    EXPECT_TRUE(asked.stopped);
    EXPECT_EQ(asked.moves, 50);
    EXPECT_EQ(steps.load(), 2);
    EXPECT_EQ(asked.progress.size(), 2u);
    EXPECT_EQ(asked.best.weights.size(), 13u);

    swarmnet::TrainOptions callback_stops;
    callback_stops.on_progress = [](const swarmnet::Progress& progress) { return progress.moves < 100; };
    const swarmnet::Training told = swarmnet::train({2, 3, 1}, xor_samples(), forever, callback_stops);
    EXPECT_TRUE(told.stopped);
    EXPECT_EQ(told.moves, 100);
    // What the first 50 moves found is what the longer run had found by then.
    EXPECT_EQ(told.progress[1], asked.progress[1]);
}

// Every refusal is an exception with the message and code; the process goes on.
TEST(Library, RefusalsThrowWithTheirCodes) {
    struct Case {
        const char* name;
        std::vector<int> layers;
        void (*spoil)(swarmnet::Samples&, PsoParameters&);
        int code;
        const char* message;
    };
    const Case cases[] = {
        {"one layer", {2}, [](swarmnet::Samples&, PsoParameters&) {}, -101, "at least two"},
        {"empty layer", {2, 0, 1}, [](swarmnet::Samples&, PsoParameters&) {}, -101, "at least 1 neuron"},
        {"inputs differ", {3, 2, 1}, [](swarmnet::Samples&, PsoParameters&) {}, -101, "the network has 3 and 1"},
        {"cut sample", {2, 2, 1}, [](swarmnet::Samples& s, PsoParameters&) { s.x.pop_back(); }, -101, "whole number"},
        {"targets short", {2, 2, 1}, [](swarmnet::Samples& s, PsoParameters&) { s.y.pop_back(); }, -101, "target values"},
        {"ranges short", {2, 2, 1}, [](swarmnet::Samples& s, PsoParameters&) { s.in_ranges.pop_back(); }, -101, "input range bounds"},
        {"no samples", {2, 2, 1}, [](swarmnet::Samples& s, PsoParameters&) { s.x.clear(); s.y.clear(); }, -101, "no samples"},
        {"NaN input", {2, 2, 1}, [](swarmnet::Samples& s, PsoParameters&) { s.x[3] = NAN; }, -102, "inputs hold"},
        {"infinite target", {2, 2, 1}, [](swarmnet::Samples& s, PsoParameters&) { s.y[0] = INFINITY; }, -102, "targets hold"},
        {"flat input", {2, 2, 1}, [](swarmnet::Samples& s, PsoParameters&) { s.in_ranges[3] = 0; }, -13, "input 2 has equal bounds"},
        {"more targets", {2, 2, 1}, [](swarmnet::Samples& s, PsoParameters&) { s.y.push_back(1); }, -101, "target values"},
        {"wide input", {2, 2, 1}, [](swarmnet::Samples& s, PsoParameters&) { s.in_ranges[2] = -1e38f; s.in_ranges[3] = 1e38f; }, -13, "range of input 2, from -1e+38 to 1e+38, is too wide"},
        {"wide output", {2, 2, 1}, [](swarmnet::Samples& s, PsoParameters&) { s.out_ranges = {2e38f, -2e38f}; }, -13, "range of output 1, from 2e+38 to -2e+38, is too wide"},
        {"limits apart", {2, 2, 1}, [](swarmnet::Samples&, PsoParameters& p) { p.lowerLimit = -INFINITY; }, -113, "farther apart than the largest"},
        {"no networks", {2, 2, 1}, [](swarmnet::Samples&, PsoParameters& p) { p.populationSize = 0; }, -14, "population size is 0"},
        {"no limit", {2, 2, 1}, [](swarmnet::Samples&, PsoParameters& p) { p.iterations = 0; }, -79, "No terminating conditions"},
        {"limits", {2, 2, 1}, [](swarmnet::Samples&, PsoParameters& p) { p.lowerLimit = 1; }, -113, "Wrong boundary"},
        {"weights short", {2, 2, 1}, [](swarmnet::Samples& s, PsoParameters&) { s.weights = {1, 1, 1}; }, -101, "3 sample weights, but 4 samples"},
        {"negative weight", {2, 2, 1}, [](swarmnet::Samples& s, PsoParameters&) { s.weights = {1, -1, 1, 1}; }, -101, "sample weight 1 is -1"},
        {"NaN weight", {2, 2, 1}, [](swarmnet::Samples& s, PsoParameters&) { s.weights = {1, 1, NAN, 1}; }, -102, "sample weights hold"},
        {"weights all 0", {2, 2, 1}, [](swarmnet::Samples& s, PsoParameters&) { s.weights = {0, 0, 0, 0}; }, -101, "add up to 0"},
        {"weights past a double", {2, 2, 1}, [](swarmnet::Samples& s, PsoParameters&) { s.weights = {1e308, 1e308, 1e308, 1}; }, -101, "add up to inf"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        swarmnet::Samples samples = xor_samples();
        PsoParameters params = seeded(1, 5, 4);
        c.spoil(samples, params);
        try {
            swarmnet::train(c.layers, samples, params);
            ADD_FAILURE() << "trained";
        } catch (const swarmnet::Error& refused) {
            EXPECT_EQ(refused.code, c.code);
            EXPECT_NE(std::string(refused.what()).find(c.message), std::string::npos) << refused.what();
        }
    }
    swarmnet::TrainOptions tight;
    tight.memory_budget = 1 << 20;
    try {
        swarmnet::train({2, 300, 1}, xor_samples(), seeded(1, 5, 128), tight);
        ADD_FAILURE() << "trained beyond the budget";
    } catch (const swarmnet::Error& refused) {
        EXPECT_EQ(refused.code, -16);
    }
    EXPECT_NO_THROW(swarmnet::train({2, 300, 1}, xor_samples(), seeded(1, 1, 128)))
        << "the budget was the training's own";
}

// A target so far outside its output range that its squared error passes
// what a double holds leaves the best network's error infinite: the training
// says so instead of reporting it as any other result.
TEST(Library, BestErrorThatIsNotFiniteIsWarnedAbout) {
    swarmnet::Samples samples = xor_samples();
    samples.y[0] = 3e38f;
    std::vector<std::string> warnings;
    swarmnet::TrainOptions options;
    options.warn = [&](const std::string& text) { warnings.push_back(text); };
    const swarmnet::Training trained = swarmnet::train({2, 2, 1}, samples, seeded(1, 5, 4), options);
    EXPECT_EQ(trained.best_mse, INFINITY);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].rfind("the best network's training error is inf, not a finite number", 0), 0u) << warnings[0];
}

// predict answers raw inputs as the query mode does, bit for bit; a network
// survives its file; bad networks and counts are refused.
TEST(Library, PredictsAsTheQueryModeAnswers) {
    ScratchDir dir;
    const swarmnet::Samples samples = wave_samples(50);
    const swarmnet::Training trained = swarmnet::train({3, 4, 2}, samples, seeded(9, 30));
    const std::vector<float> answers = swarmnet::predict(trained.best, samples.x.data(), 50);
    ASSERT_EQ(answers.size(), 100u);
    swarmnet::save_network(trained.best, dir / "wave.nn");
    const swarmnet::Network loaded = swarmnet::load_network(dir / "wave.nn");
    EXPECT_EQ(loaded.layers, trained.best.layers);
    EXPECT_TRUE(same_bits(loaded.weights, trained.best.weights));
    EXPECT_TRUE(same_bits(loaded.in_ranges, samples.in_ranges));
    NeuralNetworks query(dir / "wave.nn");
    for (int s = 0; s < 50; ++s) {
        const std::vector<float> in(samples.x.begin() + 3 * s, samples.x.begin() + 3 * s + 3);
        EXPECT_TRUE(same_bits(query(in), {answers[2 * s], answers[2 * s + 1]})) << "sample " << s;
    }
    double sum = 0.0;
    for (size_t i = 0; i < answers.size(); ++i) {
        const double d = answers[i] - samples.y[i];
        sum += d * d;
    }
    EXPECT_EQ(swarmnet::mean_squared_error(trained.best, samples), static_cast<float>(sum / 100));

    swarmnet::Network broken = trained.best;
    broken.weights.pop_back();
    for (auto attempt : {+[](const swarmnet::Network& n) { swarmnet::predict(n, nullptr, 0); },
                         +[](const swarmnet::Network& n) { swarmnet::save_network(n, "/nonexistent/x.nn"); }}) {
        try {
            attempt(broken);
            ADD_FAILURE() << "a network with a weight missing was used";
        } catch (const swarmnet::Error& refused) {
            EXPECT_EQ(refused.code, -101);
        }
    }
    EXPECT_THROW(swarmnet::predict(trained.best, samples.x.data(), -1), swarmnet::Error);
    EXPECT_TRUE(swarmnet::predict(trained.best, nullptr, 0).empty());
}

// The error of a network on its samples is the training's own, exact sum: one
// large error followed by many small ones, which a float running sum drops
// (each below half a unit in the last place of the sum), counts them all.
TEST(Library, MeanSquaredErrorIsTheTrainingsExactError) {
    swarmnet::Samples samples;
    samples.inputs = 1;
    samples.outputs = 1;
    samples.in_ranges = {0, 1};
    samples.out_ranges = {0, 1};
    samples.x.assign(2001, 0.5f);
    samples.y.assign(2001, 0.5f);
    samples.y[0] = 4096;
    const swarmnet::Training trained = swarmnet::train({1, 2, 1}, samples, seeded(3, 20, 16));
    const float mse = swarmnet::mean_squared_error(trained.best, samples);
    EXPECT_EQ(mse, trained.best_mse);
    const std::vector<float> answers = swarmnet::predict(trained.best, samples.x.data(), 2001);
    float running = 0.0f;
    for (size_t s = 0; s < answers.size(); ++s) running += (answers[s] - samples.y[s]) * (answers[s] - samples.y[s]);
    EXPECT_LT(running / 2001.0f, mse) << "the float running sum loses the small errors: the case shows the fault";
}

// ---- held-out samples ---------------------------------------------------------

namespace {

// A smooth curve, y = 0.5 + 0.3 sin(3x) on [-1, 1]: `count` samples of it,
// each target moved by +-`noise` in turn.
swarmnet::Samples curve_samples(int count, float noise) {
    swarmnet::Samples samples;
    samples.inputs = 1;
    samples.outputs = 1;
    samples.in_ranges = {-1, 1};
    samples.out_ranges = {0, 1};
    for (int s = 0; s < count; ++s) {
        const float x = -1.0f + 2.0f * static_cast<float>(s) / static_cast<float>(count - 1);
        samples.x.push_back(x);
        samples.y.push_back(0.5f + 0.3f * std::sin(3.0f * x) + (s % 2 == 0 ? noise : -noise));
    }
    return samples;
}

}  // namespace

// Eight noisy samples and a network with room to fit their noise: the training
// error keeps falling while the error on clean held-out samples of the same
// curve rises again. The training with held-out samples makes the moves of the
// one without (the same progress, bit for bit), keeps the network of the least
// held-out error checked (not the last, least training error) and reports it;
// a patience ends it as a terminating condition, its moves a prefix of the
// others'.
TEST(Library, HeldOutSamplesChooseTheNetworkKeptWithoutChangingTheMoves) {
    const swarmnet::Samples noisy = curve_samples(8, 0.15f);
    const swarmnet::Samples clean = curve_samples(41, 0.0f);
    const std::vector<int> layers = {1, 12, 1};
    const PsoParameters params = seeded(4, 1500, 32);
    std::vector<float> kept_on_the_host;
    for (const swarmnet::Device device : {swarmnet::Device::Host, swarmnet::Device::SoftwareDevice}) {
        SCOPED_TRACE(device == swarmnet::Device::Host ? "host" : "software device");
        swarmnet::TrainOptions held_out;
        held_out.device = device;
        const swarmnet::Training alone = swarmnet::train(layers, noisy, params, held_out);
        held_out.validation = &clean;
        const swarmnet::Training checked = swarmnet::train(layers, noisy, params, held_out);

        EXPECT_TRUE(same_bits(checked.progress, alone.progress)) << "the checks changed the swarm's draws";
        EXPECT_EQ(checked.moves, 1500);
        ASSERT_EQ(checked.validation_progress.size(), checked.progress.size());
        EXPECT_EQ(checked.validation_progress.back(), checked.best_validation_error);
        EXPECT_TRUE(std::is_sorted(checked.validation_progress.rbegin(), checked.validation_progress.rend()))
            << "each step reports the least held-out error so far";
        EXPECT_EQ(swarmnet::mean_squared_error(checked.best, clean), checked.best_validation_error);
        EXPECT_EQ(swarmnet::mean_squared_error(checked.best, noisy), checked.best_mse);
        const float overfit = swarmnet::mean_squared_error(alone.best, clean);
        EXPECT_LT(checked.best_validation_error, overfit) << "the network kept is the one of the least training error";
        EXPECT_GT(checked.best_mse, alone.best_mse) << "the fixture does not overfit";
        EXPECT_GT(checked.best_validation_move, 0);
        EXPECT_LT(checked.best_validation_move, 1400) << "the fixture does not overfit early enough for the patience";
        EXPECT_TRUE(std::isnan(alone.best_validation_error));
        EXPECT_TRUE(alone.validation_progress.empty());

        held_out.patience = 100;
        const swarmnet::Training patient = swarmnet::train(layers, noisy, params, held_out);
        EXPECT_FALSE(patient.stopped) << "a patience is a terminating condition, not a stop request";
        EXPECT_EQ(patient.moves, patient.best_validation_move + 100);
        EXPECT_LT(patient.moves, 1500);
        EXPECT_EQ(swarmnet::mean_squared_error(patient.best, clean), patient.best_validation_error);
        ASSERT_LE(patient.progress.size(), checked.progress.size());
        const auto prefix = [&](const std::vector<float>& whole) {
            return std::vector<float>(whole.begin(), whole.begin() + static_cast<long>(patient.progress.size()));
        };
        EXPECT_TRUE(same_bits(patient.progress, prefix(checked.progress)));
        EXPECT_TRUE(same_bits(patient.validation_progress, prefix(checked.validation_progress)));
        if (kept_on_the_host.empty()) {
            kept_on_the_host = checked.best.weights;
        } else {
            EXPECT_TRUE(same_bits(checked.best.weights, kept_on_the_host)) << "the device keeps what the host keeps";
        }
    }
}

// Held-out samples that do not fit the network, or hold no sample or a value
// that is not finite, and a negative patience are refused before training.
TEST(Library, HeldOutSamplesAndPatienceRefusals) {
    const struct {
        const char* name;
        void (*spoil)(swarmnet::Samples&, int&);
        int code;
        const char* message;
    } cases[] = {
        {"other inputs", [](swarmnet::Samples& s, int&) { s = curve_samples(4, 0); }, -101,
         "in the held-out samples (TrainOptions::validation), the samples have 1 inputs"},
        {"no sample", [](swarmnet::Samples& s, int&) { s.x.clear(); s.y.clear(); }, -101, "hold no sample"},
        {"NaN target", [](swarmnet::Samples& s, int&) { s.y[1] = NAN; }, -102, "held-out samples"},
        {"negative patience", [](swarmnet::Samples&, int& patience) { patience = -1; }, -101,
         "the patience is -1 moves"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        swarmnet::Samples held_out = xor_samples();
        swarmnet::TrainOptions options;
        c.spoil(held_out, options.patience);
        options.validation = &held_out;
        try {
            swarmnet::train({2, 2, 1}, xor_samples(), seeded(1, 5, 4), options);
            ADD_FAILURE() << "trained";
        } catch (const swarmnet::Error& refused) {
            EXPECT_EQ(refused.code, c.code);
            EXPECT_NE(std::string(refused.what()).find(c.message), std::string::npos) << refused.what();
        }
    }
}

// ---- objectives -------------------------------------------------------------

namespace {

// The built-in objective `name`'s P fitnesses of `values` (P x S x O) for
// targets `targets` (S x O) in [0, 1], with the samples' weight multiples
// `weights` (S, or empty for none).
std::vector<float> scored(const std::string& name, const std::vector<float>& values,
                          const std::vector<float>& targets, int outputs,
                          const std::vector<uint64_t>& weights = {}) {
    const long S = static_cast<long>(targets.size()) / outputs;
    std::vector<float> ranges;
    for (int k = 0; k < outputs; ++k) ranges.insert(ranges.end(), {0.0f, 1.0f});
    swarmnet::PopulationOutputs population;
    population.networks = static_cast<int>(values.size() / (static_cast<size_t>(S) * outputs));
    population.samples = S;
    population.outputs = outputs;
    population.values = values.data();
    population.targets = targets.data();
    population.out_ranges = ranges.data();
    population.sample_weights = weights.empty() ? nullptr : weights.data();
    std::vector<float> fitnesses(static_cast<size_t>(population.networks), -1.0f);
    swarmnet::builtin_objective(name).fitnesses(population, fitnesses.data());
    return fitnesses;
}

float absolute_mean(std::initializer_list<float> differences) {
    double sum = 0.0;
    for (float d : differences) sum += std::fabs(static_cast<double>(d));
    return static_cast<float>(sum / static_cast<double>(differences.size()));
}

}  // namespace

// The built-ins score each network of the population: the mean absolute error
// of its S x O outputs, and the share of samples whose largest output is not
// the target's class (ties to the first output, a NaN always wrong).
TEST(Library, BuiltinObjectivesScoreEveryNetwork) {
    const std::vector<float> targets = {1, 0, 0, 1};  // 2 samples of classes 0 and 1
    const std::vector<float> values = {
        0.9f, 0.1f, 0.2f, 0.8f,  // right on both
        0.4f, 0.4f, 0.7f, 0.3f,  // a tie goes to class 0 (right), then wrong
        NAN,  0.1f, 0.9f, 0.2f,  // NaN: wrong, then wrong
    };
    const std::vector<float> rates = scored("error_rate", values, targets, 2);
    EXPECT_EQ(rates, (std::vector<float>{0.0f, 0.5f, 1.0f}));
    const std::vector<float> maes = scored("mae", values, targets, 2);
    EXPECT_EQ(maes[0], absolute_mean({0.9f - 1, 0.1f - 0, 0.2f - 0, 0.8f - 1}));
    EXPECT_EQ(maes[1], absolute_mean({0.4f - 1, 0.4f - 0, 0.7f - 0, 0.3f - 1}));
    EXPECT_TRUE(std::isnan(maes[2]));
    // The sum is exact: one large error and many small ones, which a float
    // running sum drops, all count (a network's value in any order).
    std::vector<float> one_output(2001, 0.5f), near(2001, 0.5f + 0x1p-20f);
    one_output[0] = 4096;
    near[0] = 0.5f;
    double exact = 4095.5;
    for (int s = 1; s < 2001; ++s) exact += 0x1p-20;
    EXPECT_EQ(scored("mae", near, one_output, 1)[0], static_cast<float>(exact / 2001));

    // The log loss takes the values as logits: per sample the log of the sum
    // of exponentials minus the class's logit, the largest logit taken out
    // first, so that logits of 1000 (whose exponentials overflow) still count.
    const std::vector<float> logits = {
        2.0f,    -1.0f,  0.5f,  0.5f,     // right and confident, then even
        1000.0f, 998.0f, 0.0f,  -1000.0f, // class 0 by 2 (right), class 0 by 1000 (wrong)
        NAN,     0.0f,   0.0f,  INFINITY, // NaN and infinite logits: the worst
    };
    const std::vector<float> losses = scored("log_loss", logits, targets, 2);
    const double confident = std::log(1.0 + std::exp(-3.0)), even = std::log(2.0);
    EXPECT_EQ(losses[0], static_cast<float>((confident + even) / 2));
    EXPECT_EQ(losses[1], static_cast<float>((std::log(1.0 + std::exp(-2.0)) + 1000.0 + std::log1p(std::exp(-1000.0))) / 2));
    EXPECT_TRUE(std::isnan(losses[2]));

    for (const auto& [name, outputs, message] :
         {std::tuple<std::string, int, std::string>{"error_rate", 1, "needs one output per class, at least 2"},
          {"log_loss", 1, "\"log_loss\" needs one output per class, at least 2"},
          {"accuracy", 2, "no built-in objective named \"accuracy\": the built-ins are \"mae\", \"error_rate\" "
                          "and \"log_loss\""}}) {
        SCOPED_TRACE(name);
        try {
            scored(name, std::vector<float>(4, 0.5f), std::vector<float>(4, 0.0f), outputs);
            ADD_FAILURE() << "scored";
        } catch (const swarmnet::Error& refused) {
            EXPECT_EQ(refused.code, -101);
            EXPECT_NE(std::string(refused.what()).find(message), std::string::npos) << refused.what();
        }
    }
}

// The built-ins weigh each sample's loss by its multiple exactly: a multiple
// of 2 gives the bits of the sample given twice, 0 those of the sample left
// out (its NaN output too), all 1 those of no weights. The log loss, summed
// exactly, stays within float rounding of its mean in double, negative
// targets (negative losses) included.
TEST(Library, BuiltinObjectivesWeighSamplesAsCopies) {
    const int O = 3, S = 30, P = 8;
    std::vector<float> targets, values;
    for (int s = 0; s < S; ++s) {
        for (int k = 0; k < O; ++k) targets.push_back(s % 5 == 4 ? 0.7f - 0.6f * k : k == s % O ? 1.0f : 0.0f);
    }
    for (int i = 0; i < P * S * O; ++i) values.push_back(std::sin(0.37f * i) * (i % 7 == 0 ? 40.0f : 1.0f));
    values[(2 * S + 7) * O + 1] = NAN;  // network 2 on sample 7, which weight 0 leaves out
    std::vector<uint64_t> weights(S, 1);
    weights[3] = 2;
    weights[7] = 0;
    // The same samples given as copies: sample 3 twice, sample 7 not at all.
    std::vector<int> copies;
    for (int s = 0; s < S; ++s) {
        if (s != 7) copies.push_back(s);
        if (s == 3) copies.push_back(s);
    }
    std::vector<float> copied_targets, copied_values;
    for (int s : copies) copied_targets.insert(copied_targets.end(), &targets[s * O], &targets[s * O] + O);
    for (int p = 0; p < P; ++p) {
        for (int s : copies) {
            const float* at = &values[(p * S + s) * O];
            copied_values.insert(copied_values.end(), at, at + O);
        }
    }
    for (const char* name : {"mae", "error_rate", "log_loss"}) {
        SCOPED_TRACE(name);
        const std::vector<float> weighted = scored(name, values, targets, O, weights);
        EXPECT_TRUE(same_bits(weighted, scored(name, copied_values, copied_targets, O)));
        EXPECT_FALSE(std::isnan(weighted[2]));
        EXPECT_TRUE(same_bits(scored(name, values, targets, O, std::vector<uint64_t>(S, 1)),
                              scored(name, values, targets, O)));
    }
    const std::vector<float> losses = scored("log_loss", values, targets, O);
    for (int p = 0; p < P; ++p) {
        double sum = 0.0;
        for (int s = 0; s < S; ++s) {
            const float* z = &values[(p * S + s) * O];
            const double largest = std::max({z[0], z[1], z[2]});
            double exponentials = 0.0;
            for (int k = 0; k < O; ++k) exponentials += std::exp(z[k] - largest);
            for (int k = 0; k < O; ++k) sum += targets[s * O + k] * (largest + std::log(exponentials) - z[k]);
        }
        const double mean = sum / S;
        if (std::isnan(mean)) {
            EXPECT_TRUE(std::isnan(losses[p])) << "network " << p;
        } else {  // within one float unit in the last place of the double mean
            EXPECT_LE(std::fabs(losses[p] - mean), std::ldexp(std::fabs(mean), -23)) << "network " << p;
        }
    }
}

// A training over an objective: the swarm minimises the objective's values
// (its progress, its terminating condition), keeps the network with the best
// of them and says so; the training error stays the kept network's; every
// device path trains alike; a failing objective ends the training.
TEST(Library, TrainsOverAnObjective) {
    const swarmnet::Samples samples = wave_samples(64);
    swarmnet::TrainOptions options;
    options.objective = swarmnet::builtin_objective("mae");
    std::vector<swarmnet::Progress> steps;
    options.on_progress = [&](const swarmnet::Progress& progress) {
        steps.push_back(progress);
        return true;
    };
    const swarmnet::Training trained = swarmnet::train({3, 5, 2}, samples, seeded(5, 100), options);
    ASSERT_EQ(steps.size(), 3u);
    for (size_t i = 0; i < steps.size(); ++i) {
        EXPECT_TRUE(std::isnan(steps[i].best_mse)) << "not computed";
        EXPECT_EQ(steps[i].best_fitness, trained.progress[i]);
    }
    EXPECT_EQ(trained.best_fitness, trained.progress.back()) << "the swarm's best is the network kept";
    const std::vector<float> answers = swarmnet::predict(trained.best, samples.x.data(), 64);
    EXPECT_EQ(scored("mae", answers, samples.y, 2)[0], trained.best_fitness);
    EXPECT_EQ(trained.best_mse, swarmnet::mean_squared_error(trained.best, samples));
    EXPECT_LT(trained.best_fitness, trained.progress.front());

    // A network of the least squared error is not kept: the objective's best
    // is the largest error of all.
    swarmnet::TrainOptions largest;
    largest.objective.fitnesses = [](const swarmnet::PopulationOutputs& outputs, float* fitnesses) {
        std::vector<float> negated(static_cast<size_t>(outputs.networks));
        for (int p = 0; p < outputs.networks; ++p) {
            double sum = 0.0;
            for (long i = 0; i < outputs.samples * outputs.outputs; ++i) {
                const double d = outputs.values[p * outputs.samples * outputs.outputs + i] - outputs.targets[i];
                sum += d * d;
            }
            fitnesses[p] = static_cast<float>(-sum);
        }
    };
    const swarmnet::Training worst = swarmnet::train({3, 5, 2}, samples, seeded(5, 100), largest);
    EXPECT_EQ(worst.best_fitness, worst.progress.back());
    EXPECT_GT(worst.best_mse, 10 * swarmnet::train({3, 5, 2}, samples, seeded(5, 100)).best_mse);

    SKIP_ON_A_REAL_GPU();
    expect_the_training_on_the_cpu_devices({3, 5, 2}, samples, seeded(5, 100), options, trained);

    // The terminating condition of the best fitness compares the objective's.
    int calls = 0;
    swarmnet::TrainOptions constant;
    constant.objective.fitnesses = [&](const swarmnet::PopulationOutputs& outputs, float* fitnesses) {
        ++calls;
        std::fill(fitnesses, fitnesses + outputs.networks, 0.5f);
    };
    PsoParameters until_half = seeded(5, 100);
    until_half.maxFitness = 0.6f;
    const swarmnet::Training met = swarmnet::train({3, 5, 2}, samples, until_half, constant);
    EXPECT_EQ(met.moves, 0);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(met.best_fitness, 0.5f);

    swarmnet::TrainOptions failing;
    failing.objective.fitnesses = [](const swarmnet::PopulationOutputs&, float*) {
        throw std::runtime_error("the simulator is gone");
    };
    EXPECT_THROW(swarmnet::train({3, 5, 2}, samples, seeded(5, 100), failing), std::runtime_error);
}

// The log loss scores the output layer's sums, not the sigmoid outputs: the
// fitness of the network kept is its predict(output_sums) logits' log loss to
// the bit, on every device path; its error is then the sigmoid network's (the
// network file's), as mean_squared_error computes it.
TEST(Library, LogLossTrainsOverTheOutputSums) {
    swarmnet::Samples classes = xor_samples();  // xor as two one-hot classes
    classes.outputs = 2;
    classes.out_ranges = {0, 1, 0, 1};
    classes.y = {1, 0, 0, 1, 0, 1, 1, 0};
    swarmnet::TrainOptions options;
    options.objective = swarmnet::builtin_objective("log_loss");
    const swarmnet::Training trained = swarmnet::train({2, 4, 2}, classes, seeded(3, 300), options);
    const std::vector<float> logits = swarmnet::predict(trained.best, classes.x.data(), 4, true);
    EXPECT_EQ(scored("log_loss", logits, classes.y, 2)[0], trained.best_fitness);
    EXPECT_NE(scored("log_loss", swarmnet::predict(trained.best, classes.x.data(), 4), classes.y, 2)[0],
              trained.best_fitness);
    EXPECT_LT(trained.best_fitness, 0.1f) << "xor is learnt";
    EXPECT_EQ(trained.best_mse, swarmnet::mean_squared_error(trained.best, classes));

    SKIP_ON_A_REAL_GPU();
    expect_the_training_on_the_cpu_devices({2, 4, 2}, classes, seeded(3, 300), options, trained);
}

// The readers give the files' plain data, raw inputs included, and hand their
// warnings to the caller instead of printing them.
TEST(Library, ReadersGiveTheFilesAsData) {
    ScratchDir dir;
    EXPECT_EQ(swarmnet::read_layers(dir.file("net", "2 5 3 1\n")), (std::vector<int>{2, 5, 3, 1}));
    std::vector<std::string> warnings;
    auto keep = [&](const std::string& text) { warnings.push_back(text); };
    testing::internal::CaptureStderr();
    const swarmnet::Samples samples =
        swarmnet::read_samples(dir.file("samples", "2 1\n-4 4\n0 2\n0 1\n-4 2 1\n4 0 0\nend\n"), keep);
    const PsoParameters params = swarmnet::read_pso_parameters(dir.file("pso", "Iterations: 9\nomegaa: 1\n"), keep);
    swarmnet::read_samples(dir / "samples", {});
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "nothing is printed";
    EXPECT_EQ(samples.inputs, 2);
    EXPECT_EQ(samples.outputs, 1);
    EXPECT_EQ(samples.in_ranges, (std::vector<float>{-4, 4, 0, 2}));
    EXPECT_EQ(samples.x, (std::vector<float>{-4, 2, 4, 0})) << "inputs as written, not scaled";
    EXPECT_EQ(samples.y, (std::vector<float>{1, 0}));
    EXPECT_EQ(params.iterations, 9);
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_NE(warnings[0].find("reading stopped at sample 3"), std::string::npos) << warnings[0];
    EXPECT_NE(warnings[1].find("did you mean \"omega\"?"), std::string::npos) << warnings[1];
    try {
        swarmnet::read_samples(dir.file("empty", "0 1\n"), {});
        ADD_FAILURE() << "read a file of samples without inputs";
    } catch (const swarmnet::Error& refused) {
        EXPECT_EQ(refused.code, -8);
    }
    EXPECT_THROW(swarmnet::load_network(dir / "absent.nn"), swarmnet::Error);
}
