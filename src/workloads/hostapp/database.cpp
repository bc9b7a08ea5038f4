/*
 * Guards the embedded database directory around an update with plain file copies and renames.
 * plan_database decides whether a copy is wanted, take_database_snapshot makes it beside the
 * original, and rollback_app_update brings the previous container back and, if that is not enough,
 * the copy. The caller must stop the container that uses the directory before the copy, since
 * take_database_snapshot does not. The working paths are siblings of the directory, so the swaps
 * are renames within one parent.
 */
#include "workloads/hostapp/database.hpp"

#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/process.hpp"
#include "base/text/utf8.hpp"

#include <fmt/format.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <system_error>
#include <vector>

namespace gpuz::workloads::appcontainer {

namespace {

constexpr std::string_view kDatabaseLog = "gpu_zorvane_worker::appcontainer";

// Splits on slashes and drops empty parts: "/a//b/" gives {a, b}. The views point into path, whose
// text must outlive them.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < path.size()) {
    const std::size_t end = std::min(path.find('/', i), path.size());
    if (end > i) out.push_back(path.substr(i, end - i));
    i = end + 1;
  }
  return out;
}

// Compares whole components, so "/data2" does not lie under "/data", while a path lies under
// itself. Dots are not resolved; plan_database refuses them before it asks.
bool lies_under(std::string_view path, std::string_view root) {
  if (root.empty() || root.front() != '/') return false;
  const auto p = components(path);
  const auto r = components(root);
  if (r.size() > p.size()) return false;
  for (std::size_t i = 0; i < r.size(); ++i) {
    if (p[i] != r[i]) return false;
  }
  return true;
}

std::string non_blank_env(const Manifest& m, const std::string& key) {
  auto it = m.env.find(key);
  if (it == m.env.end()) return "";
  return trimmed(it->second);
}

bool exists_no_follow(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

// Removes a tree; a missing one is not an error.
std::optional<std::string> remove_tree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return fmt::format("cannot remove {}: {}", path, ec.message());
  return std::nullopt;
}

std::optional<std::string> rename_path(const std::string& from, const std::string& to) {
  std::error_code ec;
  std::filesystem::rename(from, to, ec);
  if (ec) return ec.message();
  return std::nullopt;
}

}  // namespace

// Trailing slashes go first: "/d/pgdata/" must give "/d/pgdata.pre-update" beside the directory,
// not a ".pre-update" inside it.
std::string sibling_with_suffix(const std::string& path, std::string_view suffix) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p + std::string(suffix);
}
std::string snapshot_path_of(const std::string& pgdata) { return sibling_with_suffix(pgdata, ".pre-update"); }
std::string partial_path_of(const std::string& pgdata) { return sibling_with_suffix(snapshot_path_of(pgdata), ".partial"); }
std::string set_aside_path_of(const std::string& pgdata) { return sibling_with_suffix(pgdata, ".after-failed-update"); }

DatabasePlan plan_database(const Manifest& m, const ContainerInspection& current, ApplyMode mode) {
  if (!current.present) return {};
  // Only a plain apply stops at an unchanged image; in the update modes the plan goes on even
  // then.
  if (mode == ApplyMode::Apply && current.image && *current.image == m.image) return {};
  if (!non_blank_env(m, "DATABASE_URL").empty() || m.secretsRef.contains("DATABASE_URL")) {
    return {DatabasePlan::Kind::Skip, "", "an external database is configured (DATABASE_URL): its backups are its operator's"};
  }
  std::string pgdata = non_blank_env(m, "GPUZ_PGDATA");
  if (pgdata.empty()) {
    std::string root = non_blank_env(m, "GPUZ_DATA_ROOT");
    if (root.empty()) root = "/var/lib/gpu-zorvane";
    pgdata = (std::filesystem::path(root) / "pgdata").string();
  }
  bool clean = !pgdata.empty() && pgdata.front() == '/';
  // The comparison below is by text alone, so "/data/../etc" would seem to lie under "/data"; a
  // "." or ".." part therefore rules out a copy.
  for (auto c : components(pgdata)) clean = clean && c != "." && c != "..";
  if (clean && lies_under(pgdata, m.dataRoot)) {
    struct stat st{};
    // PG_VERSION is a file PostgreSQL keeps at the top of an initialised data directory; without
    // it there is nothing to copy.
    const std::string version = (std::filesystem::path(pgdata) / "PG_VERSION").string();
    if (::stat(version.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return {DatabasePlan::Kind::Snapshot, pgdata, ""};
    return {DatabasePlan::Kind::Skip, "", fmt::format("no database yet in {}", pgdata)};
  }
  return {DatabasePlan::Kind::Skip, "",
          fmt::format("the embedded database {} is not under the bind-mounted data root {}: the host cannot copy it",
                      pgdata, m.dataRoot)};
}

Result<SnapshotRecord, std::string> take_database_snapshot(const std::string& pgdata, const std::string& cp) {
  const auto start = std::chrono::steady_clock::now();
  const std::string snapshot = snapshot_path_of(pgdata);
  const std::string partial = partial_path_of(pgdata);
  // What a killed copy left must go: with the target already there, cp would place the new copy
  // inside it, as "pgdata.pre-update.partial/pgdata".
  if (auto e = remove_tree(partial)) return Err{*e};
  CommandSpec spec;
  // The -a option keeps owners, modes, times and links. With --reflink=auto cp shares blocks where
  // the file system can and makes a full copy elsewhere.
  spec.argv = {cp, "-a", "--reflink=auto", pgdata, partial};
  auto ran = run_command_blocking(spec);
  if (!ran) return Err{fmt::format("cannot run cp: {}", ran.error().message())};
  if (ran->exit_code != 0) {
    (void)remove_tree(partial);
    return Err{fmt::format("copy of {} failed: {}", pgdata, trimmed(utf8_lossy(ran->err)))};
  }
  // The earlier snapshot goes only now that its replacement is complete.
  if (auto e = remove_tree(snapshot)) return Err{*e};
  // The final name is given only to a finished copy, so a half-written one is not mistaken for a
  // snapshot.
  if (auto e = rename_path(partial, snapshot)) return Err{fmt::format("cannot name the snapshot {}: {}", snapshot, *e)};
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
  log::info(kDatabaseLog, "database snapshot taken before the update", {{"snapshot", snapshot}, {"secs", secs}});
  return SnapshotRecord{pgdata, snapshot};
}

// Puts the previous container back, then tries the mildest remedy first: the old image on the
// migrated database, which loses no writes, and the snapshot only if that fails the probe. The
// caller must have freed the container name. Without a snapshot the report stays empty.
RollbackReport rollback_app_update(const DockerCli& cli, const std::string& name, const std::string& old_name,
                                   bool existed, bool was_running, const std::optional<SnapshotRecord>& snapshot,
                                   const Manifest& m, const HealthProbe& probe) {
  docker_cli_rename(cli, name, old_name, existed, was_running);
  if (!snapshot) return {};
  RollbackReport report;
  // A container that was stopped is not started just to be probed, so the database is left as the
  // new release left it.
  if (!was_running) {
    report = {fmt::format("the previous container is back, stopped as it was; the snapshot stays at {}", snapshot->snapshot),
              "previous_container_stopped"};
  } else {
    const HealthVerdict first = probe(m, name);
    if (!first.failed) {
      report = {fmt::format("the previous image serves the migrated database ({}); the snapshot stays at {}, unused",
                            first.text, snapshot->snapshot),
                "previous_image_on_migrated_database"};
    } else {
      (void)run_docker_cli(cli, {"stop", name});
      // An earlier rollback's migrated database stays where it was set aside: this
      // one goes beside it under a name of its own.
      std::string aside = set_aside_path_of(snapshot->pgdata);
      if (exists_no_follow(aside)) aside = fmt::format("{}.{}", aside, epoch_millis_now());
      std::optional<std::string> failure;
      // Two renames swap the directories, after the stop above. If the second fails, the first is
      // undone, so that the database path does not stay empty.
      if (auto e = rename_path(snapshot->pgdata, aside)) {
        failure = fmt::format("cannot set the migrated database aside: {}", *e);
      } else if (auto e2 = rename_path(snapshot->snapshot, snapshot->pgdata)) {
        (void)rename_path(aside, snapshot->pgdata);
        failure = fmt::format("cannot move the snapshot into place: {}", *e2);
      }
      if (failure) {
        report = {fmt::format("the previous image fails on the migrated database ({}) and the snapshot at {} could not "
                              "be restored: {}",
                              first.text, snapshot->snapshot, *failure),
                  "rollback_failed"};
      } else {
        (void)run_docker_cli(cli, {"start", name});
        // The container now runs on the snapshot, which the rename moved into place: its
        // ".pre-update" path no longer exists.
        const HealthVerdict second = probe(m, name);
        if (!second.failed) {
          report = {fmt::format("the previous image failed on the migrated database ({}); the snapshot was restored and "
                                "it serves ({}) \u2014 writes since the snapshot are lost, the migrated database is "
                                "kept at {}",
                                first.text, second.text, aside),
                    "snapshot_restored"};
        } else {
          report = {fmt::format("the previous image fails on the migrated database ({}) and on the restored snapshot "
                                "({}); the migrated database is kept at {}",
                                first.text, second.text, aside),
                    "rollback_failed"};
        }
      }
    }
  }
  const log::Fields fields = {{"path", snapshot->pgdata}, {"detail", report.text}};
  if (report.outcome == "rollback_failed") {
    log::error(kDatabaseLog, "update rollback", fields);
  } else {
    log::warn(kDatabaseLog, "update rollback", fields);
  }
  return report;
}

// Begins with a line break because it is appended to an error message; an empty report adds
// nothing.
std::string recovery_note(const RollbackReport& r) {
  if (r.text.empty()) return "";
  return fmt::format("\ndatabase recovery: {} \u2014 {}", r.outcome, r.text);
}

}  // namespace gpuz::workloads::appcontainer
