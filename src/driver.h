// The modes of the command line. Each returns the process's exit status; every
// fatal condition ends the process through error().
#pragma once

#include <istream>

#include "NN.h"
#include "util.h"

// train <config> <samples> [<pso> [<network file>]]: arguments as main received them.
// A training stopped by SIGINT or SIGTERM still saves, then returns 128 + the signal.
int train_mode(int argc, char** argv, event_pair& timer);
// timings <config> <samples> [<pso>]
int timings_mode(int argc, char** argv, event_pair& timer);
// <network file>: loads the network and answers the queries on standard input.
int query_mode(char** argv);

// Prompts, reads I values per query from `input` and prints the answers until
// `input` ends between queries (status 0); a value that is not a number, or an
// end of input in the middle of a query, ends the process.
int answer_queries(NeuralNetworks& nets, std::istream& input);
