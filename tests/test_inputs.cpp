// The network configuration, training samples and PSO parameters files, and the
// population built from them.
#include <climits>
#include <regex>

#include "test_support.h"
#include "util.h"

using A = NeuralNetworksTestAccess;

namespace {

// One row of the table of file pairs: the text of both files and how the reading must end. A
// status of 0 selects the accepting branch of the test, which looks at `warning` and not at
// `message`; another status selects the exit branch, which looks at `message` only.
struct ReaderCase {
    const char* name;
    std::string config;
    std::string samples;
    int status;           // 0: accepted
    std::string message;  // expected on standard error (a regular expression)
    // Matched against the whole output, so the default empty pattern accepts nothing but silence:
    // an accepted row that leaves it out also asserts that no warning is printed.
    std::string warning = "";  // of an accepted file: all of standard error (a regular expression)
};

// GoogleTest prints a parameter through this operator when a case fails; the name is enough to
// find the row and keeps the file contents out of the log.
std::ostream& operator<<(std::ostream& out, const ReaderCase& c) { return out << c.name; }

class Readers : public testing::TestWithParam<ReaderCase> {};

// Reads a PSO parameters file of `content`: its warnings must hold `warning`
// (none when it is empty) and its report's lines after "MSE" must be `report`.
PsoParameters read_key_case(const ScratchDir& dir, const std::string& content, const std::string& warning,
                            const std::string& report) {
    // The capture has to start before the constructor, because the warnings are written while the
    // file is read.
    testing::internal::CaptureStderr();
    PsoParameters p(dir.file("pso", content));
    const std::string warnings = testing::internal::GetCapturedStderr();
    if (warning.empty()) {
        // An empty `warning` asks for complete silence. It can't go through the search below,
        // since find("") succeeds on every string and would accept any output.
        EXPECT_EQ(warnings, "");
    } else {
        EXPECT_NE(warnings.find(warning), std::string::npos) << warnings;
    }
    testing::internal::CaptureStdout();
    p.PrintInfo();
    const std::string printed = testing::internal::GetCapturedStdout();
    // Drops the fixed head of the report, so a caller states only the optional keys' lines. A
    // report ending in "  MSE: 0\n  Alpha: 0\n" leaves "  Alpha: 0\n"; one that ends with the MSE
    // line leaves "". If no MSE line is printed, find gives npos and substr throws, which fails
    // the test.
    const std::string after_mse = printed.substr(printed.find("  MSE: "));
    EXPECT_EQ(after_mse.substr(after_mse.find('\n') + 1), report);
    return p;
}

}  // namespace

TEST_P(Readers, AcceptOrRefuseWithMessageAndStatus) {
    const ReaderCase& c = GetParam();
    ScratchDir dir;
    const std::string config = dir.file("net", c.config);
    const std::string samples = dir.file("samples", c.samples);
    // Accepted files are read in this process, so that the object can be queried and its warnings
    // captured; refused files end the process and need the death test of the other branch.
    if (c.status == 0) {
        testing::internal::CaptureStderr();
        NeuralNetworks nets(config, samples, "");
        const std::string warnings = testing::internal::GetCapturedStderr();
        EXPECT_GT(nets.getNumSamples(), 0);
        // regex_match needs the pattern to cover the whole text, so an extra warning before or
        // after the expected one fails the row.
        EXPECT_TRUE(std::regex_match(warnings, std::regex(c.warning))) << warnings;
    } else {
        // The constructor runs in a child process that must end with the row's status. The message
        // is searched for anywhere in the child's standard error, which is why rows that must
        // match all of it carry their own ^ and $.
        EXPECT_EXIT(AS_MAIN(NeuralNetworks(config, samples, "")), testing::ExitedWithCode(c.status),
                    c.message);
    }
}

// The range lines that follow a "2 1" header: one pair of bounds for each of the two inputs, then
// one for the output. Rows add their samples after it.
const std::string kRanges = "0 1\n0 1\n0 1\n";
INSTANTIATE_TEST_SUITE_P(
    Files, Readers,
    testing::Values(
        ReaderCase{"xor", "2 3 1", kXorSamples, 0, ""},
        ReaderCase{"one_size_per_line", "2\n3\n1\n", kXorSamples, 0, ""},
        ReaderCase{"text_after_last_sample", "2 3 1", std::string(kXorSamples) + "end of data\nmore", 0, "",
                   "Warning: training samples file .*/samples: reading stopped at sample 5, at \"end of "
                   "data\", which is not a number; the 4 samples before it are used\n"},
        ReaderCase{"white_space_after_last_sample", "2 3 1", std::string(kXorSamples) + " \n\t\n", 0, ""},
        ReaderCase{"third_sample_not_a_number", "2 3 1", "2 1\n" + kRanges + "0 0 0\n0 1 1\nNA 0 1\n1 1 0\n", 0, "",
                   "Warning: training samples file .*/samples: reading stopped at sample 3, at \"NA 0 1\", "
                   "which is not a number; the 2 samples before it are used\n"},
        ReaderCase{"out_of_float_range", "2 3 1", "2 1\n" + kRanges + "0 0 0\n-1e39 1 1\n", 0, "",
                   "Warning: training samples file .*/samples: reading stopped at sample 2, at \"-1e39 1 1\", "
                   "which is a number out of the range of a 32-bit float; the 1 sample before it is used\n"},
        ReaderCase{"quote_cut_to_40_characters", "2 3 1", "2 1\n" + kRanges + "0 0 0\n" + std::string(50, 'x'), 0, "",
                   "Warning: .*at sample 2, at \"x{40}\", which is not a number; the 1 sample before it is used\n"},
        ReaderCase{"control_characters_quoted_visibly", "2 3 1", "2 1\n" + kRanges + "0 0 0\n\x1b[2J\x01\x7f x", 0, "",
                   "Warning: .*at sample 2, at \"\\\\x1b\\[2J\\\\x01\\\\x7f x\", which is not a number; the 1 sample "
                   "before it is used\n"},
        ReaderCase{"one_layer", "2", kXorSamples, 252, "gives 1 layer size.*at least two"},
        ReaderCase{"empty_config", "", kXorSamples, 252, "gives 0 layer size"},
        ReaderCase{"fraction_stops_reading", "2 3.5 1", kXorSamples, 107,
                   "^Output size from config file does not match data output size\n$"},
        ReaderCase{"zero_layer", "2 0 1", kXorSamples, 251, "layer size 2 is 0"},
        ReaderCase{"negative_layer", "2 -4 1", kXorSamples, 251, "layer size 2 is -4"},
        ReaderCase{"weights_overflow", "1000000 1000000 1", kXorSamples, 250,
                   "need more weights per network than the 2147483647 supported"},
        ReaderCase{"weights_sum_overflow", "2147483647 2147483647 2147483647 1", kXorSamples, 250,
                   "need more weights per network than"},
        ReaderCase{"input_mismatch", "2 3 1", "3 1\n", 107,
                   "^Input size from config file does not match data input size\n$"},
        ReaderCase{"output_mismatch", "2 3 1", "2 2\n", 107,
                   "^Output size from config file does not match data output size\n$"},
        ReaderCase{"both_mismatch_reports_input", "2 3 1", "3 2\n", 107, "^Input size"},
        ReaderCase{"header_not_a_number", "2 3 1", "two 1\n", 248, "samples.*begin with two integers"},
        ReaderCase{"range_not_a_number", "2 3 1", "2 1\n0 1\n0 x\n", 247, "range of input 2 is not two numbers"},
        ReaderCase{"output_range_cut", "2 3 1", "2 1\n0 1\n0 1\n0\n", 247, "range of output 1"},
        ReaderCase{"equal_input_bounds", "2 3 1", "2 1\n0 1\n3 3\n0 1\n0 0 0\n", 243,
                   "range of input 2 has equal bounds"},
        ReaderCase{"input_range_too_wide_to_scale", "1 3 1", "1 1\n-1e38 1e38\n0 1\n0 0\n", 243,
                   "range of input 1, from -1e\\+38 to 1e\\+38, is too wide: its width must be at most "
                   "1.70141e\\+38"},
        ReaderCase{"output_range_too_wide_to_map", "1 3 1", "1 1\n0 1\n3e38 -2e38\n0 0\n", 243,
                   "range of output 1, from 3e\\+38 to -2e\\+38, is too wide"},
        ReaderCase{"widest_ranges_that_scale_and_map", "1 3 1", "1 1\n-8e37 8e37\n-1.7e38 1.7e38\n0 0\n", 0, ""},
        ReaderCase{"last_sample_cut", "2 3 1", "2 1\n" + kRanges + "0 0 0\n1 1\n", 246,
                   "sample 2 is incomplete"},
        ReaderCase{"text_inside_sample", "2 3 1", "2 1\n" + kRanges + "0 x 0\n", 246,
                   "sample 1 is incomplete or holds text that is not a number"},
        ReaderCase{"no_sample", "2 3 1", "2 1\n" + kRanges, 245, "no complete sample"},
        ReaderCase{"no_sample_before_text", "2 3 1", "2 1\n" + kRanges + "NA 0 1", 245,
                   "^Error in training samples file .*: it holds no complete sample .*; reading stopped "
                   "at sample 1, at \"NA 0 1\", which is not a number\n$"}),
    [](const testing::TestParamInfo<ReaderCase>& info) { return std::string(info.param.name); });

// A file that cannot be opened, and a folder in a file's place (it opens, but
// its reads fail), are refused with the file's status and its name.
TEST(Readers, FilesThatCannotBeOpenedOrReadNameTheFile) {
    // All three files made here are valid, so in each row below only the one replaced path can
    // cause the refusal.
    ScratchDir dir;
    const std::string config = dir.file("net", "2 3 1");
    const std::string samples = dir.file("samples", kXorSamples);
    const std::string pso = dir.file("pso", "Iterations: 1\n");
    fs::create_directory(dir / "folder");
    // Each of the three files has one status for both failures: 253 for the configuration, 249 for
    // the samples and 18 for the PSO parameters. A script that tells the files apart by exit
    // status depends on these numbers.
    const struct {
        const char* name;
        std::string config, samples, pso;
        int status;
        std::string message;
    } cases[] = {
        {"absent config", dir / "absent.net", samples, pso, 253, "^Error opening file: .*absent.net\n$"},
        {"absent samples", config, dir / "absent.samples", pso, 249, "^Error opening file: .*absent.samples\n$"},
        {"absent pso", config, samples, dir / "absent.pso", 18, "^Error opening file: .*absent.pso\n$"},
        {"config folder", dir / "folder", samples, pso, 253,
         "^Error in network configuration file .*folder: it cannot be read \\(Is a directory\\)\n$"},
        {"samples folder", config, dir / "folder", pso, 249,
         "^Error in training samples file .*folder: it cannot be read \\(Is a directory\\)\n$"},
        {"pso folder", config, samples, dir / "folder", 18,
         "^Error in PSO parameters file .*folder: it cannot be read \\(Is a directory\\)\n$"},
    };
    for (const auto& c : cases) {
        // The rows share one assertion, so without the trace a failure would not say which row it
        // came from.
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(AS_MAIN(NeuralNetworks(c.config, c.samples, c.pso)), testing::ExitedWithCode(c.status),
                    c.message);
    }
}

// Inputs are mapped linearly from their range in the file to [-1, 1], and targets are stored as
// written, whatever the output range says.
TEST(Readers, ScalesInputsAndKeepsTargets) {
    ScratchDir dir;
    // The input range is 0 to 10, so 0, 5 and 10 become -1, 0 and 1. The last input, 15, lies
    // outside the range and becomes 2: values are extrapolated, not clamped or refused.
    NeuralNetworks nets(dir.file("net", "1 2 1"),
                        dir.file("samples", "1 1\n0 10\n0 100\n0 50\n5 50\n10 50\n15 50\n"), "");
    EXPECT_EQ(A::inputs(nets), (std::vector<float>{-1, 0, 1, 2}));
    EXPECT_EQ(A::targets(nets), (std::vector<float>{50, 50, 50, 50}));

    // Bounds given high to low are legal and flip the scale: with "10 0", the input 10 becomes -1
    // and 0 becomes 1. Only equal bounds are refused, as the table above shows.
    NeuralNetworks reversed(dir.file("net", "1 2 1"), dir.file("samples", "1 1\n10 0\n0 1\n10 0\n0 0\n"), "");
    EXPECT_EQ(A::inputs(reversed), (std::vector<float>{-1, 1}));

    // The whole file on one line: any white space separates the numbers. After the header and
    // three ranges come the samples (0 0 0), (0 1 1) and (1 0 1), and the inputs are stored sample
    // by sample, two values each.
    NeuralNetworks three(dir.file("net", "2 3 1"),
                         dir.file("samples", "2 1 0 1 0 1 0 1 0 0 0 0 1 1 1 0 1"), "");
    EXPECT_EQ(A::inputs(three), (std::vector<float>{-1, -1, -1, 1, 1, -1}));
    EXPECT_EQ(A::targets(three), (std::vector<float>{0, 1, 1}));
    // Ranges are kept in the units of the file, flattened to low, high, low, high in the order of
    // the inputs.
    EXPECT_EQ(A::in_ranges(three), (std::vector<float>{0, 1, 0, 1}));
    EXPECT_EQ(A::out_ranges(three), (std::vector<float>{0, 1}));
}

TEST(Population, SizesAndQueries) {
    ScratchDir dir;
    // Seeding before the construction makes the weights drawn there the same on each run, so a
    // failure of the bounds check below can be repeated.
    random_seed(test_random(), 1);
    std::string seven = "2 1\n0 1\n0 1\n0 1\n";
    for (int s = 0; s < 7; ++s) seven += "0.5 0.5 1\n";
    NeuralNetworks nets(dir.file("net", "2 3 1"), dir.file("samples", seven), "");
    // Each neuron after the input layer has one weight per neuron of the layer before it plus a
    // bias: 3 * (2 + 1) + 1 * (3 + 1) = 13.
    EXPECT_EQ(nets.getNumWeights(), 13);
    EXPECT_EQ(nets.getWidestLayer(), 3);
    EXPECT_EQ(nets.getNumLayers(), 3);
    EXPECT_EQ(nets.getInputSize(), 2);
    EXPECT_EQ(nets.getOutputSize(), 1);
    EXPECT_EQ(nets.getNumberOfNetworks(), 128);
    // The swarm moves in the space of the weights, so its dimension must equal getNumWeights();
    // the two are set in different objects and could drift apart.
    EXPECT_EQ(nets.psoParameters_.nDimensions, 13);
    // 128 networks of 13 weights each, in one array.
    ASSERT_EQ(nets.getWeights().size(), 1664u);
    // ASSERT rather than EXPECT stops at the first bad weight instead of reporting up to 1664 of
    // them. The bounds are the default lower and upper limits, and a NaN fails too, as it compares
    // false with both.
    for (float w : nets.getWeights()) {
        ASSERT_GE(w, -1.0f);
        ASSERT_LE(w, 1.0f);
    }
    EXPECT_EQ(nets.getNumSamples(), 7);
    // One simulation is one network run on one sample: 128 * 7 = 896. There is one output neuron,
    // so the output array has the same length and starts at zero.
    EXPECT_EQ(nets.getNumSimulations(), 896);
    EXPECT_EQ(nets.getOutputs(), std::vector<float>(896, 0.0f));

    // Reducing shrinks the inputs to 3 * 2 = 6 values and the outputs to 3 * 128 = 384.
    nets.reduceNumSamples(3);
    EXPECT_EQ(nets.getNumSamples(), 3);
    EXPECT_EQ(A::inputs(nets).size(), 6u);
    EXPECT_EQ(nets.getOutputs().size(), 384u);
    // The targets keep all 7 entries after the reduction, so code that walks them must take its
    // bound from getNumSamples() and not from the size of this array.
    EXPECT_EQ(A::targets(nets).size(), 7u);
    // Zero is accepted here, although a samples file without a complete sample is refused when it
    // is read.
    nets.reduceNumSamples(0);
    EXPECT_EQ(nets.getNumSamples(), 0);
}

TEST(Population, LayerSizeFormulas) {
    // The first argument of both functions is the number of layers, since a plain array passes no
    // length.
    const int two_three_one[] = {2, 3, 1}, four_one[] = {4, 1}, ten_three_two[] = {10, 3, 2};
    EXPECT_EQ(num_weights(3, two_three_one), 13);
    EXPECT_EQ(num_weights(2, four_one), 5);
    // The input layer is left out of the widest layer: {4, 1} gives 1 and not 4, and {10, 3, 2}
    // gives 3.
    EXPECT_EQ(widest_layer(2, four_one), 1);
    EXPECT_EQ(widest_layer(3, ten_three_two), 3);
    // With a count of 1 there is only an input layer, which has no weights and no computing
    // neurons, so both results are 0 even though the array holds a second size.
    EXPECT_EQ(num_weights(1, four_one), 0);
    EXPECT_EQ(widest_layer(1, four_one), 0);
}

TEST(Population, PopulationSizeFromFileAndItsLimits) {
    ScratchDir dir;
    const std::string config = dir.file("net", "2 3 1");
    const std::string samples = dir.file("samples", kXorSamples);
    // 10 networks of 13 weights make 130 values, and 10 networks on the 4 XOR samples make 40
    // outputs.
    NeuralNetworks ten(config, samples, dir.file("ten.pso", "Population size: 10\n"));
    EXPECT_EQ(ten.getNumberOfNetworks(), 10);
    EXPECT_EQ(ten.getWeights().size(), 130u);
    EXPECT_EQ(ten.getOutputs().size(), 40u);
    // The parameters reader lets a size below 1 through, so the refusal has to come from building
    // the population, with a status of its own.
    EXPECT_EXIT(AS_MAIN(NeuralNetworks(config, samples, dir.file("zero.pso", "Population size: 0\n"))),
                testing::ExitedWithCode(242), "population size is 0.*at least 1");
    // 1e12 does not fit an int. The message shows it held at 2147483647 rather than wrapped to
    // some small or negative size, which could pass as a valid population or give a misleading
    // error.
    EXPECT_EXIT(AS_MAIN(NeuralNetworks(config, samples, dir.file("huge.pso", "Population size: 1e12\n"))),
                testing::ExitedWithCode(241), "Population too large: 2147483647 networks");
}

TEST(Population, RefusedWhenItCannotFitInMemory) {
    ScratchDir dir;
    const std::string config = dir.file("net", "2 300 1");
    const std::string samples = dir.file("samples", kXorSamples);
    PopulationSetup one_mib;
    // The budget is in bytes: 1 << 20 is the 1 MiB that the message reports. The network has 300 *
    // (2 + 1) + 1 * (300 + 1) = 1201 weights.
    one_mib.memory_budget = 1 << 20;
    // 128 networks of 1201 weights: about 4 MB for the weights and the swarm (on host and device) alone.
    EXPECT_EXIT(AS_MAIN(NeuralNetworks(config, samples, "", one_mib)), testing::ExitedWithCode(240),
                "Population too large: 128 networks of 1201 weights on 4 samples need about 4 MiB "
                "of memory, more than the 1 MiB available");
    // The same files without the small budget must build, which shows that the refusal above comes
    // from the memory limit and not from the files.
    NeuralNetworks fits(config, samples, "");
    EXPECT_EQ(fits.getNumWeights(), 1201);
}

// ---- PSO parameters file ----------------------------------------------------

namespace {

// A parameters file's text and the values expected after reading it. Rows are filled by position
// in defaults(), so a field added or moved here must be added or moved there too.
struct PsoCase {
    const char* name;
    std::string content;
    int populationSize, iterations;
    float omega, phiP, phiG, lowerLimit, upperLimit, time, maxFitness;
};

// The row for a file that sets nothing: 128 networks, no iteration limit, 60 seconds and limits of
// -1 and 1. Changing a default of the reader means changing it here, in PrintInfoWithDefaults and
// in the documented table.
PsoCase defaults(const char* name, std::string content) {
    return {name, std::move(content), 128, 0, 0.72984f, 1.49618f, 1.49618f, -1, 1, 60, 0};
}

// Takes the row by value, edits the copy and returns it, so a table entry states only what its
// file changes and the rest is still checked against the defaults.
template <class Change>
PsoCase with(PsoCase c, Change change) {
    change(c);
    return c;
}

std::ostream& operator<<(std::ostream& out, const PsoCase& c) { return out << c.name; }

class PsoFile : public testing::TestWithParam<PsoCase> {};

}  // namespace

TEST_P(PsoFile, ReadsKeysByTheFileRules) {
    const PsoCase& c = GetParam();
    ScratchDir dir;
    const PsoParameters p(dir.file("pso", c.content));
    EXPECT_EQ(p.populationSize, c.populationSize);
    EXPECT_EQ(p.iterations, c.iterations);
    // The FLOAT_EQ comparisons allow a few units in the last place, so the values need not be
    // parsed to exactly the same bits as the literals.
    EXPECT_FLOAT_EQ(p.omega, c.omega);
    EXPECT_FLOAT_EQ(p.phiP, c.phiP);
    EXPECT_FLOAT_EQ(p.phiG, c.phiG);
    EXPECT_FLOAT_EQ(p.lowerLimit, c.lowerLimit);
    EXPECT_FLOAT_EQ(p.upperLimit, c.upperLimit);
    EXPECT_FLOAT_EQ(p.time, c.time);
    EXPECT_FLOAT_EQ(p.maxFitness, c.maxFitness);
    // Expected to be 2 in all rows, including the one with limits -2 and 3: the maximum speed is
    // not derived from the limits in the file.
    EXPECT_FLOAT_EQ(p.maxSpeed, 2.0f);
}

// "Iterations: 7" has 13 characters, so 86 spaces bring the line to 99, the longest that is read.
// The table adds one more space to reach 100, which ends the reading.
const std::string k99 = "Iterations: 7" + std::string(99 - 13, ' ');
// The 60-second default holds only while no iterations are asked for: "Iterations" without "Time"
// sets the time to 0, even when its value is not a number, but "Time: 5" before it is kept.
// Population sizes are cut toward zero, 100.9 to 100 and -3.7 to -3. In the 100-character row the
// omega line before it counts, while the long line and the phiP after it do not, so the time stays
// 60.
INSTANTIATE_TEST_SUITE_P(
    Lines, PsoFile,
    testing::Values(
        defaults("empty", ""),
        defaults("comments_only", "# a comment\n\nno keys here\n"),
        with(defaults("iterations_only", "Iterations: 500\n"),
             [](PsoCase& c) { c.iterations = 500; c.time = 0; }),
        with(defaults("mse_then_time", "MSE: 0.01\nTime: 10\n"),
             [](PsoCase& c) { c.maxFitness = 0.01f; c.time = 10; }),
        with(defaults("time_zero", "Time: 0"), [](PsoCase& c) { c.time = 0; }),
        with(defaults("time_then_iterations", "Time: 5\nIterations: 3\n"),
             [](PsoCase& c) { c.time = 5; c.iterations = 3; }),
        with(defaults("population_truncates", "Population size: 100.9\n"),
             [](PsoCase& c) { c.populationSize = 100; }),
        with(defaults("population_negative", "Population size: -3.7\n"),
             [](PsoCase& c) { c.populationSize = -3; }),
        defaults("key_case_sensitive", "Omega: 0.5\n"),
        with(defaults("text_before_key", "the new omega: 0.5 (tuned)\n"),
             [](PsoCase& c) { c.omega = 0.5f; }),
        defaults("key_without_colon", "omega 0.5\n"),
        with(defaults("two_keys_one_line", "phiP: 1.5 phiG: 1.25\n"),
             [](PsoCase& c) { c.phiP = 1.5f; c.phiG = 1.25f; }),
        with(defaults("limits", "Lower limit: -2\nUpper limit: 3\n"),
             [](PsoCase& c) { c.lowerLimit = -2; c.upperLimit = 3; }),
        with(defaults("last_wins", "Iterations: 10\nIterations: 20\n"),
             [](PsoCase& c) { c.iterations = 20; c.time = 0; }),
        with(defaults("not_a_number_counts_as_found", "Population size: many\nIterations: soon\n"),
             [](PsoCase& c) { c.time = 0; }),
        with(defaults("line_of_99_is_read", k99 + "\n"),
             [](PsoCase& c) { c.iterations = 7; c.time = 0; }),
        with(defaults("line_of_100_stops_reading", "omega: 0.5\n" + k99 + " \nphiP: 3\n"),
             [](PsoCase& c) { c.omega = 0.5f; }),
        with(defaults("last_line_without_line_feed", "omega: 0.25"),
             [](PsoCase& c) { c.omega = 0.25f; })),
    [](const testing::TestParamInfo<PsoCase>& info) { return std::string(info.param.name); });

// The comparison is exact, spaces included. With the defaults the MSE line comes last, and
// read_key_case relies on that: whatever follows it belongs to an optional key.
TEST(PsoFile, PrintInfoWithDefaults) {
    PsoParameters p;
    testing::internal::CaptureStdout();
    p.PrintInfo();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "PSO parameters info:\n"
              "  Population size: 128\n"
              "  Limits: [-1,1]\n"
              "  Max speed: 2\n"
              "  omega: 0.72984   phiP: 1.49618   phiG: 1.49618\n"
              "  Time: 60\n"
              "  Iterations: 0\n"
              "  MSE: 0\n");
}

// "Checkpoint" takes the rest of its line as the file's name; "Checkpoint
// every" a positive number of seconds. A missing name or a bad interval is
// warned about and ignored; the report shows each key only when it is set.
TEST(PsoFile, CheckpointKeys) {
    // The file name loses the blanks and the carriage return around it but keeps the blank inside.
    // An interval of 0 or -1 is dropped and leaves the default of 60 seconds, whereas an interval
    // without a file is warned about and still stored and reported.
    const struct {
        const char* name;
        std::string content;
        std::string file;   // empty: no checkpoint
        float every;
        std::string warning;  // a part of the warnings, or "" for none
        std::string report;   // the report's lines after "MSE"
    } cases[] = {
        {"absent", "Iterations: 5\n", "", 60.0f, "", ""},
        {"name with blanks around it", "Checkpoint:   runs/long run.ckpt \r\n", "runs/long run.ckpt", 60.0f, "",
         "  Checkpoint: runs/long run.ckpt\n"},
        {"interval", "Checkpoint: c\nCheckpoint every: 2.5\n", "c", 2.5f, "",
         "  Checkpoint: c\n  Checkpoint every: 2.5\n"},
        {"missing name", "Checkpoint:  \n", "", 60.0f,
         "the value of \"Checkpoint\" is missing (a file name is expected); it is ignored", ""},
        {"interval without a file", "Iterations: 5\nCheckpoint every: 5\n", "", 5.0f,
         "line 2: \"Checkpoint every\" has no effect without \"Checkpoint\" (the file to write)",
         "  Checkpoint every: 5\n"},
        {"interval not positive", "Checkpoint: c\nCheckpoint every: 0\nCheckpoint every: -1\n", "c", 60.0f,
         "line 3: the value of \"Checkpoint every\" is not a positive number of seconds: \"-1\"; it is ignored",
         "  Checkpoint: c\n"},
    };
    ScratchDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const PsoParameters p = read_key_case(dir, c.content, c.warning, c.report);
        EXPECT_EQ(p.checkpointFile(), c.file);
        // Exact comparison is fine for these intervals, as 60, 2.5 and 5 have exact float values.
        EXPECT_EQ(p.checkpointEvery, c.every);
    }
}

// "Alpha" takes a number of 0 or more; another value is warned about and
// ignored, and the report shows the key only when it is given.
TEST(PsoFile, AlphaKey) {
    // "Alpha: 0" equals the default and yet appears in the report, so the reader has to remember
    // that the key was given and can't judge by the value. 1e60 is a valid decimal number but too
    // large for a float, and is refused like a negative one.
    const struct {
        const char* content;
        float alpha;
        const char* warning;  // a part of the warnings, or "" for none
        const char* report;   // the report's lines after "MSE"
    } cases[] = {
        {"Iterations: 5\n", 0.0f, "", ""},
        {"Alpha: 0.001\n", 0.001f, "", "  Alpha: 0.001\n"},
        {"Alpha: 0\n", 0.0f, "", "  Alpha: 0\n"},
        {"Alpha: -1\n", 0.0f, "the value of \"Alpha\" is not a number of 0 or more: \"-1\"; it is ignored", ""},
        {"Alpha: 1e60\n", 0.0f, "the value of \"Alpha\" is not a number of 0 or more: \"1e60\"", ""},
    };
    ScratchDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        const PsoParameters p = read_key_case(dir, c.content, c.warning, c.report);
        // Compared exactly, so 0.001 in the file must round to the same float as the literal
        // 0.001f.
        EXPECT_EQ(p.alpha, c.alpha);
    }
}

// The held-out samples' keys: the file's name as written, a patience only as a
// whole number of 1 or more and only with held-out samples, each in the
// report only when given.
TEST(PsoFile, ValidationKeys) {
    // A patience without held-out samples goes back to 0 and out of the report, unlike a
    // checkpoint interval without a file, which is kept. 0 and 2.5 are both refused, and neither
    // is rounded to a usable number.
    const struct {
        const char* name;
        std::string content;
        std::string file;  // empty: no held-out samples
        int patience;
        std::string warning;  // a part of the warnings, or "" for none
        std::string report;   // the report's lines after "MSE"
    } cases[] = {
        {"absent", "Iterations: 5\n", "", 0, "", ""},
        {"both", "Validation samples:  held out.samples \nPatience: 30\n", "held out.samples", 30, "",
         "  Validation samples: held out.samples\n  Patience: 30\n"},
        {"patience without held-out samples", "Iterations: 5\nPatience: 30\n", "", 0,
         "line 2: \"Patience\" has no effect without \"Validation samples\" (the held-out samples file), so it is "
         "ignored",
         ""},
        {"patience not a whole number of 1 or more", "Validation samples: v\nPatience: 0\nPatience: 2.5\n", "v", 0,
         "line 3: the value of \"Patience\" is not a whole number of moves of 1 or more: \"2.5\"; it is ignored",
         "  Validation samples: v\n"},
        {"missing name", "Validation samples:\n", "", 0,
         "the value of \"Validation samples\" is missing (a file name is expected); it is ignored", ""},
    };
    ScratchDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const PsoParameters p = read_key_case(dir, c.content, c.warning, c.report);
        EXPECT_EQ(p.validationGiven, !c.file.empty());
        EXPECT_EQ(std::string(p.validation), c.file);
        EXPECT_EQ(p.patience, c.patience);
        // An accepted patience is at least 1, so 0 in a row can stand for "not given" and the flag
        // follows from the number.
        EXPECT_EQ(p.patienceGiven, c.patience != 0);
    }
}

// Every problem the reading passes over is reported with the file and the line
// and changes nothing that is read; comments, prose, settings with trailing
// words and a long last line stay silent.
TEST(PsoFile, WarningsNameTheFileAndTheLine) {
    // Longer than the 99 characters a line may have. It is harmless when only blank lines follow,
    // as in the first row, and is reported when a setting comes after it, as in the last.
    const std::string long_line(120, 'x');
    // The list as the reader prints it, in the order of its table. A key added to the reader must
    // be added here at the same place, or the "no_key_near" row fails.
    const std::string keys =
        "\"Population size\", \"omega\", \"phiP\", \"phiG\", \"Lower limit\", \"Upper limit\", "
        "\"Iterations\", \"Time\", \"MSE\", \"Seed\", \"Max speed\", \"Neighbours\", \"Checkpoint\", "
        "\"Checkpoint every\", \"Threads\", \"Alpha\", \"Validation samples\", \"Patience\"";
    struct Case {
        const char* name;
        std::string content;
        std::string warnings;  // "F" stands for the file's name
    };
    const Case cases[] = {
        {"silent", "# Iterations: 300 moves\nNote: 3 things to check\nthe new omega: 0.5 (tuned)\n\n"
                   "MSE: 0.01\nphiP: 1.5 phiG: 1.5\nSeed: 4294967295\n" + long_line + "\n\n",
         ""},
        {"other_case", "iterations: 300\n",
         "Warning: PSO parameters file F line 1: \"iterations\" is not a key, so the line is ignored; "
         "did you mean \"Iterations\"? (keys are case-sensitive)\n"},
        {"typo", "# moves\n  Populaton size : 50\n",
         "Warning: PSO parameters file F line 2: \"Populaton size\" is not a key, so the line is "
         "ignored; did you mean \"Population size\"?\n"},
        {"no_key_near", "Learning rate: 0.1\n",
         "Warning: PSO parameters file F line 1: \"Learning rate\" is not a key, so the line is "
         "ignored (the keys are " + keys + ")\n"},
        {"value_not_a_number", "Population size: many\nTime:\n",
         "Warning: PSO parameters file F line 1: the value of \"Population size\" is not a number: "
         "\"many\"; the setting keeps its value 128\n"
         "Warning: PSO parameters file F line 2: the value of \"Time\" is missing; the setting keeps "
         "its value 60\n"},
        {"seed_not_a_whole_number_in_range", "Seed: abc\nSeed: 1.5\nSeed: -3\nSeed: 4294967296\n",
         "Warning: PSO parameters file F line 1: the value of \"Seed\" is not a whole number from 0 to "
         "4294967295: \"abc\"; it is ignored\n"
         "Warning: PSO parameters file F line 2: the value of \"Seed\" is not a whole number from 0 to "
         "4294967295: \"1.5\"; it is ignored\n"
         "Warning: PSO parameters file F line 3: the value of \"Seed\" is not a whole number from 0 to "
         "4294967295: \"-3\"; it is ignored\n"
         "Warning: PSO parameters file F line 4: the value of \"Seed\" is not a whole number from 0 to "
         "4294967295: \"4294967296\"; it is ignored\n"},
        {"long_line_before_more", "omega: 0.5\n" + long_line + "\nphiP: 3\n",
         "Warning: PSO parameters file F line 2: the line has 100 characters or more, which ends the "
         "reading: it and the lines after it are ignored\n"},
    };
    ScratchDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file(c.name, c.content);
        testing::internal::CaptureStderr();
        const PsoParameters p(path);
        std::string expected = c.warnings;
        // Puts the real path in place of each "F". Only the letter is replaced, at + 1 skipping
        // the blank before it, and the search then starts again; it ends because the inserted path
        // does not itself contain " F line".
        for (size_t at; (at = expected.find(" F line")) != std::string::npos;) expected.replace(at + 1, 1, path);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), expected);
        // Holds in all rows: neither the misspelled "Populaton size : 50" nor "Population size:
        // many" may change the default.
        EXPECT_EQ(p.populationSize, 128);
        // Only the first row has a valid seed; the four bad seeds of another row must leave the
        // flag unset.
        EXPECT_EQ(p.seedGiven, std::string(c.name) == "silent");
    }
    // 4294967295 is the largest 32-bit unsigned value, one below the 4294967296 refused above. A
    // seed parsed through a float would be rounded up to that number, and one through a signed int
    // would not fit.
    const PsoParameters largest(dir.file("largest", "Seed: 4294967295\n"));
    EXPECT_EQ(largest.seed, 4294967295u);
}

// The reference's PSO parameters table (docs/reference.md) is the reader's
// table of keys: the same keys in the same order, each with the default the
// reader starts from ("none" for a key without one; a row of two keys gives
// two defaults, "-1, 1"), and a documented key is never warned about as a
// misspelling.
TEST(PsoFile, DocumentedKeysAreTheTable) {
    const std::string reference = read_file(SWARMNET_SOURCE_DIR "/docs/reference.md");
    const size_t table = reference.find("| key | default | meaning |");
    // Has to stop the test, since substr with npos below would throw an exception instead of
    // saying that the table's header has changed.
    ASSERT_NE(table, std::string::npos);
    std::vector<std::string> documented, documented_defaults;
    std::istringstream rows(reference.substr(table));
    std::string row;
    std::getline(rows, row);  // the header
    std::getline(rows, row);  // the rule under it
    // rfind with position 0 looks only at the start of the row, so the loop ends at the first line
    // that does not begin with "|", which is the end of the table.
    for (; std::getline(rows, row) && row.rfind("|", 0) == 0;) {
        const size_t end_of_keys = row.find('|', 1);
        // Keys are taken from the first column only, so names in backquotes in the meaning column
        // are not counted as keys. The defaults are the text between the second and third bars.
        const std::string first_column = row.substr(0, end_of_keys);
        const std::string defaults = row.substr(end_of_keys + 1, row.find('|', end_of_keys + 1) - end_of_keys - 1);
        const std::regex key("`([^`]+)`");
        // Where this row's keys begin in the list, so that its defaults are paired with its own
        // keys and not with those of earlier rows.
        const size_t first = documented.size();
        for (std::sregex_iterator m(first_column.begin(), first_column.end(), key), end; m != end; ++m) {
            documented.push_back((*m)[1].str());
        }
        std::istringstream pieces(defaults);
        for (size_t k = first; k < documented.size(); ++k) {
            std::string piece;
            // Each key but the row's last takes the text up to the next comma, and the last takes
            // the rest. For two keys with "-1, 1" the pieces are " -1" and " 1"; a single key
            // takes the whole cell.
            if (k + 1 < documented.size()) {
                std::getline(pieces, piece, ',');
            } else {
                std::getline(pieces, piece);
            }
            std::istringstream words(piece);
            std::string word;
            // Keeps the first word only, which removes the blanks around the default and lets the
            // cell carry a remark after it. An empty piece gives "" and fails the comparison
            // below.
            words >> word;
            documented_defaults.push_back(word);
        }
    }
    std::vector<std::string> names, defaults;
    const PsoParameters start;
    for (const PsoKey& key : pso_keys()) {
        names.push_back(key.name);
        std::ostringstream text;
        // A key without a numeric default has an empty `number`, which must be tested before the
        // call. Numbers are printed in the stream's default format, so the document has to write
        // 60 and not 60.0.
        if (key.number) {
            text << key.number(start);
        } else {
            text << "none";
        }
        defaults.push_back(text.str());
    }
    // Comparing whole vectors checks the order and the count as well as the names, so a key
    // missing on either side fails.
    EXPECT_EQ(documented, names);
    EXPECT_EQ(documented_defaults, defaults);

    // Feeds every documented name back to the reader. Other warnings are tolerated here, because
    // the value 1 need not suit each key; only the "is not a key" message counts as a failure.
    std::string content;
    for (const std::string& name : documented) content += name + ": 1\n";
    ScratchDir dir;
    testing::internal::CaptureStderr();
    const PsoParameters p(dir.file("documented", content));
    const std::string warnings = testing::internal::GetCapturedStderr();
    EXPECT_EQ(warnings.find("is not a key"), std::string::npos) << warnings;
}
