// Our own declarations of the few CUDA driver entry points the worker calls,
// resolved by name at run time from "libcuda.so.1". Only what we call is here; the
// stand-in driver of the tests compiles against the same lists, so a signature that
// differs does not build.
#pragma once

#include <cstddef>

namespace gpuz::gpu::cuda {

// Every entry point returns one of these codes; 0 is success.
using CUresult = int;
inline constexpr CUresult kSuccess = 0;
inline constexpr CUresult kErrorInvalidValue = 1;
inline constexpr CUresult kErrorOutOfMemory = 2;
inline constexpr CUresult kErrorNotInitialized = 3;
inline constexpr CUresult kErrorNoDevice = 100;
inline constexpr CUresult kErrorInvalidDevice = 101;
inline constexpr CUresult kErrorInvalidImage = 200;
inline constexpr CUresult kErrorInvalidContext = 201;
inline constexpr CUresult kErrorInvalidPtx = 218;
inline constexpr CUresult kErrorInvalidHandle = 400;
inline constexpr CUresult kErrorNotFound = 500;
inline constexpr CUresult kErrorIllegalAddress = 700;
inline constexpr CUresult kErrorLaunchOutOfResources = 701;

using CUdevice = int;
struct CUctxOpaque;
using CUcontext = CUctxOpaque*;
struct CUmodOpaque;
using CUmodule = CUmodOpaque*;
struct CUfuncOpaque;
using CUfunction = CUfuncOpaque*;
struct CUstreamOpaque;
using CUstream = CUstreamOpaque*;
using CUdeviceptr = unsigned long long;

// The 16 bytes of a device's UUID, in the driver's layout.
struct CUuuid {
  char bytes[16];
};
static_assert(sizeof(CUuuid) == 16, "the driver writes exactly 16 UUID bytes");

// The driver takes these enumerations as plain int-sized values.
using CUjit_option = int;
inline constexpr CUjit_option kJitErrorLogBuffer = 5;
inline constexpr CUjit_option kJitErrorLogBufferSizeBytes = 6;
using CUlimit = int;
inline constexpr CUlimit kLimitStackSize = 0;
inline constexpr CUlimit kLimitPrintfFifoSize = 1;
inline constexpr CUlimit kLimitMallocHeapSize = 2;
using CUdevice_attribute = int;
inline constexpr CUdevice_attribute kAttributeMultiprocessorCount = 16;

// The bandwidth test's entry points, in the order they are resolved.
#define GPUZ_CUDA_FUNCTIONS(X)                                                        \
  X(cuInit, (unsigned int flags))                                                     \
  X(cuDeviceGetCount, (int* count))                                                   \
  X(cuDeviceGet, (CUdevice * device, int ordinal))                                    \
  X(cuDeviceGetPCIBusId, (char* bus_id, int length, CUdevice device))                 \
  X(cuDevicePrimaryCtxRetain, (CUcontext * context, CUdevice device))                 \
  X(cuDevicePrimaryCtxRelease_v2, (CUdevice device))                                  \
  X(cuCtxSetCurrent, (CUcontext context))                                             \
  X(cuCtxSynchronize, ())                                                             \
  X(cuMemAlloc_v2, (CUdeviceptr * device_ptr, std::size_t bytes))                     \
  X(cuMemAllocHost_v2, (void** host_ptr, std::size_t bytes))                          \
  X(cuMemFree_v2, (CUdeviceptr device_ptr))                                           \
  X(cuMemFreeHost, (void* host_ptr))                                                  \
  X(cuMemcpyHtoD_v2, (CUdeviceptr dst, const void* src, std::size_t bytes))           \
  X(cuMemcpyDtoH_v2, (void* dst, CUdeviceptr src, std::size_t bytes))

// The further entry points of the GPU test session.
#define GPUZ_CUDA_SESSION_FUNCTIONS(X)                                                                      \
  X(cuDeviceGetUuid_v2, (CUuuid * uuid, CUdevice device))                                                   \
  X(cuDeviceGetUuid, (CUuuid * uuid, CUdevice device))                                                      \
  X(cuGetErrorString, (CUresult error, const char** text))                                                  \
  X(cuDeviceGetAttribute, (int* value, CUdevice_attribute attribute, CUdevice device))                      \
  X(cuCtxSetLimit, (CUlimit limit, std::size_t value))                                                      \
  X(cuMemGetInfo_v2, (std::size_t * free_bytes, std::size_t * total_bytes))                                 \
  X(cuMemsetD32_v2, (CUdeviceptr dst, unsigned int value, std::size_t words))                               \
  X(cuModuleLoadDataEx,                                                                                     \
    (CUmodule * module, const void* image, unsigned int option_count, CUjit_option* options,               \
     void** option_values))                                                                                 \
  X(cuModuleUnload, (CUmodule module))                                                                      \
  X(cuModuleGetFunction, (CUfunction * function, CUmodule module, const char* name))                        \
  X(cuLaunchKernel,                                                                                         \
    (CUfunction function, unsigned int grid_x, unsigned int grid_y, unsigned int grid_z, unsigned int block_x, \
     unsigned int block_y, unsigned int block_z, unsigned int shared_bytes, CUstream stream, void** params,  \
     void** extra))

// One function pointer type per entry point: `cuda::fn::cuInit` and so on.
namespace fn {
#define GPUZ_CUDA_FN_TYPE(name, params) using name = CUresult(*) params;
GPUZ_CUDA_FUNCTIONS(GPUZ_CUDA_FN_TYPE)
GPUZ_CUDA_SESSION_FUNCTIONS(GPUZ_CUDA_FN_TYPE)
#undef GPUZ_CUDA_FN_TYPE
}  // namespace fn

}  // namespace gpuz::gpu::cuda
