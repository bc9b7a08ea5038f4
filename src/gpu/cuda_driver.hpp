// The CUDA driver table of the GPU tests: the driver library opened once per
// process, its entry points resolved and `cuInit` called. The outcome, the table or
// the text of the failed load, stays for the life of the process: a driver
// installed later is used only after a restart.
#pragma once

#include "base/result.hpp"
#include "gpu/cuda_api.hpp"
#include "gpu/cuda_library.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace gpuz::gpu {

// The resolved entry points. `cuDeviceGetUuid` is the "_v2" symbol when the driver
// has it; `cuGetErrorString` may be absent, every other one is present.
struct CudaDriver {
  CudaLibraryHandle library;
  cuda::fn::cuDeviceGetUuid cuDeviceGetUuid = nullptr;
  cuda::fn::cuInit cuInit = nullptr;
  cuda::fn::cuGetErrorString cuGetErrorString = nullptr;
  cuda::fn::cuDeviceGetCount cuDeviceGetCount = nullptr;
  cuda::fn::cuDeviceGet cuDeviceGet = nullptr;
  cuda::fn::cuDeviceGetAttribute cuDeviceGetAttribute = nullptr;
  cuda::fn::cuDevicePrimaryCtxRetain cuDevicePrimaryCtxRetain = nullptr;
  cuda::fn::cuDevicePrimaryCtxRelease_v2 cuDevicePrimaryCtxRelease = nullptr;
  cuda::fn::cuCtxSetCurrent cuCtxSetCurrent = nullptr;
  cuda::fn::cuCtxSynchronize cuCtxSynchronize = nullptr;
  cuda::fn::cuCtxSetLimit cuCtxSetLimit = nullptr;
  cuda::fn::cuMemGetInfo_v2 cuMemGetInfo = nullptr;
  cuda::fn::cuMemAlloc_v2 cuMemAlloc = nullptr;
  cuda::fn::cuMemFree_v2 cuMemFree = nullptr;
  cuda::fn::cuMemsetD32_v2 cuMemsetD32 = nullptr;
  cuda::fn::cuMemcpyDtoH_v2 cuMemcpyDtoH = nullptr;
  cuda::fn::cuModuleLoadDataEx cuModuleLoadDataEx = nullptr;
  cuda::fn::cuModuleUnload cuModuleUnload = nullptr;
  cuda::fn::cuModuleGetFunction cuModuleGetFunction = nullptr;
  cuda::fn::cuLaunchKernel cuLaunchKernel = nullptr;
};

using CudaDriverOutcome = Result<std::shared_ptr<const CudaDriver>, std::string>;

// Resolves the table from an opened library (or passes the open's error on): the
// UUID entry, `cuInit` (called with flags 0 at once), `cuGetErrorString` when
// present, then the rest in table order. Every failure closes the library again.
CudaDriverOutcome resolve_cuda_driver(Result<CudaLibraryHandle, std::string> opened);

// One load of one library file, done by the first caller; concurrent first callers
// wait for it, and every later call gets the same outcome without touching the
// library again.
class CudaDriverOnce {
 public:
  explicit CudaDriverOnce(std::string library_file) : file_(std::move(library_file)) {}
  const CudaDriverOutcome& get();

 private:
  std::string file_;
  std::once_flag once_;
  std::optional<CudaDriverOutcome> outcome_;
};

// The process's driver table over "libcuda.so.1"; the library is never closed once
// the load succeeded.
const CudaDriverOutcome& load_cuda_driver();

// Nothing for 0; otherwise "{op} failed (CUresult {n}: {description})" when the
// driver describes the code, else "{op} failed (CUresult {n})".
Result<void, std::string> check_cuda_result(const CudaDriver& driver, std::string_view operation, cuda::CUresult r);
// The failure text alone (for a non-zero result).
std::string cuda_error_text(const CudaDriver& driver, std::string_view operation, cuda::CUresult r);

}  // namespace gpuz::gpu
