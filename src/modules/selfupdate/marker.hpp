// The probation marker of a freshly installed executable, the crash-loop guard that
// rolls a crash-looping update back at start-up, and the probation task that marks
// an update stable once the process has lived long enough.
#pragma once

#include "base/result.hpp"
#include "base/runtime.hpp"
#include "base/sync.hpp"
#include "base/task.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace gpuz::modules {

inline constexpr const char* kStateDir = "/var/lib/gpu-zorvane";
inline constexpr const char* kUpdateMarkerName = "workerd-update.json";
// Probation and crash window.
inline constexpr std::uint64_t kCrashWindowMs = 120'000;
inline constexpr std::chrono::milliseconds kProbation{kCrashWindowMs};
// The start inside the window that rolls back.
inline constexpr std::size_t kRollbackThreshold = 3;
inline constexpr int kRolledBackExitCode = 70;

struct UpdateMarker {
  std::string state;  // "fresh", "stable" or "rolled_back"; anything else acts as "stable"
  std::string version;
  std::uint64_t updated_at_ms = 0;
  std::vector<std::uint64_t> boots;  // starts counted by the guard, oldest first
  bool rolled_back = false;
  std::optional<std::string> rollback_reason = std::nullopt;

  bool operator==(const UpdateMarker&) const = default;
};

std::filesystem::path update_marker_path(const std::filesystem::path& dir);

// Missing, unreadable or not a marker (a key given twice included): the reason.
Result<UpdateMarker, std::string> load_update_marker(const std::filesystem::path& path);
// Indented JSON, written to a temporary sibling, synced, renamed over the marker,
// directory synced.
Result<void, std::string> write_update_marker(const std::filesystem::path& path, const UpdateMarker& marker);

// Runs once at every daemon start and every "apply": counts this start against a
// fresh update and, on the third start within the crash window, restores the
// executable's backup. False when it rolled back: the caller then ends the process
// with exit code 70 so that the service manager starts the restored executable.
bool guard_crash_loop();

// The guard against a given marker and executable, for `guard_crash_loop` and tests.
struct CrashLoopGuardResult {
  bool proceed = true;
  TaskHandle probation;  // the probation task when the update is still fresh
};
CrashLoopGuardResult run_crash_loop_guard(const std::filesystem::path& marker_path,
                                          const std::function<Result<std::filesystem::path, std::error_code>()>& locate_exe,
                                          std::uint64_t now_ms, Clock::duration probation = kProbation);

// After `delay`, marks the marker stable when it still describes the same fresh update.
awaitable<void> confirm_update_after_probation(std::filesystem::path marker_path, std::uint64_t updated_at_ms,
                                               Clock::duration delay = kProbation);

// Records that the update was rolled back (a failed or aborted handover).
void mark_update_rolled_back(const std::filesystem::path& marker_path, const std::string& reason);

}  // namespace gpuz::modules
