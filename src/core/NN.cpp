// The population's host side: construction from data, the host simulation and
// error, the means of the error sums, the simulation paths, the evaluation of
// one input and the report. The file formats (readers, the construction from
// files, network file) live in NN_files.cpp and the training in
// NN_training.cpp, both above this file; the device side (launch plan, mirror,
// kernels) in NN.cu, below it.
#include "NN.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <iostream>

#include "device/soft_device.h"
#include "mpi_job.h"
#include "util.h"

// ---- construction -------------------------------------------------------------

NeuralNetworks::NeuralNetworks(std::vector<int> layers, std::vector<float> inRanges,
                               std::vector<float> outRanges, std::vector<float> rawInputs,
                               std::vector<float> targets, const PsoParameters& params,
                               const PopulationSetup& setup, SampleWeights sampleWeights) {
    psoParameters_ = params;
    h_sample_weights_ = std::move(sampleWeights.multiples);
    h_layers_ = std::move(layers);
    in_ranges_ = std::move(inRanges);
    h_out_ranges_ = std::move(outRanges);
    h_inputs_ = scaleInputData(std::move(rawInputs));
    h_targets_ = std::move(targets);
    jobSamples_ = getNumSamples();
    penaltySamples_ = h_sample_weights_.empty() ? jobSamples_ : sampleWeights.total;
    buildPopulation("", setup);
}

// The steps after the inputs: the generator, the size checks, the launch
// plan, the initial weights (the first draws of the generator) and the mirror.
void NeuralNetworks::buildPopulation(const std::string& psoConfigFile, const PopulationSetup& setup) {
    chooseErrorUnit();
    random_seed(random_, psoParameters_.seedGiven ? psoParameters_.seed : setup.seed);
    memoryBudget_ = setup.memory_budget;
    psoParameters_.nDimensions = getNumWeights();
    checkPopulationSize(psoConfigFile);
    lastLayerLinear_ = false;
    useSharedMemoryInSimulation_ = true;
    planLaunches();
    const int P = getNumberOfNetworks();
    h_weights_ = generate_random_vector(random_, getNumWeights() * P, -1.0f, 1.0f);
    h_outputs_.assign(static_cast<size_t>(P) * h_targets_.size(), 0.0f);
    h_output_.reset(new float[getWidestLayer()]);
    h_temp_output_.reset(new float[getWidestLayer()]);
    mirrorToDevice();
}

NeuralNetworks::~NeuralNetworks() { releaseDevice(); }

std::vector<float> NeuralNetworks::scaleInputData(std::vector<float> in) {
    const size_t I = static_cast<size_t>(getInputSize());
    if (I == 0) return in;
    for (size_t s = 0; (s + 1) * I <= in.size(); ++s) {
        for (size_t j = 0; j < I; ++j) {
            const float lo = in_ranges_[2 * j];
            const float hi = in_ranges_[2 * j + 1];
            float& x = in[s * I + j];
            x = scale_input(x, lo, hi);
        }
    }
    return in;
}

// Refuses a population that cannot be indexed with 32-bit ints: every flat
// array (weights, inputs, outputs) must stay below 2^31 elements.
void NeuralNetworks::checkPopulationSize(const std::string& psoConfigFile) {
    const int64_t P = psoParameters_.populationSize;
    if (P < 1) {
        error("Error in PSO parameters file " + psoConfigFile + ": the population size is " +
                  std::to_string(P) + ", but at least 1 network is needed",
              -14);
    }
    const int64_t S = static_cast<int64_t>(getNumSamples());
    const int64_t largest = std::max({P * getNumWeights(), P * S * getOutputSize(),
                                      S * getInputSize()});
    if (largest > kMaxIndex) {
        error("Population too large: " + std::to_string(P) + " networks of " +
                  std::to_string(getNumWeights()) + " weights on " + std::to_string(S) +
                  " samples need an array of " + std::to_string(largest) +
                  " values, more than the 2147483647 supported; use a smaller population "
                  "size, fewer samples or a smaller network",
              -15);
    }
    // Host and device copies of weights, samples and outputs, and the swarm's
    // positions, speeds and personal bests (speeds and bests on the device
    // too); with checkpoints, the bytes of one while it is written, which hold
    // the swarm's three arrays again (reading one back to resume holds no more:
    // the swarm and the device swarm do not exist yet then). Refuse what cannot
    // fit in memory rather than let an allocation fail or the system kill the run.
    const int64_t W = getNumWeights();
    const int64_t checkpoint_floats = psoParameters_.checkpointFile().empty() ? 0 : 3 * P * W + P + W;
    const int64_t floats = 7 * P * W + 2 * S * (getInputSize() + getOutputSize()) +
                           2 * P * S * getOutputSize() + 2 * static_cast<int64_t>(getWidestLayer()) +
                           checkpoint_floats;
    const int64_t budget = memoryBudget_ > 0 ? memoryBudget_ : physical_memory_bytes();
    if (4 * floats > budget) {
        error("Population too large: " + std::to_string(P) + " networks of " + std::to_string(W) +
                  " weights on " + std::to_string(S) + " samples need about " +
                  std::to_string(4 * floats >> 20) + " MiB of memory, more than the " +
                  std::to_string(budget >> 20) + " MiB available; use a smaller population size, "
                  "fewer samples or a smaller network",
              -16);
    }
}

// The unit of the error sums, from the largest error a sample of the whole job
// can have with its outputs inside their ranges (the maximum over the shares).
// A shrinking sample set keeps it: the bound of all samples covers any subset.
void NeuralNetworks::chooseErrorUnit() {
    const double bound = sample_error_bound(h_targets_.data(), getNumSamples(), getOutputSize(),
                                            h_out_ranges_.data(), true,
                                            h_sample_weights_.empty() ? nullptr : h_sample_weights_.data());
    errorUnitExponent_ = error_unit_exponent(mpi_job::largest_over_job(bound));
}

void NeuralNetworks::reduceNumSamples(int num) {
    num = std::clamp(num, 0, getNumSamples());  // the sample set only ever shrinks
    h_inputs_.resize(static_cast<size_t>(num) * getInputSize());
    if (!h_sample_weights_.empty()) h_sample_weights_.resize(static_cast<size_t>(num));
    h_outputs_.resize(static_cast<size_t>(getNumberOfNetworks()) * num * getOutputSize());
}

// ---- host simulation and error -------------------------------------------------

void NeuralNetworks::host_SimulateNeuralNetworks() {
    const int P = getNumberOfNetworks();
    const int S = getNumSamples();
    const int I = getInputSize();
    const int O = getOutputSize();
    const int W = getNumWeights();
    const int L = getNumLayers();
    for (int n = 0; n < P; ++n) {
        const float* weights = h_weights_.data() + static_cast<size_t>(n) * W;
        for (int s = 0; s < S; ++s) {
            simulate_neural_network(h_inputs_.data() + static_cast<size_t>(s) * I, weights,
                                    h_output_.get(), L, h_layers_.data(), h_out_ranges_.data(),
                                    h_temp_output_.get(), lastLayerLinear_);
            float* answer = h_outputs_.data() + (static_cast<size_t>(n) * S + s) * O;
            for (int k = 0; k < O; ++k) answer[k] = h_output_[k];  // a few values: no memmove call
        }
    }
}

// Each network's sum runs over its S samples in order (error_sum.h); networks
// are independent, so a large population is shared among the software
// device's workers in pieces of error_networks_per_piece networks (for fewer,
// waking them would cost more than the sums).
std::vector<ErrorSum> NeuralNetworks::host_computeSSE() {
    const int P = getNumberOfNetworks();
    const int S = getNumSamples();
    const int O = getOutputSize();
    const long values = static_cast<long>(S) * O;
    const double scale = error_scale(errorUnitExponent_);
    std::vector<ErrorSum> sums(static_cast<size_t>(P));
    const float* targets = h_targets_.data();
    const float* outputs = h_outputs_.data();
    const uint64_t* weights = h_sample_weights_.empty() ? nullptr : h_sample_weights_.data();
    auto sum_networks = [&](long begin, long end) {
        sum_network_errors_of(outputs, targets, S, O, scale, begin, end, sums.data(), weights);
    };
    soft_device::parallel_for(P, error_networks_per_piece(values), sum_networks);
    return sums;
}

double NeuralNetworks::countedSamples() const {
    if (h_sample_weights_.empty()) return getNumSamples();
    double total = 0.0;  // whole numbers below 2^32: exact in any order
    for (const uint64_t q : h_sample_weights_) total += static_cast<double>(q);
    return total;
}

// Sample weights come only with samples in memory, a job of one process: its
// counted samples are the job's.
std::vector<float> NeuralNetworks::meanErrors(const std::vector<ErrorSum>& sums, bool over_job) {
    if (over_job) {
        return mpi_job::mean_errors(sums, errorUnitExponent_, static_cast<double>(getOutputSize()) * jobSamples_);
    }
    const double values = static_cast<double>(getOutputSize()) * countedSamples();
    std::vector<float> mses(sums.size());
    const double unit = error_unit(errorUnitExponent_);
    for (size_t n = 0; n < sums.size(); ++n) mses[n] = mean_error(sums[n], unit, values);
    return mses;
}

std::vector<float> NeuralNetworks::host_computeMSE() { return meanErrors(host_computeSSE(), false); }

std::vector<float> NeuralNetworks::host_computeJobMSE() {
    return meanErrors(host_computeSSE(), mpi_job::parallel());
}

// The penalty is scikit-learn's MLP's L2 term in the units of the mean
// squared error: MLP minimises squared_loss / 2 + alpha x ||W||^2 / (2 n) over
// its coefficient matrices (no intercepts), so twice that, the MSE plus
// alpha x ||W||^2 / n, is the same minimum in the units the swarm's error has.
std::vector<double> NeuralNetworks::weightPenalties(const float* positions, double samples) const {
    const int P = getNumberOfNetworks();
    const int L = getNumLayers();
    const size_t W = static_cast<size_t>(getNumWeights());
    std::vector<double> penalties(static_cast<size_t>(P), 0.0);
    const double alpha = psoParameters_.alpha;
    if (alpha == 0.0 || !(samples > 0.0)) return penalties;
    // Each network's sum in its own order, so the workers' split changes no bit.
    auto networks = [&](long begin, long end) {
        for (long n = begin; n < end; ++n) {
            const float* weights = positions + static_cast<size_t>(n) * W;
            double squares = 0.0;
            for (int l = 1; l < L; ++l) {
                const int inputs = h_layers_[l - 1];
                for (int i = 0; i < h_layers_[l]; ++i) {
                    // the neuron's bias first, then one weight per input
                    for (int j = 1; j <= inputs; ++j) squares += static_cast<double>(weights[j]) * weights[j];
                    weights += inputs + 1;
                }
            }
            penalties[static_cast<size_t>(n)] = alpha * squares / samples;
        }
    };
    soft_device::parallel_for(P, error_networks_per_piece(static_cast<long>(W)), networks);
    return penalties;
}

std::vector<float> NeuralNetworks::penalised(std::vector<float> values, const float* positions) const {
    if (psoParameters_.alpha == 0.0f) return values;
    const std::vector<double> penalties = weightPenalties(positions, penaltySamples_);
    for (size_t n = 0; n < values.size(); ++n) {
        values[n] = static_cast<float>(static_cast<double>(values[n]) + penalties[n]);
    }
    return values;
}

float NeuralNetworks::hostJobError(const float* position) {
    const int S = getNumSamples();
    const int I = getInputSize();
    const int O = getOutputSize();
    std::vector<float> outputs(static_cast<size_t>(S) * O);
    for (int s = 0; s < S; ++s) {
        simulate_neural_network(h_inputs_.data() + static_cast<size_t>(s) * I, position, h_output_.get(),
                                getNumLayers(), h_layers_.data(), h_out_ranges_.data(), h_temp_output_.get(),
                                lastLayerLinear_);
        std::copy(h_output_.get(), h_output_.get() + O, outputs.begin() + static_cast<long>(s) * O);
    }
    const ErrorSum sum = network_error_sum(outputs.data(), h_targets_.data(), S, O, error_scale(errorUnitExponent_),
                                           h_sample_weights_.empty() ? nullptr : h_sample_weights_.data());
    return meanErrors({sum}, mpi_job::parallel()).front();
}

std::vector<float> NeuralNetworks::device_computeMSE() { return meanErrors(device_computeSSE(), false); }

std::vector<float> NeuralNetworks::device_computeJobMSE() {
    return meanErrors(device_computeSSE(), mpi_job::parallel());
}

// ---- simulation paths -----------------------------------------------------------

// A training's simulation on the path it was told to use.
void NeuralNetworks::simulateOnPath(int forceSimulationType) {
    switch (forceSimulationType) {
        case force_CPU: host_SimulateNeuralNetworks(); break;
        case force_GPU_local: device_SimulateNeuralNetworks_forceLocalMem(); break;
        default: device_SimulateNeuralNetworks(); break;  // the planned kernel
    }
}

void NeuralNetworks::simulateOnDevice(int forceSimulationType) {
    const bool planned = useSharedMemoryInSimulation_;
    if (forceSimulationType == force_GPU_local) useSharedMemoryInSimulation_ = false;
    launchSimulation();
    useSharedMemoryInSimulation_ = planned;
}

void NeuralNetworks::device_SimulateNeuralNetworks_forceLocalMem() {
    simulateOnDevice(force_GPU_local);
    copyOutputsToHost();
}

// The last pass's positions are rarely the best ones found: make every
// particle's best position the weights of its network and simulate them, so
// that the weights and outputs agree and the save writes the swarm's best.
// Without samples there is nothing to simulate (a device would refuse the
// empty grid).
void NeuralNetworks::installParticleBests(const std::vector<float>& bests, int forceSimulationType) {
    updateWeights(bests);
    if (getNumSamples() == 0) return;
    simulateOnPath(forceSimulationType);
    exit_on_device_error("the simulation of the particles' best positions");
}

// ---- choice of network and evaluation -----------------------------------------------

// The first network with the least device error (strictly smaller replaces, so
// ties go to the lower index and a NaN error is never chosen after position 0).
// In a job of several processes each device holds only its share's outputs; the
// choice then rests on the host error over every share, the training's own.
int NeuralNetworks::bestNetworkIndex() {
    const std::vector<float> mses = mpi_job::parallel() ? host_computeJobMSE() : device_computeMSE();
    exit_on_device_error("the error computation that chooses the network");
    return first_least_index(penalised(mses, h_weights_.data()));
}

int first_least_index(const std::vector<float>& values) {
    int least = 0;
    for (size_t n = 1; n < values.size(); ++n) {
        if (values[n] < values[least]) least = static_cast<int>(n);
    }
    return least;
}

std::vector<float> NeuralNetworks::operator()(std::vector<float> input) {
    if (static_cast<int>(input.size()) != getInputSize()) error("Wrong number of inputs", -47);
    input = scaleInputData(input);
    int best_mse_index = 0;
    if (psoParameters_.populationSize > 1) best_mse_index = bestNetworkIndex();
    simulate_neural_network(input.data(),
                            h_weights_.data() + static_cast<size_t>(best_mse_index) * getNumWeights(),
                            h_output_.get(), getNumLayers(), h_layers_.data(), h_out_ranges_.data(),
                            h_temp_output_.get(), lastLayerLinear_);
    return std::vector<float>(h_output_.get(), h_output_.get() + getOutputSize());
}

// ---- diagnostics ------------------------------------------------------------------

void NeuralNetworks::GPU_CPU_output_difference(float& average_diff, float& max_diff) {
    host_SimulateNeuralNetworks();
    const std::vector<float> host_vec = h_outputs_;
    device_SimulateNeuralNetworks();
    const std::vector<float> device_vec = h_outputs_;
    average_diff = 0.0f;
    max_diff = 0.0f;
    for (size_t i = 0; i < host_vec.size(); ++i) {
        const float diff = std::fabs(host_vec[i] - device_vec[i]);
        max_diff = fmaxf(max_diff, diff);
        average_diff = average_diff + diff;
    }
    average_diff = average_diff / static_cast<float>(host_vec.size());
}

void NeuralNetworks::printInfo() {
    std::cout << "Neural network info" << std::endl;
    std::cout << "-------------------" << std::endl;
    std::cout << "Number of test data: " << getNumSamples() << std::endl;
    std::cout << "Layers: ";
    for (int size : h_layers_) std::cout << size << std::endl;
    std::cout << "Input ranges:\n";
    for (int i = 0; i < getInputSize(); ++i) {
        std::cout << "[" << in_ranges_[2 * i] << "," << in_ranges_[2 * i + 1] << "]" << std::endl;
    }
    std::cout << "Output ranges:\n";
    for (int k = 0; k < getOutputSize(); ++k) {
        std::cout << "[" << h_out_ranges_[2 * k] << "," << h_out_ranges_[2 * k + 1] << "]"
                  << std::endl;
    }
    std::cout << "Total weights: " << getNumWeights() << std::endl;
    std::cout << blockSize_ << " threads per block." << std::endl;
    if (useSharedMemoryInSimulation_) {
        std::cout << "Using shared memory for simulation function ("
                  << sharedMemoryRequirements(blockSize_, false) << "B per block)." << std::endl;
    } else {
        std::cout << "Using local memory for simulation function." << std::endl;
    }
    std::cout << (lastLayerLinear_ ? "Last layer is linear" : "Last layer is not linear")
              << std::endl;
    float average_diff = 0.0f;
    float max_diff = 0.0f;
    GPU_CPU_output_difference(average_diff, max_diff);
    std::cout << "Difference between CPU and GPU output: max=" << max_diff
              << " average=" << average_diff << std::endl;
    psoParameters_.PrintInfo();
}
