// The software device: memory, events, errors and the worker pool that runs the
// blocks of a launch. Several host threads may call in (trainings in threads of
// their own): each has its own pending error and its own sequence of recorded
// launches, and the pool serves one launch, sequence or piece of host work at a
// time, in the order the threads ask. The pool's workers only ever run blocks.
#include "device/soft_device.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace soft_device {
namespace {

device::DeviceProp g_properties = default_properties();
thread_local device::Error g_last_error = device::Success;  // the calling thread's
device::Error g_refusal = device::Success;

void set_last_error(device::Error error) {
    if (error != device::Success) g_last_error = error;
}

int available_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0) return count;
    }
    const unsigned hardware = std::thread::hardware_concurrency();
    return hardware > 0 ? static_cast<int>(hardware) : 1;
}

// Dynamic shared memory of one worker: 64-byte aligned, grown on demand and
// reused by every block the worker runs.
class SharedBuffer {
public:
    void* get(size_t bytes) {
        if (bytes > capacity_) {
            capacity_ = (bytes + 63) / 64 * 64;
            memory_.reset(static_cast<unsigned char*>(std::aligned_alloc(64, capacity_)));
        }
        return memory_.get();
    }

private:
    struct FreeDeleter {
        void operator()(unsigned char* p) const { std::free(p); }
    };
    std::unique_ptr<unsigned char, FreeDeleter> memory_;
    size_t capacity_ = 0;
};

SharedBuffer& thread_shared_buffer() {
    thread_local SharedBuffer buffer;
    return buffer;
}

// One launch as the pool sees it: work items numbered 0 .. total-1, each a
// block (or a run of blocks_per_item blocks along x) or a slice of one; slices
// run fastest, then the y index, so consecutive items of a worker belong to one
// network. In a sequence, the participants count the items they finish, and
// the next launch begins when all are.
//
// A shared launch's items are split into one range per participant, in item
// order, and each participant works through its own range before it helps
// with the others'. The launches of a training pass lay out their items in the
// order of the swarm's flat vectors (the move's pieces, the networks'
// simulations and error sums), so the participant that moves a stretch of
// the swarm also simulates those networks, and does so again every pass: each
// core keeps its own networks' positions, speeds and bests in its caches
// instead of reading them from main memory written by another core.
constexpr int kMaxRanges = 64;

// Left uninitialised: a job sets the ranges it uses (split_items), and a
// launch of a few items should not pay for clearing all of them.
struct alignas(64) ItemRange {
    std::atomic<long> next;
    long end;
};

struct Job {
    BlockFunction run_block;
    void* context;
    long total_items;
    long grid_x;
    long grid_y;
    int blocks_per_item = 1;
    int threads;       // per block
    int slice;         // threads per item
    int slices;        // items per block
    size_t shared_bytes;
    long chunk;             // smallest share a worker takes
    long share_divisor = 1; // with one range, a worker takes (items left) / share_divisor
    int ranges = 1;         // one per participant when shared
    ItemRange range[kMaxRanges];
    alignas(64) std::atomic<long> finished_items{0};  // counted only where a launch follows
    // Set once by the participant that finishes the last item; the others
    // watch this line, which no count keeps changing.
    alignas(64) std::atomic<bool> all_finished{false};
};

// Items [0, total) as `ranges` ranges, range r from r total / ranges on.
void split_items(Job& job, int ranges) {
    job.ranges = ranges;
    if (ranges == 1) {  // no division for a launch that is not shared
        job.range[0].next.store(0, std::memory_order_relaxed);
        job.range[0].end = job.total_items;
        return;
    }
    for (int r = 0; r < ranges; ++r) {
        job.range[r].next.store(job.total_items * r / ranges, std::memory_order_relaxed);
        job.range[r].end = job.total_items * (r + 1) / ranges;
    }
}

// Guided self-scheduling within each range: a participant takes a share of
// what is left of a range (at least job.chunk items; half of it when the
// items are split among participants, who then steal from each other's
// ranges), so shares shrink towards the end and no worker is left finishing a
// large share while the others wait. `home` is the participant's own range,
// taken first (any value; it is reduced modulo the ranges). Returns once every
// item is taken; with `count_finished`, true if this call finished the job's
// last.
bool work_on(Job& job, int home, bool count_finished = false) {
    void* shared_memory = thread_shared_buffer().get(job.shared_bytes);
    bool finished_last = false;
    const long divisor = job.ranges > 1 ? 2 : job.share_divisor;
    int r = job.ranges > 1 ? home % job.ranges : 0;
    for (int k = 0; k < job.ranges; ++k, r = r + 1 == job.ranges ? 0 : r + 1) {
        ItemRange& range = job.range[r];
        for (;;) {
            long begin = range.next.load(std::memory_order_relaxed);
            long end = 0;
            bool empty = false;
            do {
                if (begin >= range.end) {
                    empty = true;
                    break;
                }
                const long share = std::max(job.chunk, (range.end - begin) / divisor);
                end = std::min(begin + share, range.end);
            } while (!range.next.compare_exchange_weak(begin, end, std::memory_order_relaxed));
            if (empty) break;
            for (long index = begin; index < end; ++index) {
                const long block = index / job.slices;
                const int first = static_cast<int>(index % job.slices) * job.slice;
                const long block_x = block / job.grid_y * job.blocks_per_item;
                job.run_block(job.context, static_cast<int>(block_x),
                              static_cast<int>(block % job.grid_y), shared_memory, first,
                              std::min(first + job.slice, job.threads),
                              static_cast<int>(std::min<long>(job.blocks_per_item, job.grid_x - block_x)));
            }
            // The count and the flag publish every participant's writes (release)
            // to whoever sees the flag set and begins the next launch (acquire).
            if (count_finished &&
                job.finished_items.fetch_add(end - begin, std::memory_order_acq_rel) + (end - begin) ==
                    job.total_items) {
                job.all_finished.store(true, std::memory_order_seq_cst);
                finished_last = true;
            }
        }
    }
    return finished_last;
}

bool finished(const Job& job) { return job.all_finished.load(std::memory_order_seq_cst); }

// A spin-wait hint: a pause of some cycles that leaves the core's other
// hardware thread the pipeline.
inline void pause_briefly() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// How long a worker that has run out of work watches for the next launch
// before it sleeps. The host's steps between the launches of a training pass
// (the swarm move, the upload, the error) take tens to hundreds of
// microseconds; waking 14 sleeping threads takes about as long (measured: the
// last of 14 joined about 75 us after the post, 20 to 25 us when they watch).
constexpr int kWatchMicroseconds = 300;

// How long a wake ahead of launches waits for every worker to be up. Beyond
// kWatchMicroseconds, for a busy machine, where a woken thread may wait for
// a core for milliseconds, and for a new pool's threads, which take longer to
// start than to wake.
constexpr int kWakeWaitMicroseconds = 5000;

// Pause instructions a participant of a sequence spins before it watches for the
// end of a launch with sched_yield (a few microseconds).
constexpr int kBarrierSpins = 200;

// Persistent workers. A worker joins a launch only while its job is posted; the
// launching thread withdraws the job once every item is taken and then waits
// only for the workers that joined, so a worker the system has not scheduled
// yet (a busy machine) cannot hold a launch up. A worker out of work watches
// for the next launch for kWatchMicroseconds, yielding its core to any other
// thread that wants it, then sleeps on a condition variable. A launch lets in
// only as many workers as its own count allows (a training's thread count,
// below the pool's size): the others go back to sleep without watching, so a
// training limited to a few threads keeps the rest of the pool off the cores.
class WorkerPool {
public:
    // Workers watch only when each has a core of its own: on fewer cores a
    // watching worker would take turns with the thread whose work it waits for.
    explicit WorkerPool(int workers) : watch_(workers <= available_cores()) {
        for (int i = 1; i < workers; ++i) threads_.emplace_back([this, i] { worker_loop(i); });
    }

    ~WorkerPool() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        for (std::thread& thread : threads_) thread.join();
    }

    int workers() const { return static_cast<int>(threads_.size()) + 1; }

    // Launches are coming: the sleeping workers are woken, and once they are
    // all up (new ones started too), or after kWakeWaitMicroseconds on a
    // machine too busy to run them, every worker watches for a launch for a
    // fresh kWatchMicroseconds. So the first launch after a long host step
    // finds the workers as a launch finds a GPU, ready. When the last
    // launch ran on the launching thread alone (too small for the workers),
    // the next is taken to be like it, and the workers sleep on.
    void wake() {
        if (threads_.empty() || !watch_ || !last_launch_posted_) return;
        watch_extended_until_.store(watch_deadline(), std::memory_order_relaxed);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (awake_ == static_cast<int>(threads_.size())) return;
            ++wakes_;
        }
        wake_.notify_all();
        const Clock::rep until =
            (Clock::now() + std::chrono::microseconds(kWakeWaitMicroseconds)).time_since_epoch().count();
        while (awake_.load(std::memory_order_acquire) != static_cast<int>(threads_.size()) &&
               Clock::now().time_since_epoch().count() < until) {
            sched_yield();
        }
        watch_extended_until_.store(watch_deadline(), std::memory_order_relaxed);
    }

    // Runs `count` launches in order: every item of one is finished before any
    // item of the next begins. Posted to the workers, `participants` - 1 of
    // whom may join, when any launch is to be shared and more than one thread
    // is to run it; otherwise the launching thread runs them alone.
    void run(Job* jobs, int count, int participants) {
        bool shared = false;
        for (int i = 0; i < count; ++i) shared = shared || jobs[i].total_items > jobs[i].chunk;
        last_launch_posted_ = !threads_.empty() && participants > 1 && shared;
        if (!last_launch_posted_) {
            for (int i = 0; i < count; ++i) work_on(jobs[i], 0);
            return;
        }
        device::CountedWait wait;  // the host thread waits for the workers as for a GPU
        {
            std::lock_guard<std::mutex> lock(mutex_);
            jobs_ = jobs;
            job_count_ = count;
            admitted_ = participants - 1;
            joined_ = 0;
            ++generation_;
        }
        wake_.notify_all();
        work_through(jobs, count, 0);  // returns once every item of the last launch is taken
        std::unique_lock<std::mutex> lock(mutex_);
        jobs_ = nullptr;  // workers that wake from now on find nothing to join
        if (watch_ && active_ != 0) {
            // The last items are being finished: watch for that rather than
            // sleep, since a sleeping thread takes tens of microseconds to wake.
            lock.unlock();
            watch_until([this] { return active_.load(std::memory_order_acquire) == 0; });
            lock.lock();
        }
        done_.wait(lock, [this] { return active_ == 0; });
    }

private:
    // `index` (1 .. workers - 1; the launching thread is 0) names the range of
    // a launch's items the worker takes first.
    void worker_loop(int index) {
        unsigned long seen = 0;
        bool watch = true;  // false after a launch that let this worker in no more
        std::unique_lock<std::mutex> lock(mutex_);
        ++awake_;
        for (;;) {
            if (watch_ && watch && generation_.load(std::memory_order_relaxed) == seen) {
                lock.unlock();
                watch_until([&] { return generation_.load(std::memory_order_relaxed) != seen; });
                lock.lock();
            }
            watch = true;
            const unsigned long wakes_seen = wakes_;  // only a wake during the sleep counts
            --awake_;
            wake_.wait(lock, [&] { return stop_ || generation_ != seen || wakes_ != wakes_seen; });
            ++awake_;
            if (stop_) return;
            if (generation_ == seen) continue;  // woken ahead of a launch: watch for it
            seen = generation_;
            Job* jobs = jobs_;
            if (jobs == nullptr) continue;  // that launch is over
            if (joined_ == admitted_) {     // it has all the workers its count lets in
                watch = false;
                continue;
            }
            ++joined_;
            const int count = job_count_;
            ++active_;
            lock.unlock();
            work_through(jobs, count, index);
            lock.lock();
            if (--active_ == 0) done_.notify_all();
        }
    }

    using Clock = std::chrono::steady_clock;

    // A participant's part of a posted sequence: the items it can take of each
    // launch, waiting at the end of each launch but the last until all of its
    // items are finished. Membership is not fixed: a worker that joins late
    // finds the launches before the current one finished and moves on, and one
    // that never joins holds nothing up, since the launching thread takes part
    // in every launch.
    void work_through(Job* jobs, int count, int home) {
        for (int i = 0; i + 1 < count; ++i) {
            if (work_on(jobs[i], home, true)) {
                launch_finished();
            } else {
                wait_until_finished(jobs[i]);
            }
        }
        work_on(jobs[count - 1], home);
    }

    // The barrier between the launches of a sequence: the workers' waits are
    // as short as the last chunks of a launch, so spin a little, then watch
    // as between launches, and only then sleep until the last finisher's call.
    void wait_until_finished(const Job& job) {
        if (finished(job)) return;
        if (watch_) {
            for (int spin = 0; spin < kBarrierSpins; ++spin) {
                if (finished(job)) return;
                pause_briefly();
            }
            watch_until([&] { return finished(job); });
        }
        std::unique_lock<std::mutex> lock(barrier_mutex_);
        // Counted before the check, and the finisher reads it after its count
        // (both sequentially consistent): it sees a sleeper or the sleeper sees
        // the launch finished.
        barrier_sleepers_.fetch_add(1, std::memory_order_seq_cst);
        barrier_.wait(lock, [&] { return finished(job); });
        barrier_sleepers_.fetch_sub(1, std::memory_order_relaxed);
    }

    void launch_finished() {
        if (barrier_sleepers_.load(std::memory_order_seq_cst) == 0) return;
        std::lock_guard<std::mutex> lock(barrier_mutex_);
        barrier_.notify_all();
    }

    // The clock's count kWatchMicroseconds from now.
    static Clock::rep watch_deadline() {
        return (Clock::now() + std::chrono::microseconds(kWatchMicroseconds)).time_since_epoch().count();
    }

    // Yields the core until done() holds or kWatchMicroseconds have passed
    // (or longer, up to the end of the window the last wake() opened).
    // sched_yield rather than a pause loop, so that on a busy machine the core
    // goes to whoever else is ready (a pause loop measured slower beside other
    // processes).
    template <class Done>
    void watch_until(Done done) {
        const Clock::rep until = watch_deadline();
        while (!done()) {
            const Clock::rep now = Clock::now().time_since_epoch().count();
            if (now >= until && now >= watch_extended_until_.load(std::memory_order_relaxed)) return;
            sched_yield();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    Job* jobs_ = nullptr;  // the posted launches, run in order
    int job_count_ = 0;
    int admitted_ = 0;  // workers the posted launches let in; under mutex_
    int joined_ = 0;    // workers that joined them; under mutex_
    std::atomic<unsigned long> generation_{0};  // changed under mutex_, watched without it
    std::atomic<int> active_{0};  // workers inside the posted job; changed under mutex_
    std::atomic<int> awake_{0};  // workers started and not waiting on wake_; changed under mutex_
    unsigned long wakes_ = 0;       // calls of wake() that found workers asleep; under mutex_
    std::atomic<Clock::rep> watch_extended_until_{0};  // the window of the last wake()
    std::mutex barrier_mutex_;  // sleeps between the launches of a sequence
    std::condition_variable barrier_;
    std::atomic<int> barrier_sleepers_{0};
    bool stop_ = false;
    bool last_launch_posted_ = true;  // only the host thread reads and writes it
    const bool watch_;
    std::vector<std::thread> threads_;
};

std::atomic<int> g_requested_workers{0};  // the process's count; 0: all available cores
thread_local int t_workers = 0;  // the calling thread's WorkerCountScope; 0: none
std::unique_ptr<WorkerPool> g_pool;
std::mutex g_pool_mutex;  // held by the thread whose launch the pool serves

// Waits for the pool to be free; the wait counts as a wait for the device
// (another thread's launch holds it, as another stream's work would a GPU).
// A free pool is taken without reading the clocks, which would cost a small
// launch more than its blocks (about 2 us, the thread's processor time a
// system call).
std::unique_lock<std::mutex> take_pool() {
    std::unique_lock<std::mutex> serving(g_pool_mutex, std::try_to_lock);
    if (serving.owns_lock()) return serving;
    device::CountedWait waiting;
    serving.lock();
    return serving;
}

int process_workers() {
    static const int cores = available_cores();
    const int requested = g_requested_workers.load(std::memory_order_relaxed);
    return requested > 0 ? requested : cores;
}

// Workers of the calling thread's launches, the launching thread included.
int wanted_workers() { return t_workers > 0 ? t_workers : process_workers(); }

// The pool, grown to `workers` if it has fewer: while trainings with
// different counts share it, it keeps the largest, and each launch lets in
// only its own count of workers (rebuilding it for every change of count
// would cost a launch the start of every thread).
WorkerPool& pool(int workers) {
    if (!g_pool || g_pool->workers() < workers) {
        g_pool.reset();
        g_pool = std::make_unique<WorkerPool>(workers);
    }
    return *g_pool;
}

}  // namespace

// Only while no other thread's launch holds the pool (which may be building
// it): that launch keeps the workers awake anyway.
void wake_workers() {
    const std::unique_lock<std::mutex> serving(g_pool_mutex, std::try_to_lock);
    const int workers = wanted_workers();
    if (serving.owns_lock() && workers > 1) pool(workers).wake();
}

namespace {

constexpr size_t kCopyPiece = 64 * 1024;  // bytes a worker copies at once
// Below this a copy runs on the calling thread: calling in the workers would
// take longer than copying. (A training pass's upload of C's 600 KB: 120 us on
// the calling thread, 90 us shared among workers that watch for work.)
constexpr size_t kSerialCopyBytes = 256 * 1024;

struct SoftEvent {
    std::chrono::steady_clock::time_point time;
    bool recorded = false;
};

}  // namespace

device::DeviceProp default_properties() {
    device::DeviceProp properties;
    properties.sharedMemPerBlock = 49152;
    properties.maxThreadsPerBlock = 1024;
    properties.maxThreadsDim[0] = 1024;
    properties.maxThreadsDim[1] = 1024;
    properties.maxThreadsDim[2] = 64;
    properties.maxGridSize[0] = 2147483647;
    properties.maxGridSize[1] = 65535;
    properties.maxGridSize[2] = 65535;
    return properties;
}

void set_properties(const device::DeviceProp& properties) { g_properties = properties; }
const device::DeviceProp& properties() { return g_properties; }

// The pool takes the new count at the next launch, as it was built: exactly
// that many threads.
void set_worker_count(int workers) {
    const std::lock_guard<std::mutex> serving(g_pool_mutex);
    g_requested_workers.store(workers > 0 ? workers : 0, std::memory_order_relaxed);
    if (g_pool && g_pool->workers() != process_workers()) g_pool.reset();
}
int worker_count() { return wanted_workers(); }

WorkerCountScope::WorkerCountScope(int workers) : outer_(t_workers) {
    if (workers > 0) t_workers = workers;
}
WorkerCountScope::~WorkerCountScope() { t_workers = outer_; }

void refuse_launches(device::Error reason) { g_refusal = reason; }

namespace {

// Refuses, as the CUDA runtime does, a launch a GPU would not run: an empty
// grid or block, a block dimension or thread count above the device's limits, a
// grid dimension above its grid limits, or more dynamic shared memory than a
// block may have. The error is left pending and nothing runs.
bool accepts(device::Dim3 grid, device::Dim3 block, size_t shared_bytes) {
    const device::DeviceProp& limits = g_properties;
    const bool empty = grid.x == 0 || grid.y == 0 || grid.z == 0 || block.x == 0 ||
                       block.y == 0 || block.z == 0;
    const unsigned long long threads =
        static_cast<unsigned long long>(block.x) * block.y * block.z;
    const unsigned grid_extent[3] = {grid.x, grid.y, grid.z};
    const unsigned block_extent[3] = {block.x, block.y, block.z};
    bool too_large = threads > static_cast<unsigned long long>(limits.maxThreadsPerBlock);
    for (int d = 0; d < 3; ++d) {
        too_large = too_large || grid_extent[d] > static_cast<unsigned>(limits.maxGridSize[d]) ||
                    block_extent[d] > static_cast<unsigned>(limits.maxThreadsDim[d]);
    }
    if (empty || too_large) {
        set_last_error(device::ErrorInvalidConfiguration);
        return false;
    }
    if (shared_bytes > limits.sharedMemPerBlock) {
        set_last_error(device::ErrorInvalidValue);
        return false;
    }
    if (g_refusal != device::Success) {
        set_last_error(g_refusal);
        return false;
    }
    return true;
}

Execution g_execution = Execution::Lanes;

}  // namespace

namespace {

// Below this much estimated arithmetic a launch (or a whole sequence) runs on
// the launching thread alone: waking the workers would cost more.
constexpr double kInlineWork = 200000.0;

// Divides a launch into the pool's items. Shared among the workers, several
// chunks per worker balance uneven items, except for a small launch (in a
// sequence that is shared), where every take of a chunk, a contended atomic
// among all cores, would cost more than any imbalance: about one chunk per
// worker. Not shared, the launch is one chunk, which the first participant to
// take it runs alone.
void plan_job(Job& job, device::Dim3 grid, device::Dim3 block, size_t shared_bytes,
              LaunchShape shape, BlockFunction run_block, void* context, int workers,
              bool share_among_workers) {
    const unsigned long long threads =
        static_cast<unsigned long long>(block.x) * block.y * block.z;
    job.run_block = run_block;
    job.context = context;
    job.grid_x = grid.x;
    job.grid_y = static_cast<long>(grid.y) * grid.z;
    job.blocks_per_item = std::max(1, shape.blocks_per_item);
    job.threads = static_cast<int>(threads);
    job.slice = shape.thread_slice > 0 ? std::min(shape.thread_slice, job.threads) : job.threads;
    job.slices = (job.threads + job.slice - 1) / job.slice;
    const long items_x = (job.grid_x + job.blocks_per_item - 1) / job.blocks_per_item;
    job.total_items = items_x * job.grid_y * job.slices;
    job.shared_bytes = shared_bytes;
    const bool small = shape.work < kInlineWork;
    job.chunk = !share_among_workers ? job.total_items
                : small              ? std::max(1L, job.total_items / workers)
                                     : std::max(1L, job.total_items / (64L * workers));
    job.share_divisor = small ? workers : 2L * workers;
    split_items(job, share_among_workers ? std::min(workers, kMaxRanges) : 1);
    job.finished_items.store(0, std::memory_order_relaxed);
    job.all_finished.store(false, std::memory_order_relaxed);
}

// A launch kept for a sequence: what launch() takes, with its context copied
// into the sequence's storage.
struct RecordedLaunch {
    device::Dim3 grid;
    device::Dim3 block;
    size_t shared_bytes;
    LaunchShape shape;
    BlockFunction run_block;
    size_t context_offset;  // in Sequence::contexts
};

// The calling thread's sequence. Its storage is kept from one sequence to the
// next, so recording allocates nothing once a training's first pass has run.
struct Sequence {
    int depth = 0;  // open levels
    std::vector<RecordedLaunch> launches;
    std::vector<std::max_align_t> contexts;  // the launches' contexts, each from a fresh unit
    std::unique_ptr<Job[]> jobs;             // planned when the sequence runs
    size_t job_capacity = 0;
};

Sequence& thread_sequence() {
    thread_local Sequence sequence;
    return sequence;
}

}  // namespace

void launch(device::Dim3 grid, device::Dim3 block, size_t shared_bytes, LaunchShape shape,
            BlockFunction run_block, void* context) {
    synchronize();
    if (!accepts(grid, block, shared_bytes)) return;
    const std::unique_lock<std::mutex> serving = take_pool();
    const int workers = wanted_workers();
    Job job;
    plan_job(job, grid, block, shared_bytes, shape, run_block, context, workers,
             shape.work >= kInlineWork);
    pool(workers).run(&job, 1, workers);
}

void launch_or_record(device::Dim3 grid, device::Dim3 block, size_t shared_bytes,
                      LaunchShape shape, BlockFunction run_block, const void* context,
                      size_t context_bytes) {
    Sequence& sequence = thread_sequence();
    if (sequence.depth == 0) {
        launch(grid, block, shared_bytes, shape, run_block, const_cast<void*>(context));
        return;
    }
    // Checked now, as a launch made now would be: the error is pending from
    // here on, and the launches after it are recorded as usual.
    if (!accepts(grid, block, shared_bytes)) return;
    constexpr size_t unit = sizeof(std::max_align_t);
    const size_t offset = sequence.contexts.size();
    sequence.contexts.resize(offset + std::max<size_t>(1, (context_bytes + unit - 1) / unit));
    if (context_bytes > 0) std::memcpy(&sequence.contexts[offset], context, context_bytes);
    sequence.launches.push_back(RecordedLaunch{grid, block, shared_bytes, shape, run_block, offset});
}

void open_sequence() { ++thread_sequence().depth; }

void close_sequence() {
    synchronize();
    --thread_sequence().depth;
}

void synchronize() {
    Sequence& sequence = thread_sequence();
    if (sequence.launches.empty()) return;
    const int count = static_cast<int>(sequence.launches.size());
    if (sequence.job_capacity < sequence.launches.size()) {
        sequence.jobs.reset(new Job[sequence.launches.size()]);
        sequence.job_capacity = sequence.launches.size();
    }
    double work = 0;
    for (const RecordedLaunch& recorded : sequence.launches) work += recorded.shape.work;
    {
        const std::unique_lock<std::mutex> serving = take_pool();
        const int workers = wanted_workers();
        for (int i = 0; i < count; ++i) {
            const RecordedLaunch& recorded = sequence.launches[static_cast<size_t>(i)];
            plan_job(sequence.jobs[static_cast<size_t>(i)], recorded.grid, recorded.block,
                     recorded.shared_bytes, recorded.shape, recorded.run_block,
                     &sequence.contexts[recorded.context_offset], workers,
                     work >= kInlineWork);
        }
        pool(workers).run(sequence.jobs.get(), count, workers);
    }
    sequence.launches.clear();
    sequence.contexts.clear();
}

void set_execution(Execution execution) { g_execution = execution; }
Execution execution() { return g_execution; }

// A reusable barrier for the threads of one block: the last to arrive releases
// the others and opens the next round.
class BlockBarrier {
public:
    explicit BlockBarrier(int threads) : threads_(threads) {}

    void arrive_and_wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        const unsigned long round = round_;
        if (++arrived_ == threads_) {
            arrived_ = 0;
            ++round_;
            lock.unlock();
            released_.notify_all();
            return;
        }
        released_.wait(lock, [&] { return round_ != round; });
    }

private:
    std::mutex mutex_;
    std::condition_variable released_;
    const int threads_;
    int arrived_ = 0;
    unsigned long round_ = 0;
};

void arrive_and_wait(BlockBarrier* barrier) { barrier->arrive_and_wait(); }

void launch_per_thread(device::Dim3 grid, device::Dim3 block, size_t shared_bytes,
                       ThreadFunction run_thread, void* context) {
    synchronize();
    if (!accepts(grid, block, shared_bytes)) return;
    device::CountedWait wait;
    const int threads = static_cast<int>(block.x * block.y * block.z);
    const long rows = static_cast<long>(grid.y) * grid.z;
    const long blocks = static_cast<long>(grid.x) * rows;
    // Exactly the launch's bytes, so that AddressSanitizer reports any access
    // beyond them; a block without dynamic shared memory gets no buffer.
    std::unique_ptr<unsigned char[]> shared(shared_bytes > 0 ? new unsigned char[shared_bytes]
                                                             : nullptr);
    BlockBarrier barrier(threads);
    auto thread_of_every_block = [&](int thread) {
        for (long b = 0; b < blocks; ++b) {
            // A new block's shared memory holds nothing of its own: NaN floats
            // and -1 ints show any value read before the block staged it.
            if (thread == 0 && shared) std::memset(shared.get(), 0xFF, shared_bytes);
            barrier.arrive_and_wait();
            run_thread(context, static_cast<int>(b / rows), static_cast<int>(b % rows), shared.get(),
                       thread, &barrier);
            barrier.arrive_and_wait();  // every thread is done with the block's memory
        }
    };
    std::vector<std::thread> team;
    team.reserve(static_cast<size_t>(threads) - 1);
    for (int t = 1; t < threads; ++t) team.emplace_back(thread_of_every_block, t);
    thread_of_every_block(0);
    for (std::thread& member : team) member.join();
}

device::Error GetDeviceProperties(device::DeviceProp* prop, int device_number) {
    if (device_number != 0) return device::ErrorInvalidValue;
    *prop = g_properties;
    return device::Success;
}

device::Error Malloc(void** device_pointer, size_t bytes) {
    // A zero-byte request still yields a distinct, freeable address.
    const size_t rounded = std::max<size_t>(64, (bytes + 63) / 64 * 64);
    if (rounded < bytes) {
        *device_pointer = nullptr;
        set_last_error(device::ErrorMemoryAllocation);
        return device::ErrorMemoryAllocation;
    }
    *device_pointer = std::aligned_alloc(64, rounded);
    if (*device_pointer == nullptr) {
        set_last_error(device::ErrorMemoryAllocation);
        return device::ErrorMemoryAllocation;
    }
    return device::Success;
}

// Large copies are shared among the workers, as a GPU's copy engines would
// move them while the host waits.
device::Error Memcpy(void* destination, const void* source, size_t bytes) {
    synchronize();  // the copy comes after the launches before it, either way
    if (bytes == 0) return device::Success;
    if (destination == nullptr || source == nullptr) {
        set_last_error(device::ErrorInvalidValue);
        return device::ErrorInvalidValue;
    }
    parallel_copy(destination, source, bytes);
    return device::Success;
}

namespace {

// Runs `pieces` independent pieces of host work, piece i as a one-thread block
// with x index i and no shared memory, on the whole pool; a worker takes at
// least one piece and otherwise (pieces left) / (shares_per_worker x workers).
void run_pieces(long pieces, long shares_per_worker, BlockFunction run_piece, void* context) {
    Job job;
    job.run_block = run_piece;
    job.context = context;
    job.grid_x = pieces;
    job.grid_y = 1;
    job.threads = job.slice = job.slices = 1;
    job.total_items = pieces;
    job.shared_bytes = 0;
    const std::unique_lock<std::mutex> serving = take_pool();
    const int workers = wanted_workers();
    job.chunk = 1;
    job.share_divisor = shares_per_worker * workers;
    split_items(job, 1);
    pool(workers).run(&job, 1, workers);
}

}  // namespace

void parallel_copy(void* destination, const void* source, size_t bytes) {
    synchronize();
    if (bytes < kSerialCopyBytes) {
        if (bytes > 0) std::memcpy(destination, source, bytes);
        return;
    }
    struct Copy {
        unsigned char* to;
        const unsigned char* from;
        size_t bytes;
    } copy{static_cast<unsigned char*>(destination), static_cast<const unsigned char*>(source), bytes};
    auto copy_piece = [](void* context, int piece, int, void*, int, int, int) {
        const Copy& c = *static_cast<const Copy*>(context);
        const size_t begin = static_cast<size_t>(piece) * kCopyPiece;
        std::memcpy(c.to + begin, c.from + begin, std::min(kCopyPiece, c.bytes - begin));
    };
    run_pieces(static_cast<long>((bytes + kCopyPiece - 1) / kCopyPiece), 1, copy_piece, &copy);
}

void parallel_for(long count, long min_piece, void (*body)(void* context, long begin, long end),
                  void* context) {
    synchronize();
    if (count <= 0) return;
    struct Range {
        void (*body)(void*, long, long);
        void* context;
        long piece;
        long count;
    } range{body, context, std::max(1L, min_piece), count};
    auto run_range = [](void* c, int piece, int, void*, int, int, int) {
        const Range& r = *static_cast<const Range*>(c);
        const long begin = piece * r.piece;
        r.body(r.context, begin, std::min(begin + r.piece, r.count));
    };
    run_pieces((count + range.piece - 1) / range.piece, 2, run_range, &range);
}

device::Error Free(void* device_pointer) {
    synchronize();  // a recorded launch may use the memory
    std::free(device_pointer);
    return device::Success;
}

device::Error EventCreate(device::Event* event) {
    *event = new SoftEvent();
    return device::Success;
}

device::Error EventRecord(device::Event event) {
    if (event == nullptr) return device::ErrorInvalidResourceHandle;
    synchronize();  // the event marks the end of the launches before it
    SoftEvent* soft = static_cast<SoftEvent*>(event);
    soft->time = std::chrono::steady_clock::now();
    soft->recorded = true;
    return device::Success;
}

device::Error EventSynchronize(device::Event event) {
    if (event == nullptr) return device::ErrorInvalidResourceHandle;
    synchronize();
    return device::Success;
}

device::Error EventElapsedTime(float* milliseconds, device::Event start, device::Event end) {
    const SoftEvent* from = static_cast<const SoftEvent*>(start);
    const SoftEvent* to = static_cast<const SoftEvent*>(end);
    if (from == nullptr || to == nullptr || !from->recorded || !to->recorded) {
        return device::ErrorInvalidResourceHandle;
    }
    *milliseconds = std::chrono::duration<float, std::milli>(to->time - from->time).count();
    return device::Success;
}

device::Error EventDestroy(device::Event event) {
    delete static_cast<SoftEvent*>(event);
    return device::Success;
}

device::Error GetLastError() {
    synchronize();  // the query ends the steps before it
    const device::Error error = g_last_error;
    g_last_error = device::Success;
    return error;
}

const char* GetErrorString(device::Error error) {
    switch (error) {
        case device::Success: return "no error";
        case device::ErrorInvalidValue: return "invalid argument";
        case device::ErrorMemoryAllocation: return "out of memory";
        case device::ErrorInvalidConfiguration: return "invalid configuration argument";
        case device::ErrorInvalidResourceHandle: return "invalid resource handle";
    }
    return "unknown error";
}

}  // namespace soft_device
