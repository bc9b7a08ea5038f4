/*
 * Keeps a fixed table of log target paths and checks a filter's target against it by a linear scan
 * that stops at the first entry the target equals or is a whole-element prefix of.
 */
#include "base/log_targets.hpp"

#include <iterator>

namespace gpuz::log {

namespace {
constexpr std::string_view kTargets[] = {
    "gpu_zorvane_worker",
    "gpu_zorvane_worker::appcontainer",
    "gpu_zorvane_worker::apply",
    "gpu_zorvane_worker::args_map",
    "gpu_zorvane_worker::benchmark",
    "gpu_zorvane_worker::cache",
    "gpu_zorvane_worker::cache::copy",
    "gpu_zorvane_worker::cache::eviction",
    "gpu_zorvane_worker::cache::origin",
    "gpu_zorvane_worker::cache::origin::nfs::seed",
    "gpu_zorvane_worker::connection",
    "gpu_zorvane_worker::engine_metrics",
    "gpu_zorvane_worker::enroll",
    "gpu_zorvane_worker::gateway",
    "gpu_zorvane_worker::gpu_reintegration",
    "gpu_zorvane_worker::handover",
    "gpu_zorvane_worker::health",
    "gpu_zorvane_worker::identity",
    "gpu_zorvane_worker::launch",
    "gpu_zorvane_worker::led",
    "gpu_zorvane_worker::model_import",
    "gpu_zorvane_worker::modules::bench",
    "gpu_zorvane_worker::modules::cache::eviction",
    "gpu_zorvane_worker::modules::discovery_relay",
    "gpu_zorvane_worker::modules::docker",
    "gpu_zorvane_worker::modules::led",
    "gpu_zorvane_worker::modules::selfupdate",
    "gpu_zorvane_worker::process_runtime",
    "gpu_zorvane_worker::proxycontainer",
    "gpu_zorvane_worker::renewal",
    "gpu_zorvane_worker::selfupdate",
    "gpu_zorvane_worker::staging",
    "gpu_zorvane_worker::staging::chunked",
    "gpu_zorvane_worker::staging::image",
    "gpu_zorvane_worker::staging::model",
    "gpu_zorvane_worker::staging::operations",
    "gpu_zorvane_worker::staging::origin",
    "gpu_zorvane_worker::staging::plan",
    "gpu_zorvane_worker::staging::seed",
    "gpu_zorvane_worker::staging::stage_resources",
    "gpu_zorvane_worker::task",
    "gpu_zorvane_worker::weights",
    "gpu_zorvane_worker::xid_journal",
};
}  // namespace

// The span points into the constant table, which has static storage, so it stays valid for the
// whole run.
std::span<const std::string_view> program_targets() { return kTargets; }

bool names_a_program_target(std::string_view target) {
  for (std::string_view t : kTargets) {
    // A target longer than the entry also fails here, since `substr` stops at the entry's end;
    // past this line `target.size()` is at most `t.size()`, so the next `substr` cannot throw.
    if (t.substr(0, target.size()) != target) continue;
    // The prefix must end at "::": "gpu_zorvane_worker::stag" is followed by "in" and fails, as
    // does an empty target, followed by "gp".
    if (t.size() == target.size() || t.substr(target.size(), 2) == "::") return true;
  }
  return false;
}

}  // namespace gpuz::log
