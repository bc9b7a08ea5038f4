// The "apply" subcommand: applies the manifest's host application container once.
#include "base/with_task_group.hpp"
#include "config.hpp"
#include "entry.hpp"
#include "manifest.hpp"
#include "modules/selfupdate/marker.hpp"
#include "node_lock.hpp"

namespace gpuz {

awaitable<WorkerResult<void>> run_apply_subcommand(const Args&) {
  // A one-shot run does not watch the probation through, the daemon does: the
  // group ends it as soon as the start is counted.
  TaskGroup probation;
  auto guard = co_await with_task_group(
      probation, modules::guard_crash_loop(modules::GuardedStart::Apply, node_lock_path(), probation));
  if (!guard.proceed) co_return Err{WorkerError::crash_loop_rolled_back()};
  const NodePaths paths = read_node_paths();
  const auto& path = paths.manifest_path;
  auto manifest = co_await blocking([&] { return load_node_manifest(path); });
  if (!manifest) co_return Err{WorkerError::config(fmt::format("cannot read manifest: {}", manifest.error().message()))};
  if (!is_non_blank(manifest->image)) {
    co_return Err{WorkerError::config("manifest declares no app container \u2014 this is a worker node, nothing to apply")};
  }
  co_return Err{WorkerError::config("the host application container is not available in this build")};
}

}  // namespace gpuz
