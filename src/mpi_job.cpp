// The MPI job of a data-parallel training, and its no-op form: without MPI in
// the build, or without an MPI launcher, the process is rank 0 of a job of one.
#include "mpi_job.h"

#include <chrono>
#include <cstdlib>
#include <iostream>

#if defined(SWARMNET_WITH_MPI)
#define OMPI_SKIP_MPICXX 1  // the C interface only
#define MPICH_SKIP_MPICXX 1
#include <fcntl.h>
#include <mpi.h>
#include <unistd.h>

#include <thread>
#endif

namespace mpi_job {

Share share_of(int samples, int rank, int size) {
    const int base = samples / size;
    const int extra = samples % size;  // the first `extra` ranks keep one more
    return Share{rank * base + (rank < extra ? rank : extra), base + (rank < extra ? 1 : 0)};
}

namespace {

// `all` holds the P sums of rank 0, then those of rank 1, and so on.
std::vector<float> add_in_rank_order(const std::vector<double>& all, int P, int ranks,
                                     double values) {
    std::vector<float> mses(static_cast<size_t>(P));
    for (int n = 0; n < P; ++n) {
        double total = 0.0;
        for (int r = 0; r < ranks; ++r) total += all[static_cast<size_t>(r) * P + n];
        mses[n] = static_cast<float>(total / values);
    }
    return mses;
}

}  // namespace

#if defined(SWARMNET_WITH_MPI)

namespace {

int g_rank = 0;
int g_size = 1;
int g_local_rank = 0;
double g_exchange_seconds = 0.0;

// Open MPI, MPICH (Hydra) and PMIx launchers (Slurm's among them) each leave one
// of these in a started process's environment. Without a launcher the process
// stays out of MPI: a singleton MPI_Init would cost a fraction of a second and
// may print warnings, and a plain run must stay exactly what it is.
bool started_by_launcher() {
    for (const char* name : {"OMPI_COMM_WORLD_SIZE", "PMIX_RANK", "PMI_RANK", "PMI_SIZE"}) {
        if (std::getenv(name) != nullptr) return true;
    }
    return false;
}

// No process leaves before all are done: once Open MPI's launcher is stopping
// a job (Ctrl-C on mpirun), the first process to leave gets the others killed,
// which would cut rank 0's save short.
void finalize_at_exit() {
    int finalized = 0;
    MPI_Finalized(&finalized);
    if (finalized) return;
    MPI_Barrier(MPI_COMM_WORLD);
    MPI_Finalize();
}

}  // namespace

void start(int* argc, char*** argv) {
    if (!started_by_launcher()) return;
    int provided = 0;
    // Only the main thread calls MPI; the software device's workers never do.
    MPI_Init_thread(argc, argv, MPI_THREAD_FUNNELED, &provided);
    std::atexit(finalize_at_exit);
    MPI_Comm_rank(MPI_COMM_WORLD, &g_rank);
    MPI_Comm_size(MPI_COMM_WORLD, &g_size);
    MPI_Comm host;
    MPI_Comm_split_type(MPI_COMM_WORLD, MPI_COMM_TYPE_SHARED, g_rank, MPI_INFO_NULL, &host);
    MPI_Comm_rank(host, &g_local_rank);
    MPI_Comm_free(&host);
    if (g_size > 1 && g_rank != 0) {
        // Rank 0 prints every line; the others' standard output goes nowhere.
        const int null_device = ::open("/dev/null", O_WRONLY);
        if (null_device >= 0) {
            ::dup2(null_device, STDOUT_FILENO);
            ::close(null_device);
        }
    }
}

int rank() { return g_rank; }
int size() { return g_size; }
int local_rank() { return g_local_rank; }
bool parallel() { return g_size > 1; }

unsigned shared_seed(unsigned seed) {
    if (g_size > 1) MPI_Bcast(&seed, 1, MPI_UNSIGNED, 0, MPI_COMM_WORLD);
    return seed;
}

bool first_rank_decides(bool decision) {
    if (g_size == 1) return decision;
    int value = decision ? 1 : 0;
    MPI_Bcast(&value, 1, MPI_INT, 0, MPI_COMM_WORLD);
    return value != 0;
}

bool any_rank_asks(bool wish) {
    if (g_size == 1) return wish;
    int value = wish ? 1 : 0;
    MPI_Allreduce(MPI_IN_PLACE, &value, 1, MPI_INT, MPI_LOR, MPI_COMM_WORLD);
    return value != 0;
}

std::vector<float> mean_errors(const std::vector<float>& sums, double values) {
    const int P = static_cast<int>(sums.size());
    const std::vector<double> mine(sums.begin(), sums.end());
    if (g_size == 1) return add_in_rank_order(mine, P, 1, values);
    std::vector<double> all(static_cast<size_t>(P) * g_size);
    const auto begin = std::chrono::steady_clock::now();
    MPI_Allgather(mine.data(), P, MPI_DOUBLE, all.data(), P, MPI_DOUBLE, MPI_COMM_WORLD);
    g_exchange_seconds +=
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    return add_in_rank_order(all, P, g_size, values);
}

double exchange_seconds() { return g_exchange_seconds; }

void abort_job(const std::string& message, int code) {
    std::cout.flush();
    std::fflush(stdout);
    if (g_rank != 0) std::this_thread::sleep_for(std::chrono::seconds(2));
    std::cerr << message << std::endl;
    MPI_Abort(MPI_COMM_WORLD, code);
    std::exit(code);  // MPI_Abort does not return; this is only for the compiler
}

#else  // a job of one

void start(int*, char***) {}
int rank() { return 0; }
int size() { return 1; }
int local_rank() { return 0; }
bool parallel() { return false; }
unsigned shared_seed(unsigned seed) { return seed; }
bool first_rank_decides(bool decision) { return decision; }
bool any_rank_asks(bool wish) { return wish; }

std::vector<float> mean_errors(const std::vector<float>& sums, double values) {
    return add_in_rank_order(std::vector<double>(sums.begin(), sums.end()),
                             static_cast<int>(sums.size()), 1, values);
}

double exchange_seconds() { return 0.0; }

void abort_job(const std::string& message, int code) {
    std::cerr << message << std::endl;
    std::exit(code);
}

#endif

}  // namespace mpi_job
