// Times the training samples reader on one file, for read_speed.py: prints the
// seconds one read took, of the fast reader or (--stream) of the stream reader.
//
//     bench_read FILE INPUTS OUTPUTS [--stream]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "samples_file.h"

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s FILE INPUTS OUTPUTS [--stream]\n", argv[0]);
        return 2;
    }
    const std::string file = argv[1];
    const int inputs = std::atoi(argv[2]);
    const int outputs = std::atoi(argv[3]);
    const bool stream = argc > 4 && std::strcmp(argv[4], "--stream") == 0;
    const auto start = std::chrono::steady_clock::now();
    const TrainingSamples samples = stream ? read_training_samples_by_stream(file, inputs, outputs)
                                           : read_training_samples(file, inputs, outputs);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("seconds=%.6f samples=%zu\n", seconds,
                samples.inputs.size() / static_cast<size_t>(inputs));
    return 0;
}
