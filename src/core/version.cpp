// The version report. The version, the CUDA toolkit and the GPU architectures
// come from the build (CMakeLists.txt defines them for this file only).
#include "version.h"

#include "device/runtime.h"

#ifndef SWARMNET_VERSION
#define SWARMNET_VERSION "unknown"
#endif

std::string version_report() {
    std::string report = "swarmnet " SWARMNET_VERSION "\n";
#if defined(SWARMNET_WITH_CUDA)
    report += "build: CUDA " SWARMNET_CUDA_VERSION " for GPU architectures " SWARMNET_CUDA_ARCHITECTURES
              ", with the software device for machines without a usable GPU\n";
#else
    report += "build: without CUDA, the software device only\n";
#endif
#if defined(SWARMNET_WITH_MPI)
    report.insert(report.size() - 1, "; MPI, for training on several processes (mpirun)");
#endif
    report += "device: " + device::DeviceDescription() + "\n";
    return report;
}
