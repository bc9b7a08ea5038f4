/*
 * Stores the state of an update in a JSON marker file and acts on it at later starts. On the way
 * in, text passes parse_json_unique_keys and then decode_marker; on the way out, encode_marker
 * builds it and write_update_marker puts it in place through a synced temporary file. The guard
 * saves its count before it starts the probation task, since that task works from the file and not
 * from the guard's copy. The update's timestamp ties a waiting task to its update, so a marker
 * replaced in the meantime is left alone.
 */
#include "modules/selfupdate_marker.hpp"

#include "base/clock.hpp"
#include "base/files.hpp"
#include "base/json_strict.hpp"
#include "base/log.hpp"
#include "base/quote.hpp"
#include "modules/selfupdate_swap.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace gpuz::modules {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

constexpr std::string_view kTarget = "gpu_zorvane_worker::modules::selfupdate";

// Part of the temporary file name; the atomic increment hands concurrent writers different
// numbers.
std::atomic<std::uint64_t> g_marker_writes{0};

// Tests each type before reading the value, so a wrong one comes back as an error naming the key
// instead of an exception. The first problem ends the decoding, and keys not looked up here are
// ignored.
Result<UpdateMarker, std::string> decode_marker(const json& obj) {
  if (!obj.is_object()) return Err{std::string("update marker is not a JSON object")};
  auto missing = [](const char* key) { return fmt::format("missing field `{}`", key); };
  auto invalid = [](const char* key) { return fmt::format("invalid value for `{}`", key); };
  UpdateMarker m;
  auto state = obj.find("state");
  if (state == obj.end()) return Err{missing("state")};
  if (!state->is_string()) return Err{invalid("state")};
  m.state = state->get<std::string>();
  auto version = obj.find("version");
  if (version == obj.end()) return Err{missing("version")};
  if (!version->is_string()) return Err{invalid("version")};
  m.version = version->get<std::string>();
  auto updated = obj.find("updated_at_ms");
  if (updated == obj.end()) return Err{missing("updated_at_ms")};
  // Refuses -1, 5.0 and "5" alike, so the conversion below can neither wrap nor round.
  if (!updated->is_number_unsigned()) return Err{invalid("updated_at_ms")};
  m.updated_at_ms = updated->get<std::uint64_t>();
  // An absent list leaves `boots` empty, but a single bad element refuses the whole marker.
  if (auto boots = obj.find("boots"); boots != obj.end()) {
    if (!boots->is_array()) return Err{invalid("boots")};
    for (const auto& b : *boots) {
      if (!b.is_number_unsigned()) return Err{invalid("boots")};
      m.boots.push_back(b.get<std::uint64_t>());
    }
  }
  if (auto rolled = obj.find("rolled_back"); rolled != obj.end()) {
    if (!rolled->is_boolean()) return Err{invalid("rolled_back")};
    m.rolled_back = rolled->get<bool>();
  }
  // Absent and null both mean that there is no reason; encode_marker writes null.
  if (auto reason = obj.find("rollback_reason"); reason != obj.end() && !reason->is_null()) {
    if (!reason->is_string()) return Err{invalid("rollback_reason")};
    m.rollback_reason = reason->get<std::string>();
  }
  return m;
}

// The ordered JSON type keeps the keys in the order they are assigned. dump throws on a string
// that is not valid UTF-8, so callers need to catch json::exception.
std::string encode_marker(const UpdateMarker& m) {
  json j;
  j["state"] = m.state;
  j["version"] = m.version;
  j["updated_at_ms"] = m.updated_at_ms;
  // Set ahead of the loop so that no starts are written as an empty array instead of a missing
  // key.
  j["boots"] = json::array();
  for (auto b : m.boots) j["boots"].push_back(b);
  j["rolled_back"] = m.rolled_back;
  // Wrapping both arms in json gives the conditional a single type.
  j["rollback_reason"] = m.rollback_reason ? json(*m.rollback_reason) : json(nullptr);
  return j.dump(2);
}

// stat follows symbolic links, so a dangling link counts as missing. Any other failure, such as a
// directory that may not be searched, gives false too.
bool path_exists(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// Leaves `out` untouched unless the file holds a fresh marker. The timestamp passed on is the one
// in the file, which the task compares again after its delay.
void start_probation_if_fresh(const fs::path& marker_path, Clock::duration probation, TaskHandle& out) {
  auto again = load_update_marker(marker_path);
  if (!again || again->state != "fresh") return;
  out = spawn("update-probation", confirm_update_after_probation(marker_path, again->updated_at_ms, probation));
}

}  // namespace

fs::path update_marker_path(const fs::path& dir) { return dir / kUpdateMarkerName; }

// Bad JSON and a wrong field share the "parse" prefix, while a file that cannot be read gets
// "read". The callers here drop the text and act as if there were no marker.
Result<UpdateMarker, std::string> load_update_marker(const fs::path& path) {
  auto text = read_file(path);
  if (!text) return Err{fmt::format("read update marker {}: {}", path.string(), text.error().message())};
  auto parsed = parse_json_unique_keys(*text);
  if (!parsed) return Err{fmt::format("parse update marker {}: {}", path.string(), parsed.error())};
  auto marker = decode_marker(*parsed);
  if (!marker) return Err{fmt::format("parse update marker {}: {}", path.string(), marker.error())};
  return std::move(marker).value();
}

Result<void, std::string> write_update_marker(const fs::path& path, const UpdateMarker& marker) {
  auto dir = path.parent_path();
  if (dir.empty()) return Err{std::string("update marker has no parent")};
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Err{ec.message()};
  std::string text;
  try {
    // Encoding happens before any temporary file exists, so a failure here needs no cleanup.
    text = encode_marker(marker);
  } catch (const json::exception& e) {
    return Err{std::string(e.what())};
  }
  // Process id and counter keep writers apart, and the same directory keeps the rename within one
  // file system.
  auto temp = dir / fmt::format(".{}.{}.{}.tmp", path.filename().string(), ::getpid(), g_marker_writes.fetch_add(1));
  // A crash between create and rename leaves this name behind, and process ids come
  // back after a reboot: an exclusive create over the leftover would then fail on
  // every start, and a crash-looping update would never be rolled back.
  ::unlink(temp.c_str());
  auto opened = open_nofollow(temp, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!opened) return Err{opened.error().message()};
  UniqueFd fd = std::move(opened).value();
  // Shared exit for failures after the file is open: closes it, removes the temporary name and
  // passes the message on.
  auto fail = [&](std::error_code e) -> Result<void, std::string> {
    fd.reset();
    ::unlink(temp.c_str());
    return Err{e.message()};
  };
  if (auto w = write_all_fd(fd.get(), text); !w) return fail(w.error());
  // A signal can interrupt fsync, so EINTR is tried again. Any other error gives up before the
  // rename, and data that was not synced never replaces the marker.
  for (;;) {
    if (::fsync(fd.get()) == 0) break;
    if (errno != EINTR) return fail(last_error());
  }
  // Replaces the marker in one step; until then the old one is untouched by any failure above.
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail(last_error());
  if (auto synced = fsync_dir(dir); !synced) return fail(synced.error());
  return {};
}

// `proceed` turns false only after a completed restore. An unreadable marker, an unknown
// executable path or a missing backup all let the process go on.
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
      // With now at 135,000, starts at 10,000 and 100,000 have ages 125,000 and 35,000, so the
      // first is dropped. Adding this start makes two, one short of a rollback.
      if (age <= static_cast<__int128>(kCrashWindowMs)) recent.push_back(boot);
    }
    recent.push_back(now_ms);
    marker.boots = std::move(recent);
    if (marker.boots.size() >= kRollbackThreshold) {
      // Three starts read as "3 restarts within 120s of update to", followed by the quoted
      // version.
      std::string reason = fmt::format("{} restarts within {}s of update to {}", marker.boots.size(),
                                       kCrashWindowMs / 1000,
                                       quoted_literal(marker.version.empty() ? "(unknown)" : marker.version));
      marker.state = "rolled_back";
      marker.rolled_back = true;
      marker.rollback_reason = reason;
      (void)write_update_marker(marker_path, marker);
      auto exe = locate_exe();
      if (!exe) return result;
      auto backup = backup_path_for(*exe);
      // Tested ahead of the restore so that having no backup is logged as a warning and a restore
      // that fails as an error.
      if (!path_exists(backup)) {
        log::warn(kTarget, "crash-loop detected but no .bak to restore", {{"backup", backup.string()}});
        return result;
      }
      if (auto restored = restore_rollback_backup(*exe); !restored) {
        log::error(kTarget, "crash-loop rollback: cannot restore .bak", {{"error", restored.error()}});
        return result;
      }
      log::warn(kTarget, "rolled back a crash-looping self-update; restarting", {{"reason", reason}});
      // The file on disk is the restored one, but this process still runs the code of the update.
      result.proceed = false;
      return result;
    }
  }
  (void)write_update_marker(marker_path, marker);
  start_probation_if_fresh(marker_path, probation, result.probation);
  return result;
}

bool guard_crash_loop() {
  // The executable's path is looked up through the function passed here, and only once the
  // threshold is reached.
  return run_crash_loop_guard(update_marker_path(kStateDir), current_exe_path, epoch_millis_now()).proceed;
}

awaitable<void> confirm_update_after_probation(fs::path marker_path, std::uint64_t updated_at_ms,
                                               Clock::duration delay) {
  co_await sleep_for(delay);
  // The file may have been replaced or settled during the sleep, so the decision rests on a new
  // read.
  auto loaded = load_update_marker(marker_path);
  if (!loaded) co_return;
  UpdateMarker marker = std::move(loaded).value();
  // A newer update (another timestamp) or a settled one is not ours to confirm.
  if (marker.state != "fresh" || marker.updated_at_ms != updated_at_ms) co_return;
  marker.state = "stable";
  // Counted starts matter only while the state is "fresh".
  marker.boots.clear();
  if (auto w = write_update_marker(marker_path, marker); !w) {
    log::warn(kTarget, "self-update survived probation but its stable marker could not be saved",
              {{"error", w.error()}});
  }
}

// Applies whatever the state was. A probation task still waiting then finds the marker no longer
// fresh and leaves it as it is.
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
