// The population's file formats: the network configuration reader, the
// training samples (read by samples_file.cpp), and the network file's save
// (through file_save.cpp) and load. Every reader refuses what it cannot use
// with a message naming the file and the value.
#include "NN.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <locale>
#include <type_traits>

#include "file_save.h"
#include "mpi_job.h"
#include "network_file.h"
#include "samples_file.h"
#include "util.h"

// ---- network configuration and training samples ---------------------------------

std::vector<int> read_network_config(const std::string& fileName) {
    std::vector<int> layers;
    std::ifstream file(fileName);
    if (!file.is_open()) error("Error opening file: " + fileName, -3);
    file.imbue(std::locale::classic());
    int layer = 0;
    while (file >> layer) layers.push_back(layer);
    // A folder opens, and its reads fail: not to be taken for an empty file.
    const int read_failure = file.bad() ? errno : 0;

    const std::string where = "Error in network configuration file " + fileName + ": ";
    if (read_failure != 0) refuse_unreadable(where, read_failure, -3);
    if (layers.size() < 2) {
        error(where + "it gives " + std::to_string(layers.size()) +
                  " layer size(s), but a network needs at least two (the input size first, "
                  "the output size last)",
              -4);
    }
    for (size_t l = 0; l < layers.size(); ++l) {
        if (layers[l] < 1) {
            error(where + "layer size " + std::to_string(l + 1) + " is " +
                      std::to_string(layers[l]) + ", but every layer needs at least 1 neuron",
                  -5);
        }
    }
    const int64_t weights = num_weights_64(static_cast<int>(layers.size()), layers.data());
    if (weights > kMaxIndex) {
        error(where + "these layer sizes need more weights per network than the 2147483647 "
                      "supported",
              -6);
    }
    return layers;
}

void NeuralNetworks::readInNNetConfig(std::string fileName) { h_layers_ = read_network_config(fileName); }

void NeuralNetworks::readInTrainingData(std::string fileName) {
    TrainingSamples samples = read_training_samples(fileName, h_layers_.front(), h_layers_.back());
    in_ranges_ = std::move(samples.in_ranges);
    h_out_ranges_ = std::move(samples.out_ranges);
    h_targets_ = std::move(samples.targets);
    h_inputs_ = scaleInputData(std::move(samples.inputs));
}

NeuralNetworks::NeuralNetworks(std::string nnetConfigFile, std::string trainingDataFile,
                               std::string psoConfigFile, const PopulationSetup& setup) {
    readJobInputs(nnetConfigFile, trainingDataFile, psoConfigFile);
    buildPopulation(psoConfigFile, setup);
}

// In a job of several processes rank 0 alone reads the three files, so they
// need exist only where it runs, and an input error is its own: it ends the
// job with its message, printed once. Every process then receives the layer
// sizes, the ranges and the PSO settings, so all train with rank 0's, and its
// contiguous share of the samples (shares differ by at most one); the errors
// are summed over all shares. A regular samples file is read twice there,
// first to check it and count its samples, then to send the shares as the
// reading goes, so that no process holds more than its share. A job of one
// reads the files and keeps every sample.
void NeuralNetworks::readJobInputs(const std::string& nnetConfigFile,
                                   const std::string& trainingDataFile,
                                   const std::string& psoConfigFile) {
    mpi_job::StreamedSamples streamed;
    if (mpi_job::rank() == 0) {
        readInNNetConfig(nnetConfigFile);
        streamed = mpi_job::check_samples_to_stream(trainingDataFile, getInputSize(), getOutputSize());
        if (streamed.file.empty()) {
            readInTrainingData(trainingDataFile);
        } else {
            in_ranges_ = streamed.in_ranges;
            h_out_ranges_ = streamed.out_ranges;
        }
        const int64_t samples = streamed.file.empty() ? getNumSamples() : streamed.samples;
        if (samples > INT_MAX) {
            error("Population too large: the training samples file holds " + std::to_string(samples) +
                      " samples, more than the 2147483647 supported; use fewer samples",
                  -15);
        }
        if (samples < mpi_job::size()) {
            error("The training samples file holds " + std::to_string(samples) +
                      " samples, fewer than the " + std::to_string(mpi_job::size()) +
                      " processes of this job, which each need at least one; start fewer "
                      "processes",
                  -66);
        }
        if (!psoConfigFile.empty()) psoParameters_ = PsoParameters(psoConfigFile);
        // Held-out samples are few: every process holds them whole.
        if (psoParameters_.validationGiven) {
            TrainingSamples held_out =
                read_training_samples(psoParameters_.validation, getInputSize(), getOutputSize());
            heldOutInputs_ = std::move(held_out.inputs);
            heldOutTargets_ = std::move(held_out.targets);
        }
    }
    // Every process makes these exchanges, whatever its own command line names.
    static_assert(std::is_trivially_copyable_v<PsoParameters>,
                  "the PSO settings travel as the bytes of the structure");
    mpi_job::share_from_first_rank(h_layers_);
    mpi_job::share_from_first_rank(in_ranges_);
    mpi_job::share_from_first_rank(h_out_ranges_);
    mpi_job::share_bytes_from_first_rank(&psoParameters_, sizeof psoParameters_);
    if (psoParameters_.validationGiven) {
        mpi_job::share_from_first_rank(heldOutInputs_);
        mpi_job::share_from_first_rank(heldOutTargets_);
        heldOutGiven_ = true;
        patience_ = psoParameters_.patienceGiven ? psoParameters_.patience : 0;
    }
    jobSamples_ = mpi_job::send_sample_shares(
        h_inputs_, h_targets_, getInputSize(), getOutputSize(), streamed,
        [this](std::vector<float> inputs) { return scaleInputData(std::move(inputs)); });
    penaltySamples_ = jobSamples_;  // the weight penalty divides by the job's samples
}

// ---- network file ---------------------------------------------------------------

const SavedFileKind kNetworkFile{"network file", -55, -56};

void check_network_file_writable(const std::string& fileName) {
    if (mpi_job::rank() != 0) return;  // only rank 0 writes the network file
    check_file_writable(fileName, kNetworkFile.cannot_open_code);
}

void save_network_file(const std::string& fileName,
                       const std::function<std::vector<unsigned char>()>& make_bytes) {
    save_file(fileName, kNetworkFile, make_bytes);
}

std::vector<unsigned char> network_file_bytes(const std::vector<int>& layers, const float* weights,
                                              const std::vector<float>& in_ranges,
                                              const std::vector<float>& out_ranges) {
    const int L = static_cast<int>(layers.size());
    const size_t W = static_cast<size_t>(num_weights(L, layers.data()));
    std::vector<unsigned char> bytes(sizeof(int) * (1 + layers.size()) +
                                     sizeof(float) * (W + in_ranges.size() + out_ranges.size()));
    unsigned char* at = bytes.data();
    auto put = [&at](const void* data, size_t size) {
        if (size > 0) std::memcpy(at, data, size);
        at += size;
    };
    put(&L, sizeof(int));
    put(layers.data(), sizeof(int) * layers.size());
    put(weights, sizeof(float) * W);
    put(in_ranges.data(), sizeof(float) * in_ranges.size());
    put(out_ranges.data(), sizeof(float) * out_ranges.size());
    return bytes;
}

// A new file, or an existing regular file with one name, replaces the old one
// only once it is complete and on disk, so a failed save never damages the
// existing network; devices, FIFOs, files with several hard links and files
// the folder will not let this user replace are written in place, where
// replacing the name would break what the user set up or is not allowed.
// Symbolic links are followed in both cases, and the file opened is the one
// checked.
void NeuralNetworks::saveWeights(std::string fileName) {
    // With held-out samples the network kept is the one of the least
    // held-out error, not of the least training error; every process of a
    // job has the same checks, so none needs the others to choose it.
    const bool held_out_kept = heldOutGiven_ && validation_.found;
    if (mpi_job::rank() != 0) {  // rank 0 writes; the others only help choose the network
        if (!held_out_kept) bestNetworkIndex();
        return;
    }
    save_network_file(fileName, [&] {
        if (held_out_kept) {
            return network_file_bytes(h_layers_, validation_.best_position.data(), in_ranges_, h_out_ranges_);
        }
        const size_t best_mse_index = static_cast<size_t>(bestNetworkIndex());
        return network_file_bytes(h_layers_, h_weights_.data() + best_mse_index * getNumWeights(),
                                  in_ranges_, h_out_ranges_);
    });
}

namespace {

// Reads `count` values into `out` in chunks of at most 1 MiB, so that until
// the last value has arrived the memory taken is what was sent plus one chunk,
// not what a damaged or hostile file announces. The chunks are joined into
// `out` (allocated once, to its exact size) only when all of them are in.
// Adds the bytes read to `received`; false on a short read.
template <class T>
bool read_values(std::istream& file, std::vector<T>& out, int64_t count, int64_t& received) {
    constexpr int64_t kStep = (int64_t{1} << 20) / sizeof(T);
    out.clear();
    std::vector<std::vector<T>> chunks;
    for (int64_t done = 0; done < count;) {
        const int64_t step = std::min(count - done, kStep);
        std::vector<T>& chunk = chunks.emplace_back(static_cast<size_t>(step));
        file.read(reinterpret_cast<char*>(chunk.data()), static_cast<std::streamsize>(step * sizeof(T)));
        received += file.gcount();
        if (file.gcount() != static_cast<std::streamsize>(step * sizeof(T))) return false;
        done += step;
    }
    if (chunks.size() == 1) {
        out = std::move(chunks.front());
        return true;
    }
    out.reserve(static_cast<size_t>(count));
    for (const std::vector<T>& chunk : chunks) out.insert(out.end(), chunk.begin(), chunk.end());
    return true;
}

}  // namespace

NetworkFile read_network_file(const std::string& weightsFile) {
    NetworkFile network;
    std::ifstream file(weightsFile, std::ios::binary);
    if (!file.is_open()) error("Error opening file: " + weightsFile, -38);

    // A regular file's length is known, and every size is checked against it
    // before anything is allocated. A pipe's or a device's is not: its fields
    // are read as they arrive, and only a short read is refused. Bytes after
    // the output ranges are ignored either way.
    struct stat info {};
    const int64_t file_bytes =
        ::stat(weightsFile.c_str(), &info) == 0 && S_ISREG(info.st_mode) ? info.st_size : -1;
    int64_t received = 0;
    const std::string where = "Error in network file " + weightsFile + ": ";
    auto too_short = [&](int64_t announced) {
        if (file_bytes >= 0) {
            error(where + "its layer sizes announce " + std::to_string(announced) +
                      " bytes, but the file has " + std::to_string(file_bytes) +
                      " bytes; it is damaged or not a network file",
                  -39);
        }
        error(where + "it ends after " + std::to_string(received) +
                  " bytes, but its layer sizes announce " + std::to_string(announced) +
                  " bytes; it is damaged or not a network file",
              -39);
    };
    auto read_field = [&](auto& out, int64_t count, int64_t announced) {
        if (file_bytes >= 0 && announced > file_bytes) too_short(announced);
        if (!read_values(file, out, count, received)) too_short(announced);
    };

    std::vector<int> numLayers;
    read_field(numLayers, 1, 4);
    if (numLayers[0] < 2) {
        error(where + "it announces " + std::to_string(numLayers[0]) +
                  " layers, but a network has at least two",
              -40);
    }
    const int64_t L = numLayers[0];
    read_field(network.layers, L, 4 * (1 + L));
    for (int l = 0; l < L; ++l) {
        if (network.layers[l] < 1) {
            error(where + "layer size " + std::to_string(l + 1) + " is " +
                      std::to_string(network.layers[l]) + ", but every layer needs at least 1 neuron",
                  -41);
        }
    }
    const int64_t weights = num_weights_64(static_cast<int>(L), network.layers.data());
    if (weights > kMaxIndex) {
        error(where + "its layer sizes need more weights than the 2147483647 supported", -42);
    }
    const int64_t I = network.layers.front();
    const int64_t O = network.layers.back();
    const int64_t announced = 4 * (1 + L + weights + 2 * I + 2 * O);
    read_field(network.weights, weights, announced);
    read_field(network.in_ranges, 2 * I, announced);
    read_field(network.out_ranges, 2 * O, announced);
    // Ranges that the training refuses would make every answer NaN or infinite.
    const std::string too_wide = first_range_too_wide(network.in_ranges, network.out_ranges);
    if (!too_wide.empty()) error(where + too_wide + "; the network would answer NaN", -39);
    return network;
}

NeuralNetworks::NeuralNetworks(std::string weightsFile) {
    NetworkFile network = read_network_file(weightsFile);
    psoParameters_.populationSize = 1;
    lastLayerLinear_ = false;
    h_layers_ = std::move(network.layers);
    h_weights_ = std::move(network.weights);
    in_ranges_ = std::move(network.in_ranges);
    h_out_ranges_ = std::move(network.out_ranges);
    h_output_.reset(new float[getWidestLayer()]);
    h_temp_output_.reset(new float[getWidestLayer()]);
}
