/*
 * Settles the folder the node uses for its models at start-up and takes the GPU list for the LED
 * replay. The coroutine sends the resolving step to the blocking pool; that step collects its
 * failures in a struct, and the coroutine logs them once it is back. A failed save or inventory
 * costs a warning, and the caller gets at worst an empty list.
 */
#include "cache/startup_local_state.hpp"

#include "base/log.hpp"
#include "base/text/utf8.hpp"
#include "node/local_state.hpp"
#include "node/manifest.hpp"
#include "cache/config.hpp"

namespace gpuz {

Result<void, IoError> save_local_models_path(const std::filesystem::path& manifest_path, std::string_view folder) {
  std::string trimmed(trim_unicode_space(folder));
  // A folder of nothing but spaces ends here, before the state file is touched.
  if (trimmed.empty()) return Err{IoError::invalid_input("local models path is empty")};
  auto r = update_worker_state(worker_state_path(manifest_path),
                               [&](WorkerLocalState& s) { s.localModelsPath = trimmed; });
  if (!r) return Err{std::move(r).error()};
  return {};
}

StartupLocalState resolve_local_state_at_startup(const std::filesystem::path& manifest_path,
                                                 const gpu::GpuBackend& gpu) {
  StartupLocalState out;
  std::optional<Manifest> manifest;
  // A manifest that fails to load is dropped silently, and the layout is then resolved without
  // one.
  if (auto m = load_node_manifest(manifest_path)) manifest = std::move(m).value();
  // A state that cannot be read counts as one without a remembered folder.
  auto remembered = cache::load_worker_state_at(manifest_path);
  std::optional<std::string> local = remembered ? std::move(remembered).value() : std::nullopt;
  cache::CacheLayout layout = cache::resolve_cache_layout(manifest, local, true);
  // What is saved is the resolved primary path, not the remembered text. A failed save is only
  // recorded, so the inventory below is still taken.
  if (auto saved = save_local_models_path(manifest_path, layout.primary.hostPath); !saved) {
    out.save_error = std::move(saved).error();
  }
  auto inventory = gpu.gpu_inventory();
  if (inventory) {
    out.inventory = std::move(inventory).value();
  } else {
    out.inventory = std::move(inventory).error();
  }
  return out;
}

awaitable<std::vector<gpu::GpuInventoryEntry>> settle_local_state_at_startup(
    std::filesystem::path manifest_path, std::shared_ptr<gpu::GpuBackend> gpu,
    std::optional<std::string> named_gpu_error) {
  constexpr std::string_view kStartupLocalStateLog = "gpu_zorvane_worker";
  // Must be built before the job moves manifest_path away; the save warning below needs it.
  const std::string state_path = worker_state_path(manifest_path).string();
  auto job = [path = std::move(manifest_path), gpu] { return resolve_local_state_at_startup(path, *gpu); };
  std::optional<StartupLocalState> local;
  try {
    local.emplace(co_await blocking(std::move(job)));
  } catch (const std::exception& e) {
    log::warn(kStartupLocalStateLog, "worker local-state startup task failed; continuing without LED replay", {{"error", e.what()}});
    co_return std::vector<gpu::GpuInventoryEntry>{};
  }
  if (local->save_error) {
    log::warn(kStartupLocalStateLog, "could not save local models folder; continuing with resolved configuration",
              {{"path", state_path}, {"error", local->save_error->message()}});
  }
  if (auto* entries = std::get_if<std::vector<gpu::GpuInventoryEntry>>(&local->inventory)) {
    co_return std::move(*entries);
  }
  const auto& error = std::get<std::string>(local->inventory);
  // An empty optional equals no string, so without a named error each inventory failure is logged.
  if (error != named_gpu_error) {
    log::warn(kStartupLocalStateLog, "could not inventory GPUs for durable LED replay", {{"error", error}});
  }
  co_return std::vector<gpu::GpuInventoryEntry>{};
}

}  // namespace gpuz
