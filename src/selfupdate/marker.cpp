#include "selfupdate/marker.hpp"

#include "base/clock.hpp"
#include "base/files.hpp"
#include "base/json_record.hpp"
#include "base/log.hpp"
#include "base/text/quote.hpp"
#include "handover/abort.hpp"
#include "handover/env.hpp"
#include "handover/prepare.hpp"
#include "node/build_info.hpp"
#include "selfupdate/handover_mode.hpp"
#include "selfupdate/swap.hpp"
#include "node_lock.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace gpuz::selfupdate {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMarkerLog = "gpu_zorvane_worker::modules::selfupdate";

std::atomic<std::uint64_t> g_marker_writes{0};

using json::Need;
using json::Node;
using Status = Result<void, json::ReadError>;

json::ReadResult<UpdateMarker> read_marker(const Node& n) {
  static const json::RecordSpec spec{"struct UpdateMarker",
                                     {{"state", Need::Required},
                                      {"version", Need::Required},
                                      {"updated_at_ms", Need::Required},
                                      {"boots"},
                                      {"rolled_back"},
                                      {"rollback_reason"}},
                                     json::UnknownKeys::Skip,
                                     /*array_form=*/false};
  // Which of two equal keys counts would decide whether a crash-looping update is
  // rolled back: a repeated key makes the marker unreadable.
  if (auto unique = json::refuse_repeated_keys(n); !unique) return Err{std::move(unique).error()};
  UpdateMarker m;
  auto read = json::read_record(n, spec, [&](std::size_t field, const Node& v) -> Status {
    switch (field) {
      case 0: return json::into(m.state, json::read_string(v));
      case 1: return json::into(m.version, json::read_string(v));
      case 2: return json::into(m.updated_at_ms, json::read_u64(v));
      case 3: return json::into(m.boots, json::read_list(v, json::read_u64));
      case 4: return json::into(m.rolled_back, json::read_bool(v));
      default: return json::into(m.rollback_reason, json::read_optional(v, json::read_string));
    }
  });
  if (!read) return Err{std::move(read).error()};
  return m;
}

Result<std::string, std::string> encode_marker(const UpdateMarker& m) {
  json::Value j = json::Value::object();
  j["state"] = m.state;
  j["version"] = m.version;
  j["updated_at_ms"] = m.updated_at_ms;
  j["boots"] = m.boots;
  j["rolled_back"] = m.rolled_back;
  j["rollback_reason"] = json::optional_value(m.rollback_reason);
  return json::dump_pretty(j);
}

// Counts one start against the marker; the caller holds the marker lock.
CrashLoopVerdict count_start_locked(const fs::path& marker_path,
                                    const std::function<Result<fs::path, std::error_code>()>& locate_exe,
                                    std::uint64_t now_ms, std::chrono::milliseconds window,
                                    std::optional<std::string_view> running_build) {
  CrashLoopVerdict verdict;
  auto loaded = load_update_marker(marker_path);
  if (!loaded) return verdict;
  UpdateMarker marker = std::move(loaded).value();

  // The fresh marker is written right before the rename that installs its build: a
  // kill between the two leaves the earlier build at the path under the marker of
  // one that never took its place. Nothing is on probation then; the marker says
  // so, and the bytes the rename would have installed, still staged beside the
  // executable, go (no swap runs meanwhile: an install holds the marker lock).
  if (marker.state == "fresh" && running_build && !marker.version.empty() && marker.version != *running_build) {
    std::string reason = fmt::format("update to {} was not installed: build {} is running",
                                     quoted_literal(marker.version), quoted_literal(*running_build));
    marker.state = "rolled_back";
    marker.rolled_back = true;
    marker.rollback_reason = reason;
    if (auto w = write_update_marker(marker_path, marker); !w) {
      log::warn(kMarkerLog, "cannot persist the marker of an update that was not installed", {{"error", w.error()}});
    }
    if (auto exe = locate_exe()) ::unlink(staging_path_for(*exe).c_str());
    log::warn(kMarkerLog, "the update marker names a build that is not installed; no probation",
              {{"reason", reason}});
    return verdict;
  }

  if (marker.state == "fresh") {
    std::vector<std::uint64_t> recent;
    for (auto boot : marker.boots) {
      // Signed: a start stamped in the future (a clock step back) stays counted.
      auto age = static_cast<__int128>(now_ms) - static_cast<__int128>(boot);
      if (age <= static_cast<__int128>(window.count())) recent.push_back(boot);
    }
    recent.push_back(now_ms);
    marker.boots = std::move(recent);
    if (marker.boots.size() >= kRollbackThreshold) {
      std::string reason = fmt::format("{} restarts within {}s of update to {}", marker.boots.size(),
                                       window.count() / 1000,
                                       quoted_literal(marker.version.empty() ? "(unknown)" : marker.version));
      marker.state = "rolled_back";
      marker.rolled_back = true;
      marker.rollback_reason = reason;
      (void)write_update_marker(marker_path, marker);
      auto exe = locate_exe();
      if (!exe) return verdict;
      auto backup = backup_path_for(*exe);
      if (!path_exists(backup)) {
        log::warn(kMarkerLog, "crash-loop detected but no .bak to restore", {{"backup", backup.string()}});
        return verdict;
      }
      if (auto restored = restore_rollback_backup(*exe); !restored) {
        log::error(kMarkerLog, "crash-loop rollback: cannot restore .bak", {{"error", restored.error()}});
        return verdict;
      }
      // The process ends with status 70 next: its reason whatever the log filter.
      log::ending_event(log::Level::Warn, kMarkerLog, "rolled back a crash-looping self-update; restarting",
                        {{"reason", reason}});
      verdict.proceed = false;
      return verdict;
    }
  }
  (void)write_update_marker(marker_path, marker);
  auto again = load_update_marker(marker_path);
  if (again && again->state == "fresh") verdict.probation_for = again->updated_at_ms;
  return verdict;
}

// Marks the watched update stable; the caller holds the marker lock.
void confirm_locked(const fs::path& marker_path, std::uint64_t updated_at_ms) {
  auto loaded = load_update_marker(marker_path);
  if (!loaded) return;
  UpdateMarker marker = std::move(loaded).value();
  // A newer update (another timestamp) or a settled one is not ours to confirm.
  if (marker.state != "fresh" || marker.updated_at_ms != updated_at_ms) return;
  marker.state = "stable";
  marker.boots.clear();
  if (auto w = write_update_marker(marker_path, marker); !w) {
    log::warn(kMarkerLog, "self-update survived probation but its stable marker could not be saved",
              {{"error", w.error()}});
  }
}

}  // namespace

fs::path update_marker_path(const fs::path& dir) { return dir / kUpdateMarkerName; }

Result<UpdateMarker, std::string> load_update_marker(const fs::path& path) {
  // A marker is a few hundred bytes; the cap only keeps a damaged file from
  // filling memory.
  auto text = read_input_file(path, 1024 * 1024);
  if (!text) return Err{fmt::format("read update marker {}: {}", path.string(), text.error().message())};
  auto marker = json::read_text(*text, read_marker);
  if (!marker) return Err{fmt::format("parse update marker {}: {}", path.string(), marker.error().message)};
  return std::move(marker).value();
}

Result<void, std::string> write_update_marker(const fs::path& path, const UpdateMarker& marker) {
  auto dir = path.parent_path();
  if (dir.empty()) return Err{std::string("update marker has no parent")};
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Err{ec.message()};
  auto encoded = encode_marker(marker);
  if (!encoded) return Err{std::move(encoded).error()};
  const std::string& text = *encoded;
  auto temp = dir / fmt::format(".{}.{}.{}.tmp", path.filename().string(), ::getpid(), g_marker_writes.fetch_add(1));
  // A crash between create and rename leaves this name behind, and process ids come
  // back after a reboot: an exclusive create over the leftover would then fail on
  // every start, and a crash-looping update would never be rolled back.
  ::unlink(temp.c_str());
  auto opened = open_nofollow(temp, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!opened) return Err{opened.error().message()};
  UniqueFd fd = std::move(opened).value();
  auto fail = [&](std::error_code e) -> Result<void, std::string> {
    fd.reset();
    ::unlink(temp.c_str());
    return Err{e.message()};
  };
  if (auto w = write_all_fd(fd.get(), text); !w) return fail(w.error());
  if (auto synced = fsync_fd(fd.get()); !synced) return fail(synced.error());
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail(last_error());
  if (auto synced = fsync_dir(dir); !synced) return fail(synced.error());
  return {};
}

fs::path update_marker_lock_path(const fs::path& marker_path) {
  auto p = marker_path;
  p += ".lock";
  return p;
}

Result<UniqueFd, std::string> lock_update_marker(const fs::path& marker_path) {
  auto lock_path = update_marker_lock_path(marker_path);
  auto dir = lock_path.parent_path();
  if (dir.empty()) return Err{std::string("update marker has no parent")};
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Err{fmt::format("lock update marker {}: {}", lock_path.string(), ec.message())};
  // Never through a link, never waiting on a FIFO, and only a private file of ours:
  // whoever can open the lock could hold it and stall every start.
  auto opened = open_nofollow(lock_path, O_RDWR | O_CREAT | O_NONBLOCK, 0600);
  if (!opened) return Err{fmt::format("lock update marker {}: {}", lock_path.string(), opened.error().message())};
  UniqueFd fd = std::move(opened).value();
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return Err{fmt::format("lock update marker {}: {}", lock_path.string(), last_error().message())};
  }
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || (st.st_uid != 0 && st.st_uid != ::geteuid())) {
    return Err{fmt::format("update marker lock {} must be a private, singly-linked regular file owned by root or "
                           "the effective user",
                           lock_path.string())};
  }
  // Created through the umask, or loosened by hand: made private again.
  if ((st.st_mode & 07777) != 0600 && ::fchmod(fd.get(), 0600) != 0) {
    return Err{fmt::format("lock update marker {}: {}", lock_path.string(), last_error().message())};
  }
  for (;;) {
    if (::flock(fd.get(), LOCK_EX) == 0) break;
    if (errno == EINTR) continue;
    return Err{fmt::format("lock update marker {}: {}", lock_path.string(), last_error().message())};
  }
  return fd;
}

CrashLoopVerdict count_start_against_marker(const fs::path& marker_path,
                                            const std::function<Result<fs::path, std::error_code>()>& locate_exe,
                                            std::uint64_t now_ms, std::chrono::milliseconds window,
                                            std::optional<std::string_view> running_build) {
  // Without a marker there is nothing to count, and no lock file is made.
  if (!path_exists(marker_path)) return {};
  auto lock = lock_update_marker(marker_path);
  if (!lock) {
    log::warn(kMarkerLog, "cannot lock the update marker; this start is not counted", {{"error", lock.error()}});
    return {};
  }
  return count_start_locked(marker_path, locate_exe, now_ms, window, running_build);
}

CrashLoopGuardResult run_crash_loop_guard(const fs::path& marker_path,
                                          const std::function<Result<fs::path, std::error_code>()>& locate_exe,
                                          std::uint64_t now_ms, TaskGroup& owner, CrashLoopTimes times,
                                          std::optional<std::string_view> running_build) {
  CrashLoopGuardResult result;
  auto verdict = count_start_against_marker(marker_path, locate_exe, now_ms, times.window, running_build);
  result.proceed = verdict.proceed;
  if (verdict.probation_for) {
    result.probation = owner.spawn("update-probation",
                                   confirm_update_after_probation(marker_path, *verdict.probation_for, times.probation));
  }
  return result;
}

awaitable<CrashLoopGuardResult> guard_crash_loop(GuardedStart start, std::string node_lock_path, TaskGroup& owner,
                                                 CrashLoopTimes times) {
  fs::path marker_path = update_marker_path(kStateDir);
  auto count = [&]() -> std::optional<CrashLoopVerdict> {
    // A running daemon is the proof that the update starts: an "apply" beside it
    // is no start of the update, and must not push a healthy update over the
    // rollback threshold.
    if (start == GuardedStart::Apply && node_lock_held(node_lock_path)) return std::nullopt;
    // A daemon that owns the node (no replacement) may find an aborted handover
    // whose processes all ended before the abort was carried out: then it is
    // carried out now, and a restored executable is started afresh.
    if (start == GuardedStart::Daemon && !handover::read_handover_env()) {
      auto settled = handover::settle_abort_left_by_ended_generations(handover::handover_runtime_dir(),
                                                                      node_abort_rollback());
      if (!settled) {
        log::warn(kMarkerLog, "cannot settle the aborted handover its processes left behind",
                  {{"error", handover::handover_error_text(settled.error())}});
      } else if (*settled && **settled) {
        log::ending_event(log::Level::Warn, kMarkerLog, "restored the build from before an aborted handover; restarting");
        return CrashLoopVerdict{false, std::nullopt};
      }
    }
    return count_start_against_marker(marker_path, current_exe_path, epoch_millis_now(), times.window,
                                      std::string_view(build::kBuildId));
  };
  // Locking and writing the marker (two fsyncs) is file work: off the scheduler.
  auto verdict = co_await blocking(count);
  CrashLoopGuardResult result;
  if (!verdict) co_return result;
  result.proceed = verdict->proceed;
  if (verdict->probation_for) {
    result.probation = owner.spawn("update-probation",
                                   confirm_update_after_probation(marker_path, *verdict->probation_for, times.probation));
  }
  co_return result;
}

awaitable<void> confirm_update_after_probation(fs::path marker_path, std::uint64_t updated_at_ms,
                                               Clock::duration delay) {
  co_await sleep_for(delay);
  auto confirm = [&] {
    auto lock = lock_update_marker(marker_path);
    if (!lock) {
      log::warn(kMarkerLog, "self-update survived probation but its marker could not be locked",
                {{"error", lock.error()}});
      return;
    }
    confirm_locked(marker_path, updated_at_ms);
  };
  co_await blocking(confirm);
}

Result<void, std::string> install_under_probation(const fs::path& exe, std::string_view bytes,
                                                  const fs::path& marker_path, const UpdateMarker& fresh) {
  auto persist_failed = [](const std::string& why) {
    return Err{fmt::format("cannot persist update probation marker: {}", why)};
  };
  auto lock = lock_update_marker(marker_path);
  if (!lock) return persist_failed(lock.error());
  // The marker as it was, put back when the new build never takes the path.
  auto before = read_input_file(marker_path, 1024 * 1024, /*follow_links=*/false);
  const bool had_none = !before && before.error().is_not_found();
  auto restore_before = [&] {
    if (had_none) {
      ::unlink(marker_path.c_str());
    } else if (before) {
      if (auto w = write_file_atomic(marker_path, *before, 0600); !w) {
        log::warn(kMarkerLog, "self-update failed and the earlier probation marker could not be put back",
                  {{"error", w.error().message()}});
      }
    }
    // A marker that could not be read stays "fresh": the running build then goes
    // through a probation of its own, which costs nothing when it is healthy.
  };
  auto mark = [&]() -> Result<void, std::string> {
    if (auto w = write_update_marker(marker_path, fresh); !w) return persist_failed(w.error());
    return {};
  };
  auto swapped = swap_worker_binary(exe, bytes, mark);
  if (!swapped) {
    // Whether the marker was written or not, it must not describe an install that
    // did not happen (a failed rename, or a swap put back after it).
    restore_before();
    return swapped;
  }
  return {};
}

void mark_update_rolled_back(const fs::path& marker_path, const std::string& reason) {
  if (!path_exists(marker_path)) return;
  auto lock = lock_update_marker(marker_path);
  if (!lock) {
    log::warn(kMarkerLog, "cannot persist failed handover rollback marker", {{"error", lock.error()}});
    return;
  }
  auto loaded = load_update_marker(marker_path);
  if (!loaded) return;
  UpdateMarker marker = std::move(loaded).value();
  marker.state = "rolled_back";
  marker.rolled_back = true;
  marker.rollback_reason = reason;
  if (auto w = write_update_marker(marker_path, marker); !w) {
    log::warn(kMarkerLog, "cannot persist failed handover rollback marker", {{"error", w.error()}});
  }
}

}  // namespace gpuz::selfupdate
