// The network configuration file and the network file as functions over plain
// data: the readers return what the file holds, the save writes what it is
// given. The population and the library both build on them.
#pragma once

#include <functional>
#include <string>
#include <vector>

// What a network file holds: one network's layer sizes, weights and ranges.
struct NetworkFile {
    std::vector<int> layers;        // L sizes, input layer first
    std::vector<float> weights;     // W
    std::vector<float> in_ranges;   // 2 x I
    std::vector<float> out_ranges;  // 2 x O
};

// The layer sizes of a network configuration file: at least two, each at least
// 1, and a weight count that fits 32-bit indices. A refusal throws (error())
// with the file's name.
std::vector<int> read_network_config(const std::string& fileName);

// A network file, as the network query mode loads it: every size is checked
// against a regular file's length before anything is allocated, a pipe's
// fields as they arrive. A refusal throws with the file's name.
NetworkFile read_network_file(const std::string& fileName);

// The bytes of a network file: L, the L layer sizes, the W weights at
// `weights`, then the 2I input and 2O output ranges, in the machine's layout.
std::vector<unsigned char> network_file_bytes(const std::vector<int>& layers, const float* weights,
                                              const std::vector<float>& in_ranges,
                                              const std::vector<float>& out_ranges);

// Saves a network file under `fileName`: a name that cannot be a new file or
// names a folder is refused (-55) before `make_bytes` is called; the file is
// then replaced only once its new content is complete and on disk, or written
// in place where it cannot be replaced. A failed write throws (-56).
void save_network_file(const std::string& fileName,
                       const std::function<std::vector<unsigned char>()>& make_bytes);
