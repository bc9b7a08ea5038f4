/*
 * Owns the dlopen handle of the driver library through a move-only wrapper and turns a failed open
 * into operator advice.
 */
#include "gpu/cuda_library.hpp"

#include <fmt/format.h>

#include <dlfcn.h>

namespace gpuz::gpu {

CudaLibraryHandle& CudaLibraryHandle::operator=(CudaLibraryHandle&& o) noexcept {
  // Without this test a self-move would close the handle and lose it. The old handle is closed
  // before the new one replaces it, or it would leak.
  if (this != &o) {
    close();
    handle_ = o.handle_;
    o.handle_ = nullptr;
  }
  return *this;
}

void CudaLibraryHandle::close() {
  if (handle_) ::dlclose(handle_);
  // Nulling makes a repeated close harmless, such as the destructor's after an explicit one.
  handle_ = nullptr;
}

Result<CudaLibraryHandle, std::string> open_cuda_driver_library_at(const std::string& file) {
  void* h = ::dlopen(file.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (!h) {
    const char* why = ::dlerror();
    return Err{fmt::format(
        "CUDA driver library (libcuda.so.1) not available: {} \u2014 the worker needs NVIDIA_DRIVER_CAPABILITIES to "
        "include 'compute'",
        why ? why : "unknown loader error")};
  }
  return CudaLibraryHandle(h);
}

Result<CudaLibraryHandle, std::string> open_cuda_driver_library() {
  return open_cuda_driver_library_at(kCudaDriverLibrary);
}

}  // namespace gpuz::gpu
