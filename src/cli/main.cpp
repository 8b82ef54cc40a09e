// swarmnet's entry point: seeds the generator once, then dispatches on the first
// argument to the train mode, the timings mode or the network query mode
// (driver.cpp), or prints the usage text or the version report.
#include <cstdlib>
#include <iostream>
#include <new>
#include <stdexcept>
#include <string>

#include "driver.h"
#include "mpi_job.h"
#include "swarmnet/swarmnet.h"
#include "version.h"

namespace {

// The three usage lines, each ended and flushed.
void print_usage_lines(const char* program) {
    std::cout << "Usage: " << program
              << " train  <nnet_config_file>  <training_samples_file>  [<PSO_parameters_file> "
                 "[<output_network_file]]"
              << std::endl;
    std::cout << "       " << program << " <network_file>" << std::endl;
    std::cout << "       " << program
              << " timings <nnet_config_file>  <training_samples_file>  [<PSO_parameters_file>]"
              << std::endl;
}

[[noreturn]] void print_usage_info(int argc, char** argv) {
    // In an MPI job every process sees the same command line; rank 0 says so once.
    if (argc < 2 && mpi_job::rank() == 0) {
        std::cerr << "Wrong number of command line arguments." << std::endl;
    }
    print_usage_lines(argv[0]);
    exit(-1);
}

// The command line's dispatch; errors reach main as exceptions.
int dispatch(int argc, char** argv) {
    // Every process of an MPI job draws the same swarm: rank 0's seed seeds them all.
    const unsigned seed = mpi_job::shared_seed(fresh_seed());
    event_pair timer{};
    if (argc < 2) print_usage_info(argc, argv);
    const std::string mode = argv[1];
    // Asked for, the usage text is an answer, not an error.
    if (argc == 2 && (mode == "--help" || mode == "-h")) {
        print_usage_lines(argv[0]);
        flush_standard_output();
        return 0;
    }
    if (argc == 2 && mode == "--version") {
        std::cout << version_report();
        flush_standard_output();
        return 0;
    }
    if (mode == "train") {
        if (argc < 4) print_usage_info(argc, argv);
        return train_mode(argc, argv, timer, seed);
    }
    if (mode == "timings") {
        if (argc < 4) print_usage_info(argc, argv);
        return timings_mode(argc, argv, timer, seed);
    }
    if (argc == 2) return query_mode(argv);
    print_usage_info(argc, argv);
}

}  // namespace

int main(int argc, char** argv) {
    mpi_job::start(&argc, &argv);
    try {
        return dispatch(argc, argv);
    } catch (const swarmnet::Error& failure) {
        exit_with(failure);
    } catch (const std::bad_alloc&) {
        // Anywhere, for any input: the memory refusal, never an abort.
        exit_with(swarmnet::Error(swarmnet::kOutOfMemoryMessage, swarmnet::kOutOfMemoryCode));
    } catch (const std::length_error&) {  // a size past what an array can hold is a lack of memory too
        exit_with(swarmnet::Error(swarmnet::kOutOfMemoryMessage, swarmnet::kOutOfMemoryCode));
    }
}
