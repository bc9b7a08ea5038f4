// The stage operations as the controller controls them: the guard that ends an
// operation with its "cmd:stage_resources" command, and the commands that list
// operations, change their limits, give them more sources and cancel them (with
// the optional purge of what a cancelled staging left behind).
#pragma once

#include "base/json_record.hpp"
#include "base/runtime.hpp"
#include "module.hpp"
#include "fetch/stage_operation.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace gpuz::modules::staging {

// Runs the cleanup of a command dropped midway; the reason when no runtime can.
using CleanupSpawner = std::function<std::optional<std::string>(std::string name, awaitable<void> body)>;
// Spawns on the process scheduler while it runs.
CleanupSpawner process_cleanup_spawner();

// Held by "cmd:stage_resources" from registration to its end. Dropped without
// `finish`, it cancels the operation and lets a cleanup task finish it once its
// work has ended; with no runtime to run that task the operation is abandoned and
// keeps its target locked until the process ends.
class StageCommandGuard {
 public:
  StageCommandGuard(std::string operation_id, std::shared_ptr<fetch::StageOperation> op,
                    CleanupSpawner spawner = process_cleanup_spawner());
  StageCommandGuard(const StageCommandGuard&) = delete;
  StageCommandGuard& operator=(const StageCommandGuard&) = delete;
  ~StageCommandGuard();
  void finish();

 private:
  std::string id_;
  std::shared_ptr<fetch::StageOperation> op_;
  CleanupSpawner spawner_;
  bool disarmed_ = false;
};

json::Value list_stage_operations();
awaitable<Result<json::Value, ModuleError>> update_stage_limits(const json::Value& payload);
Result<json::Value, ModuleError> extend_stage_sources(const json::Value& payload);
awaitable<Result<json::Value, ModuleError>> cancel_stage_resources(const json::Value& payload, const ModuleContext& ctx);

}  // namespace gpuz::modules::staging
