// The three modes of the command line: train, timings and network query. Each
// builds its population, runs and times its steps and prints their results.
#include "driver.h"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <locale>
#include <sstream>
#include <string>
#include <vector>

#include "NN.h"
#include "device/soft_device.h"
#include "mpi_job.h"
#include "signal_hold.h"
#include "stop_signal.h"
#include "util.h"

namespace {

// One timed step: the work, then the device error check, so the time covers
// all device work the step issued.
template <class Work>
float measure(event_pair& timer, const char* label, Work&& work) {
    start_timer(&timer);
    work();
    check_cuda_error(label);
    return elapsed_time(&timer);
}

template <class Work>
void timed_step(event_pair& timer, const char* label, Work&& work) {
    start_timer(&timer);
    work();
    check_cuda_error(label);
    stop_timer(&timer, label);
}

// A timed device step starts on a ready device, as a GPU always is: the
// software device's workers, asleep after a long host step, are woken first,
// outside the step's time.
template <class Work>
float measure_on_device(event_pair& timer, const char* label, Work&& work) {
    device::PrepareLaunches();
    return measure(timer, label, work);
}

template <class Work>
void timed_device_step(event_pair& timer, const char* label, Work&& work) {
    device::PrepareLaunches();
    timed_step(timer, label, work);
}

// Only training shares its work among the processes of an MPI job.
void run_as_one_process(const std::string& mode) {
    if (!mpi_job::parallel()) return;
    error("The " + mode + " runs as one process, but this job has " +
              std::to_string(mpi_job::size()) +
              "; start it without mpirun, or with mpirun -np 1",
          -67);
}

std::string pso_file_argument(int argc, char** argv) { return argc > 4 ? argv[4] : ""; }

// Mean times of the three simulation paths over `repetitions` measurements.
// With `upload_weights` each device measurement first uploads `weights`.
PathTimes measure_simulations(NeuralNetworks& nets, event_pair& timer, int repetitions,
                              const std::vector<float>* upload_weights) {
    PathTimes times;
    for (int m = 0; m < repetitions; ++m) {
        times.cpu += measure(timer, "NN CPU simulate networks",
                             [&] { nets.host_SimulateNeuralNetworks(); });
        times.gpu_shared += measure_on_device(timer, "NN GPU simulate networks", [&] {
            if (upload_weights) nets.updateWeights(*upload_weights);
            nets.device_SimulateNeuralNetworks();
        });
        times.gpu_local += measure_on_device(timer, "NN GPU simulate networks force local mem", [&] {
            if (upload_weights) nets.updateWeights(*upload_weights);
            nets.device_SimulateNeuralNetworks_forceLocalMem();
        });
    }
    times.cpu /= repetitions;
    times.gpu_shared /= repetitions;
    times.gpu_local /= repetitions;
    return times;
}

// A duration for a person: seconds, minutes and seconds, or hours and minutes.
std::string duration_text(double seconds) {
    const long whole = std::lround(seconds);
    if (whole < 60) return std::to_string(whole) + " s";
    if (whole < 3600) return std::to_string(whole / 60) + " min " + std::to_string(whole % 60) + " s";
    return std::to_string(whole / 3600) + " h " + std::to_string(whole % 3600 / 60) + " min";
}

// The mode's trainings end only by their time limit unless an iteration or an
// error limit is set: say up front what that costs, since the defaults (no PSO
// parameters file) make it hours.
void announce_time_limited_trainings(const PsoParameters& params, int trainings) {
    if (params.iterations != 0 || params.maxFitness != 0.0f || !(params.time > 0.0f)) return;
    std::ostringstream limit;
    limit.imbue(std::locale::classic());
    limit << params.time;
    std::cerr << "The timings mode runs " << trainings << " trainings, each until its time limit of "
              << limit.str() << " s (no Iterations or MSE limit is set): about "
              << duration_text(static_cast<double>(params.time) * trainings)
              << " in all. An Iterations limit in a PSO parameters file makes them shorter."
              << std::endl;
}

// Warns about the arguments after position `last_used`, the last one the mode
// reads (`last_name`), which would otherwise be dropped without a word.
void warn_about_ignored_arguments(int argc, char** argv, int last_used, const char* last_name) {
    const int count = argc - last_used - 1;
    if (count <= 0) return;
    std::string ignored;
    for (int a = last_used + 1; a < argc; ++a) {
        ignored += (ignored.empty() ? "\"" : " \"") + std::string(argv[a]) + "\"";
    }
    warning(std::string(count == 1 ? "the argument " : "the arguments ") + ignored + " after the " +
            last_name + (count == 1 ? " is" : " are") + " ignored");
}

// The four summary lines of simulations ("" and Mnets/s) or of trainings
// ("PSO " and Miters/s); rates use the full sample set's simulation count.
void print_summary(const char* prefix, const char* unit, const PathTimes& t, int nSims, int memRead) {
    printf("%sCPU time = %.1f ms  (%.2f %s)\n", prefix, t.cpu, nSims / t.cpu / 1000, unit);
    printf("%sGPU time(local) = %.1f ms  (%.2f %s)\n", prefix, t.gpu_local, nSims / t.gpu_local / 1000,
           unit);
    printf("%sGPU time(shared) = %.1f ms  (%.2f %s) (%.1fMB/s)\n", prefix, t.gpu_shared,
           nSims / t.gpu_shared / 1000, unit, memRead / t.gpu_shared / 1000);
    printf("%sGPU speedup = %.1fx\n", prefix, t.cpu / t.gpu_shared);
}

// A query value as typed, cut short for the message when it is very long.
std::string quoted(const std::string& token) {
    const size_t shown = 40;
    return "\"" + printable_text(token.size() > shown ? token.substr(0, shown) + "..." : token) + "\"";
}

// The software device runs the mode's work on the PSO parameters file's
// "Threads" when it gives one, and on a worker per core the process may run on
// otherwise. Set once the file is read: no launch runs meanwhile, and every
// process of an MPI job has rank 0's settings by then.
void take_worker_count(const PsoParameters& params) {
    if (params.threadsGiven) soft_device::set_worker_count(params.threads);
}

}  // namespace

void exit_with(const swarmnet::Error& failure) {
    if (mpi_job::parallel()) mpi_job::abort_job(failure.what(), failure.code);
    std::cerr << failure.what() << std::endl;
    exit(failure.code);
}

TrainingControl command_line_training() {
    TrainingControl control;
    control.on_progress = [](int moves, float, float best_mse) {
        std::cout << "Swarm fitness (" << moves << ") = " << static_cast<double>(best_mse) << std::endl;
        return true;
    };
    // Only a training with held-out samples has these lines.
    control.on_validation = [](int moves, float best_validation_error) {
        std::cout << "Validation error (" << moves << ") = " << static_cast<double>(best_validation_error)
                  << std::endl;
    };
    control.stop_requested = [] { return training_stop_signal() != 0; };
    control.on_warning = warning;
    control.on_stop = [](int moves) {
        std::cout << "Training interrupted after " << moves << (moves == 1 ? " move" : " moves")
                  << std::endl;
    };
    control.on_device_error = [](const char* step, const char* text) {
        printf("CUDA error after %s: %s\n", step, text);
    };
    return control;
}

PathTimes measure_trainings(NeuralNetworks& nets) {
    const TrainingControl control = command_line_training();
    PathTimes times;
    times.cpu = nets.train(NeuralNetworks::force_CPU, control);
    times.gpu_shared = nets.train(NeuralNetworks::force_GPU_shared, control);
    times.gpu_local = nets.train(NeuralNetworks::force_GPU_local, control);
    return times;
}

std::string stats_row(int samples, const PathTimes& simulation, const PathTimes& training) {
    // Measured once to size the text (a huge time prints hundreds of digits), then written.
    auto format = [&](char* text, size_t size) {
        return snprintf(text, size, "%d;%.1f;%.1f;%.1f;%.1f;%.1f;%.1f;%.1f;%.1f\n", samples,
                        simulation.cpu, simulation.gpu_shared, simulation.gpu_local,
                        simulation.cpu / simulation.gpu_shared, training.cpu, training.gpu_shared,
                        training.gpu_local, training.cpu / training.gpu_shared);
    };
    std::string row(static_cast<size_t>(format(nullptr, 0)), '\0');
    format(&row[0], row.size() + 1);
    return row;
}

int train_mode(int argc, char** argv, event_pair& timer, unsigned seed) {
    // The processes of an MPI job on one host share its GPUs out by local rank;
    // each GPU is probed as usual, and a process whose GPU fails its probe runs
    // on the software device.
    if (mpi_job::parallel()) {
        const int gpus = device::GpuCount();
        if (gpus > 0) device::SelectDevice(mpi_job::local_rank() % gpus);
    }
    warn_about_ignored_arguments(argc, argv, 5, "output network file");
    NeuralNetworks nets(argv[2], argv[3], pso_file_argument(argc, argv), PopulationSetup{seed});
    take_worker_count(nets.psoParameters_);
    // A network file that cannot be written is refused now, not after the training.
    const std::string networkOutputFileName = argc > 5 ? argv[5] : "network.nn";
    check_network_file_writable(networkOutputFileName);
    // A checkpoint is read and checked before anything else runs, so that one
    // that does not belong to this training is refused before any output.
    nets.prepareCheckpoint();
    timed_step(timer, "C++ host", [&] { nets.host_SimulateNeuralNetworks(); });
    timed_device_step(timer, "C++ device", [&] { nets.device_SimulateNeuralNetworks(); });
    timed_step(timer, "C++ host mse", [&] { nets.host_computeMSE(); });
    timed_device_step(timer, "C++ device mse", [&] { nets.device_computeMSE(); });
    // Ctrl-C or SIGTERM from here on stops the training early; the network
    // is then saved as after a finished training, and the status says why the
    // run ended (128 + the signal's number, as a shell reports a signal).
    install_training_interrupt();
    TrainingControl control = command_line_training();
    const std::string checkpoint = nets.psoParameters_.checkpointFile();
    control.on_resume = [&checkpoint](int moves, const std::vector<float>&) {
        std::cout << "Resuming from checkpoint " << checkpoint << " at move " << moves << std::endl;
    };
    timed_step(timer, "NN training", [&] { nets.train(NeuralNetworks::no_force, control); });
    // A status of 130 or 143 means the training was stopped early and its
    // checkpoint is kept, which is what a batch script resubmits on. A
    // stopped training keeps its checkpoint to go on later; a second signal
    // during its save ends the process once the network is in place. Stopped
    // by another process of an MPI job, this one saw no signal: 0.
    if (nets.wasTrainingStopped()) {
        nets.saveWeights(networkOutputFileName);
        const int stop_signal = training_stop_signal();
        return stop_signal != 0 ? 128 + stop_signal : 0;
    }
    // A training that ended by its terminating condition is finished,
    // whatever arrives after its last pass: the stop signals are ignored from
    // here (a second Ctrl-C has nothing long left to cut short), and the save
    // and the removal of the checkpoint are one step that any other signal
    // waits for, so that a saved network never leaves its checkpoint behind.
    ignore_stop_signals();
    hold_signals();
    try {
        nets.saveWeights(networkOutputFileName);
        nets.removeCheckpoint();
    } catch (...) {
        release_signals(false);  // the save's error follows
        throw;
    }
    release_signals(false);
    return 0;
}

int timings_mode(int argc, char** argv, event_pair& timer, unsigned seed) {
    run_as_one_process("timings mode");
    warn_about_ignored_arguments(argc, argv, 4, "PSO parameters file");
    NeuralNetworks nets(argv[2], argv[3], pso_file_argument(argc, argv), PopulationSetup{seed});
    take_worker_count(nets.psoParameters_);
    const int kRows = 100;
    announce_time_limited_trainings(nets.psoParameters_, 3 * (kRows + 1));
    nets.printInfo();
    // Its trainings are measurements, each from a fresh swarm: none goes on
    // from a checkpoint or writes one.
    if (nets.psoParameters_.checkpointGiven) {
        warning("the timings mode writes no checkpoints: \"Checkpoint\" is ignored");
        nets.psoParameters_.checkpointGiven = false;
    }
    const int nMeasurements = 5;

    const PathTimes simulation = measure_simulations(nets, timer, nMeasurements, nullptr);
    const int nSims = nets.getNumSimulations();
    const int memRead = nets.memSizeReadFromGlobal();
    printf("mem read = %d\n", memRead / 1024);
    print_summary("", "Mnets/s", simulation, nSims, memRead);
    const PathTimes training = measure_trainings(nets);
    print_summary("PSO ", "Miters/s", training, nSims, memRead);

    FILE* file = fopen("stats.cvs", "w");
    if (file == nullptr) {
        error("Error opening file: stats.cvs (the statistics file cannot be created in the "
              "current folder)",
              -90);
    }
    // Every write is checked and flushed at once, so a full disk or a broken
    // target ends the run before the next hour of trainings, not silently at the end.
    auto written = [](int printed_or_failed) {
        if (printed_or_failed < 0) {
            error(std::string("Error writing file stats.cvs: ") + strerror(errno), -91);
        }
    };
    written(fprintf(file, "Population size=%d\n", nets.getNumberOfNetworks()));
    written(fprintf(file, "Number of mesurements=%d\n", nMeasurements));
    written(fprintf(file, "Number of weights=%d;Number of threads=%d\n", nets.getNumWeights(),
                    nets.getNumSimulations()));
    written(fprintf(file,
                    "Number of samples;CPU time;GPU time(shared);GPU time(local);GPU speedup;PSO "
                    "CPU time;PSO GPU time(shared);PSO GPU time(local);PSO GPU speedup\n"));
    written(fflush(file) == 0 ? 0 : -1);

    const int startingNumSamples = nets.getNumSamples();
    for (int i = kRows; i >= 1; --i) {
        // 64-bit product: the 32-bit one would overflow beyond 21 million samples.
        nets.reduceNumSamples(static_cast<int>(static_cast<int64_t>(startingNumSamples) * i / kRows));
        // Standard output carries the report; the sweep's progress goes beside it.
        std::cerr << "timings: row " << kRows + 1 - i << " of " << kRows << " (" << nets.getNumSamples()
                  << (nets.getNumSamples() == 1 ? " sample)" : " samples)") << std::endl;
        printf("i=%d\tNumber of samples=%d\n", i, nets.getNumSamples());
        const std::vector<float> weights = nets.getWeights();
        const PathTimes step = measure_simulations(nets, timer, nMeasurements, &weights);
        const PathTimes step_training = measure_trainings(nets);
        written(fputs(stats_row(nets.getNumSamples(), step, step_training).c_str(), file) < 0 ? -1 : 0);
        written(fflush(file) == 0 ? 0 : -1);
    }
    written(fclose(file) == 0 ? 0 : -1);
    return 0;
}

void flush_standard_output() {
    if (std::cout.flush()) return;
    const int reason = errno;
    error(std::string("Error writing standard output: ") +
              (reason != 0 ? std::strerror(reason) : "the write failed"),
          -49);
}

int answer_queries(NeuralNetworks& nets, std::istream& input) {
    const int I = nets.getInputSize();
    // Values are read as the stream reads floats, so one word may hold several
    // ("1-2" is 1 and -2). A word is split into its values as soon as it is
    // read: one the stream cannot read to its end ("1a", "0,1", "1e39") is
    // refused whole, quoted as typed, at the place of its first value, before
    // any query that would take part of it is answered.
    std::istringstream parser;
    parser.imbue(std::locale::classic());
    std::string token;
    std::vector<float> pending;  // the current word's values not yet taken
    size_t next_pending = 0;
    for (long query = 1;; ++query) {
        std::cout << "Input:";
        flush_standard_output();
        std::vector<float> in(static_cast<size_t>(I), 0.0f);
        for (int i = 0; i < I; ++i) {
            if (next_pending == pending.size()) {
                if (!(input >> token)) {
                    if (i == 0) return 0;  // every answer and the last prompt are out
                    error("End of input in the middle of query " + std::to_string(query) + " (" +
                              std::to_string(i) + " of " + std::to_string(I) +
                              " values given); it was not answered.",
                          -48);
                }
                pending.clear();
                next_pending = 0;
                parser.clear();
                parser.str(token);
                float value = 0.0f;
                bool whole_word = false;
                while (!whole_word && parser >> value) {
                    pending.push_back(value);
                    whole_word = parser.peek() == std::char_traits<char>::eof();
                }
                if (!whole_word) {
                    error("Error in query " + std::to_string(query) + ": value " +
                              std::to_string(i + 1) + " of " + std::to_string(I) + " (" +
                              quoted(token) +
                              ") is not a number (or is out of range for a 32-bit float)",
                          -48);
                }
            }
            in[i] = pending[next_pending++];
        }
        std::cout << "Output: ";
        for (float value : nets(in)) std::cout << value << " ";
        std::cout << '\n' << std::endl;
        flush_standard_output();
    }
}

int query_mode(char** argv) {
    run_as_one_process("network query mode");
    NeuralNetworks nets(argv[1]);
    std::cout << "Neural network loaded.\n\n";
    return answer_queries(nets, std::cin);
}

