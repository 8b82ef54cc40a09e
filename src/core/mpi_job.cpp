// The MPI job of a data-parallel training, and its no-op form: without MPI in
// the build, or without an MPI launcher, the process is rank 0 of a job of one.
#include "mpi_job.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "samples_file.h"
#include "swarmnet/swarmnet.h"
#include "util.h"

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

// `all` holds the P sums of rank 0, then those of rank 1, and so on; the
// integer sums add exactly, so the order is immaterial.
std::vector<float> add_shares(const std::vector<ErrorSum>& all, int P, int ranks, int unit_exponent,
                              double values) {
    std::vector<float> mses(static_cast<size_t>(P));
    const double unit = error_unit(unit_exponent);
    for (int n = 0; n < P; ++n) {
        ErrorSum total = all[n];
        for (int r = 1; r < ranks; ++r) total = merged_error_sums(total, all[static_cast<size_t>(r) * P + n]);
        mses[n] = mean_error(total, unit, values);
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
    set_shows_messages(g_rank == 0);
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

namespace {

// MPI counts are ints: a long array travels in pieces of at most this many
// values (64 MiB of floats).
constexpr size_t kPiece = size_t{1} << 24;

template <class T>
void share_array_from_first_rank(std::vector<T>& values, MPI_Datatype type) {
    if (g_size == 1) return;
    unsigned long long count = values.size();
    MPI_Bcast(&count, 1, MPI_UNSIGNED_LONG_LONG, 0, MPI_COMM_WORLD);
    values.resize(static_cast<size_t>(count));
    for (size_t done = 0; done < values.size(); done += kPiece) {
        const int piece = static_cast<int>(std::min(kPiece, values.size() - done));
        MPI_Bcast(values.data() + done, piece, type, 0, MPI_COMM_WORLD);
    }
}

void send_floats(const float* values, size_t count, int to) {
    for (size_t done = 0; done < count; done += kPiece) {
        const int piece = static_cast<int>(std::min(kPiece, count - done));
        MPI_Send(values + done, piece, MPI_FLOAT, to, 0, MPI_COMM_WORLD);
    }
}

void receive_floats(float* values, size_t count) {
    for (size_t done = 0; done < count; done += kPiece) {
        const int piece = static_cast<int>(std::min(kPiece, count - done));
        MPI_Recv(values + done, piece, MPI_FLOAT, 0, 0, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
    }
}

}  // namespace

void share_from_first_rank(std::vector<int>& values) { share_array_from_first_rank(values, MPI_INT); }
void share_from_first_rank(std::vector<float>& values) {
    share_array_from_first_rank(values, MPI_FLOAT);
}

void share_bytes_from_first_rank(void* data, size_t bytes) {
    if (g_size > 1) MPI_Bcast(data, static_cast<int>(bytes), MPI_BYTE, 0, MPI_COMM_WORLD);
}

namespace {

// The file at `fileName` as its metadata identifies it; false when it is not
// a regular file (or not there).
bool identify_regular_file(const std::string& fileName, StreamedSamples::Identity& identity) {
    struct stat info {};
    if (::stat(fileName.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
    identity.device = static_cast<uint64_t>(info.st_dev);
    identity.inode = static_cast<uint64_t>(info.st_ino);
    identity.size = static_cast<int64_t>(info.st_size);
    identity.modified_s = static_cast<int64_t>(info.st_mtim.tv_sec);
    identity.modified_ns = static_cast<int64_t>(info.st_mtim.tv_nsec);
    return true;
}

bool same_file(const StreamedSamples::Identity& a, const StreamedSamples::Identity& b) {
    return a.device == b.device && a.inode == b.inode && a.size == b.size &&
           a.modified_s == b.modified_s && a.modified_ns == b.modified_ns;
}

bool same_values(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// A share streamed from rank 0 arrives as runs of whole samples: the run's
// sample count, then its inputs, then its targets.
constexpr int kRunTag = 1;

// Rank 0's second reading of a streamed samples file: keeps its own share
// (the first samples) and sends every other process its share, a run at a
// time, as the reading reaches it.
void stream_shares(const StreamedSamples& streamed, int samples, int I, int O,
                   std::vector<float>& inputs, std::vector<float>& targets, const ScaleInputs& scale) {
    const size_t in = static_cast<size_t>(I);
    const size_t out = static_cast<size_t>(O);
    const Share mine = share_of(samples, 0, g_size);
    inputs.clear();
    targets.clear();
    inputs.reserve(mine.count * in);
    targets.reserve(mine.count * out);
    int to = 0;  // the process whose share the reading is in
    auto take = [&](int64_t first, const float* run_inputs, const float* run_targets, int64_t count) {
        while (count > 0 && to < g_size) {
            const Share share = share_of(samples, to, g_size);
            const int64_t share_end = static_cast<int64_t>(share.first) + share.count;
            if (first >= share_end) {
                ++to;
                continue;
            }
            const int64_t n = std::min(count, share_end - first);
            const size_t n_in = static_cast<size_t>(n) * in;
            const size_t n_out = static_cast<size_t>(n) * out;
            if (to == 0) {
                inputs.insert(inputs.end(), run_inputs, run_inputs + n_in);
                targets.insert(targets.end(), run_targets, run_targets + n_out);
            } else {
                const std::vector<float> scaled = scale(std::vector<float>(run_inputs, run_inputs + n_in));
                long long run = n;
                MPI_Send(&run, 1, MPI_LONG_LONG, to, kRunTag, MPI_COMM_WORLD);
                send_floats(scaled.data(), n_in, to);
                send_floats(run_targets, n_out, to);
            }
            first += n;
            run_inputs += n_in;
            run_targets += n_out;
            count -= n;
        }
    };
    auto refuse_changed = [&streamed] {
        error("Error in training samples file " + streamed.file +
                  ": it changed while it was read (a job of several processes reads it twice: "
                  "once to check it and count its samples, then to send each process its "
                  "share); train on a file that stays as it is",
              -68);
    };
    StreamedSamples::Identity now;
    int64_t read = 0;
    TrainingSamples again;
    try {
        again = stream_training_samples(streamed.file, I, O, take,
                                        streamed.file + ", sending each process its share", read);
    } catch (const swarmnet::Error& refused) {
        // The first reading accepted the file, so a refusal of its text now
        // is the file having changed. Only a file that cannot be opened or
        // read (-7) while it is still the file first read is refused as that.
        if (refused.code == -7 && identify_regular_file(streamed.file, now) &&
            same_file(now, streamed.identity)) {
            throw;
        }
        refuse_changed();
    }
    if (read != streamed.samples || !same_values(again.in_ranges, streamed.in_ranges) ||
        !same_values(again.out_ranges, streamed.out_ranges) || !identify_regular_file(streamed.file, now) ||
        !same_file(now, streamed.identity)) {
        refuse_changed();
    }
    inputs = scale(std::move(inputs));
}

// Every other process's end of stream_shares: runs until its share is full.
void receive_streamed_share(const Share& mine, int I, int O, std::vector<float>& inputs,
                            std::vector<float>& targets) {
    const size_t in = static_cast<size_t>(I);
    const size_t out = static_cast<size_t>(O);
    inputs.assign(mine.count * in, 0.0f);
    targets.assign(mine.count * out, 0.0f);
    for (int64_t done = 0; done < mine.count;) {
        long long run = 0;
        MPI_Recv(&run, 1, MPI_LONG_LONG, 0, kRunTag, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
        receive_floats(inputs.data() + done * in, static_cast<size_t>(run) * in);
        receive_floats(targets.data() + done * out, static_cast<size_t>(run) * out);
        done += run;
    }
}

}  // namespace

StreamedSamples check_samples_to_stream(const std::string& fileName, int I, int O) {
    StreamedSamples streamed;
    if (g_size == 1 || !identify_regular_file(fileName, streamed.identity)) return streamed;
    TrainingSamples ranges = count_training_samples(fileName, I, O, streamed.samples);
    streamed.file = fileName;
    streamed.in_ranges = std::move(ranges.in_ranges);
    streamed.out_ranges = std::move(ranges.out_ranges);
    return streamed;
}

// Rank 0 sends each other process its share in turn, then keeps its own (the
// first samples); the others wait for theirs. Held whole, rank 0 alone holds
// more than a share until the shares are sent; streamed, no process does.
int send_sample_shares(std::vector<float>& inputs, std::vector<float>& targets, int I, int O,
                       const StreamedSamples& streamed, const ScaleInputs& scale) {
    const bool streaming = !streamed.file.empty();
    int samples = streaming ? static_cast<int>(streamed.samples)
                            : I > 0 ? static_cast<int>(inputs.size() / static_cast<size_t>(I)) : 0;
    if (g_size == 1) return samples;
    int plan[2] = {samples, streaming ? 1 : 0};
    MPI_Bcast(plan, 2, MPI_INT, 0, MPI_COMM_WORLD);
    samples = plan[0];
    if (plan[1] != 0) {
        if (g_rank == 0) {
            stream_shares(streamed, samples, I, O, inputs, targets, scale);
        } else {
            receive_streamed_share(share_of(samples, g_rank, g_size), I, O, inputs, targets);
        }
        return samples;
    }
    const size_t in = static_cast<size_t>(I);
    const size_t out = static_cast<size_t>(O);
    if (g_rank == 0) {
        for (int to = 1; to < g_size; ++to) {
            const Share share = share_of(samples, to, g_size);
            send_floats(inputs.data() + share.first * in, share.count * in, to);
            send_floats(targets.data() + share.first * out, share.count * out, to);
        }
        const Share mine = share_of(samples, 0, g_size);
        inputs.resize(mine.count * in);
        inputs.shrink_to_fit();
        targets.resize(mine.count * out);
        targets.shrink_to_fit();
    } else {
        const Share mine = share_of(samples, g_rank, g_size);
        inputs.assign(mine.count * in, 0.0f);
        targets.assign(mine.count * out, 0.0f);
        receive_floats(inputs.data(), inputs.size());
        receive_floats(targets.data(), targets.size());
    }
    return samples;
}

PassChecks agree_before_pass(bool stop_asked_here, bool time_up_here) {
    if (g_size == 1) return PassChecks{stop_asked_here, time_up_here};
    // The largest of every process's values: any stop request, and rank 0's clock.
    int values[2] = {stop_asked_here ? 1 : 0, g_rank == 0 && time_up_here ? 1 : 0};
    MPI_Allreduce(MPI_IN_PLACE, values, 2, MPI_INT, MPI_MAX, MPI_COMM_WORLD);
    return PassChecks{values[0] != 0, values[1] != 0};
}

double largest_over_job(double value) {
    if (g_size > 1) MPI_Allreduce(MPI_IN_PLACE, &value, 1, MPI_DOUBLE, MPI_MAX, MPI_COMM_WORLD);
    return value;
}

uint64_t wrapping_sum_over_job(uint64_t value) {
    if (g_size > 1) MPI_Allreduce(MPI_IN_PLACE, &value, 1, MPI_UINT64_T, MPI_SUM, MPI_COMM_WORLD);
    return value;
}

std::vector<float> mean_errors(const std::vector<ErrorSum>& sums, int unit_exponent, double values) {
    const int P = static_cast<int>(sums.size());
    if (g_size == 1) return add_shares(sums, P, 1, unit_exponent, values);
    static_assert(sizeof(ErrorSum) == 2 * sizeof(uint64_t), "an ErrorSum travels as two words");
    std::vector<ErrorSum> all(static_cast<size_t>(P) * g_size);
    const auto begin = std::chrono::steady_clock::now();
    MPI_Allgather(sums.data(), 2 * P, MPI_UINT64_T, all.data(), 2 * P, MPI_UINT64_T, MPI_COMM_WORLD);
    g_exchange_seconds +=
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    return add_shares(all, P, g_size, unit_exponent, values);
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
void share_from_first_rank(std::vector<int>&) {}
void share_from_first_rank(std::vector<float>&) {}
void share_bytes_from_first_rank(void*, size_t) {}

StreamedSamples check_samples_to_stream(const std::string&, int, int) { return StreamedSamples{}; }

int send_sample_shares(std::vector<float>& inputs, std::vector<float>&, int I, int,
                       const StreamedSamples&, const ScaleInputs&) {
    return I > 0 ? static_cast<int>(inputs.size() / static_cast<size_t>(I)) : 0;
}

PassChecks agree_before_pass(bool stop_asked_here, bool time_up_here) {
    return PassChecks{stop_asked_here, time_up_here};
}

double largest_over_job(double value) { return value; }
uint64_t wrapping_sum_over_job(uint64_t value) { return value; }

std::vector<float> mean_errors(const std::vector<ErrorSum>& sums, int unit_exponent, double values) {
    return add_shares(sums, static_cast<int>(sums.size()), 1, unit_exponent, values);
}

double exchange_seconds() { return 0.0; }

void abort_job(const std::string& message, int code) {
    std::cerr << message << std::endl;
    std::exit(code);
}

#endif

}  // namespace mpi_job
