// The "apply" subcommand: applies the manifest's host application container once.
#include "base/with_task_group.hpp"
#include "base/log.hpp"
#include "config.hpp"
#include "entry.hpp"
#include "node/manifest.hpp"
#include "workloads/hostapp/apply.hpp"
#include "workloads/hostapp/proxy.hpp"
#include "selfupdate/marker.hpp"
#include "node_lock.hpp"

namespace gpuz {

namespace {
constexpr std::string_view kApplyManifestUnreadable =
    "apply reads the node manifest, which cannot be read; install one with `gpu-zorvane-worker install-manifest "
    "--from FILE`";
}  // namespace

awaitable<WorkerResult<void>> run_apply_subcommand(const Args&) {
  // A one-shot run does not watch the probation through, the daemon does: the
  // group ends it as soon as the start is counted.
  TaskGroup probation;
  auto guard = co_await with_task_group(
      probation, gpuz::selfupdate::guard_crash_loop(gpuz::selfupdate::GuardedStart::Apply, node_lock_path(), probation));
  if (!guard.proceed) co_return Err{WorkerError::crash_loop_rolled_back()};
  const NodePaths paths = read_node_paths();
  const auto& path = paths.manifest_path;
  auto manifest = co_await blocking([&] { return load_node_manifest(path); });
  if (!manifest) {
    // The error line says what failed; this one where, and how a node gets one.
    log::error("gpu_zorvane_worker::apply", kApplyManifestUnreadable,
               {{"path", path.string()}, {"error", manifest.error().message()}});
    // The closing line is what a script's caller reads: it names the file too. A
    // plain worker node has no manifest, and so nothing to apply.
    std::string text = fmt::format("cannot read manifest {}: {}", path.string(), manifest.error().message());
    if (manifest.error().is_not_found()) text += " \u2014 a plain worker node has no manifest and nothing to apply";
    co_return Err{WorkerError::config(std::move(text))};
  }
  if (!is_non_blank(manifest->image)) {
    co_return Err{WorkerError::config("manifest declares no app container \u2014 this is a worker node, nothing to apply")};
  }
  const auto& runtime_dir = paths.runtime_dir;
  auto applied = co_await blocking([&] { return workloads::appcontainer::apply_app_container_for_command(*manifest, runtime_dir); });
  if (!applied) co_return Err{WorkerError::config(applied.error())};
  auto line = json::dump_compact(applied->result);
  if (!line) co_return Err{WorkerError::config(line.error())};
  std::fputs((*line + "\n").c_str(), stdout);
  std::fflush(stdout);
  // A retired proxy generation drains before the run ends, so that no old
  // generation outlives its window unwatched.
  if (applied->draining) {
    log::info("gpu_zorvane_worker::apply", "watching the retired proxy generation drain",
              {{"container", *applied->draining}, {"timeout_secs", applied->drain_timeout.count()}});
    co_await workloads::proxycontainer::wait_proxy_drain({}, *applied->draining, applied->drain_timeout);
  }
  co_return WorkerResult<void>{};
}

}  // namespace gpuz
