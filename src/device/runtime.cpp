// Dispatch of the device runtime operations: the real CUDA runtime when this
// build has it and it reports a usable device 0, the software device otherwise.
// The choice is made once, at the first call, and holds for the whole run.
#include "device/runtime.h"

#include <cctype>

#include "device/lanes.h"
#include "device/soft_device.h"

#if defined(SWARMNET_WITH_CUDA)
#include <cuda_runtime.h>
#endif

namespace device {

#if defined(SWARMNET_WITH_CUDA)

bool UsesCuda() {
    static const bool has_gpu = [] {
        int count = 0;
        if (cudaGetDeviceCount(&count) != cudaSuccess || count < 1) {
            cudaGetLastError();  // a missing driver leaves an error pending: clear it
            return false;
        }
        return true;
    }();
    return has_gpu;
}

#define SWARMNET_ON_CUDA(call)                          \
    if (UsesCuda()) {                                   \
        return static_cast<Error>(call);                \
    }

#else

bool UsesCuda() { return false; }

#define SWARMNET_ON_CUDA(call)

#endif

Error GetDeviceProperties(DeviceProp* prop, int device_number) {
#if defined(SWARMNET_WITH_CUDA)
    if (UsesCuda()) {
        cudaDeviceProp cuda_prop{};
        const cudaError_t status = cudaGetDeviceProperties(&cuda_prop, device_number);
        prop->sharedMemPerBlock = cuda_prop.sharedMemPerBlock;
        prop->maxThreadsPerBlock = cuda_prop.maxThreadsPerBlock;
        for (int i = 0; i < 3; ++i) prop->maxGridSize[i] = cuda_prop.maxGridSize[i];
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
    SWARMNET_ON_CUDA(cudaMemcpy(destination, source, bytes,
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
    SWARMNET_ON_CUDA(cudaEventSynchronize(static_cast<cudaEvent_t>(event)));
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
// synchronously, so there is never anything to wait for.
Error DeviceSynchronize() {
    SWARMNET_ON_CUDA(cudaDeviceSynchronize());
    return Success;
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


std::string DeviceDescription() {
#if defined(SWARMNET_WITH_CUDA)
    if (UsesCuda()) {
        cudaDeviceProp prop{};
        if (cudaGetDeviceProperties(&prop, 0) != cudaSuccess) {
            const char* reason = cudaGetErrorString(cudaGetLastError());
            return std::string("GPU 0 (its properties cannot be read: ") + reason + ")";
        }
        return std::string("GPU 0, ") + prop.name + ", compute capability " +
               std::to_string(prop.major) + "." + std::to_string(prop.minor) + ", " +
               std::to_string(prop.totalGlobalMem >> 20) + " MiB of memory";
    }
#endif
    std::string lane_set = lanes::chosen_variant().name;
    for (char& c : lane_set) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string text = "software device, " + std::to_string(soft_device::worker_count()) +
                       " worker threads, " + lane_set + " lanes";
#if defined(SWARMNET_WITH_CUDA)
    int count = 0;
    const cudaError_t status = cudaGetDeviceCount(&count);
    cudaGetLastError();
    text += std::string(" (no GPU used: ") +
            (status != cudaSuccess ? cudaGetErrorString(status) : "the CUDA runtime reports none") + ")";
#endif
    return text;
}

}  // namespace device
