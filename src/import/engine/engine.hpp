// The import engine: one accepted "cmd:import_model_folder" turned into models in
// the node's primary cache. It checks that the folder is still the one the
// controller saw, takes the road the request asks for (selected repositories
// linked, copied or moved; the rest of an interrupted move; or the proof that a
// consumed move arrived), collects one outcome per repository and never fails the
// whole import for one repository's failure. Its blocking work runs one task at a
// time on the blocking pool.
#pragma once

#include "import/records.hpp"
#include "import/tree.hpp"
#include "module.hpp"
#include "import/engine/copy.hpp"
#include "import/engine/operation.hpp"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace gpuz::import {

using EngineOutcome = ImportStep<gpuz::import::ModelImportResult>;

// What an operation task runs: the engine, then the inventory step, which tells
// the controller what the import changed in the cache (it sends nothing when
// nothing changed). Tests hand in doubles.
struct ImportEngine {
  std::function<awaitable<EngineOutcome>(std::shared_ptr<ModelImportOperation>, std::shared_ptr<const ModuleContext>)> run;
  std::function<awaitable<void>(std::shared_ptr<const ModuleContext>)> inventory;
};

ImportEngine default_import_engine();

// Success while the operation runs, "Model folder import cancelled by the operator"
// once it is cancelled.
gpuz::import::CancelCheck import_cancel_check(std::shared_ptr<const ModelImportOperation> op);

// The result with its status and the summary lines "{repo}@{revision} — published"
// (or "already present") and "{repo} — failed: {reason}", joined by "; ".
gpuz::import::ModelImportResult build_import_result(std::string operation_id,
                                                          std::vector<gpuz::import::PublishedModel> published,
                                                          std::vector<gpuz::import::FailedModel> failed);

awaitable<EngineOutcome> run_model_import_engine(std::shared_ptr<ModelImportOperation> op,
                                                 std::shared_ptr<const ModuleContext> ctx);

// The operation's task: the engine and the inventory step, the activity cleared,
// then the outcome stored for every waiter and the registry entry removed. An
// abort of the task still stores an outcome, so no waiter is left waiting.
awaitable<void> run_model_import_operation(std::string operation_id, std::shared_ptr<ModelImportOperation> op,
                                           std::shared_ptr<const ModuleContext> ctx,
                                           std::shared_ptr<ModelImportRegistry> registry, ImportEngine engine);

}  // namespace gpuz::import
