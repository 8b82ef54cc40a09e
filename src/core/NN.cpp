// The population's host side: construction from data, the host simulation and
// error, the training loop, the evaluation of one input and the report. The
// file formats (readers, the construction from files, network file) live in
// NN_files.cpp; the device side (launch plan, mirror, kernels) in NN.cu.
#include "NN.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <type_traits>

#include "device/soft_device.h"
#include "device_swarm.h"
#include "mpi_job.h"
#include "file_save.h"
#include "network_file.h"
#include "swarmnet/swarmnet.h"
#include "util.h"

namespace {

int64_t physical_memory_bytes() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGE_SIZE);
    return pages > 0 && page_size > 0 ? static_cast<int64_t>(pages) * page_size : INT64_MAX;
}

}  // namespace

int64_t num_weights_64(int num_layers, const int* layers) {
    int64_t total = 0;
    for (int l = 1; l < num_layers && total <= kMaxIndex; ++l) {
        total += (static_cast<int64_t>(layers[l - 1]) + 1) * layers[l];
    }
    return total;
}

int num_weights(int num_layers, const int* layers) {
    if (num_layers < 2) return 0;
    return static_cast<int>(num_weights_64(num_layers, layers));
}

int widest_layer(int num_layers, const int* layers) {
    int widest = 0;
    for (int l = 1; l < num_layers; ++l) widest = std::max(widest, layers[l]);
    return widest;
}

// ---- construction -------------------------------------------------------------

NeuralNetworks::NeuralNetworks(std::vector<int> layers, std::vector<float> inRanges,
                               std::vector<float> outRanges, std::vector<float> rawInputs,
                               std::vector<float> targets, const PsoParameters& params,
                               const PopulationSetup& setup) {
    psoParameters_ = params;
    h_layers_ = std::move(layers);
    in_ranges_ = std::move(inRanges);
    h_out_ranges_ = std::move(outRanges);
    h_inputs_ = scaleInputData(std::move(rawInputs));
    h_targets_ = std::move(targets);
    jobSamples_ = getNumSamples();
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

int NeuralNetworks::getNumSamples() const {
    const size_t I = static_cast<size_t>(getInputSize());
    return I == 0 ? 0 : static_cast<int>(h_inputs_.size() / I);
}

// The unit of the error sums, from the largest error a sample of the whole job
// can have with its outputs inside their ranges (the maximum over the shares).
// A shrinking sample set keeps it: the bound of all samples covers any subset.
void NeuralNetworks::chooseErrorUnit() {
    const double bound = sample_error_bound(h_targets_.data(), getNumSamples(), getOutputSize(),
                                            h_out_ranges_.data());
    errorUnitExponent_ = error_unit_exponent(mpi_job::largest_over_job(bound));
}

void NeuralNetworks::reduceNumSamples(int num) {
    num = std::clamp(num, 0, getNumSamples());  // the sample set only ever shrinks
    h_inputs_.resize(static_cast<size_t>(num) * getInputSize());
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
    auto sum_networks = [&](long begin, long end) {
        sum_network_errors_of(outputs, targets, S, O, scale, begin, end, sums.data());
    };
    soft_device::parallel_for(P, error_networks_per_piece(values), sum_networks);
    return sums;
}

std::vector<float> NeuralNetworks::meanErrors(const std::vector<ErrorSum>& sums, bool over_job) {
    if (over_job) {
        return mpi_job::mean_errors(sums, errorUnitExponent_, static_cast<double>(getOutputSize()) * jobSamples_);
    }
    const double values = static_cast<double>(getOutputSize()) * getNumSamples();
    std::vector<float> mses(sums.size());
    const double unit = error_unit(errorUnitExponent_);
    for (size_t n = 0; n < sums.size(); ++n) mses[n] = mean_error(sums[n], unit, values);
    return mses;
}

std::vector<float> NeuralNetworks::host_computeMSE() { return meanErrors(host_computeSSE(), false); }

std::vector<float> NeuralNetworks::host_computeJobMSE() {
    return meanErrors(host_computeSSE(), mpi_job::parallel());
}

// ---- training -------------------------------------------------------------------

// The training's simulation on the path it was told to use.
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

double NeuralNetworks::train(int forceSimulationType, const TrainingControl& control) {
    const PsoParameters& params = psoParameters_;
    if (params.maxFitness == 0.0f && params.iterations == 0 && params.time == 0.0f) {
        error("No terminating conditions", -79);
    }
    if (forceSimulationType < no_force || forceSimulationType > force_GPU_local) {
        error("Unknown simulation type " + std::to_string(forceSimulationType) +
                  " for training: use 0 (no_force), 1 (force_CPU), 2 (force_GPU_shared) or 3 "
                  "(force_GPU_local)",
              -80);
    }
    const std::string checkpoint = params.checkpointFile();
    if (!checkpoint.empty() && !checkpointPrepared_) prepareCheckpoint();
    checkpointPrepared_ = false;  // the next training looks at the file again
    const std::unique_ptr<TrainingState> resumed = std::move(resume_);
    // The time window counts this thread's processor time and its waits for the
    // device (in 64 bits): the software device's workers stand in for a GPU,
    // whose work the host sees only as the time it waits. A resumed training
    // has used the checkpoint's share of it already.
    const int64_t start = host_time_microseconds();
    const int64_t used_before = resumed ? resumed->time_used_us : 0;
    const double window = std::min(static_cast<double>(params.time) * 1000000.0, 9.0e18);
    const int64_t end = start - used_before + static_cast<int64_t>(std::max(window, -9.0e18));
    auto time_used = [&] { return used_before + (host_time_microseconds() - start); };

    ParticleSwarmOptimization pso(psoParameters_, random_);
    std::vector<float> progress;  // the best error at every progress step
    int i = -1;
    if (resumed) {
        // The swarm and the generator as they were after move N: the next
        // pass makes move N + 1 exactly as the interrupted training would have.
        pso.restoreState(std::move(resumed->swarm));
        random_ = resumed->random;
        progress = std::move(resumed->progress);
        i = resumed->moves;
        if (control.on_resume) control.on_resume(i, progress);
    }
    // On a device the swarm lives beside the population's weights, which are
    // its positions; the host path moves the host swarm.
    std::unique_ptr<DeviceSwarm> on_device;
    if (forceSimulationType != force_CPU) on_device = std::make_unique<DeviceSwarm>(pso, d_weights_.get());
    const int first_move_pass = std::max(i, 0);  // the pass the timer starts at
    const bool writes_checkpoints = !checkpoint.empty() && mpi_job::rank() == 0;
    const auto every = std::chrono::duration<double>(params.checkpointEvery);
    auto last_checkpoint = std::chrono::steady_clock::now();
    int checkpointed_moves = i;
    // A checkpoint of the state after move i; a swarm on the device comes back first.
    auto checkpoint_now = [&] {
        if (on_device) on_device->copyToHost();
        writeCheckpoint(pso, i, time_used(), progress, control);
    };
    trainedMoves_ = 0;
    trainingStopped_ = false;
    bool progress_asked_stop = false;
    event_pair timer{};
    bool timer_started = false;
    for (;;) {
        // In an MPI job every process makes this one exchange before every
        // pass: a stop asked of any process stops every process at this pass
        // (one that went on alone would wait for the others for ever, and a
        // stop asked of one process alone must not be lost), and rank 0's
        // clock decides the time limit for all.
        const bool stop_here =
            progress_asked_stop || (control.stop_requested && control.stop_requested());
        const mpi_job::PassChecks checks = mpi_job::agree_before_pass(
            stop_here, params.time != 0.0f && host_time_microseconds() >= end);
        // A terminating condition met by the last pass comes first: a stop
        // asked for after that pass finds the training finished.
        if (params.maxFitness != 0.0f && pso.getSwarmFitness() <= params.maxFitness) break;
        if (params.iterations != 0 && i >= params.iterations) break;
        if (checks.time_up) break;
        // A stop asked for from outside (Ctrl-C) ends the training like a
        // terminating condition, once the initial swarm has been evaluated;
        // its state is kept in the checkpoint, so that it can go on later.
        if (i >= 0 && checks.stop_asked) {
            trainingStopped_ = true;
            if (control.on_stop) control.on_stop(i);
            if (writes_checkpoints && checkpointed_moves != i) checkpoint_now();
            break;
        }

        if (i == first_move_pass) {
            start_timer(&timer);
            timer_started = true;
        }
        // The first pass evaluates the initial swarm. A failed launch or copy
        // leaves errors that are not this pass's. With no samples there is
        // nothing to lose: that refusal of an empty grid is only reported
        // after the loop.
        if (on_device) {
            std::vector<float> mses;
            {
                // The last pass's bests' copies, the move, the simulation and
                // the error sums run as one piece of work on the software
                // device, which the copy of the sums waits for.
                device::LaunchSequence pass;
                if (i != -1) on_device->move();
                simulateOnDevice(forceSimulationType);
                mses = device_computeJobMSE();
            }
            if (getNumSamples() > 0) exit_on_device_error("training", i + 1);
            on_device->updateFitnesses(mses);
        } else {
            if (i != -1) pso.nextIteration();
            updateWeights(pso.getPositions());
            simulateOnPath(forceSimulationType);
            if (getNumSamples() > 0) exit_on_device_error("training", i + 1);
            std::vector<float> mses = host_computeJobMSE();
            pso.updateFitnesses(mses);
        }
        ++i;
        if (i % 50 == 0) {
            progress.push_back(pso.getSwarmFitness());
            if (control.on_progress && !control.on_progress(i, pso.getSwarmFitness())) {
                progress_asked_stop = true;
            }
        }
        if (writes_checkpoints && std::chrono::steady_clock::now() - last_checkpoint >= every) {
            checkpoint_now();
            checkpointed_moves = i;
            last_checkpoint = std::chrono::steady_clock::now();
        }
    }
    trainedMoves_ = std::max(i, 0);
    const device::Error pending = take_pending_device_error();
    if (pending != device::Success && control.on_device_error) {
        control.on_device_error("PSO training", device::GetErrorString(pending));
    }
    // A loop that ended before its first move never started the timer.
    const double PSO_time = timer_started ? elapsed_time(&timer) : 0.0;
    if (on_device) on_device->copyToHost();  // the generator too, which the population keeps
    if (i >= 0) installParticleBests(pso, forceSimulationType);
    return PSO_time;
}

// ---- checkpoints ------------------------------------------------------------------

// The samples' hash is taken over each process's share and the shares' hashes
// added, each mixed with its rank: a job of the same size splits the samples
// alike, and the process count is part of the fingerprint anyway.
CheckpointFingerprint NeuralNetworks::checkpointFingerprint() {
    CheckpointFingerprint fingerprint;
    fingerprint.layers = h_layers_;
    fingerprint.processes = mpi_job::size();
    fingerprint.samples = jobSamples_;
    uint64_t hash = hash_bytes(in_ranges_.data(), in_ranges_.size() * sizeof(float));
    hash = hash_bytes(h_out_ranges_.data(), h_out_ranges_.size() * sizeof(float), hash);
    hash = hash_bytes(h_inputs_.data(), h_inputs_.size() * sizeof(float), hash);
    hash = hash_bytes(h_targets_.data(), h_targets_.size() * sizeof(float), hash);
    fingerprint.samples_hash = mpi_job::wrapping_sum_over_job(hash_bytes(&hash, sizeof hash, mpi_job::rank()));
    fingerprint.settings = fingerprint_settings(psoParameters_);
    return fingerprint;
}

int NeuralNetworks::prepareCheckpoint() {
    resume_.reset();
    checkpointPrepared_ = true;
    const std::string checkpoint = psoParameters_.checkpointFile();
    if (checkpoint.empty()) return -1;
    checkpointFingerprint_ = checkpointFingerprint();  // every process of a job takes part
    const CheckpointFingerprint& expected = checkpointFingerprint_;
    int exists = 0;
    std::unique_ptr<TrainingState> state;
    if (mpi_job::rank() == 0) {
        struct stat info {};
        exists = ::stat(checkpoint.c_str(), &info) == 0 ? 1 : 0;
        if (exists) {
            CheckpointFingerprint found;
            state = std::make_unique<TrainingState>(
                parse_checkpoint(checkpoint, read_checkpoint_file(checkpoint), found));
            check_fingerprint(checkpoint, found, expected);
            check_state_sizes(checkpoint, *state, getNumberOfNetworks(), getNumWeights());
        } else {
            check_file_writable(checkpoint, kCheckpointNotWritable);
        }
    }
    mpi_job::share_bytes_from_first_rank(&exists, sizeof exists);
    if (!exists) return -1;
    if (!state) state = std::make_unique<TrainingState>();
    // Rank 0's state, on every process.
    mpi_job::share_bytes_from_first_rank(&state->moves, sizeof state->moves);
    mpi_job::share_bytes_from_first_rank(&state->time_used_us, sizeof state->time_used_us);
    mpi_job::share_bytes_from_first_rank(&state->random, sizeof state->random);
    mpi_job::share_bytes_from_first_rank(&state->swarm.iterations, sizeof state->swarm.iterations);
    mpi_job::share_bytes_from_first_rank(&state->swarm.bestSwarmFitness, sizeof state->swarm.bestSwarmFitness);
    mpi_job::share_from_first_rank(state->progress);
    mpi_job::share_from_first_rank(state->swarm.positions);
    mpi_job::share_from_first_rank(state->swarm.speeds);
    mpi_job::share_from_first_rank(state->swarm.bestPositions);
    mpi_job::share_from_first_rank(state->swarm.bestFitnesses);
    mpi_job::share_from_first_rank(state->swarm.bestSwarmPosition);
    resume_ = std::move(state);
    return resume_->moves;
}

void NeuralNetworks::writeCheckpoint(const ParticleSwarmOptimization& pso, int moves, int64_t time_used_us,
                                     const std::vector<float>& progress, const TrainingControl& control) {
    const std::string checkpoint = psoParameters_.checkpointFile();
    try {
        write_checkpoint_file(checkpoint, checkpoint_bytes(checkpointFingerprint_, moves, time_used_us,
                                                           progress, random_, view_of(pso)));
    } catch (const swarmnet::Error& failure) {
        // The training goes on: the next checkpoint tries again, and the
        // older checkpoint, if any, is still whole.
        if (control.on_warning) {
            control.on_warning(std::string(failure.what()) + "; the training goes on");
        }
    }
}

void NeuralNetworks::removeCheckpoint() {
    const std::string checkpoint = psoParameters_.checkpointFile();
    if (checkpoint.empty() || mpi_job::rank() != 0) return;
    remove_checkpoint_file(checkpoint);
}

// The last pass's positions are rarely the best ones found: make every
// particle's best position the weights of its network and simulate them, so
// that the weights and outputs agree and the save writes the swarm's best.
// Without samples there is nothing to simulate (a device would refuse the
// empty grid).
void NeuralNetworks::installParticleBests(const ParticleSwarmOptimization& pso,
                                          int forceSimulationType) {
    updateWeights(pso.getParticleBests());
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
    return first_least_index(mses);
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
