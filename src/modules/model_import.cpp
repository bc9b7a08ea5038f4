#include "modules/model_import.hpp"

#include "base/json_record.hpp"
#include "base/runtime.hpp"
#include "config.hpp"
#include "host/host_path_policy.hpp"
#include "import/probe.hpp"
#include "import/records.hpp"
#include "import/validate.hpp"
#include "import/cleanup/cleanup.hpp"
#include "node/manifest.hpp"

#include <fmt/format.h>

namespace gpuz::modules {

namespace {


// A reply that cannot be written as JSON text (a text that is not UTF-8) is
// refused rather than sent mangled.
ModuleResult serialized(Json value, std::string_view label) {
  auto text = json::dump_compact(value);
  if (!text) return Err{ModuleError::failed(fmt::format("cannot serialize {}: {}", label, text.error()))};
  return value;
}

// The manifest when it can be read; a node whose manifest cannot be read still
// probes, with its cache layout from the environment and the local state.
std::optional<Manifest> manifest_or_none(const std::filesystem::path& path) {
  auto m = read_node_manifest(path);
  if (!m) return std::nullopt;
  return std::move(m).value();
}

// Whether one folder is the other or lies inside it: an import of either moves,
// links or copies files a deletion of the other removes.
bool folders_overlap(std::string_view a, std::string_view b) {
  return canonical_path_starts_with(a, b) || canonical_path_starts_with(b, a);
}

ModuleError registry_unavailable() {
  return gpuz::import::ModelImportError::unavailable("model import operation registry is unavailable").to_module_error();
}

// A deletion's folder in the registry while the deletion runs; out again on every
// path, the deletion's task ending included. Made while the registry is locked.
class DeletionEntry {
 public:
  DeletionEntry(std::shared_ptr<import::ModelImportRegistry> registry, import::ModelImportRegistryState& locked,
                std::string folder)
      : registry_(std::move(registry)) {
    locked.deleting = std::move(folder);
  }
  DeletionEntry(const DeletionEntry&) = delete;
  DeletionEntry& operator=(const DeletionEntry&) = delete;
  ~DeletionEntry() {
    // A poisoned lock still guards the folder: the entry must not outlive the deletion.
    auto guard = registry_->state.lock();
    guard->deleting.reset();
  }

 private:
  std::shared_ptr<import::ModelImportRegistry> registry_;
};

}  // namespace

ModelImportModule::ModelImportModule(import::ImportEngine engine, import::BeforeRemoval before_removal)
    : engine_(std::move(engine)),
      operations_(std::make_shared<import::ModelImportRegistry>()),
      cleanup_lock_(gpuz::cache::ModelTargetLock::standalone()),
      before_removal_(std::move(before_removal)) {}

awaitable<ModuleResult> ModelImportModule::import_folder(Json payload, const ModuleContext& ctx) const {
  auto read = gpuz::import::read_import_payload(payload);
  if (!read) co_return Err{ModuleError::bad_payload(std::move(read).error())};
  gpuz::import::ImportModelFolderPayload request = std::move(read).value();
  if (auto c = gpuz::import::validate_import_request(request); !c) co_return Err{std::move(c).error()};

  std::shared_ptr<gpuz::import::ModelImportOperation> op;
  bool created = false;
  {
    auto guard = operations_->state.lock();
    if (guard.poisoned()) co_return Err{registry_unavailable()};
    auto& operations = guard->operations;
    auto found = operations.find(request.operationId);
    if (found != operations.end()) {
      if (!(found->second->request() == request)) {
        co_return Err{gpuz::import::ModelImportError::refused(
                          fmt::format("model import operation {} is already running with a different plan",
                                      request.operationId))
                          .to_module_error()};
      }
      op = found->second;
    } else if (!operations.empty()) {
      co_return Err{gpuz::import::ModelImportError::refused(
                        fmt::format("model import operation {} is already active on this node",
                                    operations.begin()->first))
                        .to_module_error()};
    } else {
      if (const auto& folder = guard->deleting; folder && folders_overlap(*folder, request.expected.canonicalPath)) {
        co_return Err{gpuz::import::ModelImportError::refused(
                          fmt::format("model folder {} is being deleted; import it again once the deletion has ended",
                                      *folder))
                          .to_module_error()};
      }
      op = std::make_shared<gpuz::import::ModelImportOperation>(request);
      operations.emplace(request.operationId, op);
      created = true;
    }
  }
  if (created) {
    // The entry is registered before the task starts. The task runs in the
    // session's group, which closes only after this module's shutdown has waited
    // for every import it registered.
    const std::string id = request.operationId;
    auto task = ctx.tasks ? ctx.tasks->spawn(fmt::format("model import {}", id),
                                             gpuz::import::run_model_import_operation(id, op, clone_module_context(ctx),
                                                                             operations_, engine_))
                          : TaskHandle{};
    if (!task.valid()) {
      gpuz::import::clear_import_on_closed_session(*operations_, id, op);
    }
  }
  auto outcome = co_await gpuz::import::wait_import_outcome(*op);
  if (!outcome) co_return Err{std::move(outcome).error()};
  co_return std::move(outcome).value();
}

awaitable<ModuleResult> ModelImportModule::cancel_import(Json payload) const {
  auto read = gpuz::import::read_cancel_payload(payload);
  if (!read) co_return Err{ModuleError::bad_payload(std::move(read).error())};
  const gpuz::import::CancelModelImportPayload request = std::move(read).value();
  if (auto c = gpuz::import::validate_operation_id(request.operationId); !c) co_return Err{std::move(c).error()};
  std::shared_ptr<gpuz::import::ModelImportOperation> op;
  {
    auto guard = operations_->state.lock();
    if (!guard.poisoned()) {
      auto found = guard->operations.find(request.operationId);
      if (found != guard->operations.end()) op = found->second;
    }
  }
  gpuz::import::CancelModelImportReply reply{request.operationId, false};
  if (op) {
    gpuz::import::request_import_cancel(*op);
    (void)co_await gpuz::import::wait_cancelled_import_outcome(*op);
    reply.stopped = true;
  }
  co_return serialized(gpuz::import::to_json(reply), "model import cancellation");
}

awaitable<ModuleResult> ModelImportModule::delete_units(Json payload, const ModuleContext& ctx) const {
  auto read = gpuz::import::read_delete_payload(payload);
  if (!read) co_return Err{ModuleError::bad_payload(std::move(read).error())};
  gpuz::import::DeleteModelFolderUnitsPayload request = std::move(read).value();
  if (auto c = gpuz::import::validate_delete_request(request); !c) co_return Err{std::move(c).error()};

  // Held until the answer is built, whatever the path: a second deletion of the
  // same folder then verifies what this one left.
  auto held = co_await cleanup_lock_.lock();
  // An import moves, links or copies the folder through paths and descriptors of
  // its own: removing files under it would take them from the import, or, after a
  // move, from the repository it published. The deletion waits for no import; it is
  // refused while one of the folder is registered, and bars new ones until it ends.
  std::optional<DeletionEntry> deleting;
  {
    auto guard = operations_->state.lock();
    if (guard.poisoned()) co_return Err{registry_unavailable()};
    for (const auto& [id, op] : guard->operations) {
      if (folders_overlap(op->request().expected.canonicalPath, request.expected.canonicalPath)) {
        co_return Err{ModuleError::failed(
            fmt::format("model folder {} is being imported by operation {}; delete its units once the import has ended",
                        op->request().expected.canonicalPath, id))};
      }
    }
    deleting.emplace(operations_, *guard, request.expected.canonicalPath);
  }
  // The manifest, the walks and the removals all block on the file system.
  auto job = [request = std::move(request), manifest_path = ctx.config.paths.manifest_path,
              before_removal = before_removal_] {
    auto manifest = manifest_or_none(manifest_path);
    if (request.expected.kind == gpuz::import::ModelFolderKind::RawWeights) {
      return import::delete_raw_model_folder(manifest, manifest_path, request, before_removal);
    }
    const std::set<std::string> selected(request.selectedUnitIds.begin(), request.selectedUnitIds.end());
    return import::cleanup_model_folder_units(manifest, manifest_path, request, selected, before_removal);
  };
  auto reply = co_await blocking(std::move(job));
  if (!reply) co_return Err{std::move(reply).error()};
  co_return serialized(gpuz::import::to_json(*reply), "model-folder source cleanup");
}

awaitable<ModuleResult> ModelImportModule::handle(std::string_view command, Json payload,
                                                  const ModuleContext& ctx) const {
  if (command == kImportModelFolderCommand) co_return co_await import_folder(std::move(payload), ctx);
  if (command == kCancelModelImportCommand) co_return co_await cancel_import(std::move(payload));
  if (command == kDeleteModelFolderUnitsCommand) co_return co_await delete_units(std::move(payload), ctx);
  if (command != kProbeModelFolderCommand) co_return Err{ModuleError::owns_no_command(name(), command)};
  auto read = gpuz::import::read_probe_payload(payload);
  if (!read) co_return Err{ModuleError::bad_payload(std::move(read).error())};
  std::filesystem::path manifest_path = ctx.config.paths.manifest_path;
  // The walk reads the whole folder: it runs on the blocking pool, never on a
  // scheduler thread.
  auto job = [path = std::move(read).value().path, manifest_path] {
    return gpuz::import::probe_model_folder(path, manifest_or_none(manifest_path), manifest_path, gpuz::import::never_cancelled());
  };
  auto probe = co_await blocking(std::move(job));
  if (!probe) co_return Err{std::move(probe).error()};
  co_return serialized(gpuz::import::to_json(probe->response), "preflight");
}

ModuleStatus ModelImportModule::status(const ModuleContext&) const {
  if (engine_runtime_name() == "process") {
    return {name(), false, "local model import unavailable in process runtime"};
  }
  return {name(), true, "local model-folder import available"};
}

awaitable<void> ModelImportModule::shutdown() const {
  auto running = import::snapshot_operations(*operations_);
  for (const auto& op : running) import::request_import_cancel(*op);
  for (const auto& op : running) (void)co_await import::wait_cancelled_import_outcome(*op);
}

}  // namespace gpuz::modules
