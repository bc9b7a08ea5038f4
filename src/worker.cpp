#include "worker.hpp"

#include "base/log.hpp"
#include "base/task.hpp"
#include "build_info.hpp"
#include "config.hpp"
#include "connection.hpp"
#include "enroll.hpp"
#include "gpu/async_gpu_backend.hpp"
#include "gpu/nvml_write_gate.hpp"
#include "health.hpp"
#include "identity.hpp"
#include "manifest.hpp"
#include "startup_local_state.hpp"
#include "enroll/startup_enroll.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <csignal>

namespace gpuz {

namespace {

constexpr std::string_view kTarget = "gpu_zorvane_worker";

awaitable<void> run_link_into(WorkerConfig config, std::shared_ptr<gpu::GpuBackend> gpu,
                              std::shared_ptr<std::optional<WorkerError>> out) {
  WorkerError e = co_await run_controller_link(std::move(config), std::move(gpu));
  out->emplace(std::move(e));
}

}  // namespace

awaitable<void> wait_for_shutdown_signal() {
  asio::signal_set signals(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  signals.add(SIGTERM, ec);
  // Without a listener the wait never completes (the default action still ends the
  // process on that signal).
  constexpr auto forever = std::chrono::hours(24 * 365 * 100);
  if (ec) co_await sleep_for(forever);
  signals.add(SIGINT, ec);
  if (ec) co_await sleep_for(forever);
  co_await signals.async_wait(use_awaitable);
}

awaitable<WorkerResult<void>> run_worker() {
  // 1. Build identity.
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

  // 3, 4. Configuration, and every configured controller address checked before
  // anything touches the hardware.
  WorkerConfig config = read_worker_config();
  for (const auto& url : config.controller_urls) {
    if (auto r = validate_controller_url(url); !r) co_return Err{std::move(r).error()};
  }

  // 5. The GPU backend; a missing library only leaves its reason in every answer.
  std::shared_ptr<gpu::GpuBackend> gpu = co_await gpu::create_nvml_gpu_backend_async();
  {
    gpu::AsyncGpuBackend async(gpu);
    auto count = co_await async.device_count();
    if (count) {
      log::info(kTarget, "gpu probe", {{"node_id", config.node_id}, {"gpu_count", *count}});
    } else {
      log::info(kTarget, "gpu probe", {{"node_id", config.node_id}, {"gpu_count", 0}, {"gpu_error", count.error()}});
    }
  }

  // 6. Privileges.
  if (!gpu::running_as_root()) {
    log::warn(kTarget,
              "not running as root (euid != 0) \u2014 GPU clock/power control (NVML writes) and native LED locate are "
              "DISABLED. Run the worker as root to pin NVIDIA clock frequency; monitoring and model serving still "
              "work.");
  }

  // The local models folder, settled and remembered; the GPU inventory serves the
  // replay of saved LED effects.
  [[maybe_unused]] auto led_inventory = co_await settle_local_state_at_startup(node_manifest_path(), gpu);

  // 10. The health endpoint lives for the whole process; shutdown does not wait for it.
  TaskHandle health = spawn("health-endpoint", run_health_endpoint(config.health_bind, config.health_port));

  // 11. The node identity.
  auto load_job = [] { return load_worker_identity(identity_dir()); };
  auto identity = co_await blocking(std::move(load_job));
  if (!identity) {
    if (identity.error().kind() != WorkerError::Kind::NotEnrolled) co_return Err{std::move(identity).error()};
    // 12. Enrollment at start-up. No signal handler is installed while it waits:
    // SIGTERM and SIGINT end the process by their default action. Only after a
    // refused tokenless enrollment does it wait for one, and then ends quietly.
    StopWait stop = [] { return wait_for_shutdown_signal(); };
    auto enrolled = co_await enroll_at_startup(config, gpu, std::move(stop));
    if (!enrolled) co_return Err{std::move(enrolled).error()};
    if (*enrolled == StartupEnrollment::Stopped) co_return WorkerResult<void>{};
  }

  // 13. The controller link against the termination signals. The link only ever
  // ends with an error; a signal drops it wherever it stands.
  auto link_result = std::make_shared<std::optional<WorkerError>>();
  TaskHandle link = spawn("controller-link", run_link_into(std::move(config), gpu, link_result));
  using namespace asio::experimental::awaitable_operators;
  auto first = co_await (link.join() || wait_for_shutdown_signal());
  if (first.index() == 0) {
    if (*link_result) co_return Err{std::move(**link_result)};
    // The task panicked (the panic hooks have reported it): never a success.
    co_return Err{WorkerError::io("the controller link task failed")};
  }
  log::info(kTarget, "shutting down");
  link.abort();
  co_return WorkerResult<void>{};
}

}  // namespace gpuz
