// The error exit, random vectors and vector statistics.
#include <cmath>
#include <cstdlib>

#include "test_support.h"
#include "util.h"

TEST(ErrorExit, ThrowsTheMessageAndCode) {
    try {
        error("Wrong boundary", -113);
    } catch (const swarmnet::Error& failure) {
        EXPECT_STREQ(failure.what(), "Wrong boundary");
        EXPECT_EQ(failure.code, -113);
        // The status is the code modulo 256, so -113 becomes -113 + 256 = 143.
        EXPECT_EQ(failure.status(), 143);
    }
}

// The command line's main ends the process with the message and the code.
TEST(ErrorExit, WritesMessageAndExitsWithCodeModulo256) {
    EXPECT_EXIT(AS_MAIN(error("Wrong boundary", -113)), testing::ExitedWithCode(143), "^Wrong boundary\n$");
    // An empty message still writes its newline, and -3 wraps to 256 - 3 = 253.
    EXPECT_EXIT(AS_MAIN(error("", -3)), testing::ExitedWithCode(253), "^\n$");
}

TEST(RandomGenerator, ReproducesTheCLibrarySequence) {
    // The seeds include zero, the first value past the signed int range (2147483648) and the
    // largest 32-bit unsigned value.
    for (unsigned seed : {0u, 1u, 42u, 1767070000u, 2147483648u, 4294967295u}) {
        SCOPED_TRACE(seed);
        srand(seed);
        random_seed(test_random(), seed);
        for (int i = 0; i < 5000; ++i) ASSERT_EQ(random_draw(test_random()), rand()) << "draw " << i;
    }
}

// A death test's child is a fresh process, in which neither generator has been
// seeded: both must start as seed 1 does.
TEST(RandomGenerator, StartsLikeAnUnseededCLibrary) {
    // Runs in the death test's child, so the result travels back as the exit code: 1 at the first
    // difference, 0 when all 1000 draws agree.
    auto compare_unseeded = [] {
        for (int i = 0; i < 1000; ++i) {
            if (random_draw(test_random()) != rand()) exit(1);
        }
        exit(0);
    };
    EXPECT_EXIT(compare_unseeded(), testing::ExitedWithCode(0), "");
}

TEST(RandomGenerator, BatchesContinueTheSameSequence) {
    srand(99);
    random_seed(test_random(), 99);
    std::vector<int> batch(10000);
    // Nothing is reseeded between counts, so each batch starts where the last batch and its one
    // single draw stopped: at draws 0, 2, 36, 71, 107, 4203 and 8300.
    for (int count : {1, 33, 34, 35, 4095, 4096, 4097}) {
        SCOPED_TRACE(count);
        random_draws(test_random(), batch.data(), count);
        for (int i = 0; i < count; ++i) ASSERT_EQ(batch[i], rand()) << "draw " << i;
        ASSERT_EQ(random_draw(test_random()), rand()) << "single draws continue after a batch";
    }
}

// A jump lands where kRandomJump draws would, from any slot of the ring, and
// drawing from a copy of the state leaves the program's generator alone.
TEST(RandomGenerator, JumpsAheadAsFarAsItsDrawsWouldGo) {
    // Room for two jumps and 100 more draws, so the last 100 entries are what the twice-jumped
    // copy must produce.
    std::vector<int> drawn(2 * kRandomJump + 100);
    for (int before : {0, 1, 33, 4099}) {
        SCOPED_TRACE(before);
        random_seed(test_random(), 5);
        for (int i = 0; i < before; ++i) random_draw(test_random());
        // The copy must be taken before the draws below, so that both states start from the same
        // position.
        RandomState jumped = test_random();
        random_draws(test_random(), drawn.data(), static_cast<int>(drawn.size()));
        random_jump(jumped);
        random_jump(jumped);
        std::vector<int> after(100);
        random_draws(jumped, after.data(), 100);
        EXPECT_EQ(after, std::vector<int>(drawn.end() - 100, drawn.end()));
        srand(5);
        // Moves rand() past the same before + drawn.size() draws; the jumps and the 100 draws on
        // the copy must not count.
        for (size_t i = 0; i < before + drawn.size(); ++i) rand();
        EXPECT_EQ(random_draw(test_random()), rand());
    }
}

TEST(RandomVector, DrawsWithinLimitsInOrder) {
    random_seed(test_random(), 7);
    const std::vector<float> values = generate_random_vector(test_random(), 1000, -1.0f, 1.0f);
    ASSERT_EQ(values.size(), 1000u);
    for (float v : values) {
        EXPECT_GE(v, -1.0f);
        EXPECT_LE(v, 1.0f);
    }
    random_seed(test_random(), 7);
    const double first = random_draw(test_random());
    // A draw maps linearly onto the limits: 0 gives -1 and 2147483647 gives 1. Element 0 must use
    // the first draw after seeding.
    EXPECT_FLOAT_EQ(values[0], static_cast<float>(-1.0 + 2.0 * first / 2147483647.0));
}

TEST(RandomVector, EdgeCases) {
    EXPECT_EQ(generate_random_vector(test_random(), 3, 2.0f, 2.0f), std::vector<float>(3, 2.0f));
    random_seed(test_random(), 11);
    // Records the first draw for seed 11; after reseeding, the same value must still come next
    // once both empty vectors are made.
    const int before = random_draw(test_random());
    random_seed(test_random(), 11);
    EXPECT_TRUE(generate_random_vector(test_random(), 0, -1.0f, 1.0f).empty());
    EXPECT_TRUE(generate_random_vector(test_random(), -5, -1.0f, 1.0f).empty());
    EXPECT_EQ(random_draw(test_random()), before) << "empty vectors must draw nothing";
    for (float v : generate_random_vector(test_random(), 100, 1.0f, -1.0f)) {  // swapped limits
        EXPECT_GE(v, -1.0f);
        EXPECT_LE(v, 1.0f);
    }
}

TEST(VectorStatistics, MeanAbsMeanMaxStdev) {
    const std::vector<float> v = {1.0f, -3.0f, 2.0f, NAN};
    const std::vector<float> finite = {1.0f, -3.0f, 2.0f, 4.0f};
    EXPECT_FLOAT_EQ(vector_mean(finite), 1.0f);
    EXPECT_FLOAT_EQ(vector_abs_mean(finite), 2.5f);
    EXPECT_FLOAT_EQ(vector_max(v), 2.0f) << "NaN elements are passed over";
    // Divides by the count, not the count less one: around the mean 1 the squared deviations are
    // 0, 16, 1 and 9, and 26 / 4 = 6.5.
    EXPECT_FLOAT_EQ(vector_stdev(finite), std::sqrt(6.5f));
    // With no elements the maximum is the lowest finite float, whereas the mean and deviation are
    // NaN.
    EXPECT_FLOAT_EQ(vector_max({}), -3.40282347e38f);
    EXPECT_TRUE(std::isnan(vector_mean({})));
    EXPECT_TRUE(std::isnan(vector_stdev({})));
}
