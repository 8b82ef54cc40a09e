// Data-parallel training over MPI: rank 0 of an `mpirun` job reads the inputs
// and hands them out, every process keeps the whole swarm and a contiguous
// share of the samples, and a pass exchanges one sum of squared errors per
// network. Built without MPI, or started without an MPI launcher, the process
// is a job of one and every call below is a no-op.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "error_sum.h"

namespace mpi_job {

// Joins the MPI job when an MPI launcher started this process and the build has
// MPI; otherwise the process is a job of one. In a job of several processes
// only rank 0 writes to standard output. Call once, first thing in main.
void start(int* argc, char*** argv);

int rank();        // 0 in a job of one
int size();        // 1 in a job of one
int local_rank();  // rank among the job's processes on this host
bool parallel();   // more than one process

// The contiguous share of `samples` that process `rank` of `size` keeps: the
// first samples % size processes keep one sample more than the others.
struct Share {
    int first;
    int count;
};
Share share_of(int samples, int rank, int size);

// Rank 0's value, on every process: what all of them must agree on.
unsigned shared_seed(unsigned seed);
// Rank 0's `values` on every process, which resizes them to rank 0's count.
void share_from_first_rank(std::vector<int>& values);
void share_from_first_rank(std::vector<float>& values);
// Rank 0's `bytes` bytes at `data` on every process (a plain structure of the
// same build).
void share_bytes_from_first_rank(void* data, size_t bytes);

// A samples file that rank 0 of a job of several processes reads twice rather
// than hold every sample: first to check it and count its samples, keeping
// only the ranges, then again while it sends each process its share. A file
// that cannot be read twice (a pipe, a device) is read once and held whole.
struct StreamedSamples {
    std::string file;  // empty: not streamed, rank 0 holds every sample
    int64_t samples = 0;
    std::vector<float> in_ranges;   // 2 x I, as the first reading gave them
    std::vector<float> out_ranges;  // 2 x O
    // What the file was when the first reading began; the second checks it.
    struct Identity {
        uint64_t device = 0, inode = 0;
        int64_t size = 0, modified_s = 0, modified_ns = 0;
    } identity;
};

// On rank 0: in a job of several processes, when `fileName` is a regular
// file, reads it once through count_training_samples (its refusals and
// warning are read_training_samples') and returns it to be streamed;
// otherwise returns an empty `file` and reads nothing (read it whole).
StreamedSamples check_samples_to_stream(const std::string& fileName, int I, int O);

// The scaling of a run of whole samples' inputs.
using ScaleInputs = std::function<std::vector<float>(std::vector<float>)>;

// Hands out the samples. When rank 0 streams none (`streamed.file` empty on
// rank 0), `inputs` (scaled) and `targets` hold every sample of the job on
// rank 0 (I input values, then O target values each, in two sample-major
// arrays) and are sent from there. Otherwise rank 0 reads `streamed.file`
// again and sends each process its share as the reading reaches it, scaled
// by `scale`, so that it never holds more than its own share and one read of
// the file; a file that reads differently the second time (it changed in
// between) ends the job. Afterwards every process holds its own share_of the
// samples, rank 0 included. Returns the job's sample count, on every process.
// Needs at least one sample per process.
int send_sample_shares(std::vector<float>& inputs, std::vector<float>& targets, int I, int O,
                       const StreamedSamples& streamed, const ScaleInputs& scale);

// What ends a training before a pass, agreed in one exchange that every
// process makes before every pass, whatever its settings: a stop asked of any
// process (true on all when `stop_asked_here` is true on one), and rank 0's
// `time_up_here`, so that every process stops at the same pass.
struct PassChecks {
    bool stop_asked;
    bool time_up;
};
PassChecks agree_before_pass(bool stop_asked_here, bool time_up_here);

// The largest of `value` over every process: what setup values must agree on
// (the error sums' unit).
double largest_over_job(double value);

// The sum of `value` over every process, modulo 2^64 (what a checkpoint's
// hash of the samples combines the shares' hashes with).
uint64_t wrapping_sum_over_job(uint64_t value);

// Per-network mean errors over the samples of every process. `sums` holds this
// process's per-network error sums in units of 2^-`unit_exponent`; the sums of
// all processes are gathered (P x N x 16 bytes) and added exactly, so every
// process gets the same values, and the same as one process holding every
// sample. Each total is then divided by `values`, the number of output values
// over the whole job (O x S), and rounded to float.
std::vector<float> mean_errors(const std::vector<ErrorSum>& sums, int unit_exponent, double values);

// Seconds this process has spent in mean_errors' exchange, waiting for the
// slower processes included.
double exchange_seconds();

// Ends every process of the job with `code` (as exit does, modulo 256) after
// `message` went to standard error once. An error that every process meets
// alike (bad input) is printed by rank 0, which ends the job at once; the
// others give it a moment to do so, and print the message themselves only
// when the error was theirs alone.
[[noreturn]] void abort_job(const std::string& message, int code);

}  // namespace mpi_job
