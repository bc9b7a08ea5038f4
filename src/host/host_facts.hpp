// What the registration tells the controller about the machine itself.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace gpuz {

struct HostMemory {
  double total_gb = 0;
  double used_gb = 0;
  double free_gb = 0;
};
// From "/proc/meminfo" text: total = MemTotal, free = MemAvailable when above 0
// else MemFree, used = total - free; kB / 2^20 rounded half away from zero to one
// decimal. Values are decimal numbers (one trailing " kB" allowed), a later line of a
// key replaces an earlier one, a missing or unreadable value counts 0.
HostMemory parse_meminfo(std::string_view text);
HostMemory read_host_memory();

struct CpuDescription {
  std::string model;           // trimmed text after ":" of the first "model name" line
  std::uint32_t cores = 0;     // distinct (physical id, core id) pairs, else the logical count
};
CpuDescription parse_cpuinfo(std::string_view text, std::uint32_t logical);
CpuDescription read_cpu_description(std::uint32_t logical);
// CPUs this process may run on; 1 when that cannot be determined.
std::uint32_t logical_cpu_count();

struct ServerInfo {
  std::string hostname;
  std::string os;
  std::string arch;
  std::string cpu_model;
  std::uint32_t cpu_cores_physical = 0;
  std::uint32_t cpu_cores_logical = 0;
  HostMemory ram;
  std::optional<std::string> gpu_vendor;  // only together with the driver version
  std::optional<std::string> gpu_driver;
};

// Never fails: every unreadable source gives its fallback.
ServerInfo collect_host_facts(std::optional<std::string> vendor, std::optional<std::string> driver);

// The longest prefix at a character boundary whose UTF-16 length is at most `limit`.
std::string truncate_utf16(std::string_view text, std::size_t limit);
std::size_t utf16_length(std::string_view text);
// Labels whose key is shorter than 64 UTF-16 units, values cut to 253.
std::map<std::string, std::string> register_labels(const std::map<std::string, std::string>& labels);
// The text trimmed at both ends when something is left.
std::optional<std::string> trimmed_nonblank(std::optional<std::string_view> text);
// The variable's value, unchanged, when set, valid UTF-8 and not blank.
std::optional<std::string> env_trimmed_nonblank(const char* name);

}  // namespace gpuz
