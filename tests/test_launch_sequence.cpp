// Launches recorded in a device::LaunchSequence and run as one piece of work
// on the software device: the same results as launching one after another,
// dependent launches included, refusals, the operations that run what is
// recorded, nesting, and several host threads at once, each with its own
// worker count.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <memory>
#include <thread>

#include "device/launch.h"
#include "test_support.h"

namespace {

// values[i] = (i * 37 mod 1000) / 8 + offset.
struct write_pattern {
    static constexpr bool kBarrierFree = true;
    static constexpr int kThreadSlice = 32;
    static constexpr bool kPacksBlocks = false;

    template <class Block>
    static void run(const Block& block, float* values, int count, float offset) {
        block.each_thread([&](int t) {
            const long i = static_cast<long>(block.x()) * block.size() + t;
            if (i < count) values[i] = static_cast<float>(i * 37 % 1000) / 8 + offset;
        });
    }
};

// to[i] = 3 from[(7919 i + 13) mod count] + from[i]: almost every value read
// was written by another block of the launch before.
struct gather_pattern {
    static constexpr bool kBarrierFree = true;
    static constexpr int kThreadSlice = 32;
    static constexpr bool kPacksBlocks = false;

    template <class Block>
    static void run(const Block& block, const float* from, float* to, int count) {
        block.each_thread([&](int t) {
            const long i = static_cast<long>(block.x()) * block.size() + t;
            if (i < count) to[i] = 3 * from[(7919 * i + 13) % count] + from[i];
        });
    }
};

constexpr int kThreads = 128;
// Estimated work that shares a launch among the workers, and work small
// enough for the launching thread alone.
constexpr double kLarge = 1e9, kSmall = 10;

device::Dim3 grid_for(size_t count) { return {static_cast<unsigned>((count + kThreads - 1) / kThreads), 1, 1}; }

void write_values(std::vector<float>& values, float offset, double work = kLarge,
                  device::Dim3 block = {kThreads, 1, 1}) {
    launch<write_pattern>(grid_for(values.size()), block, 0, CpuLaunchHints{work}, values.data(),
                          static_cast<int>(values.size()), offset);
}

void gather_values(const std::vector<float>& from, std::vector<float>& to, double work = kLarge) {
    launch<gather_pattern>(grid_for(from.size()), device::Dim3{kThreads, 1, 1}, 0, CpuLaunchHints{work},
                           from.data(), to.data(), static_cast<int>(from.size()));
}

// The same arithmetic on the host, one value after another.
std::vector<float> written(size_t count, float offset) {
    std::vector<float> values(count);
    for (size_t i = 0; i < count; ++i) values[i] = static_cast<float>(i * 37 % 1000) / 8 + offset;
    return values;
}

std::vector<float> gathered(const std::vector<float>& from) {
    std::vector<float> to(from.size());
    for (size_t i = 0; i < from.size(); ++i) to[i] = 3 * from[(7919 * i + 13) % from.size()] + from[i];
    return to;
}

// Device memory of the software device is host memory; NaN marks a value no
// launch has written.
std::vector<float> unwritten(size_t count) { return std::vector<float>(count, std::nanf("")); }

bool all_unwritten(const std::vector<float>& values) {
    return std::all_of(values.begin(), values.end(), [](float v) { return std::isnan(v); });
}

class LaunchSequence : public testing::Test {
protected:
    void SetUp() override { random_seed(test_random(), 29); }
    void TearDown() override { restore_software_device_defaults(); }
    ScratchDir dir;
};

}  // namespace

// Three launches, each reading what the one before wrote in other blocks: with
// the middle one small (the launching thread's alone when launched by itself)
// or large, on one worker and on several, the sequence gives exactly the values
// of the launches one after another. A missing wait between two launches
// shows as NaN read from a value not yet written.
TEST_F(LaunchSequence, DependentLaunchesGiveTheOneAtATimeValues) {
    SKIP_ON_A_REAL_GPU();
    const size_t count = 200003;
    const std::vector<float> first = written(count, 0.25f), second = gathered(first), third = gathered(second);
    struct Case {
        const char* name;
        double first_work, middle_work, last_work;
    };
    const Case cases[] = {
        {"all large", kLarge, kLarge, kLarge},
        {"a small launch between large ones", kLarge, kSmall, kLarge},
        {"all small: the launching thread alone", kSmall, kSmall, kSmall},
    };
    for (int workers : {1, 7}) {
        soft_device::set_worker_count(workers);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(workers) + " workers");
            for (int round = 0; round < 5; ++round) {
                std::vector<float> a = unwritten(count), b = unwritten(count), c3 = unwritten(count);
                {
                    device::LaunchSequence sequence;
                    write_values(a, 0.25f, c.first_work);
                    gather_values(a, b, c.middle_work);
                    gather_values(b, c3, c.last_work);
                }
                ASSERT_EQ(a, first);
                ASSERT_EQ(b, second);
                ASSERT_EQ(c3, third);
            }
        }
    }
    EXPECT_EQ(device::GetLastError(), device::Success);
}

// The real kernels: a pass's simulation and error in one sequence give every
// network the host path's error bit for bit, on a shape whose launches are all
// small, one whose error launch alone is small, and one with sliced blocks.
TEST_F(LaunchSequence, SimulationAndErrorInOneSequenceMatchTheHostPath) {
    SKIP_ON_A_REAL_GPU();
    struct Shape {
        const char* config;
        int inputs, outputs, samples, networks;
    };
    const Shape shapes[] = {{"2 3 1", 2, 1, 4, 128}, {"4 8 3", 4, 3, 150, 128}, {"4 30 30 3", 4, 3, 61, 23}};
    for (const Shape& shape : shapes) {
        std::string samples = std::to_string(shape.inputs) + " " + std::to_string(shape.outputs) + "\n";
        for (int i = 0; i < shape.inputs + shape.outputs; ++i) samples += "-1 1\n";
        for (int s = 0; s < shape.samples; ++s) {
            for (int v = 0; v < shape.inputs + shape.outputs; ++v) {
                samples += std::to_string(random_draw(test_random()) % 2001 / 1000.0 - 1) + " ";
            }
            samples += "\n";
        }
        NeuralNetworks nets(dir.file("net", shape.config), dir.file("samples", samples),
                            dir.file("pso", "Population size: " + std::to_string(shape.networks) + "\n"));
        nets.host_SimulateNeuralNetworks();
        const std::vector<float> host = nets.host_computeMSE();
        for (int workers : {1, 7}) {
            SCOPED_TRACE(std::string(shape.config) + ", " + std::to_string(workers) + " workers");
            soft_device::set_worker_count(workers);
            std::vector<float> device_errors;
            {
                device::LaunchSequence sequence;
                nets.simulateOnDevice(NeuralNetworks::no_force);
                device_errors = nets.device_computeMSE();  // its copy of the errors runs both launches
            }
            EXPECT_EQ(device_errors, host);
        }
    }
    EXPECT_EQ(device::GetLastError(), device::Success);
}

// A refused launch in a sequence runs nothing and leaves its error pending, the
// refusal decided when the launch is made, and the launches after it run: all
// as when the same launches are made one at a time.
TEST_F(LaunchSequence, RefusedLaunchLeavesItsErrorAndTheOthersRun) {
    SKIP_ON_A_REAL_GPU();
    soft_device::set_worker_count(7);
    const size_t count = 50000;
    struct Outcome {
        std::vector<float> a, refused, b;
        device::Error error;
    };
    // `refusal` refuses the second launch: too wide a block, or the device's
    // refusal, which is lifted before the third launch is made.
    auto run_steps = [&](bool in_sequence, device::Error refusal) {
        Outcome outcome{unwritten(count), unwritten(count), unwritten(count), device::Success};
        {
            std::unique_ptr<device::LaunchSequence> sequence;
            if (in_sequence) sequence = std::make_unique<device::LaunchSequence>();
            write_values(outcome.a, 1.5f);
            if (refusal == device::ErrorInvalidConfiguration) {
                write_values(outcome.refused, 2.0f, kLarge, device::Dim3{2048, 1, 1});
            } else {
                soft_device::refuse_launches(refusal);
                write_values(outcome.refused, 2.0f);
                soft_device::refuse_launches(device::Success);
            }
            gather_values(outcome.a, outcome.b);
        }
        outcome.error = device::GetLastError();
        EXPECT_EQ(device::GetLastError(), device::Success) << "the query clears the error";
        return outcome;
    };
    for (device::Error refusal : {device::ErrorInvalidConfiguration, device::ErrorMemoryAllocation}) {
        SCOPED_TRACE(device::GetErrorString(refusal));
        const Outcome one_at_a_time = run_steps(false, refusal);
        const Outcome sequenced = run_steps(true, refusal);
        EXPECT_EQ(sequenced.error, refusal);
        EXPECT_EQ(sequenced.error, one_at_a_time.error);
        EXPECT_TRUE(all_unwritten(sequenced.refused));
        EXPECT_EQ(sequenced.a, written(count, 1.5f));
        EXPECT_EQ(sequenced.b, gathered(sequenced.a));
        EXPECT_EQ(sequenced.b, one_at_a_time.b);
    }
}

// Each operation that must see the recorded launches runs them first, inside
// the scope: until then nothing has run.
TEST_F(LaunchSequence, OperationsThatNeedTheResultsRunTheRecordedLaunches) {
    SKIP_ON_A_REAL_GPU();
    soft_device::set_worker_count(7);
    const size_t count = 30000;
    const std::vector<float> expected = written(count, 4.0f);
    std::vector<float> copied = unwritten(count), scratch(4);
    device::Event event = nullptr;
    ASSERT_EQ(device::EventCreate(&event), device::Success);
    struct Operation {
        const char* name;
        std::function<void(const std::vector<float>& values)> run;
    };
    const Operation operations[] = {
        {"device-to-host copy",
         [&](const std::vector<float>& values) {
             device::Memcpy(copied.data(), values.data(), sizeof(float) * count, device::MemcpyDeviceToHost);
         }},
        {"host-to-device copy",
         [&](const std::vector<float>&) {
             device::Memcpy(scratch.data(), expected.data(), sizeof(float) * 4, device::MemcpyHostToDevice);
         }},
        {"free", [](const std::vector<float>&) {
             void* memory = nullptr;
             device::Malloc(&memory, 64);
             device::Free(memory);
         }},
        {"DeviceSynchronize", [](const std::vector<float>&) { device::DeviceSynchronize(); }},
        {"EventRecord", [&](const std::vector<float>&) { device::EventRecord(event, 0); }},
        {"GetLastError", [](const std::vector<float>&) { device::GetLastError(); }},
    };
    for (const Operation& operation : operations) {
        SCOPED_TRACE(operation.name);
        std::vector<float> values = unwritten(count);
        device::LaunchSequence sequence;
        write_values(values, 4.0f);
        EXPECT_TRUE(all_unwritten(values)) << "recorded, not run";
        operation.run(values);
        EXPECT_EQ(values, expected);
    }
    EXPECT_EQ(copied, expected);
    device::EventDestroy(event);

    // A copy into device memory between two launches that read it: the first
    // reads the values before the copy, the second those after it.
    const std::vector<float> before = written(count, 1.0f), after = written(count, 9.0f);
    std::vector<float> source = before, first = unwritten(count), second = unwritten(count);
    {
        device::LaunchSequence sequence;
        gather_values(source, first);
        device::Memcpy(source.data(), after.data(), sizeof(float) * count, device::MemcpyHostToDevice);
        gather_values(source, second);
    }
    EXPECT_EQ(first, gathered(before));
    EXPECT_EQ(second, gathered(after));
}

// An empty scope does nothing; a nested scope's close runs what is recorded so
// far and the outer scope goes on recording; per-thread execution (the GPU's
// code) runs a launch at once, after those recorded before it.
TEST_F(LaunchSequence, NestedEmptyAndPerThreadScopes) {
    SKIP_ON_A_REAL_GPU();
    soft_device::set_worker_count(7);
    const size_t count = 20000;
    { device::LaunchSequence empty; }
    EXPECT_EQ(device::GetLastError(), device::Success);

    std::vector<float> a = unwritten(count), b = unwritten(count), c = unwritten(count);
    {
        device::LaunchSequence outer;
        write_values(a, 3.0f);
        {
            device::LaunchSequence inner;
            gather_values(a, b);
        }
        EXPECT_EQ(a, written(count, 3.0f));
        EXPECT_EQ(b, gathered(a));
        gather_values(b, c);
        EXPECT_TRUE(all_unwritten(c)) << "the outer scope still records";
    }
    EXPECT_EQ(c, gathered(b));

    std::vector<float> d = unwritten(256), e = unwritten(256);
    {
        device::LaunchSequence sequence;
        write_values(d, 5.0f);
        soft_device::set_execution(soft_device::Execution::PerThread);
        gather_values(d, e);
        EXPECT_EQ(d, written(256, 5.0f));
        EXPECT_EQ(e, gathered(d));
    }
    EXPECT_EQ(device::GetLastError(), device::Success);
}

// Two host threads, each running sequences of dependent launches on the one
// pool, and one of them a refused launch now and then: each gets exactly its
// own results, and only its own errors.
TEST_F(LaunchSequence, TwoThreadsRunSequencesAtOnce) {
    SKIP_ON_A_REAL_GPU();
    soft_device::set_worker_count(7);
    const size_t count = 40000;
    auto train = [&](float offset, bool refuses, int* wrong, int* wrong_errors) {
        const std::vector<float> first = written(count, offset), expected = gathered(gathered(first));
        for (int round = 0; round < 30; ++round) {
            std::vector<float> a = unwritten(count), b = unwritten(count), c = unwritten(count);
            {
                device::LaunchSequence sequence;
                write_values(a, offset);
                if (refuses && round % 3 == 0) write_values(b, 0.0f, kLarge, device::Dim3{2048, 1, 1});
                gather_values(a, b, round % 2 == 0 ? kSmall : kLarge);
                gather_values(b, c);
            }
            if (c != expected) ++*wrong;
            const device::Error expected_error =
                refuses && round % 3 == 0 ? device::ErrorInvalidConfiguration : device::Success;
            if (device::GetLastError() != expected_error) ++*wrong_errors;
        }
    };
    int wrong[2] = {0, 0}, wrong_errors[2] = {0, 0};
    std::thread other(train, 7.0f, true, &wrong[1], &wrong_errors[1]);
    train(2.0f, false, &wrong[0], &wrong_errors[0]);
    other.join();
    for (int t = 0; t < 2; ++t) {
        SCOPED_TRACE("thread " + std::to_string(t));
        EXPECT_EQ(wrong[t], 0) << "rounds with other values than one at a time";
        EXPECT_EQ(wrong_errors[t], 0) << "rounds with another pending error";
    }
}

namespace {

// A small number for each thread that runs blocks, given at its first block.
int runner() {
    static std::atomic<int> next{0};
    thread_local const int id = next++;
    return id;
}

// Notes which thread ran each block, each block taking a few microseconds so
// that every worker a launch lets in finds blocks to take.
struct NoteRunners {
    int* runners;
    void operator()(int block_x, int, void*, int, int, int) const {
        volatile int spin = 0;
        for (int i = 0; i < 2000; ++i) spin = spin + i;
        runners[block_x] = runner();
    }
};

int distinct_runners(const std::vector<int>& runners) {
    std::vector<int> sorted = runners;
    std::sort(sorted.begin(), sorted.end());
    return static_cast<int>(std::unique(sorted.begin(), sorted.end()) - sorted.begin());
}

}  // namespace

// A thread's worker count is its own: in a scope of 3 its launches, sequences
// and host work run on at most 3 threads, in a scope of 1 on the launching
// thread alone, in one of 9 on more than the process's 7, while the launches
// of a thread without a scope, at the same time on the same pool, keep the
// process's 7. The results are those of any count.
TEST_F(LaunchSequence, EachThreadRunsOnItsOwnWorkerCount) {
    SKIP_ON_A_REAL_GPU();
    soft_device::set_worker_count(7);
    constexpr int kBlocks = 600;
    struct Outcome {
        int scope, count = 0, nested_count = 0, most_runners = 0, unwritten = 0;
        bool only_the_launching_thread = true;
    };
    std::vector<Outcome> outcomes = {{3}, {1}, {0}, {9}};
    auto run = [&](Outcome& o) {
        const soft_device::WorkerCountScope scope(o.scope);
        o.count = soft_device::worker_count();
        {
            const soft_device::WorkerCountScope keeps(0);
            o.nested_count = soft_device::worker_count();
        }
        for (int round = 0; round < 10; ++round) {
            std::vector<int> launched(kBlocks, -1), sequenced(2 * kBlocks, -1), host_work(kBlocks, -1);
            const device::Dim3 grid{kBlocks, 1, 1}, block{1, 1, 1};
            const soft_device::LaunchShape shape{0, kLarge, 1};
            NoteRunners note{launched.data()};
            soft_device::launch(grid, block, 0, shape, note);
            {
                device::LaunchSequence sequence;
                soft_device::launch_or_record(grid, block, 0, shape, NoteRunners{sequenced.data()});
                soft_device::launch_or_record(grid, block, 0, shape, NoteRunners{sequenced.data() + kBlocks});
            }
            auto note_pieces = [&](long begin, long end) {
                for (long i = begin; i < end; ++i) NoteRunners{host_work.data()}(static_cast<int>(i), 0, nullptr, 0, 1, 1);
            };
            soft_device::parallel_for(kBlocks, 1, note_pieces);
            for (const std::vector<int>* runners : {&launched, &sequenced, &host_work}) {
                o.unwritten += static_cast<int>(std::count(runners->begin(), runners->end(), -1));
                o.most_runners = std::max(o.most_runners, distinct_runners(*runners));
                o.only_the_launching_thread = o.only_the_launching_thread &&
                    std::count(runners->begin(), runners->end(), runner()) == static_cast<long>(runners->size());
            }
        }
    };
    std::vector<std::thread> threads;
    for (size_t t = 1; t < outcomes.size(); ++t) threads.emplace_back(run, std::ref(outcomes[t]));
    run(outcomes[0]);
    for (std::thread& thread : threads) thread.join();
    for (const Outcome& o : outcomes) {
        SCOPED_TRACE("a scope of " + std::to_string(o.scope));
        const int expected = o.scope > 0 ? o.scope : 7;
        EXPECT_EQ(o.count, expected);
        EXPECT_EQ(o.nested_count, expected) << "a scope of 0 keeps the thread's count";
        EXPECT_EQ(o.unwritten, 0);
        EXPECT_GE(o.most_runners, 1);
        EXPECT_LE(o.most_runners, expected);
        if (expected == 1) {
            EXPECT_TRUE(o.only_the_launching_thread);
        }
    }
    EXPECT_EQ(soft_device::worker_count(), 7) << "the scopes have ended";
}
