/*
 * Decides whether GPU writes can work by testing the effective user id, then the capability mask,
 * then the backend's device count, and stops at the first failure. One reading of the process
 * status serves both of the first two tests, so they describe the same moment. The backend is
 * asked only once both have passed.
 */
#include "gpu/nvml_write_gate.hpp"

#include "base/files.hpp"
#include "config.hpp"

#include <fmt/format.h>

#include <charconv>

namespace gpuz::gpu {

namespace {

// CAP_SYS_ADMIN is capability number 21 on Linux, so its mask is 0x200000.
constexpr std::uint64_t kCapSysAdminBit = 1ull << 21;

std::optional<std::string> read_proc_self_status() {
  auto text = read_file("/proc/self/status");
  if (!text) return std::nullopt;
  return std::move(text).value();
}

bool effective_uid_is_root(const std::optional<std::string>& status_text) {
  return status_text && status_text_running_as_root(*status_text);
}

// CapEff is a hexadecimal mask without a 0x prefix. "0000000000200000" has bit 21 set and passes,
// while "00000000a80425fb" does not. Trailing characters or a value beyond 64 bits count as
// lacking the capability.
bool has_cap_sys_admin(const std::optional<std::string>& status_text) {
  if (!status_text) return false;
  auto value = status_text_field(*status_text, "CapEff:");
  if (!value || value->empty()) return false;
  std::uint64_t mask = 0;
  const char* end = value->data() + value->size();
  auto [ptr, ec] = std::from_chars(value->data(), end, mask, 16);
  if (ec != std::errc() || ptr != end) return false;
  return (mask & kCapSysAdminBit) != 0;
}

}  // namespace

// The key is matched as a plain line prefix, so it must include the colon, or the colon ends up in
// the value. A matching line with nothing after the key gives an empty string, not none.
std::optional<std::string> status_text_field(std::string_view status_text, std::string_view key) {
  std::size_t pos = 0;
  while (pos < status_text.size()) {
    std::size_t nl = status_text.find('\n', pos);
    std::string_view line = status_text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (line.starts_with(key)) return std::string(trim(line.substr(key.size())));
    // A last line without a newline has been examined by now, and npos + 1 would wrap to 0 and
    // restart the scan.
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return std::nullopt;
}

std::optional<std::string> proc_self_status_field(std::string_view key) {
  auto text = read_proc_self_status();
  if (!text) return std::nullopt;
  return status_text_field(*text, key);
}

bool status_text_running_as_root(std::string_view status_text) {
  auto uid = status_text_field(status_text, "Uid:");
  if (!uid) return false;
  // "Uid:" lists real, effective, saved and filesystem ids; the second decides.
  std::string_view rest = *uid;
  // Counts words, not characters: "1000 0 0 0" is root because the second word is "0", and "0 1000
  // 1000 1000" is not. Fewer than two words gives false.
  int field = 0;
  while (!rest.empty()) {
    std::size_t start = rest.find_first_not_of(" \t");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    std::size_t end = rest.find_first_of(" \t");
    std::string_view word = rest.substr(0, end);
    if (++field == 2) return word == "0";
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end);
  }
  return false;
}

bool running_as_root() {
  auto text = read_proc_self_status();
  return text && status_text_running_as_root(*text);
}

std::optional<std::string> nvml_write_blocker_with_status(const std::optional<std::string>& status_text,
                                                          const GpuBackend& backend) {
  // A status text that could not be read also ends here, reported as not running as root.
  if (!effective_uid_is_root(status_text)) return std::string(kBlockerNotRoot);
  if (!has_cap_sys_admin(status_text)) return std::string(kBlockerNoSysAdmin);
  auto count = backend.device_count();
  if (!count) return fmt::format("NVML is unavailable: {}", count.error());
  if (*count == 0) return std::string(kBlockerNoGpu);
  return std::nullopt;
}

std::optional<std::string> nvml_write_blocker(const GpuBackend& backend) {
  return nvml_write_blocker_with_status(read_proc_self_status(), backend);
}

// The closure owns its backend handle, so the reference given to nvml_write_blocker stays valid
// while the blocking call runs.
awaitable<std::optional<std::string>> nvml_write_blocker_async(SharedGpuBackend backend) {
  // A named closure: see async_gpu_backend.cpp on closure temporaries in co_await.
  auto call = [b = std::move(backend)] { return nvml_write_blocker(*b); };
  co_return co_await blocking(std::move(call));
}

}  // namespace gpuz::gpu
