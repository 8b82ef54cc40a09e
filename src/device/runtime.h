// The device runtime that swarmnet talks to: the CUDA runtime operations it uses,
// under the runtime's own names with the "cuda" prefix replaced by the namespace
// (cudaMalloc is device::Malloc). A build with CUDA serves them from the real
// runtime when it reports a usable device 0, and from the software device (our
// CPU stand-in, soft_device.h) otherwise; a build without CUDA always uses the
// software device. Callers cannot tell which one answers.
#pragma once

#include <cstddef>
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
Error GetLastError();
const char* GetErrorString(Error error);

// True when device 0 is a real GPU driven through the CUDA runtime.
bool UsesCuda();

// The device a run uses, for people: a GPU's name, compute capability and
// memory; or the software device's worker count and lane instruction set, and
// in a CUDA build why no GPU is used.
std::string DeviceDescription();

}  // namespace device
