#include "worker.hpp"

#include "base/log.hpp"
#include "base/task.hpp"
#include "build_info.hpp"
#include "config.hpp"
#include "health.hpp"

#include <csignal>

namespace gpuz {

namespace {
constexpr std::string_view kTarget = "gpu_zorvane_worker";
}

awaitable<void> wait_for_shutdown_signal() {
  asio::signal_set signals(co_await asio::this_coro::executor, SIGTERM, SIGINT);
  co_await signals.async_wait(use_awaitable);
}

awaitable<WorkerResult<void>> run_worker() {
  auto info = collect_build_info();
  if (!info) co_return Err{std::move(info).error()};
  log::info(kTarget, "worker starting",
            {{"version", info->buildId},
             {"build_profile", debug_build_profile(info->buildProfile)},
             {"built_at", info->builtAt},
             {"commit", info->commit},
             {"dirty", info->dirty},
             {"artifact_sha256", info->artifactSha256},
             {"protocol_revision", info->protocolRevision}});
  WorkerConfig config = read_worker_config();
  log::info(kTarget, "configuration read",
            {{"node_id", config.node_id}, {"controllers", config.controller_urls.size()}});
  // Lives for the whole process; shutdown does not wait for it.
  TaskHandle health = spawn("health-endpoint", run_health_endpoint(config.health_bind, config.health_port));
  co_await wait_for_shutdown_signal();
  log::info(kTarget, "shutting down");
  co_return WorkerResult<void>{};
}

}  // namespace gpuz
