// The worker's side of the systemd service protocol: status lines, the
// acknowledged hand-off of the service's main process, and the check whether the
// unit allows that hand-off at all.
#pragma once

#include "base/files.hpp"
#include "base/runtime.hpp"
#include "handover/handover_error.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace gpuz::handover {

inline constexpr const char* kNotifySocketEnv = "NOTIFY_SOCKET";
inline constexpr const char* kInvocationIdEnv = "INVOCATION_ID";

// A connected close-on-exec datagram socket to `address`: "@name" is the abstract
// socket "name", anything else a filesystem path.
HandoverResult<UniqueFd> connect_notify_socket(std::string_view address);

// One "STATUS={text}" datagram; nothing sent and success when NOTIFY_SOCKET is
// unset. The text must be one line.
HandoverResult<void> notify_systemd_status(std::string_view text);

// Makes `pid` the service's main process and returns once systemd acknowledged it
// (the barrier's pipe closed), at most about 5 s later; blocking. Outside systemd
// (no INVOCATION_ID, as the readiness check decides) there is nothing to hand over
// and nothing is sent.
HandoverResult<void> transfer_systemd_main_pid(std::uint32_t pid);
// The same on the blocking pool.
awaitable<HandoverResult<void>> transfer_systemd_main_pid_async(std::uint32_t pid);

struct SystemdHandoverSupport {
  bool required = false;  // the worker runs under systemd: a handover must move MainPID
  bool ready = false;     // a handover may be attempted
  std::string detail;

  bool operator==(const SystemdHandoverSupport&) const = default;
};

// The service unit named by a cgroup listing: the first line whose text after its
// last "/" ends with ".service".
std::optional<std::string> systemd_unit_from_cgroup(std::string_view cgroup_text);

// Whether a handover can move the main process; never fails. Blocks while
// "systemctl" runs.
SystemdHandoverSupport check_systemd_handover_support();
// The same with the process's cgroup listing read from `cgroup_file`.
SystemdHandoverSupport check_systemd_handover_support_at(const std::filesystem::path& cgroup_file);

// A `Systemd` error with the check's detail when a handover may not be attempted.
HandoverResult<void> require_systemd_handover_support();

}  // namespace gpuz::handover
