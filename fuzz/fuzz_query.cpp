// Fuzzes the query mode's reading of standard input against a fixed 3-input,
// 2-output network.
#include <sstream>
#include <string>
#include <vector>

#include "NN.h"
#include "driver.h"
#include "fuzz_support.h"

namespace {

std::string network_bytes() {
    const std::vector<int> layers = {3, 4, 2};
    std::vector<float> floats;
    // One bias and one weight per incoming link: 4 hidden neurons take 1+3 each and 2 outputs 1+4
    // each, so 26 floats, cycling from -0.3 to 0.3.
    for (int i = 0; i < 4 * 4 + 5 * 2; ++i) floats.push_back(0.1f * static_cast<float>(i % 7) - 0.3f);
    for (int k = 0; k < 3; ++k) floats.insert(floats.end(), {-1.0f, 2.0f});
    for (int k = 0; k < 2; ++k) floats.insert(floats.end(), {0.0f, 100.0f});
    std::string bytes;
    const int count = static_cast<int>(layers.size());
    // Raw native-endian fields without padding: 4 bytes of count, 12 of layer sizes, 144 for the
    // 36 floats, 160 in all.
    bytes.append(reinterpret_cast<const char*>(&count), 4);
    bytes.append(reinterpret_cast<const char*>(layers.data()), 4 * layers.size());
    bytes.append(reinterpret_cast<const char*>(floats.data()), 4 * floats.size());
    return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Built on the first input only and reused by later ones; each static needs the one before it.
    static const std::string bytes = network_bytes();
    static const FuzzFile file(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    static NeuralNetworks nets(file.path());
    // The explicit size keeps zero bytes inside the input.
    std::istringstream input(std::string(reinterpret_cast<const char*>(data), size));
    Silence silence;
    try {
        answer_queries(nets, input);
    } catch (const swarmnet::Error&) {
    }
    return 0;
}
