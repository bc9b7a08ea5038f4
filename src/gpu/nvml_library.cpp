/*
 * Opens the NVIDIA management library at run time and fills a table of function pointers looked up
 * by name. A failed lookup leaves its entry empty with the loader's message, and open() still
 * succeeds. nvml_call later turns such an entry into a failed status instead of calling through
 * null.
 */
#include "gpu/nvml_library.hpp"

#include <fmt/format.h>

#include <dlfcn.h>

namespace gpuz::gpu {

// Success is not among the cases: code 0 would come out as "unexpected enum variant value: 0", so
// callers test ok() before asking for a text.
std::string nvml_error_text(nvml::Return code) {
  switch (code) {
    case 1: return "NVML was not initialized before this call";
    case 2: return "a supplied argument was invalid";
    case 3: return "the requested operation is not available on the target device";
    case 4: return "the current user does not have permission to perform this operation";
    case 5: return "NVML was already initialized";
    case 6: return "a query to find an object was unsuccessful";
    case 7: return "an input argument is not large enough";
    case 8: return "device's external power cables are not properly attached";
    case 9: return "NVIDIA driver is not loaded";
    case 10: return "the provided timeout was reached";
    case 11: return "NVIDIA kernel detected an interrupt issue with a device";
    case 12: return "a shared library couldn't be found or loaded";
    case 13: return "a function couldn't be found in a shared library";
    case 14: return "the infoROM is corrupted";
    case 15: return "device fell off the bus or has otherwise become inacessible";
    case 16: return "device requires a reset before it can be used again";
    case 17: return "device control has been blocked by the operating system/cgroups";
    case 18: return "RM detects a driver/library version mismatch";
    case 19: return "operation cannot be performed because the GPU is currently in use";
    case 20: return "insufficient memory";
    case 21: return "no data";
    case 22: return "the requested vgpu operation is not available on the target device because ECC is enabled";
    case 999: return "an internal driver error occurred";
    default: return fmt::format("unexpected enum variant value: {}", code);
  }
}

std::string nvml_missing_symbol_text(const std::string& loader_message) {
  return fmt::format("function symbol failed to load: {}", loader_message);
}

namespace {

// dlerror() clears its message on reading, so it is called once and the text copied before a later
// loader call can overwrite it.
std::string loader_message(const char* fallback) {
  const char* e = dlerror();
  return e ? std::string(e) : std::string(fallback);
}

// P is deduced from the table entry, so the cast takes the signature declared in
// GPUZ_NVML_FUNCTIONS; dlsym checks no types, and that declaration must match the library's
// function.
template <class... P>
void resolve(void* handle, const char* name, NvmlSymbol<nvml::Return(P...)>& sym) {
  dlerror();  // clear a stale message so the one below belongs to this lookup
  void* addr = dlsym(handle, name);
  if (addr) {
    sym.fn = reinterpret_cast<nvml::Return (*)(P...)>(addr);
  } else {
    sym.missing = loader_message(name);
  }
}

}  // namespace

Result<std::unique_ptr<NvmlLibrary>, std::string> NvmlLibrary::open(const std::string& name) {
  dlerror();
  void* handle = dlopen(name.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (!handle) {
    return Err{fmt::format("could not load the NVIDIA management library: {}", loader_message(name.c_str()))};
  }
  // The constructor is private, so std::make_unique cannot be used here.
  std::unique_ptr<NvmlLibrary> lib(new NvmlLibrary());
  lib->handle_ = handle;
#define GPUZ_NVML_RESOLVE(fname, params) resolve(handle, #fname, lib->fns_.fname);
  GPUZ_NVML_FUNCTIONS(GPUZ_NVML_RESOLVE)
#undef GPUZ_NVML_RESOLVE
  return lib;
}

void NvmlLibrary::close() {
  // The table is emptied before the library is unmapped, so no entry keeps an address into it;
  // later calls report a missing symbol. A second close() finds a null handle and skips dlclose.
  fns_ = NvmlFunctions{};
  if (handle_) dlclose(handle_);
  handle_ = nullptr;
}

}  // namespace gpuz::gpu
