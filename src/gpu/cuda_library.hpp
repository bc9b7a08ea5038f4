// Opening the NVIDIA CUDA driver library. A container started without the
// "compute" driver capability has no "libcuda.so.1", so the failure says what the
// operator has to change.
#pragma once

#include "base/result.hpp"

#include <string>

namespace gpuz::gpu {

inline constexpr const char* kCudaDriverLibrary = "libcuda.so.1";

// An open handle on the driver library; closed when the object goes.
class CudaLibraryHandle {
 public:
  CudaLibraryHandle() = default;
  explicit CudaLibraryHandle(void* handle) : handle_(handle) {}
  CudaLibraryHandle(CudaLibraryHandle&& o) noexcept : handle_(o.handle_) { o.handle_ = nullptr; }
  CudaLibraryHandle& operator=(CudaLibraryHandle&& o) noexcept;
  CudaLibraryHandle(const CudaLibraryHandle&) = delete;
  CudaLibraryHandle& operator=(const CudaLibraryHandle&) = delete;
  ~CudaLibraryHandle() { close(); }

  void* get() const { return handle_; }
  void close();

 private:
  void* handle_ = nullptr;
};

// Opens "libcuda.so.1" through the dynamic loader; each call gives a new handle.
// Fails with "CUDA driver library (libcuda.so.1) not available: {loader message} —
// the worker needs NVIDIA_DRIVER_CAPABILITIES to include 'compute'".
Result<CudaLibraryHandle, std::string> open_cuda_driver_library();
// The same for a library file named by the caller (tests load the stand-in).
Result<CudaLibraryHandle, std::string> open_cuda_driver_library_at(const std::string& file);

}  // namespace gpuz::gpu
