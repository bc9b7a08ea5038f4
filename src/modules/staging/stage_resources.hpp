// "cmd:stage_resources": makes one model revision, and optionally one engine image,
// present on the node under a stage operation the controller can watch, limit and
// cancel, holding the model's write lock from the moment it gets it to its end.
#pragma once

#include "base/json_record.hpp"
#include "base/runtime.hpp"
#include "module.hpp"
#include "fetch/model.hpp"
#include "modules/staging/operation_commands.hpp"
#include "fetch/payloads.hpp"

#include <functional>
#include <memory>

namespace gpuz::modules::staging {

// The steps the command runs under its operation; tests drive them by hand.
struct StageResourcesSteps {
  // The cache check (primary only), the model staging and the inventory refresh.
  std::function<awaitable<Result<void, ModuleError>>(const ModuleContext&, const fetch::StageResourcesPayload&,
                                                     std::shared_ptr<fetch::StageOperation>)>
      model;
  std::function<awaitable<Result<void, ModuleError>>(const ModuleContext&, const fetch::StageEngine&, const std::string&)>
      engine;
  CleanupSpawner cleanup = process_cleanup_spawner();
};

StageResourcesSteps real_stage_resources_steps(fetch::StageModelTuning tuning = {});

awaitable<Result<json::Value, ModuleError>> stage_resources(json::Value payload, const ModuleContext& ctx,
                                                            StageResourcesSteps steps = real_stage_resources_steps());

}  // namespace gpuz::modules::staging
