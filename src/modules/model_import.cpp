#include "modules/model_import.hpp"

#include "base/json_record.hpp"
#include "base/runtime.hpp"
#include "config.hpp"
#include "import/probe.hpp"
#include "import/records.hpp"
#include "node/manifest.hpp"

#include <fmt/format.h>

namespace gpuz::modules {

namespace {

namespace mi = gpuz::model_import;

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

}  // namespace

ModelImportModule::ModelImportModule()
    : operations_(std::make_shared<model_import::ModelImportRegistry>()), cleanup_lock_(Semaphore::make(1)) {}

awaitable<ModuleResult> ModelImportModule::handle(std::string_view command, Json payload,
                                                  const ModuleContext& ctx) const {
  if (command != kProbeModelFolderCommand) co_return Err{ModuleError::owns_no_command(name(), command)};
  auto read = mi::read_probe_payload(payload);
  if (!read) co_return Err{ModuleError::bad_payload(std::move(read).error())};
  std::filesystem::path manifest_path = ctx.config.paths.manifest_path;
  // The walk reads the whole folder: it runs on the blocking pool, never on a
  // scheduler thread.
  auto job = [path = std::move(read).value().path, manifest_path] {
    return mi::probe_model_folder(path, manifest_or_none(manifest_path), manifest_path, mi::never_cancelled());
  };
  auto probe = co_await blocking(std::move(job));
  if (!probe) co_return Err{std::move(probe).error()};
  co_return serialized(mi::to_json(probe->response), "preflight");
}

ModuleStatus ModelImportModule::status(const ModuleContext&) const {
  if (engine_runtime_name() == "process") {
    return {name(), false, "local model import unavailable in process runtime"};
  }
  return {name(), true, "local model-folder import available"};
}

awaitable<void> ModelImportModule::shutdown() const {
  auto running = model_import::snapshot_operations(*operations_);
  for (const auto& op : running) model_import::request_import_cancel(*op);
  for (const auto& op : running) (void)co_await model_import::wait_import_outcome(*op);
}

}  // namespace gpuz::modules
