// Whether GPU hardware writes (clocks, power, persistence) can work on this node,
// and why not: the host status answer and the start-up warning tell an operator
// what to change before a clock or power command would fail.
#pragma once

#include "base/runtime.hpp"
#include "gpu/gpu_backend.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace gpuz::gpu {

inline constexpr std::string_view kBlockerNotRoot = "the worker is not running as root";
inline constexpr std::string_view kBlockerNoSysAdmin =
    "the worker has no CAP_SYS_ADMIN (a containerised worker needs --cap-add=SYS_ADMIN)";
inline constexpr std::string_view kBlockerNoGpu = "no NVML-capable GPU on this node";

// The value of the first line of `status_text` (the text of a /proc/<pid>/status
// file) that begins with `key`, trimmed; none when no line begins with it.
std::optional<std::string> status_text_field(std::string_view status_text, std::string_view key);
// The same over "/proc/self/status", read afresh; none when it cannot be read.
std::optional<std::string> proc_self_status_field(std::string_view key);

// True when the effective user id (second number of "Uid:") is 0.
bool running_as_root();
bool status_text_running_as_root(std::string_view status_text);

// The first reason GPU hardware writes cannot work, or none when they can: not
// root, no CAP_SYS_ADMIN, the library unavailable ("NVML is unavailable: {}"), or
// no GPU. Reads "/proc/self/status" and asks the backend's device count on every
// call; blocks, so coroutines use `nvml_write_blocker_async`.
std::optional<std::string> nvml_write_blocker(const GpuBackend& backend);
// The same decision over a given status text (none: the file could not be read).
std::optional<std::string> nvml_write_blocker_with_status(const std::optional<std::string>& status_text,
                                                          const GpuBackend& backend);
awaitable<std::optional<std::string>> nvml_write_blocker_async(SharedGpuBackend backend);

}  // namespace gpuz::gpu
