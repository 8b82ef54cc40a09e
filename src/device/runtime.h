// The device runtime that swarmnet talks to: the CUDA runtime operations it uses,
// under the runtime's own names with the "cuda" prefix replaced by the namespace
// (cudaMalloc is device::Malloc). A build with CUDA serves them from the real
// runtime when a probe shows that the chosen GPU can run swarmnet's kernels, and
// from the software device (our CPU stand-in, soft_device.h) otherwise; a build
// without CUDA always uses the software device. Callers cannot tell which one
// answers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace device {

// Status codes, numbered as the CUDA runtime numbers them.
enum Error : int {
    Success = 0,
    ErrorInvalidValue = 1,
    ErrorMemoryAllocation = 2,
    ErrorInvalidConfiguration = 9,
    ErrorInvalidResourceHandle = 400,
};

enum MemcpyKind : int { MemcpyHostToDevice = 1, MemcpyDeviceToHost = 2 };

// The device properties swarmnet reads.
struct DeviceProp {
    size_t sharedMemPerBlock = 0;
    int maxThreadsPerBlock = 0;
    int maxThreadsDim[3] = {0, 0, 0};
    int maxGridSize[3] = {0, 0, 0};
};

// Grid and block extents of a launch.
struct Dim3 {
    unsigned x = 1, y = 1, z = 1;
};

// An opaque event handle (a CUDA event, or a software device time stamp).
using Event = void*;

Error GetDeviceProperties(DeviceProp* prop, int device_number);
Error Malloc(void** device_pointer, size_t bytes);
Error Memcpy(void* destination, const void* source, size_t bytes, MemcpyKind kind);
Error Free(void* device_pointer);
Error EventCreate(Event* event);
Error EventRecord(Event event, int stream);
Error EventSynchronize(Event event);
Error EventElapsedTime(float* milliseconds, Event start, Event end);
Error EventDestroy(Event event);
Error DeviceSynchronize();
// Readies the device for launches that follow at once (a timed device step's
// start): the software device wakes its workers, a GPU needs nothing.
void PrepareLaunches();
Error GetLastError();
const char* GetErrorString(Error error);

// While one is open, the calling thread's kernel launches on the software
// device are recorded (each validated, and a refused one's error left pending,
// as at a launch) and run together, in order, as one piece of work for the
// device's workers, which then go from one launch to the next without the
// launching thread: for a training pass's short launches, each of which would
// otherwise pay for posting its work and waiting for the workers. They run
// when the scope closes, or before any operation that must see their effects:
// a copy either way, a free, DeviceSynchronize, an event's record or
// synchronisation, GetLastError. Results are exactly those of launching one
// after another. A nested scope's close runs what is recorded so far. Open
// and close it on one thread. Per-thread execution runs each launch at once;
// on a GPU the scope does nothing, since launches on its stream are already
// asynchronous (a CUDA graph of the pass would be the GPU's counterpart).
class LaunchSequence {
public:
    LaunchSequence();
    ~LaunchSequence();
    LaunchSequence(const LaunchSequence&) = delete;
    LaunchSequence& operator=(const LaunchSequence&) = delete;

private:
    bool records_;
};

// The owner of one device buffer of T: allocated by allocate(), freed (status
// not read, as every free) by release() or when the owner goes. Converts to
// the device address it holds, null until allocated.
template <class T>
class Buffer {
public:
    Buffer() = default;
    ~Buffer() { release(); }
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;

    Error allocate(size_t count) {
        release();  // a buffer allocated again frees what it held
        return Malloc(reinterpret_cast<void**>(&address_), sizeof(T) * count);
    }
    void release() {
        if (address_ != nullptr) Free(address_);
        address_ = nullptr;
    }
    T* get() const { return address_; }
    operator T*() const { return address_; }

private:
    T* address_ = nullptr;
};

// ---- choice of the device ------------------------------------------------------

// What a probe of one GPU found. `usable`: the device could be set, its context
// created and the attributes of every kernel read. `description` names the GPU
// (name, compute capability, memory) whenever its properties could be read;
// `reason` says which step failed and the runtime's text.
struct GpuProbe {
    bool usable = false;
    std::string description;
    std::string reason;
};

// GPUs the CUDA runtime reports; 0 in a build without CUDA or without a driver.
int GpuCount();

// Probes GPU `device_number` (this makes it the runtime's current device).
GpuProbe ProbeGpu(int device_number);

// Chooses the device of the run: GPU `device_number` when its probe succeeds,
// the software device otherwise, in which case one line on standard error names
// the GPU found and why it is not used. Only the first choice counts; without a
// call, the first runtime operation chooses GPU 0.
void SelectDevice(int device_number);

// True when the calling thread's runtime operations go to a real GPU driven
// through the CUDA runtime: the run's device is one and no SoftwareDeviceScope
// of this thread is open.
bool UsesCuda();

// While one lives, the calling thread's runtime operations go to the software
// device even where the run uses a GPU (a training asked to run on the CPU).
// Memory allocated in the scope must be freed in it.
class SoftwareDeviceScope {
public:
    SoftwareDeviceScope();
    ~SoftwareDeviceScope();
    SoftwareDeviceScope(const SoftwareDeviceScope&) = delete;
    SoftwareDeviceScope& operator=(const SoftwareDeviceScope&) = delete;

private:
    bool outer_;
};

// The GPU number the run uses (0 on the software device).
int DeviceNumber();

// The device a run uses, in one line: a GPU's name, compute capability and
// memory; or the software device's workers and lane instruction set, and why a
// GPU that was found is not used.
std::string DeviceDescription();

// Called once for every kernel entry point a launch can start (launch.h), so
// that the probe reads the attributes of each.
bool RegisterKernel(const void* gpu_entry_point);

// ---- time the host thread waits for the device -----------------------------------

// Elapsed microseconds the calling host thread has spent in waits for device
// work (launches, synchronous copies, synchronisation, the software device
// serving another thread's launch) beyond the processor time it used meanwhile. Added to its processor time, this gives what a host thread
// spinning on a GPU counts: every wait in full.
int64_t HostWaitMicroseconds();

// Processor time the calling thread has used, in microseconds.
int64_t ThreadProcessorMicroseconds();

// Adds the span of its life to HostWaitMicroseconds; put around one wait.
class CountedWait {
public:
    CountedWait();
    ~CountedWait();
    CountedWait(const CountedWait&) = delete;
    CountedWait& operator=(const CountedWait&) = delete;

private:
    int64_t wall_start_;
    int64_t processor_start_;
};

}  // namespace device
