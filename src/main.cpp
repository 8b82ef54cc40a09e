// swarmnet's entry point: seeds the generator once, then dispatches on the first
// argument to the train mode, the timings mode or the network query mode
// (driver.cpp), or prints the usage text.
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <string>

#include "driver.h"

namespace {

[[noreturn]] void print_usage_info(int argc, char** argv) {
    if (argc < 2) std::cerr << "Wrong number of command line arguments." << std::endl;
    std::cout << "Usage: " << argv[0]
              << " train  <nnet_config_file>  <training_samples_file>  [<PSO_parameters_file> "
                 "[<output_network_file]]"
              << std::endl;
    std::cout << "       " << argv[0] << " <network_file>" << std::endl;
    std::cout << "       " << argv[0]
              << " timings <nnet_config_file>  <training_samples_file>  [<PSO_parameters_file>]"
              << std::endl;
    exit(-1);
}

}  // namespace

int main(int argc, char** argv) {
    random_seed(static_cast<unsigned>(time(NULL)));
    event_pair timer{};
    if (argc < 2) print_usage_info(argc, argv);
    const std::string mode = argv[1];
    if (mode == "train") {
        if (argc < 4) print_usage_info(argc, argv);
        return train_mode(argc, argv, timer);
    }
    if (mode == "timings") {
        if (argc < 4) print_usage_info(argc, argv);
        return timings_mode(argc, argv, timer);
    }
    if (argc == 2) return query_mode(argv);
    print_usage_info(argc, argv);
}
