/*
 * Keeps a JSON record of the last installed update and uses it at start-up to decide whether that
 * update keeps crashing. Loading goes through read_marker and saving through encode_marker, and
 * write_update_marker swaps the whole file by rename, so a reader meets either the old record or
 * the new one. run_crash_loop_guard counts the start, then either restores the backup executable
 * or leaves a fresh marker to a probation task that settles it later. The file carries the state
 * between these steps: each loads it, edits its copy and writes the full record back.
 */
#include "modules/selfupdate/marker.hpp"

#include "base/clock.hpp"
#include "base/files.hpp"
#include "base/json_record.hpp"
#include "base/log.hpp"
#include "base/quote.hpp"
#include "modules/selfupdate/swap.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace gpuz::modules {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "gpu_zorvane_worker::modules::selfupdate";

// Gives each write in this process its own temporary name, so two overlapping writes under the
// same process id never share a file.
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
    // The number is the field's position in the spec: 3 is "boots", and 5, "rollback_reason",
    // falls to the default. Moving a spec entry without its case would read a value into another
    // member.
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

// The keys have to match the spec in read_marker. A renamed one would be skipped as unknown on the
// next load, and losing a required one makes the marker unreadable, which the guard treats as no
// update to watch.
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

// Reads the marker back from disk instead of taking the caller's copy, so the task follows what
// was really saved and carries the timestamp that identifies this update.
void start_probation_if_fresh(const fs::path& marker_path, Clock::duration probation, TaskHandle& out) {
  auto again = load_update_marker(marker_path);
  if (!again || again->state != "fresh") return;
  out = spawn("update-probation", confirm_update_after_probation(marker_path, again->updated_at_ms, probation));
}

}  // namespace

fs::path update_marker_path(const fs::path& dir) { return dir / kUpdateMarkerName; }

Result<UpdateMarker, std::string> load_update_marker(const fs::path& path) {
  auto text = read_file(path);
  if (!text) return Err{fmt::format("read update marker {}: {}", path.string(), text.error().message())};
  auto marker = json::read_text(*text, read_marker);
  if (!marker) return Err{fmt::format("parse update marker {}: {}", path.string(), marker.error().message)};
  return std::move(marker).value();
}

Result<void, std::string> write_update_marker(const fs::path& path, const UpdateMarker& marker) {
  auto dir = path.parent_path();
  // A bare file name has no parent path, and both the temporary file and the directory sync need
  // one.
  if (dir.empty()) return Err{std::string("update marker has no parent")};
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Err{ec.message()};
  auto encoded = encode_marker(marker);
  if (!encoded) return Err{std::move(encoded).error()};
  const std::string& text = *encoded;
  // A sibling, because rename does not work across file systems. For process 812 and a counter at
  // 0 the name is ".workerd-update.json.812.0.tmp".
  auto temp = dir / fmt::format(".{}.{}.{}.tmp", path.filename().string(), ::getpid(), g_marker_writes.fetch_add(1));
  // A crash between create and rename leaves this name behind, and process ids come
  // back after a reboot: an exclusive create over the leftover would then fail on
  // every start, and a crash-looping update would never be rolled back.
  ::unlink(temp.c_str());
  auto opened = open_nofollow(temp, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!opened) return Err{opened.error().message()};
  UniqueFd fd = std::move(opened).value();
  // The error code arrives by value, so the close and unlink here cannot change the error that is
  // reported.
  auto fail = [&](std::error_code e) -> Result<void, std::string> {
    fd.reset();
    ::unlink(temp.c_str());
    return Err{e.message()};
  };
  if (auto w = write_all_fd(fd.get(), text); !w) return fail(w.error());
  // The data has to be on disk before the rename; in the other order a power loss could leave the
  // marker's name on an empty or partial file.
  if (auto synced = fsync_fd(fd.get()); !synced) return fail(synced.error());
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail(last_error());
  // Makes the rename itself durable. A failure here is reported although the new marker is already
  // in place, and the unlink in `fail` then finds no temporary file.
  if (auto synced = fsync_dir(dir); !synced) return fail(synced.error());
  return {};
}

CrashLoopGuardResult run_crash_loop_guard(const fs::path& marker_path,
                                          const std::function<Result<fs::path, std::error_code>()>& locate_exe,
                                          std::uint64_t now_ms, Clock::duration probation) {
  CrashLoopGuardResult result;
  auto loaded = load_update_marker(marker_path);
  if (!loaded) return result;
  UpdateMarker marker = std::move(loaded).value();

  if (marker.state == "fresh") {
    std::vector<std::uint64_t> recent;
    for (auto boot : marker.boots) {
      // Signed: a start stamped in the future (a clock step back) stays counted.
      auto age = static_cast<__int128>(now_ms) - static_cast<__int128>(boot);
      // With now at 500,000, a start at 380,000 has age 120,000 and stays, while one at 379,999 is
      // dropped. A stamp of 510,000 gives -10,000 and stays; unsigned arithmetic would wrap it to
      // a huge age.
      if (age <= static_cast<__int128>(kCrashWindowMs)) recent.push_back(boot);
    }
    // This start counts as well, so two earlier ones inside the window are enough to reach the
    // threshold of 3.
    recent.push_back(now_ms);
    marker.boots = std::move(recent);
    if (marker.boots.size() >= kRollbackThreshold) {
      std::string reason = fmt::format("{} restarts within {}s of update to {}", marker.boots.size(),
                                       kCrashWindowMs / 1000,
                                       quoted_literal(marker.version.empty() ? "(unknown)" : marker.version));
      // Settled before the restore is tried: once saved, the next start no longer counts or
      // restores for this update. A failed save is ignored and the restore still goes ahead.
      marker.state = "rolled_back";
      marker.rolled_back = true;
      marker.rollback_reason = reason;
      (void)write_update_marker(marker_path, marker);
      auto exe = locate_exe();
      // From here on a step that fails leaves `proceed` true, so the process carries on with the
      // executable it has.
      if (!exe) return result;
      auto backup = backup_path_for(*exe);
      if (!path_exists(backup)) {
        log::warn(kTarget, "crash-loop detected but no .bak to restore", {{"backup", backup.string()}});
        return result;
      }
      if (auto restored = restore_rollback_backup(*exe); !restored) {
        log::error(kTarget, "crash-loop rollback: cannot restore .bak", {{"error", restored.error()}});
        return result;
      }
      log::warn(kTarget, "rolled back a crash-looping self-update; restarting", {{"reason", reason}});
      result.proceed = false;
      return result;
    }
  }
  (void)write_update_marker(marker_path, marker);
  // The save comes first because the helper reads the file. A marker that is not fresh also gets
  // here, is written back unchanged and starts no task.
  start_probation_if_fresh(marker_path, probation, result.probation);
  return result;
}

bool guard_crash_loop() {
  return run_crash_loop_guard(update_marker_path(kStateDir), current_exe_path, epoch_millis_now()).proceed;
}

// The path is taken by value because it is used again after the sleep, when the caller's argument
// may be gone.
awaitable<void> confirm_update_after_probation(fs::path marker_path, std::uint64_t updated_at_ms,
                                               Clock::duration delay) {
  co_await sleep_for(delay);
  auto loaded = load_update_marker(marker_path);
  if (!loaded) co_return;
  UpdateMarker marker = std::move(loaded).value();
  // A newer update (another timestamp) or a settled one is not ours to confirm.
  if (marker.state != "fresh" || marker.updated_at_ms != updated_at_ms) co_return;
  marker.state = "stable";
  marker.boots.clear();
  if (auto w = write_update_marker(marker_path, marker); !w) {
    log::warn(kTarget, "self-update survived probation but its stable marker could not be saved",
              {{"error", w.error()}});
  }
}

// Version and counted starts are kept. Without a loadable marker nothing is written, so no marker
// is created here.
void mark_update_rolled_back(const fs::path& marker_path, const std::string& reason) {
  auto loaded = load_update_marker(marker_path);
  if (!loaded) return;
  UpdateMarker marker = std::move(loaded).value();
  marker.state = "rolled_back";
  marker.rolled_back = true;
  marker.rollback_reason = reason;
  if (auto w = write_update_marker(marker_path, marker); !w) {
    log::warn(kTarget, "cannot persist failed handover rollback marker", {{"error", w.error()}});
  }
}

}  // namespace gpuz::modules
