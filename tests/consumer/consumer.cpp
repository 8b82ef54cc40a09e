// Trains xor from memory through the installed library's public header and
// prints the trained network's answers: a check that the installed headers,
// library and package config are complete.
#include <swarmnet/swarmnet.h>

#include <cstdio>
#include <vector>

int main() {
    swarmnet::Samples xor_samples;
    xor_samples.inputs = 2;
    xor_samples.outputs = 1;
    xor_samples.in_ranges = {0, 1, 0, 1};
    xor_samples.out_ranges = {0, 1};
    xor_samples.x = {0, 0, 0, 1, 1, 0, 1, 1};
    xor_samples.y = {0, 1, 1, 0};
    PsoParameters settings;  // the defaults of a run without a PSO file
    settings.iterations = 200;
    settings.time = 0;
    settings.neighboursGiven = true;  // as examples/xor/xor.pso
    settings.neighbours = 2;
    settings.seedGiven = true;
    settings.seed = 7;
    try {
        const swarmnet::Training t = swarmnet::train({2, 3, 1}, xor_samples, settings);
        const std::vector<float> answers = swarmnet::predict(t.best, xor_samples.x.data(), 4);
        for (int s = 0; s < 4; ++s) {
            std::printf("%g xor %g: %.3f\n", xor_samples.x[2 * s], xor_samples.x[2 * s + 1], answers[s]);
        }
        std::printf("best mse %g\n", t.best_mse);
        return t.best_mse < 0.01f ? 0 : 1;
    } catch (const swarmnet::Error& failure) {
        std::fprintf(stderr, "%s (code %d)\n", failure.what(), failure.code);
        return 2;
    }
}
