// The probation marker of a freshly installed executable, the crash-loop guard that
// rolls a crash-looping update back at start-up, and the probation task that marks
// an update stable once the process has lived long enough.
#pragma once

#include "base/files.hpp"
#include "base/result.hpp"
#include "base/runtime.hpp"
#include "base/sync.hpp"
#include "base/task.hpp"
#include "base/task_group.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace gpuz::selfupdate {

inline constexpr const char* kStateDir = "/var/lib/gpu-zorvane";
inline constexpr const char* kUpdateMarkerName = "workerd-update.json";
// Probation and crash window.
inline constexpr std::uint64_t kCrashWindowMs = 120'000;
inline constexpr std::chrono::milliseconds kProbation{kCrashWindowMs};
// The start inside the window that rolls back.
inline constexpr std::size_t kRollbackThreshold = 3;

// The two spans the guard works with; tests shorten them.
struct CrashLoopTimes {
  // Starts older than this no longer count towards a rollback.
  std::chrono::milliseconds window{kCrashWindowMs};
  // How long a fresh update must run before it is marked stable.
  Clock::duration probation = kProbation;
};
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

// The lock that every read-modify-write of the marker holds (the guard, the
// probation task, a failed handover, the update run), so that none of them
// overwrites what another has just written: "<marker>.lock" beside it.
std::filesystem::path update_marker_lock_path(const std::filesystem::path& marker_path);
// Takes that lock, waiting as long as it is held; blocking work. The lock ends
// when the descriptor closes.
Result<UniqueFd, std::string> lock_update_marker(const std::filesystem::path& marker_path);

// What counting one start decided: whether to go on, and the update whose
// probation to watch (its updated_at_ms) when it is still fresh.
struct CrashLoopVerdict {
  bool proceed = true;
  std::optional<std::uint64_t> probation_for;
};
// Counts one start against a fresh update under the marker lock and, on the third
// start within the crash window, restores the executable's backup. Blocking work.
// Given `running_build` (the build id of the executable that starts), a fresh
// marker that names another build describes a swap that did not happen: it is
// marked rolled back, the staged executable removed, and no start counted.
CrashLoopVerdict count_start_against_marker(const std::filesystem::path& marker_path,
                                            const std::function<Result<std::filesystem::path, std::error_code>()>& locate_exe,
                                            std::uint64_t now_ms,
                                            std::chrono::milliseconds window = std::chrono::milliseconds(kCrashWindowMs),
                                            std::optional<std::string_view> running_build = std::nullopt);

struct CrashLoopGuardResult {
  bool proceed = true;   // false: rolled back; the caller ends the process with exit code 70
  TaskHandle probation;  // the probation task when the update is still fresh; a copy, its group owns it
};

// Who starts: the daemon, or the "apply" subcommand.
enum class GuardedStart { Daemon, Apply };

// Runs once at every daemon start and every "apply", on the blocking pool. An
// "apply" while a daemon holds the node lock at `node_lock_path` counts no start
// and leaves the marker alone: that daemon already proves the update starts. The
// probation task is spawned into `owner`, whose close aborts and joins it. A fresh
// marker is held against this executable's build. A daemon that owns the node (not
// a replacement) first carries out an aborted handover left behind by processes
// that all ended; when that restores the executable it does not proceed either.
awaitable<CrashLoopGuardResult> guard_crash_loop(GuardedStart start, std::string node_lock_path, TaskGroup& owner,
                                                 CrashLoopTimes times = {});

// The guard against a given marker and executable, synchronously, for tests.
CrashLoopGuardResult run_crash_loop_guard(const std::filesystem::path& marker_path,
                                          const std::function<Result<std::filesystem::path, std::error_code>()>& locate_exe,
                                          std::uint64_t now_ms, TaskGroup& owner, CrashLoopTimes times = {},
                                          std::optional<std::string_view> running_build = std::nullopt);

// After `delay`, marks the marker stable when it still describes the same fresh update.
awaitable<void> confirm_update_after_probation(std::filesystem::path marker_path, std::uint64_t updated_at_ms,
                                               Clock::duration delay = kProbation);

// Swaps `bytes` in for the executable (`swap_worker_binary`) with `fresh` written
// to the probation marker right before the rename, all under the marker lock, so
// that no kill leaves a swapped executable without a fresh marker. When the swap
// fails the marker is put back as it was (removed when there was none). Blocking.
Result<void, std::string> install_under_probation(const std::filesystem::path& exe, std::string_view bytes,
                                                  const std::filesystem::path& marker_path, const UpdateMarker& fresh);

// Records that the update was rolled back (a failed or aborted handover).
void mark_update_rolled_back(const std::filesystem::path& marker_path, const std::string& reason);

}  // namespace gpuz::selfupdate
