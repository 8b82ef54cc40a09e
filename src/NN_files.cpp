// The population's file formats: the network configuration and training
// samples readers, and the network file's save and load. Every reader refuses
// what it cannot use with a message naming the file and the value.
#include "NN.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <limits>
#include <locale>
#include <streambuf>

#include "mpi_job.h"
#include "util.h"

// ---- network configuration and training samples ---------------------------------

void NeuralNetworks::readInNNetConfig(std::string fileName) {
    std::ifstream file(fileName);
    if (!file.is_open()) error("Error opening file: " + fileName, -3);
    file.imbue(std::locale::classic());
    int layer = 0;
    while (file >> layer) h_layers_.push_back(layer);

    const std::string where = "Error in network configuration file " + fileName + ": ";
    if (h_layers_.size() < 2) {
        error(where + "it gives " + std::to_string(h_layers_.size()) +
                  " layer size(s), but a network needs at least two (the input size first, "
                  "the output size last)",
              -4);
    }
    for (size_t l = 0; l < h_layers_.size(); ++l) {
        if (h_layers_[l] < 1) {
            error(where + "layer size " + std::to_string(l + 1) + " is " +
                      std::to_string(h_layers_[l]) + ", but every layer needs at least 1 neuron",
                  -5);
        }
    }
    const int64_t weights = num_weights_64(getNumLayers(), h_layers_.data());
    if (weights > kMaxIndex) {
        error(where + "these layer sizes need more weights per network than the 2147483647 "
                      "supported",
              -6);
    }
}

namespace {

// A whole text file in memory, read as a stream whose position is always known
// (a pipe's is not), so that a reader can quote the text where it stopped.
class TextBuffer : public std::streambuf {
public:
    explicit TextBuffer(std::string text) : text_(std::move(text)) {
        setg(&text_[0], &text_[0], &text_[0] + text_.size());
    }
    size_t position() const { return static_cast<size_t>(gptr() - eback()); }
    // The text from `from` to the end of its line, cut to 40 characters.
    std::string quote(size_t from) const {
        const size_t end = std::min(text_.find_first_of("\r\n", from), from + 40);
        return text_.substr(from, end - from);
    }

private:
    std::string text_;
};

std::string read_whole(std::ifstream& file) {
    std::string text;
    char chunk[1 << 16];
    while (file.read(chunk, sizeof chunk) || file.gcount() > 0) {
        text.append(chunk, static_cast<size_t>(file.gcount()));
    }
    return text;
}

}  // namespace

void NeuralNetworks::readInTrainingData(std::string fileName) {
    std::ifstream source(fileName, std::ios::binary);
    if (!source.is_open()) error("Error opening file: " + fileName, -7);
    TextBuffer text(read_whole(source));
    source.close();
    std::istream file(&text);
    file.imbue(std::locale::classic());
    const std::string where = "Error in training samples file " + fileName + ": ";

    int num_in = 0;
    int num_out = 0;
    if (!(file >> num_in >> num_out)) {
        error(where + "it must begin with two integers, the number of inputs and the number "
                      "of outputs",
              -8);
    }
    if (num_in != h_layers_.front()) {
        error("Input size from config file does not match data input size", -149);
    }
    if (num_out != h_layers_.back()) {
        error("Output size from config file does not match data output size", -149);
    }

    in_ranges_.assign(2 * static_cast<size_t>(num_in), 0.0f);
    for (int i = 0; i < num_in; ++i) {
        if (!(file >> in_ranges_[2 * i] >> in_ranges_[2 * i + 1])) {
            error(where + "the range of input " + std::to_string(i + 1) +
                      " is not two numbers (lower bound, upper bound)",
                  -9);
        }
        if (in_ranges_[2 * i] == in_ranges_[2 * i + 1]) {
            error(where + "the range of input " + std::to_string(i + 1) +
                      " has equal bounds, so its values cannot be scaled; give a lower bound "
                      "different from the upper bound",
                  -13);
        }
    }
    h_out_ranges_.assign(2 * static_cast<size_t>(num_out), 0.0f);
    for (int k = 0; k < num_out; ++k) {
        if (!(file >> h_out_ranges_[2 * k] >> h_out_ranges_[2 * k + 1])) {
            error(where + "the range of output " + std::to_string(k + 1) +
                      " is not two numbers (lower bound, upper bound)",
                  -9);
        }
    }

    // Only the first value of a sample may end the data; a sample cut short or
    // holding text that is not a number is refused.
    const std::string sample_shape = "each sample is " + std::to_string(num_in) +
                                     " input values, then " + std::to_string(num_out) +
                                     " target values";
    long sample = 0;
    float value = 0.0f;
    auto next_value = [&]() {
        if (!(file >> value)) {
            error(where + "sample " + std::to_string(sample) +
                      " is incomplete or holds text that is not a number (or a number out of "
                      "the range of a 32-bit float) (" + sample_shape + ")",
                  -10);
        }
        return value;
    };
    // Where the samples end at text rather than at the end of the file, the
    // user is told what stopped them; the samples before it are kept.
    std::string stopped_at;
    for (;;) {
        file >> std::ws;
        if (file.eof()) break;
        const size_t start = text.position();
        if (!(file >> value)) {
            // Stream extraction stores the largest float for a number out of range.
            const bool out_of_range = std::fabs(value) == std::numeric_limits<float>::max();
            stopped_at = "reading stopped at sample " + std::to_string(sample + 1) + ", at \"" +
                         text.quote(start) + "\", which is " +
                         (out_of_range ? "a number out of the range of a 32-bit float"
                                       : "not a number");
            break;
        }
        ++sample;
        h_inputs_.push_back(value);
        for (int i = 1; i < num_in; ++i) h_inputs_.push_back(next_value());
        for (int k = 0; k < num_out; ++k) h_targets_.push_back(next_value());
    }
    if (sample == 0) {
        error(where + "it holds no complete sample (" + sample_shape + ")" +
                  (stopped_at.empty() ? "" : "; " + stopped_at),
              -11);
    }
    if (!stopped_at.empty()) {
        warning("training samples file " + fileName + ": " + stopped_at + "; the " +
                std::to_string(sample) +
                (sample == 1 ? " sample before it is used" : " samples before it are used"));
    }
    h_inputs_ = scaleInputData(h_inputs_);
}

// ---- network file ---------------------------------------------------------------

namespace {

void append_bytes(std::vector<unsigned char>& out, const void* data, size_t bytes) {
    const unsigned char* begin = static_cast<const unsigned char*>(data);
    out.insert(out.end(), begin, begin + bytes);
}

// Writes all of `data` to `fd`, retrying short writes; false on failure.
bool write_all(int fd, const unsigned char* data, size_t bytes) {
    while (bytes > 0) {
        const ssize_t written = ::write(fd, data, bytes);
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += written;
        bytes -= static_cast<size_t>(written);
    }
    return true;
}

std::string folder_of(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

// Writes the network file through a temporary file in the same folder that is
// renamed over the target only once every byte is written and closed, so a
// failed save never reports success and never damages an existing file.
void NeuralNetworks::saveWeights(std::string fileName) {
    if (mpi_job::rank() != 0) {  // rank 0 writes; the others only help choose the network
        bestNetworkIndex();
        return;
    }
    struct stat target {};
    const bool is_folder = ::stat(fileName.c_str(), &target) == 0 && S_ISDIR(target.st_mode);
    std::string temporary = fileName + ".XXXXXX";
    const int fd = is_folder ? -1 : ::mkstemp(&temporary[0]);
    if (fd < 0) error("Error opening file: " + fileName, -55);
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd, 0666 & ~mask);  // the permissions a plain file creation would give

    const int best_mse_index = bestNetworkIndex();
    const int L = getNumLayers();
    const int W = getNumWeights();
    std::vector<unsigned char> bytes;
    append_bytes(bytes, &L, sizeof(int));
    append_bytes(bytes, h_layers_.data(), sizeof(int) * L);
    append_bytes(bytes, h_weights_.data() + static_cast<size_t>(best_mse_index) * W,
                 sizeof(float) * W);
    append_bytes(bytes, in_ranges_.data(), sizeof(float) * 2 * getInputSize());
    append_bytes(bytes, h_out_ranges_.data(), sizeof(float) * 2 * getOutputSize());

    bool saved = write_all(fd, bytes.data(), bytes.size()) && ::fsync(fd) == 0;
    int failure = saved ? 0 : errno;
    if (::close(fd) != 0 && saved) {
        saved = false;
        failure = errno;
    }
    if (saved && ::rename(temporary.c_str(), fileName.c_str()) != 0) {
        saved = false;
        failure = errno;
    }
    if (!saved) {
        ::unlink(temporary.c_str());
        error("Error writing network file " + fileName + " (in folder " + folder_of(fileName) +
                  "): " + std::strerror(failure) + "; any existing file of that name is unchanged",
              -56);
    }
}

NeuralNetworks::NeuralNetworks(std::string weightsFile) {
    std::ifstream file(weightsFile, std::ios::binary);
    if (!file.is_open()) error("Error opening file: " + weightsFile, -38);
    psoParameters_.populationSize = 1;
    lastLayerLinear_ = false;

    // Every size is checked against the file's real length before anything is
    // allocated, so a damaged file cannot cause a huge allocation or a short read.
    file.seekg(0, std::ios::end);
    const int64_t file_bytes = static_cast<int64_t>(file.tellg());
    file.seekg(0, std::ios::beg);
    const std::string where = "Error in network file " + weightsFile + ": ";
    auto wrong_length = [&](int64_t announced) {
        error(where + "its layer sizes announce " + std::to_string(announced) +
                  " bytes, but the file has " + std::to_string(file_bytes) +
                  " bytes; it is damaged or not a network file",
              -39);
    };

    int numLayers = 0;
    if (file_bytes < 4) wrong_length(4);
    file.read(reinterpret_cast<char*>(&numLayers), sizeof(int));
    if (numLayers < 2) {
        error(where + "it announces " + std::to_string(numLayers) +
                  " layers, but a network has at least two",
              -40);
    }
    if (4 * (1 + static_cast<int64_t>(numLayers)) > file_bytes) {
        wrong_length(4 * (1 + static_cast<int64_t>(numLayers)));
    }
    h_layers_.assign(static_cast<size_t>(numLayers), 0);
    file.read(reinterpret_cast<char*>(h_layers_.data()), sizeof(int) * numLayers);
    for (int l = 0; l < numLayers; ++l) {
        if (h_layers_[l] < 1) {
            error(where + "layer size " + std::to_string(l + 1) + " is " +
                      std::to_string(h_layers_[l]) + ", but every layer needs at least 1 neuron",
                  -41);
        }
    }
    const int64_t weights = num_weights_64(numLayers, h_layers_.data());
    if (weights > kMaxIndex) {
        error(where + "its layer sizes need more weights than the 2147483647 supported", -42);
    }
    const int64_t announced =
        4 * (1 + static_cast<int64_t>(numLayers) + weights + 2 * static_cast<int64_t>(getInputSize()) +
             2 * static_cast<int64_t>(getOutputSize()));
    if (announced != file_bytes) wrong_length(announced);

    h_weights_.assign(static_cast<size_t>(weights), 0.0f);
    file.read(reinterpret_cast<char*>(h_weights_.data()), sizeof(float) * weights);
    in_ranges_.assign(2 * static_cast<size_t>(getInputSize()), 0.0f);
    file.read(reinterpret_cast<char*>(in_ranges_.data()), sizeof(float) * in_ranges_.size());
    h_out_ranges_.assign(2 * static_cast<size_t>(getOutputSize()), 0.0f);
    file.read(reinterpret_cast<char*>(h_out_ranges_.data()), sizeof(float) * h_out_ranges_.size());
    if (!file) wrong_length(announced);
    file.close();

    h_output_ = new float[getWidestLayer()];
    h_temp_output_ = new float[getWidestLayer()];
}

