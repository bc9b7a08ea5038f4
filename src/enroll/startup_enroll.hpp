// Enrollment at start-up: a daemon that starts without a node identity obtains one
// before it goes on, from a token the controller publishes into a local file, or by
// finding a controller on the LAN and asking it to enroll the node without a token.
// The local health endpoint says where it stands while it waits.
#pragma once

#include "base/runtime.hpp"
#include "config.hpp"
#include "discovery.hpp"
#include "error.hpp"
#include "gpu/gpu_backend.hpp"
#include "enroll/lan_enroll.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace gpuz {

// The wait between passes: 2 s, doubling, at most 30 s.
inline constexpr std::chrono::seconds kFirstEnrollmentWait{2};
inline constexpr std::chrono::seconds kMaxEnrollmentWait{30};
Clock::duration next_enrollment_wait(Clock::duration current, Clock::duration max = kMaxEnrollmentWait);
// How long one discovery pass listens.
inline constexpr std::chrono::seconds kStartupDiscoveryWindow{5};

// What a node that waits for enrollment says beside its waiting line, at most once
// a minute: how an operator enrolls it by hand.
inline constexpr std::string_view kEnrollByHandHint =
    "this node is not enrolled; to enroll it by hand, run as root: gpu-zorvane-worker enroll --controller "
    "wss://HOST:PORT --token-stdin (the enrollment token from the controller on standard input), then restart the "
    "daemon";

// The waits of enrollment at start-up; tests shorten them.
struct EnrollmentWaits {
  Clock::duration first = kFirstEnrollmentWait;
  Clock::duration max = kMaxEnrollmentWait;
  Clock::duration discovery_window = kStartupDiscoveryWindow;
  ClaimBackoff claim;
};

// The three texts a LAN enrollment shows the administrator: the host name, the
// configured display name or else the host name, and "{count} GPU(s)".
LanEnrollmentMetadata lan_enrollment_metadata(std::string hostname, const std::optional<std::string>& display_name,
                                              std::uint32_t gpu_count);
// The same, with the host name the registration reports and the GPU count asked of
// the backend (0 when that fails or there is no backend).
awaitable<LanEnrollmentMetadata> gather_lan_enrollment_metadata(WorkerConfig config, gpu::SharedGpuBackend gpu);

// The outcome of one discovery pass.
struct ControllerSelection {
  enum class Kind { None, Ambiguous, Found };
  Kind kind = Kind::None;
  std::size_t controller_count = 0;                // Ambiguous: how many answered
  std::optional<DiscoveredController> controller;  // Found
};

// From a broadcast's collected answers: the first one whose mode is not disabled;
// ambiguous when it asks for automatic enrollment and two or more answered.
ControllerSelection select_broadcast_controller(const std::vector<DiscoveredController>& answers);

enum class StartupEnrollment {
  Enrolled,  // an identity is persisted: start-up goes on
  Stopped,   // tokenless enrollment was refused and a shutdown signal came: exit 0
};

// Completes when the process is asked to stop.
using StopWait = std::function<awaitable<void>()>;

// Runs until an identity is persisted, a configuration makes enrollment impossible
// (`Config` error), or a refused tokenless enrollment is followed by `wait_for_stop`.
awaitable<WorkerResult<StartupEnrollment>> enroll_at_startup(WorkerConfig config, gpu::SharedGpuBackend gpu,
                                                             StopWait wait_for_stop, EnrollmentWaits waits = {});

}  // namespace gpuz
