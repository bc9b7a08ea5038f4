// The NVIDIA management library opened at run time: the open handle, every function
// resolved by name on its own (a function the library lacks fails only the calls
// that need it), and the texts of the library's return codes.
#pragma once

#include "base/result.hpp"
#include "gpu/nvml_api.hpp"

#include <memory>
#include <string>
#include <utility>

namespace gpuz::gpu {

// The text of a library return code other than success, as the controller sees it.
std::string nvml_error_text(nvml::Return code);

// Other failure texts of the library layer.
inline constexpr std::string_view kNvmlNulInString = "nul byte inside string";
inline constexpr std::string_view kNvmlInvalidUtf8 = "could not interpret string as utf-8";
// "function symbol failed to load: {}" with the loader's message.
std::string nvml_missing_symbol_text(const std::string& loader_message);

// One function of the library: its address, or the loader's message when missing.
template <class Sig>
struct NvmlSymbol;
template <class... P>
struct NvmlSymbol<nvml::Return(P...)> {
  nvml::Return (*fn)(P...) = nullptr;
  std::string missing;
};

// The outcome of one library call.
class NvmlStatus {
 public:
  explicit NvmlStatus(nvml::Return code) : code_(code) {}
  static NvmlStatus missing_symbol(const std::string& loader_message) {
    NvmlStatus s(nvml::kErrorUnknown);
    s.missing_ = &loader_message;
    return s;
  }
  bool ok() const { return !missing_ && code_ == nvml::kSuccess; }
  // True when the library answered with exactly this code.
  bool is(nvml::Return code) const { return !missing_ && code_ == code; }
  // The error text; only meaningful when !ok().
  std::string text() const { return missing_ ? nvml_missing_symbol_text(*missing_) : nvml_error_text(code_); }

 private:
  nvml::Return code_;
  const std::string* missing_ = nullptr;  // owned by the library's symbol table
};

// Calls a resolved function, or reports it missing.
template <class... P, class... A>
NvmlStatus nvml_call(const NvmlSymbol<nvml::Return(P...)>& sym, A&&... args) {
  if (!sym.fn) return NvmlStatus::missing_symbol(sym.missing);
  return NvmlStatus(sym.fn(std::forward<A>(args)...));
}

// The table of every function the backend calls.
struct NvmlFunctions {
  using Device = nvml::Device;
  using MemoryV2 = nvml::MemoryV2;
  using Utilization = nvml::Utilization;
  using PciInfo = nvml::PciInfo;
  using ProcessInfo = nvml::ProcessInfo;
  using FieldValue = nvml::FieldValue;
  using EventSet = nvml::EventSet;
  using EventData = nvml::EventData;
#define GPUZ_NVML_SYMBOL_MEMBER(name, params) NvmlSymbol<nvml::Return params> name;
  GPUZ_NVML_FUNCTIONS(GPUZ_NVML_SYMBOL_MEMBER)
#undef GPUZ_NVML_SYMBOL_MEMBER
};

// An opened library with its function table. An initialised library is never
// closed (the library may keep threads of its own); only a library that failed to
// initialise is closed again, by `close()`.
class NvmlLibrary {
 public:
  // Opens `name` (a file name looked up on the loader's search path, or a path)
  // with lazy binding and resolves every function. The error is the loader's
  // message behind a fixed prefix.
  static Result<std::unique_ptr<NvmlLibrary>, std::string> open(const std::string& name);

  NvmlLibrary(const NvmlLibrary&) = delete;
  NvmlLibrary& operator=(const NvmlLibrary&) = delete;
  ~NvmlLibrary() = default;  // deliberately keeps the handle open

  const NvmlFunctions& fns() const { return fns_; }
  void close();

 private:
  NvmlLibrary() = default;
  void* handle_ = nullptr;
  NvmlFunctions fns_;
};

}  // namespace gpuz::gpu
