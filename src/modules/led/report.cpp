/*
 * Builds the status line and the JSON report of the LED module from the shared registry, the
 * manifest and the GPU backend. A report uses the stored discovery snapshot when there is one.
 * Otherwise it answers at once with what the LED state holds, marks discovery as pending and, if a
 * task runner is present, starts one background discovery whose snapshot later reports will use.
 * The atomic running flag keeps discoveries started here from overlapping.
 */
#include "modules/led/report.hpp"

#include "config.hpp"
#include "gpu/async_gpu_backend.hpp"
#include "gpu/nvml_write_gate.hpp"
#include "node/manifest.hpp"
#include "rgb/lighting/durable.hpp"
#include "modules/led.hpp"
#include "modules/led/program.hpp"
#include "config.hpp"

#include <algorithm>

namespace gpuz::modules::led {

namespace {

// A missing backend and a failed listing both give an empty list, so callers cannot tell them from
// a node without GPUs.
std::vector<gpu::GpuInventoryEntry> inventory_or_empty(const gpu::GpuBackend* backend) {
  if (!backend) return {};
  auto listed = backend->gpu_inventory();
  if (!listed) return {};
  return std::move(listed).value();
}

// Unset options are left out rather than written as null; a speed of 0 is set and therefore
// appears.
Json effect_json(const LedEffectRequest& r) {
  Json e = Json::object();
  e["effect"] = r.effect;
  if (!r.colors.empty()) e["colors"] = rgb_list_to_hex(r.colors);
  if (r.speed) e["speed"] = *r.speed;
  if (r.brightness) e["brightness"] = *r.brightness;
  if (r.direction) e["direction"] = led_direction_name(*r.direction);
  return e;
}

// Clears the running flag when the last holder goes: after the discovery, after a
// failure in it, or when the task was dropped before it ran.
struct DiscoveryFlag {
  std::shared_ptr<std::atomic<bool>> running;
  // Share this object only through its shared_ptr: destroying a plain copy would clear the flag
  // while the work still runs.
  ~DiscoveryFlag() { running->store(false); }
};

awaitable<void> background_discovery(std::shared_ptr<DiscoveryFlag> flag, rgb::lighting::LedRuntimeRegistry reg,
                                     std::shared_ptr<const modules::LedModuleOptions> opts,
                                     std::vector<gpu::GpuInventoryEntry> inventory,
                                     std::filesystem::path manifest_path) {
  // The snapshot is stored last, so a report sees it only after the default preset was refreshed.
  // If a step throws, nothing is stored and a later report can try again.
  auto job = [flag, reg, opts, inventory = std::move(inventory), manifest_path] {
    rgb::LedDiscoverySnapshot snapshot = rgb::build_led_report(*reg.report_cache, *reg.hardware_lock, opts->hardware);
    rgb::lighting::refresh_default_preset(*reg.led_state, *reg.hardware_lock, inventory, snapshot, manifest_path,
                                opts->hardware);
    *reg.discovery->lock() = std::move(snapshot);
  };
  // Dropping the coroutine's own reference leaves the job as holder, so the flag clears when the
  // job is destroyed and not when this coroutine ends.
  flag.reset();
  co_await blocking(std::move(job));
}

}  // namespace

ModuleStatus led_status_of(bool process_runtime, bool root, const std::filesystem::path& manifest_path) {
  if (process_runtime) return ModuleStatus{"led", false, std::string(kLedProcessRuntimeDetail)};
  // An unreadable manifest counts as having no program. Root is tested first below, so a root
  // worker with a program configured still reports the native detail.
  auto manifest = read_node_manifest(manifest_path);
  const bool program = manifest && modules::led::led_binary_configured(manifest->ledBinary);
  if (root) return ModuleStatus{"led", true, std::string(kLedNativeDetail)};
  if (program) return ModuleStatus{"led", true, std::string(kLedProgramDetail)};
  return ModuleStatus{"led", false, std::string(kLedUnavailableDetail)};
}

ModuleStatus led_status(const ModuleContext& ctx) {
  return led_status_of(engine_runtime_name() == "process", gpu::running_as_root(), ctx.config.paths.manifest_path);
}

Json controllable_gpus_json(const rgb::LedDiscoverySnapshot& snapshot, const gpu::GpuBackend* backend) {
  return rgb::lighting::controllable_gpu_indices(snapshot, inventory_or_empty(backend));
}

Json active_locate_gpus_json(PoisonMutex<rgb::lighting::LedState>& state) {
  Json out = Json::array();
  auto s = state.lock();
  for (const auto& [index, entry] : s->activeLocates) out.push_back(index);  // the map is ordered
  return out;
}

Json last_effects_json(PoisonMutex<rgb::lighting::LedState>& state) {
  // The entries are copied under the lock and then sorted and converted outside it, which keeps
  // the lock short.
  std::vector<std::pair<std::uint32_t, LedEffectRequest>> effects;
  {
    auto s = state.lock();
    effects.assign(s->lastEffects.begin(), s->lastEffects.end());
  }
  std::stable_sort(effects.begin(), effects.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Json out = Json::array();
  for (const auto& [index, request] : effects) {
    Json e = Json::object();
    e["gpuIndex"] = index;
    e["effect"] = effect_json(request);
    out.push_back(std::move(e));
  }
  return out;
}

Json gpu_diagnostics_json(const rgb::LedDiscoverySnapshot& snapshot, const gpu::GpuBackend* backend) {
  if (!backend) return Json::array();
  return rgb::led_gpu_diagnostics(*backend, snapshot.cards);
}

Json led_module_report(const modules::LedModule& module, const ModuleContext& ctx) {
  const rgb::lighting::LedRuntimeRegistry& reg = module.registry();
  // Copies the snapshot, so the discovery lock is released before the backend is queried.
  std::optional<rgb::LedDiscoverySnapshot> snapshot = *reg.discovery->lock();
  const gpu::GpuBackend* backend = ctx.gpu ? ctx.gpu->backend().get() : nullptr;
  Json out = Json::object();
  if (snapshot) {
    out["controllableGpus"] = controllable_gpus_json(*snapshot, backend);
    out["activeLocateGpus"] = active_locate_gpus_json(*reg.led_state);
    out["lastEffects"] = last_effects_json(*reg.led_state);
    out["gpuDiagnostics"] = gpu_diagnostics_json(*snapshot, backend);
    return out;
  }
  // The task runner is tested first, because setting the flag with no task to clear it would block
  // later discoveries. exchange returns the old value, so of two simultaneous reports only the one
  // that gets false starts a discovery.
  if (ctx.tasks && !reg.discovery_running->exchange(true)) {
    std::shared_ptr<DiscoveryFlag> flag(new DiscoveryFlag{reg.discovery_running});
    ctx.tasks->spawn("led-discovery", background_discovery(std::move(flag), reg, module.options(),
                                                           inventory_or_empty(backend), ctx.config.paths.manifest_path));
  }
  out["activeLocateGpus"] = active_locate_gpus_json(*reg.led_state);
  out["lastEffects"] = last_effects_json(*reg.led_state);
  out["discoveryPending"] = true;
  return out;
}

}  // namespace gpuz::modules::led
