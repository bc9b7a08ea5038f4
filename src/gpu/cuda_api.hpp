// Our own declarations of the few CUDA driver entry points the bandwidth test
// calls, resolved by name at run time from "libcuda.so.1". Only what we call is
// here; the stand-in driver of the tests compiles against the same list, so a
// signature that differs does not build.
#pragma once

#include <cstddef>

namespace gpuz::gpu::cuda {

// Every entry point returns one of these codes; 0 is success.
using CUresult = int;
inline constexpr CUresult kSuccess = 0;
inline constexpr CUresult kErrorInvalidValue = 1;
inline constexpr CUresult kErrorOutOfMemory = 2;
inline constexpr CUresult kErrorNotInitialized = 3;
inline constexpr CUresult kErrorInvalidDevice = 101;
inline constexpr CUresult kErrorInvalidContext = 201;

using CUdevice = int;
struct CUctxOpaque;
using CUcontext = CUctxOpaque*;
using CUdeviceptr = unsigned long long;

// The entry points in the order they are resolved.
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

}  // namespace gpuz::gpu::cuda
