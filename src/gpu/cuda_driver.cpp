/*
 * Fills a table of CUDA entry points from an opened library and shares one outcome with the whole
 * process. An open error passes straight through resolve_cuda_driver; otherwise the handle moves
 * into the table, symbols are looked up by name, and cuInit runs partway through. CudaDriverOnce
 * stores the result, table or error text, so a failure is kept just like a success. Callers then
 * turn the codes of their own CUDA calls into text with check_cuda_result.
 */
#include "gpu/cuda_driver.hpp"

#include "base/text/utf8.hpp"

#include <fmt/format.h>

#include <cstring>

#include <dlfcn.h>

namespace gpuz::gpu {

namespace {

// The loader's text for the last failed look-up.
std::string loader_error() {
  // dlerror hands out a message once and then clears it, so this must be the first read after the
  // failed look-up; a second would give null and the fallback text.
  const char* why = ::dlerror();
  return why ? why : "symbol not found";
}

// Clears any older loader message first, so that loader_error after a null return speaks of this
// look-up.
void* find_symbol(void* library, const char* name) {
  ::dlerror();
  return ::dlsym(library, name);
}

// Writes `slot` only on success and `error` only on failure.
template <class Fn>
bool resolve_into(void* library, const char* name, Fn& slot, std::string& error) {
  void* sym = find_symbol(library, name);
  if (!sym) {
    error = fmt::format("libcuda missing {}: {}", name, loader_error());
    return false;
  }
  // The cast is unchecked: the compiler can't tell whether the symbol fits Fn, so the name string
  // and the slot's type have to be kept in step by hand.
  slot = reinterpret_cast<Fn>(sym);
  return true;
}

}  // namespace

CudaDriverOutcome resolve_cuda_driver(Result<CudaLibraryHandle, std::string> opened) {
  if (!opened) return Err{std::move(opened).error()};
  // The table owns the handle from here on, so every early return closes it.
  auto driver = std::make_shared<CudaDriver>();
  driver->library = std::move(opened).value();
  void* lib = driver->library.get();
  CudaDriver& d = *driver;

  // Both symbols land in the same slot through the same function type, so callers needn't know
  // which one was found.
  if (void* v2 = find_symbol(lib, "cuDeviceGetUuid_v2")) {
    d.cuDeviceGetUuid = reinterpret_cast<cuda::fn::cuDeviceGetUuid>(v2);
  } else if (void* v1 = find_symbol(lib, "cuDeviceGetUuid")) {
    d.cuDeviceGetUuid = reinterpret_cast<cuda::fn::cuDeviceGetUuid>(v1);
  } else {
    return Err{fmt::format("libcuda missing {}: {}", "cuDeviceGetUuid", loader_error())};
  }

  std::string error;
  if (!resolve_into(lib, "cuInit", d.cuInit, error)) return Err{std::move(error)};
  // Runs before the remaining look-ups, so an initialisation failure is reported ahead of a
  // missing later symbol. The message has the bare number because cuGetErrorString isn't resolved
  // yet.
  if (cuda::CUresult r = d.cuInit(0); r != cuda::kSuccess) return Err{fmt::format("cuInit failed (CUresult {})", r)};

  // A missing symbol is no error here; the slot stays null and cuda_error_text tests for that.
  if (void* s = find_symbol(lib, "cuGetErrorString")) d.cuGetErrorString = reinterpret_cast<cuda::fn::cuGetErrorString>(s);

  // The && chain stops at the first missing symbol, so `error` names that one and the slots after
  // it stay null. Such a table is dropped, never returned.
  bool ok = resolve_into(lib, "cuDeviceGetCount", d.cuDeviceGetCount, error) &&
            resolve_into(lib, "cuDeviceGet", d.cuDeviceGet, error) &&
            resolve_into(lib, "cuDeviceGetAttribute", d.cuDeviceGetAttribute, error) &&
            resolve_into(lib, "cuDevicePrimaryCtxRetain", d.cuDevicePrimaryCtxRetain, error) &&
            resolve_into(lib, "cuDevicePrimaryCtxRelease_v2", d.cuDevicePrimaryCtxRelease, error) &&
            resolve_into(lib, "cuCtxSetCurrent", d.cuCtxSetCurrent, error) &&
            resolve_into(lib, "cuCtxSynchronize", d.cuCtxSynchronize, error) &&
            resolve_into(lib, "cuCtxSetLimit", d.cuCtxSetLimit, error) &&
            resolve_into(lib, "cuMemGetInfo_v2", d.cuMemGetInfo, error) &&
            resolve_into(lib, "cuMemAlloc_v2", d.cuMemAlloc, error) &&
            resolve_into(lib, "cuMemFree_v2", d.cuMemFree, error) &&
            resolve_into(lib, "cuMemsetD32_v2", d.cuMemsetD32, error) &&
            resolve_into(lib, "cuMemcpyDtoH_v2", d.cuMemcpyDtoH, error) &&
            resolve_into(lib, "cuModuleLoadDataEx", d.cuModuleLoadDataEx, error) &&
            resolve_into(lib, "cuModuleUnload", d.cuModuleUnload, error) &&
            resolve_into(lib, "cuModuleGetFunction", d.cuModuleGetFunction, error) &&
            resolve_into(lib, "cuLaunchKernel", d.cuLaunchKernel, error);
  if (!ok) return Err{std::move(error)};
  return std::shared_ptr<const CudaDriver>(std::move(driver));
}

const CudaDriverOutcome& CudaDriverOnce::get() {
  // Concurrent callers block until the outcome is in place, which is why the dereference below
  // needs no check. If the load throws, call_once leaves the flag unset and the next caller tries
  // again.
  std::call_once(once_, [this] { outcome_.emplace(resolve_cuda_driver(open_cuda_driver_library_at(file_))); });
  return *outcome_;
}

const CudaDriverOutcome& load_cuda_driver() {
  // Never destroyed: the table's library stays open until the process ends.
  static auto* once = new CudaDriverOnce(kCudaDriverLibrary);
  return once->get();
}

std::string cuda_error_text(const CudaDriver& driver, std::string_view operation, cuda::CUresult r) {
  const char* text = nullptr;
  // The order matters: slot present, call succeeded, text non-null. If one fails, the plain form
  // is used, so operation "cuMemAlloc" with code 2 gives "cuMemAlloc failed (CUresult 2)".
  if (driver.cuGetErrorString && driver.cuGetErrorString(r, &text) == cuda::kSuccess && text) {
    return fmt::format("{} failed (CUresult {}: {})", operation, r, utf8_lossy(std::string_view(text, std::strlen(text))));
  }
  return fmt::format("{} failed (CUresult {})", operation, r);
}

Result<void, std::string> check_cuda_result(const CudaDriver& driver, std::string_view operation, cuda::CUresult r) {
  if (r == cuda::kSuccess) return {};
  return Err{cuda_error_text(driver, operation, r)};
}

}  // namespace gpuz::gpu
