// One data-parallel training under the MPI launcher, for bench/mpi_scaling.py:
// rank 0 prints the training passes per second and the time of the errors'
// exchange alone (back-to-back exchanges of P sums, once every process has
// arrived); every process prints on standard error the time per pass that the
// exchange took inside the training, waiting for slower processes included.
//   mpirun -np N bench_mpi <config> <samples> <pso>   (the pso file sets Iterations)
#include <cstdio>
#include <vector>

#include "NN.h"
#include "mpi_job.h"
#include "util.h"

int main(int argc, char** argv) {
    mpi_job::start(&argc, &argv);
    if (argc != 4) {
        std::fprintf(stderr, "usage: [mpirun -np N] %s <config> <samples> <pso>\n", argv[0]);
        return 2;
    }
    NeuralNetworks nets(argv[1], argv[2], argv[3]);
    const int moves = nets.psoParameters_.iterations;
    if (moves < 1 || nets.psoParameters_.time != 0.0f || nets.psoParameters_.maxFitness != 0.0f) {
        mpi_job::abort_job("bench_mpi: the PSO file must set Iterations (at least 1), Time: 0 and MSE: 0", -2);
    }
    const std::vector<ErrorSum> sums(static_cast<size_t>(nets.getNumberOfNetworks()), ErrorSum{1, 0});
    const int unit = nets.getErrorUnitExponent();
    mpi_job::mean_errors(sums, unit, 1.0);  // every process has arrived once this returns
    const double before_training = mpi_job::exchange_seconds();
    const double trained_ms = nets.train(NeuralNetworks::no_force);  // the moves' passes only
    // every pass exchanges, the first (not timed by train) included
    const double in_training = (mpi_job::exchange_seconds() - before_training) / (moves + 1);

    const int rounds = 200;
    mpi_job::mean_errors(sums, unit, 1.0);
    const double before = mpi_job::exchange_seconds();
    for (int k = 0; k < rounds; ++k) mpi_job::mean_errors(sums, unit, 1.0);
    const double alone = (mpi_job::exchange_seconds() - before) / rounds;

    // Every process's wait in the exchange, on standard error (the others'
    // standard output goes nowhere): the process that waits least is the
    // slowest, and its wait is the exchange's own cost to the job.
    std::fprintf(stderr, "rank=%d exchange_in_pass_us=%.1f\n", mpi_job::rank(), in_training * 1e6);
    if (mpi_job::rank() == 0) {
        std::printf("result processes=%d samples_here=%d passes_per_s=%.4f exchange_in_pass_us=%.1f "
                    "exchange_alone_us=%.2f\n",
                    mpi_job::size(), nets.getNumSamples(), moves / (trained_ms / 1000.0),
                    in_training * 1e6, alone * 1e6);
    }
    return 0;
}
