// Dispatch of the device runtime operations: the real CUDA runtime when this
// build has it and a probe shows that the chosen GPU runs swarmnet's kernels,
// the software device otherwise. The choice is made once, at the first call (or
// by SelectDevice), and holds for the whole run.
#include "device/runtime.h"

#include <time.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <vector>

#include "device/lanes.h"
#include "device/soft_device.h"

#if defined(SWARMNET_WITH_CUDA)
#include <cuda_runtime.h>
#endif

namespace device {
namespace {

struct Choice {
    bool made = false;
    bool gpu = false;
    int number = 0;
    std::string gpu_description;  // the GPU in use
    std::string not_used;         // a GPU found but not used, and why
    std::string no_gpu;           // why the runtime found no GPU at all
};
Choice g_choice;
std::atomic<bool> g_choice_made{false};  // g_choice is complete and no longer changes
std::mutex g_choice_mutex;               // taken while the choice is made
thread_local bool t_software_only = false;  // a SoftwareDeviceScope of this thread is open

std::vector<const void*>& registered_kernels() {
    static std::vector<const void*> entry_points;
    return entry_points;
}

#if defined(SWARMNET_WITH_CUDA)
std::string describe(int device_number, const cudaDeviceProp& prop) {
    return "GPU " + std::to_string(device_number) + ", " + prop.name + ", compute capability " +
           std::to_string(prop.major) + "." + std::to_string(prop.minor) + ", " +
           std::to_string(prop.totalGlobalMem >> 20) + " MiB of memory";
}
#endif

// Made once, by the first thread that asks; the others wait for it.
const Choice& choice(int device_number = 0) {
    if (g_choice_made.load(std::memory_order_acquire)) return g_choice;
    std::lock_guard<std::mutex> lock(g_choice_mutex);
    if (g_choice.made) return g_choice;
    struct Publish {  // whichever way the choice below returns
        ~Publish() { g_choice_made.store(true, std::memory_order_release); }
    } publish;
    g_choice.made = true;
#if defined(SWARMNET_WITH_CUDA)
    int count = 0;
    const cudaError_t status = cudaGetDeviceCount(&count);
    if (status != cudaSuccess || count < 1) {
        int driver_version = 0;
        cudaDriverGetVersion(&driver_version);  // 0 when no driver is installed
        g_choice.no_gpu = driver_version == 0    ? "no CUDA driver is installed"
                          : status != cudaSuccess ? cudaGetErrorString(status)
                                                  : "the CUDA runtime reports none";
        cudaGetLastError();  // a missing driver leaves an error pending: clear it
        return g_choice;
    }
    const GpuProbe probe = ProbeGpu(device_number);
    if (probe.usable) {
        g_choice.gpu = true;
        g_choice.number = device_number;
        g_choice.gpu_description = probe.description;
    } else {
        g_choice.not_used = (probe.description.empty() ? "GPU " + std::to_string(device_number)
                                                       : probe.description) +
                            " is not used: " + probe.reason;
        fprintf(stderr, "swarmnet: %s; running on the software device\n", g_choice.not_used.c_str());
    }
#else
    (void)device_number;
#endif
    return g_choice;
}

int64_t wall_microseconds() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

thread_local int64_t t_host_wait = 0;  // microseconds this thread waited for the device

}  // namespace

bool RegisterKernel(const void* gpu_entry_point) {
    registered_kernels().push_back(gpu_entry_point);
    return true;
}

int GpuCount() {
#if defined(SWARMNET_WITH_CUDA)
    int count = 0;
    if (cudaGetDeviceCount(&count) != cudaSuccess) {
        cudaGetLastError();
        return 0;
    }
    return count;
#else
    return 0;
#endif
}

// Each step is one that fails on a GPU swarmnet cannot use: an unknown number,
// a device that is prohibited, busy in exclusive mode or not supported by the
// driver (setting it or creating its context), and a GPU without code for the
// kernels in this binary (reading their attributes).
GpuProbe ProbeGpu(int device_number) {
    GpuProbe probe;
#if defined(SWARMNET_WITH_CUDA)
    auto failed = [&](const char* step, cudaError_t status) {
        probe.reason = std::string(step) + " failed: " + cudaGetErrorString(status);
        cudaGetLastError();  // the failure must not show at a later check
        return probe;
    };
    cudaDeviceProp prop{};
    cudaError_t status = cudaGetDeviceProperties(&prop, device_number);
    if (status != cudaSuccess) return failed("reading its properties", status);
    probe.description = describe(device_number, prop);
    status = cudaSetDevice(device_number);
    if (status != cudaSuccess) return failed("setting the device", status);
    status = cudaFree(nullptr);
    if (status != cudaSuccess) return failed("creating its context", status);
    for (const void* entry_point : registered_kernels()) {
        cudaFuncAttributes attributes{};
        status = cudaFuncGetAttributes(&attributes, entry_point);
        if (status != cudaSuccess) return failed("reading a kernel's attributes", status);
    }
    probe.usable = true;
#else
    probe.description = "GPU " + std::to_string(device_number);
    probe.reason = "this build has no CUDA";
#endif
    return probe;
}

void SelectDevice(int device_number) { choice(device_number); }

bool UsesCuda() { return !t_software_only && choice().gpu; }

SoftwareDeviceScope::SoftwareDeviceScope() : outer_(t_software_only) { t_software_only = true; }
SoftwareDeviceScope::~SoftwareDeviceScope() { t_software_only = outer_; }

int DeviceNumber() { return choice().number; }

std::string DeviceDescription() {
    const Choice& chosen = choice();
    if (chosen.gpu) return chosen.gpu_description;
    std::string lane_set = lanes::chosen_variant().name;
    for (char& c : lane_set) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string text = "software device, " + std::to_string(soft_device::worker_count()) +
                       " worker threads, " + lane_set + " lanes";
    if (!chosen.not_used.empty()) text += " (" + chosen.not_used + ")";
    if (!chosen.no_gpu.empty()) text += " (no GPU used: " + chosen.no_gpu + ")";
    return text;
}

int64_t ThreadProcessorMicroseconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

int64_t HostWaitMicroseconds() { return t_host_wait; }

CountedWait::CountedWait()
    : wall_start_(wall_microseconds()), processor_start_(ThreadProcessorMicroseconds()) {}

CountedWait::~CountedWait() {
    const int64_t uncounted = (wall_microseconds() - wall_start_) -
                              (ThreadProcessorMicroseconds() - processor_start_);
    if (uncounted > 0) t_host_wait += uncounted;
}

#if defined(SWARMNET_WITH_CUDA)

#define SWARMNET_ON_CUDA(call)                          \
    if (UsesCuda()) {                                   \
        return static_cast<Error>(call);                \
    }

// The same, for a call that may wait for the device.
#define SWARMNET_WAIT_ON_CUDA(call)                     \
    if (UsesCuda()) {                                   \
        CountedWait wait;                               \
        return static_cast<Error>(call);                \
    }

#else

#define SWARMNET_ON_CUDA(call)
#define SWARMNET_WAIT_ON_CUDA(call)

#endif

Error GetDeviceProperties(DeviceProp* prop, int device_number) {
#if defined(SWARMNET_WITH_CUDA)
    if (UsesCuda()) {
        cudaDeviceProp cuda_prop{};
        const cudaError_t status = cudaGetDeviceProperties(&cuda_prop, device_number);
        prop->sharedMemPerBlock = cuda_prop.sharedMemPerBlock;
        prop->maxThreadsPerBlock = cuda_prop.maxThreadsPerBlock;
        for (int i = 0; i < 3; ++i) {
            prop->maxThreadsDim[i] = cuda_prop.maxThreadsDim[i];
            prop->maxGridSize[i] = cuda_prop.maxGridSize[i];
        }
        return static_cast<Error>(status);
    }
#endif
    return soft_device::GetDeviceProperties(prop, device_number);
}

Error Malloc(void** device_pointer, size_t bytes) {
    SWARMNET_ON_CUDA(cudaMalloc(device_pointer, bytes));
    return soft_device::Malloc(device_pointer, bytes);
}

Error Memcpy(void* destination, const void* source, size_t bytes, MemcpyKind kind) {
    SWARMNET_WAIT_ON_CUDA(cudaMemcpy(destination, source, bytes,
                                kind == MemcpyHostToDevice ? cudaMemcpyHostToDevice
                                                           : cudaMemcpyDeviceToHost));
    (void)kind;  // software device memory is host memory: one copy serves both ways
    return soft_device::Memcpy(destination, source, bytes);
}

Error Free(void* device_pointer) {
    SWARMNET_ON_CUDA(cudaFree(device_pointer));
    return soft_device::Free(device_pointer);
}

Error EventCreate(Event* event) {
#if defined(SWARMNET_WITH_CUDA)
    if (UsesCuda()) {
        cudaEvent_t cuda_event = nullptr;
        const cudaError_t status = cudaEventCreate(&cuda_event);
        *event = cuda_event;
        return static_cast<Error>(status);
    }
#endif
    return soft_device::EventCreate(event);
}

Error EventRecord(Event event, int stream) {
    SWARMNET_ON_CUDA(cudaEventRecord(static_cast<cudaEvent_t>(event),
                                     reinterpret_cast<cudaStream_t>(static_cast<size_t>(stream))));
    (void)stream;  // the software device has only the default stream
    return soft_device::EventRecord(event);
}

Error EventSynchronize(Event event) {
    SWARMNET_WAIT_ON_CUDA(cudaEventSynchronize(static_cast<cudaEvent_t>(event)));
    return soft_device::EventSynchronize(event);
}

Error EventElapsedTime(float* milliseconds, Event start, Event end) {
    SWARMNET_ON_CUDA(cudaEventElapsedTime(milliseconds, static_cast<cudaEvent_t>(start),
                                          static_cast<cudaEvent_t>(end)));
    return soft_device::EventElapsedTime(milliseconds, start, end);
}

Error EventDestroy(Event event) {
    SWARMNET_ON_CUDA(cudaEventDestroy(static_cast<cudaEvent_t>(event)));
    return soft_device::EventDestroy(event);
}

// cudaThreadSynchronize of older runtimes; the software device runs launches
// synchronously, so there is nothing to wait for but the launches this thread
// has recorded in a LaunchSequence.
Error DeviceSynchronize() {
    SWARMNET_WAIT_ON_CUDA(cudaDeviceSynchronize());
    soft_device::synchronize();
    return Success;
}

LaunchSequence::LaunchSequence() : records_(!UsesCuda()) {
    if (records_) soft_device::open_sequence();
}

LaunchSequence::~LaunchSequence() {
    if (records_) soft_device::close_sequence();
}

void PrepareLaunches() {
    if (UsesCuda()) return;
    soft_device::wake_workers();
}

Error GetLastError() {
    SWARMNET_ON_CUDA(cudaGetLastError());
    return soft_device::GetLastError();
}

const char* GetErrorString(Error error) {
#if defined(SWARMNET_WITH_CUDA)
    if (UsesCuda()) return cudaGetErrorString(static_cast<cudaError_t>(error));
#endif
    return soft_device::GetErrorString(error);
}


}  // namespace device
