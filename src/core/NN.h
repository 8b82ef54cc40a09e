// The population of networks that one swarm trains: P fully connected
// feed-forward networks of one shape, their training samples and ranges, the
// outputs of every network on every sample, and the device copies of all of
// these. The forward pass below is shared by the host path and both kernels.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "PSO.h"
#include "checkpoint.h"
#include "device/kernel.h"
#include "error_sum.h"
#include "device/sigmoid.h"
#include "training_control.h"

// ---- sizes of a layer array ---------------------------------------------------

// Flat arrays are indexed with 32-bit ints: no array may hold more values.
constexpr int64_t kMaxIndex = 2147483647;

// W in 64 bits for checking layer sizes from a file; once it passes kMaxIndex
// the sum stops growing, so hostile sizes cannot overflow it.
inline int64_t num_weights_64(int num_layers, const int* layers) {
    int64_t total = 0;
    for (int l = 1; l < num_layers && total <= kMaxIndex; ++l) {
        total += (static_cast<int64_t>(layers[l - 1]) + 1) * layers[l];
    }
    return total;
}

// W, the weights of one network (biases included); 0 for fewer than 2 layers.
inline int num_weights(int num_layers, const int* layers) {
    if (num_layers < 2) return 0;
    return static_cast<int>(num_weights_64(num_layers, layers));
}

// H, the widest computing layer (the input layer excluded); 0 for fewer than 2.
inline int widest_layer(int num_layers, const int* layers) {
    int widest = 0;
    for (int l = 1; l < num_layers; ++l) widest = std::max(widest, layers[l]);
    return widest;
}


// An input value mapped from its range [lo, hi] to [-1, 1], as every path
// scales it (the samples, the queries, the library's predictions).
inline float scale_input(float x, float lo, float hi) { return ((x - lo) * 2.0f) / (hi - lo) - 1.0f; }


// The first index of the least value (a strictly smaller one replaces, so ties
// go to the lower index and a NaN is never chosen after position 0); 0 when
// `values` is empty.
int first_least_index(const std::vector<float>& values);

// ---- forward pass of one network on one sample --------------------------------
// Weight layout: layer after layer from layer 1 on, neuron after neuron; a
// neuron with p inputs owns p + 1 floats, its bias first, then one weight per
// input in input order.

// The layer loop is inlined into the sample loop so that a small network's
// consecutive samples overlap in the processor.
#if defined(__GNUC__) && !defined(__CUDA_ARCH__)
#define SWARMNET_INLINE HD inline __attribute__((always_inline))
#else
#define SWARMNET_INLINE HD inline
#endif

// One layer: `output[i]` from the `previous_layer_size` values of `input`, the
// sum taken bias first, then inputs in order; linear when `isLastLayer` is set.
// Four neurons are summed side by side, each in its own order, so that the
// processor overlaps four chains of additions (and four activations) instead
// of waiting on one; the activation is computed either way and then chosen,
// which keeps the code free of branches that would serialise it.
SWARMNET_INLINE void propagate_layer(const float* input, const float* weights, float* output,
                                     int previous_layer_size, int layer_size, int isLastLayer) {
    const int stride = previous_layer_size + 1;
    int i = 0;
    for (; i + 4 <= layer_size; i += 4) {
        const float* n0 = weights + i * stride;
        const float* n1 = n0 + stride;
        const float* n2 = n1 + stride;
        const float* n3 = n2 + stride;
        float s0 = n0[0], s1 = n1[0], s2 = n2[0], s3 = n3[0];
        for (int j = 0; j < previous_layer_size; ++j) {
            const float x = input[j];
            s0 = s0 + x * n0[j + 1];
            s1 = s1 + x * n1[j + 1];
            s2 = s2 + x * n2[j + 1];
            s3 = s3 + x * n3[j + 1];
        }
        const float a0 = sigmoid(s0), a1 = sigmoid(s1), a2 = sigmoid(s2), a3 = sigmoid(s3);
        output[i] = isLastLayer ? s0 : a0;
        output[i + 1] = isLastLayer ? s1 : a1;
        output[i + 2] = isLastLayer ? s2 : a2;
        output[i + 3] = isLastLayer ? s3 : a3;
    }
    for (; i < layer_size; ++i) {
        const float* neuron = weights + i * stride;
        float sum = neuron[0];
        for (int j = 0; j < previous_layer_size; ++j) sum = sum + input[j] * neuron[j + 1];
        const float activated = sigmoid(sum);
        output[i] = isLastLayer ? sum : activated;
    }
}

// One network on one sample: `input` holds its I scaled values; on return the
// first O values of `output` hold the answer mapped to the output ranges.
// `output` and `temp_output` each need room for the widest layer; the layers
// alternate between them so that a layer never overwrites what it reads and the
// output layer always lands in `output`.
HD inline void simulate_neural_network(const float* input, const float* weights, float* output,
                                       int num_layers, const int* layers,
                                       const float* out_ranges, float* temp_output,
                                       int lastLayerLinear) {
    int isLastLayer = num_layers == 2 ? 1 : 0;
    propagate_layer(input, weights, num_layers % 2 == 0 ? output : temp_output, layers[0],
                    layers[1], isLastLayer);
    int weights_index = (layers[0] + 1) * layers[1];
    for (int l = 2; l < num_layers; ++l) {
        if (l == num_layers - 1 && lastLayerLinear) isLastLayer = 1;
        const bool reads_temp = (num_layers - l) % 2 == 1;
        propagate_layer(reads_temp ? temp_output : output, weights + weights_index,
                        reads_temp ? output : temp_output, layers[l - 1], layers[l], isLastLayer);
        weights_index += (layers[l - 1] + 1) * layers[l];
    }
    const int output_size = layers[num_layers - 1];
    for (int k = 0; k < output_size; ++k) {
        const float lo = out_ranges[2 * k];
        const float hi = out_ranges[2 * k + 1];
        output[k] = lo + (hi - lo) * output[k];
    }
}

// Ends the process with the network file's "cannot open" error (status 201)
// unless a save to `fileName` could open it: the folder exists and accepts a
// new file, or the existing target (links followed) may be written. Leaves no
// file behind; the train mode calls it before training.
void check_network_file_writable(const std::string& fileName);

// ---- the population -----------------------------------------------------------

class Objective;
class Trainer;
namespace swarmnet {
struct TrainingObjective;
}

// What a training population is built with beyond its inputs; each population
// has its own, so populations in several threads do not share them.
struct PopulationSetup {
    // The seed of the population's generator, which draws the initial weights
    // and every swarm of its trainings; the PSO settings' "Seed" replaces it.
    // 1 gives the C library generator's sequence before any srand.
    unsigned seed = 1;
    // Memory the population may take (host and device buffers and its swarm),
    // in bytes; a larger one is refused when built. 0 means the machine's
    // physical memory; tests and fuzzers set less.
    int64_t memory_budget = 0;
};

class NeuralNetworks {
public:
    PsoParameters psoParameters_;

    // Simulation types, the argument of train().
    enum { no_force = 0, force_CPU = 1, force_GPU_shared = 2, force_GPU_local = 3 };

    // A training population: layer sizes, samples and (unless the name is empty)
    // PSO parameters from the three files, random initial weights in [-1, 1],
    // the launch plan and the device mirror. An input error throws.
    NeuralNetworks(std::string nnetConfigFile, std::string trainingDataFile,
                   std::string psoConfigFile, const PopulationSetup& setup = {});
    // The same from data in memory, which the caller has checked to fit
    // together: L layer sizes, 2I input and 2O output ranges, S x I raw inputs
    // (scaled here as the samples file's are), S x O targets, the PSO settings.
    // A job of one process: an MPI job's processes do not share these samples.
    // `sampleWeights`, S multiples or none (sample_weight_multiples), weigh
    // the samples: every error sum and mean counts sample s its multiple's
    // times, and the weight penalty divides by the weights' total.
    NeuralNetworks(std::vector<int> layers, std::vector<float> inRanges,
                   std::vector<float> outRanges, std::vector<float> rawInputs,
                   std::vector<float> targets, const PsoParameters& params,
                   const PopulationSetup& setup = {}, SampleWeights sampleWeights = {});
    // One network loaded from a network file, without samples or device buffers.
    explicit NeuralNetworks(std::string weightsFile);
    ~NeuralNetworks();
    NeuralNetworks(const NeuralNetworks&) = delete;
    NeuralNetworks& operator=(const NeuralNetworks&) = delete;

    std::vector<float>& getWeights() { return h_weights_; }
    // The device's copy of the weights, P x W floats: where a training's
    // swarm on the device keeps its positions (updateWeights overwrites them).
    float* deviceWeights() { return d_weights_.get(); }
    std::vector<float>& getOutputs() { return h_outputs_; }
    const std::vector<float>& getTargets() const { return h_targets_; }
    const std::vector<float>& getOutputRanges() const { return h_out_ranges_; }
    int getInputSize() const { return h_layers_.empty() ? 0 : h_layers_.front(); }
    int getOutputSize() const { return h_layers_.empty() ? 0 : h_layers_.back(); }
    int getNumWeights() const { return num_weights(getNumLayers(), h_layers_.data()); }
    int getNumLayers() const { return static_cast<int>(h_layers_.size()); }
    int getWidestLayer() const { return widest_layer(getNumLayers(), h_layers_.data()); }
    int getNumSamples() const {
        const size_t I = static_cast<size_t>(getInputSize());
        return I == 0 ? 0 : static_cast<int>(h_inputs_.size() / I);
    }
    int getNumberOfNetworks() const { return psoParameters_.populationSize; }
    int getNumSimulations() const { return getNumSamples() * getNumberOfNetworks(); }
    int getThreadsPerBlock() const { return blockSize_; }
    // k of the unit 2^-k in which the errors are summed; the same on every
    // process of an MPI job.
    int getErrorUnitExponent() const { return errorUnitExponent_; }
    // The samples' weight multiples (S), empty when every sample counts once.
    const std::vector<uint64_t>& getSampleWeights() const { return h_sample_weights_; }
    // The samples a mean divides by over this process's samples: S, or the
    // total of the weight multiples.
    double countedSamples() const;

    // The weight penalty of each of the P networks at `positions` (P x W,
    // particle-major): psoParameters_.alpha times the sum of the squares of
    // its connection weights (its biases left out), over `samples`; all 0
    // without a penalty. In double, each network's squares added in the
    // weight layout's order, so that every path and process gets the same.
    std::vector<double> weightPenalties(const float* positions, double samples) const;
    // The samples the penalty divides by: the job's samples, or with sample
    // weights the total of the weights as given.
    double penaltySamples() const { return penaltySamples_; }
    // `values` (P, one per network) with each network's weight penalty at
    // `positions` added: the double sum of the float value and the penalty,
    // rounded to float once (a NaN stays NaN). `values` itself without a penalty.
    std::vector<float> penalised(std::vector<float> values, const float* positions) const;
    // The mean squared error over the job's samples of one network at
    // `position` (W values), by the host simulation; every process of an MPI
    // job takes part. The population's outputs are left as they were.
    float hostJobError(const float* position);

    // From now on only the first `num` samples are used (0 <= num <= S).
    void reduceNumSamples(int num);

    void updateWeights(const std::vector<float>& weights);
    void saveWeights(std::string fileName);
    void host_SimulateNeuralNetworks();
    void device_SimulateNeuralNetworks();
    void device_SimulateNeuralNetworks_forceLocalMem();
    // A training's simulation on a device path (force_GPU_local: the local
    // kernel; otherwise the planned one), its outputs left on the device for
    // the device error.
    void simulateOnDevice(int forceSimulationType);
    // A training's simulation on the path `forceSimulationType`, with every
    // network's outputs on the host afterwards (getOutputs).
    void simulateOnPath(int forceSimulationType);
    std::vector<float> operator()(std::vector<float> input);
    std::vector<float> host_computeMSE();
    // Per network, the sum of squared errors over this process's samples (the
    // sum host_computeMSE divides by O x S), in units of 2^-getErrorUnitExponent().
    std::vector<ErrorSum> host_computeSSE();
    // The host error over the samples of every process of an MPI job, the same
    // on every process; host_computeMSE in a job of one.
    std::vector<float> host_computeJobMSE();
    // The device's error of every network: the sums of host_computeSSE, of
    // which only the P sums come back, and their means (host_computeMSE's).
    std::vector<ErrorSum> device_computeSSE();
    std::vector<float> device_computeMSE();
    // The device error of every network over the samples of every process of
    // an MPI job (the sums are added over the job), equal to host_computeJobMSE
    // bit for bit.
    std::vector<float> device_computeJobMSE();
    // Trains the population until a terminating condition holds or `control`
    // asks it to stop: the trainer (trainer.h) over every network's error on
    // the path `forceSimulationType` (MseObjective); every network then holds
    // its particle's best position. Returns the milliseconds of the moves (the
    // first evaluation not counted).
    double train(int forceSimulationType, const TrainingControl& control = {});
    // The same over `fitnesses` in place of the error: a function of every
    // network's outputs on the samples (OutputsObjective), in a job of one
    // process. Its name goes into the checkpoint's fingerprint; with a
    // checkpoint an objective without a name is refused (-101).
    double train(int forceSimulationType, const swarmnet::TrainingObjective& fitnesses,
                 const TrainingControl& control = {});
    int getTrainedMoves() const { return trainedMoves_; }       // of the last train()
    // Of the last train(): every network's best fitness, which its weights
    // now hold (FLT_MAX for one whose fitness was never accepted); empty when
    // the swarm was never evaluated.
    const std::vector<float>& getParticleBestFitnesses() const { return particleBestFitnesses_; }
    // With the "Checkpoint" key (in an MPI job, rank 0's): refuses a checkpoint
    // file that cannot be created, and reads an existing one, checks it against
    // this training and keeps it for the next train() (rank 0 reads it and
    // sends it to every process). Returns the moves the training resumes at, or
    // -1 when it starts afresh. train() calls it when it has not been called.
    int prepareCheckpoint();
    // After a training that ended by its terminating condition: removes the
    // checkpoint file (rank 0), which nothing needs any more.
    void removeCheckpoint();
    bool wasTrainingStopped() const { return trainingStopped_; }  // by a stop request
    // Held-out samples for the trainings from now on (S' x I raw inputs, S' x
    // O targets, in the population's ranges; the same on every process of an
    // MPI job): a training checks the swarm's best network on them whenever it
    // changes and keeps the one of the least held-out error, which the save
    // then writes; with `patience` above 0 it ends when no check has lowered
    // that error for `patience` moves. They and the patience are part of a
    // checkpoint's fingerprint.
    void setHeldOutSamples(std::vector<float> rawInputs, std::vector<float> targets, int patience);
    bool hasHeldOutSamples() const { return heldOutGiven_; }
    // Of the last train() with held-out samples: its checks (the network kept
    // in best_position when found).
    const ValidationState& getValidation() const { return validation_; }
    // The first network with the least error (with a weight penalty, the
    // least error plus penalty: the fitness), as the save chooses it.
    int bestNetworkIndex();
    // The population's generator (the swarm's draws come from it).
    RandomState& random() { return random_; }
    void printInfo();
    void GPU_CPU_output_difference(float& average_diff, float& max_diff);
    int memSizeReadFromGlobal();
    int getNumBlocks();

private:
    friend struct NeuralNetworksTestAccess;  // lets tests inspect the fields

    int sharedMemoryRequirements(int blockSize, bool includingArguments);
    void readInNNetConfig(std::string fileName);
    void readInTrainingData(std::string fileName);
    std::vector<float> scaleInputData(std::vector<float> in);

    void readJobInputs(const std::string& nnetConfigFile, const std::string& trainingDataFile,
                       const std::string& psoConfigFile);
    void checkPopulationSize(const std::string& psoConfigFile);
    void buildPopulation(const std::string& psoConfigFile, const PopulationSetup& setup);
    void planLaunches();
    void mirrorToDevice();
    void releaseDevice();
    // The planned simulation kernel (the local one while useSharedMemoryInSimulation_
    // is off), its outputs left on the device.
    void launchSimulation();
    void copyOutputsToHost();  // every network's outputs, from the device

    // After a training: `bests` (P x W, a trainer's particle bests) become the
    // weights, and are simulated on the training's path.
    void installParticleBests(const std::vector<float>& bests, int forceSimulationType);

    double trainOver(Trainer& trainer, Objective& objective, int forceSimulationType, bool output_sums = false);

    void chooseErrorUnit();
    // The mean errors of error sums: over this process's samples, or with
    // `over_job` the sums added over every process of an MPI job (every
    // process takes part) and divided by the job's samples.
    std::vector<float> meanErrors(const std::vector<ErrorSum>& sums, bool over_job);
    CheckpointFingerprint checkpointFingerprint();

    bool checkpointPrepared_ = false;
    CheckpointFingerprint checkpointFingerprint_;  // taken once, by every process of a job
    std::unique_ptr<TrainingState> resume_;  // the checkpoint the next train() goes on from

    RandomState random_{};
    int64_t memoryBudget_ = 0;  // bytes, 0: the machine's physical memory
    int trainedMoves_ = 0;
    bool trainingStopped_ = false;
    std::vector<float> particleBestFitnesses_;  // of the last train()
    std::string objectiveName_;  // the last train()'s objective; empty: the mean squared error
    bool heldOutGiven_ = false;
    std::vector<float> heldOutInputs_;   // S' x I, raw
    std::vector<float> heldOutTargets_;  // S' x O, in output units
    int patience_ = 0;
    ValidationState validation_;  // of the last train()
    int jobSamples_ = 0;  // S summed over every process of an MPI job
    double penaltySamples_ = 0.0;  // what the weight penalty divides by (penaltySamples)
    std::vector<uint64_t> h_sample_weights_;  // S weight multiples, or empty: each sample once
    int errorUnitExponent_ = kErrorUnitHeadroom;
    int blockSize_ = 0;
    unsigned maxGridRows_ = 65535;  // the device's grid y limit
    bool useSharedMemoryInSimulation_ = true;
    bool lastLayerLinear_ = false;
    std::vector<float> h_weights_;     // P x W: network n from n * W on
    std::vector<float> h_inputs_;      // S x I, scaled to [-1, 1]: sample s from s * I on
    std::vector<float> h_targets_;     // S x O, in output units: sample s from s * O on
    std::vector<float> h_outputs_;     // P x S x O: output k of network n on sample s at (n*S+s)*O+k
    std::vector<float> in_ranges_;     // 2 x I: lower, upper of input k at 2k, 2k+1
    std::vector<float> h_out_ranges_;  // 2 x O: lower, upper of output k at 2k, 2k+1
    std::vector<int> h_layers_;        // L sizes, input layer first
    // Owners of their memory, so that a population whose construction throws
    // half way leaves nothing allocated.
    device::Buffer<float> d_weights_;
    device::Buffer<float> d_inputs_;
    device::Buffer<float> d_targets_;
    device::Buffer<float> d_outputs_;
    device::Buffer<float> d_out_ranges_;
    device::Buffer<int> d_layers_;
    device::Buffer<ErrorSum> d_error_sums_;
    device::Buffer<uint64_t> d_sample_weights_;  // S, only with sample weights
    std::unique_ptr<float[]> h_output_;       // widest_layer floats: scratch of the host simulation
    std::unique_ptr<float[]> h_temp_output_;  // widest_layer floats: its second buffer
};
