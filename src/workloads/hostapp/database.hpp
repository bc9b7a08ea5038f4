// The embedded database of the host application container: before an update the
// worker decides what to do about it (the plan), copies its data directory aside
// while no container uses it (the snapshot), and after a failed update puts the
// previous container back and settles the database (the rollback). The migrated
// data is never deleted, only moved aside.
#pragma once

#include "node/manifest.hpp"
#include "workloads/docker_cli.hpp"
#include "workloads/hostapp/health_gate.hpp"

#include <optional>
#include <string>

namespace gpuz::workloads::appcontainer {

// Apply: the "apply" subcommand and "cmd:host_apply"; the update modes:
// "cmd:host_update" with snapshotDatabase true or false.
enum class ApplyMode { Apply, UpdateWithSnapshot, UpdateNoSnapshot };

struct DatabasePlan {
  enum class Kind { None, Snapshot, Skip };
  Kind kind = Kind::None;
  std::string pgdata;  // Snapshot
  std::string reason;  // Skip
};

DatabasePlan plan_database(const Manifest& m, const ContainerInspection& current, ApplyMode mode);

// `path` with `suffix` appended to its last component.
std::string sibling_with_suffix(const std::string& path, std::string_view suffix);
std::string snapshot_path_of(const std::string& pgdata);    // ".pre-update"
std::string partial_path_of(const std::string& pgdata);     // ".pre-update.partial"
std::string set_aside_path_of(const std::string& pgdata);   // ".after-failed-update"

struct SnapshotRecord {
  std::string pgdata;
  std::string snapshot;
};

// Copies pgdata with "cp -a --reflink=auto" (`cp` names the program) to the partial
// path and only then replaces the previous snapshot with it, so a failing copy
// leaves the earlier snapshot in place.
Result<SnapshotRecord, std::string> take_database_snapshot(const std::string& pgdata, const std::string& cp = "cp");

struct RollbackReport {
  std::string text;
  std::string outcome;  // empty when there was no snapshot
};

// Puts the previous container back and, when this apply took a snapshot, settles
// the database. Never fails as a whole.
RollbackReport rollback_app_update(const DockerCli& cli, const std::string& name, const std::string& old_name,
                                   bool existed, bool was_running, const std::optional<SnapshotRecord>& snapshot,
                                   const Manifest& m, const HealthProbe& probe);

// "\ndatabase recovery: {outcome} — {text}", or empty for an empty report.
std::string recovery_note(const RollbackReport& r);

}  // namespace gpuz::workloads::appcontainer
