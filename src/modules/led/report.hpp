// What the `led` module tells the router and the host status: whether LED commands
// can be served on this node, and the LED object of the host status (controllable
// GPUs, active locates, last effects, the per-GPU diagnostics), with the first
// discovery of the process started in the background by the first report.
#pragma once

#include "gpu/gpu_backend.hpp"
#include "module.hpp"
#include "rgb/lighting/led_state.hpp"

#include <filesystem>

namespace gpuz::modules {
class LedModule;
}  // namespace gpuz::modules

namespace gpuz::modules::led {

inline constexpr std::string_view kLedProcessRuntimeDetail = "i2c controls unavailable in process runtime";
inline constexpr std::string_view kLedNativeDetail = "native i2c RGB locate (ENE/MSI/Gigabyte/EVGA/PNY/Galax/Colorful)";
inline constexpr std::string_view kLedProgramDetail = "manifest ledBinary fallback (native i2c locate unavailable)";
inline constexpr std::string_view kLedUnavailableDetail =
    "unavailable: no native i2c RGB locate and no ledBinary configured";

// The availability line from the facts it depends on; reads the manifest only
// when the engine runtime is not "process".
ModuleStatus led_status_of(bool process_runtime, bool root, const std::filesystem::path& manifest_path);
// The same for this process. Reads a file: call it off the scheduler.
ModuleStatus led_status(const ModuleContext& ctx);

// The members of the LED object. Each reads the GPU inventory itself where it needs
// it (an absent backend or a failed read counts as no GPUs) and holds one lock only
// while copying. Blocking.
Json controllable_gpus_json(const rgb::LedDiscoverySnapshot& snapshot, const gpu::GpuBackend* backend);
Json active_locate_gpus_json(PoisonMutex<rgb::lighting::LedState>& state);
Json last_effects_json(PoisonMutex<rgb::lighting::LedState>& state);
Json gpu_diagnostics_json(const rgb::LedDiscoverySnapshot& snapshot, const gpu::GpuBackend* backend);

// The LED object of the host status. Without a snapshot yet, starts one background
// discovery (never two at once) in the session's group and reports
// "discoveryPending". Blocking; never fails.
Json led_module_report(const modules::LedModule& module, const ModuleContext& ctx);

}  // namespace gpuz::modules::led
