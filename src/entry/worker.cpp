#include "entry/worker.hpp"

#include "base/latest.hpp"
#include "base/log.hpp"
#include "base/running_tasks.hpp"
#include "base/task_group.hpp"
#include "benchmark/engine.hpp"
#include "benchmark/live_sessions.hpp"
#include "benchmark/run/run.hpp"
#include "node/build_info.hpp"
#include "selfupdate/update_key.hpp"
#include "config.hpp"
#include "connection.hpp"
#include "enroll.hpp"
#include "gpu/async_gpu_backend.hpp"
#include "gpu/nvml_write_gate.hpp"
#include "handover/env.hpp"
#include "health.hpp"
#include "identity.hpp"
#include "enroll/startup_enroll.hpp"
#include "entry/shutdown_signals.hpp"
#include "entry/startup_checks.hpp"
#include "node/manifest.hpp"
#include "rgb/lighting/startup.hpp"
#include "cache/startup_local_state.hpp"
#include "error/panic_hook.hpp"
#include "monitor/xid_journal.hpp"
#include "monitor/xid_listener.hpp"
#include "net/tls/tls_context.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace gpuz {

namespace {

constexpr std::string_view kWorkerLog = "gpu_zorvane_worker";

// What a worker started as another user is told: what is off, and that whatever else
// needs root fails too. With the default folders that is the node's own identity, so
// such a worker does not serve at all.
constexpr std::string_view kNotRootWarning =
    "not running as root (euid != 0) \u2014 GPU clock/power control (NVML writes) and native LED locate are "
    "DISABLED, and whatever else needs root fails: the node's identity and state under /etc/gpu-zorvane, "
    "/var/lib/gpu-zorvane and /run/gpu-zorvane (unless settings move them to folders this user may write), the "
    "Docker engine (unless this user may use its socket) and a self-update. Run the worker as root.";

// The GPU backend, published once the node's start-up is done.
using StartedGpu = LatestValue<std::optional<std::shared_ptr<gpu::GpuBackend>>>;

awaitable<std::shared_ptr<gpu::GpuBackend>> gpu_once_started(StartedGpu::Reader started) {
  for (;;) {
    if (auto gpu = started.peek().first) co_return *gpu;
    if (!co_await started.changed()) break;
  }
  // The start-up ended without finishing: the worker is ending, and this task with it.
  for (;;) co_await sleep_for(std::chrono::hours(24));
}

awaitable<void> run_link_into(WorkerConfig config, StartedGpu::Reader started, std::optional<WorkerIdentity> identity,
                              std::shared_ptr<std::optional<WorkerError>> out) {
  GpuOnceStarted once_started = [started] { return gpu_once_started(started); };
  // One await per branch of an if: a conditional expression whose arms await has
  // its result destroyed twice by the compiler this daemon builds with.
  if (identity) {
    WorkerError e = co_await run_controller_link_beside_startup(std::move(config), std::move(once_started),
                                                                std::move(*identity));
    out->emplace(std::move(e));
    co_return;
  }
  std::shared_ptr<gpu::GpuBackend> gpu = co_await once_started();
  WorkerError e = co_await run_controller_link(std::move(config), std::move(gpu));
  out->emplace(std::move(e));
}

// An identity folder that holds a node identity which cannot be read ends the
// daemon; the error names the file, this line the folder and the way out.
constexpr std::string_view kUnreadableIdentity =
    "the node identity cannot be read: repair the file the error names, or remove the identity folder and enroll "
    "the node again (gpu-zorvane-worker enroll --controller wss://HOST:PORT --token-stdin)";

void log_unreadable_identity(const std::filesystem::path& dir, const WorkerError& e) {
  if (e.kind() != WorkerError::Kind::IdentityStore) return;
  log::error(kWorkerLog, kUnreadableIdentity, {{"path", dir.string()}, {"error", e.message()}});
}

// The first TLS context of a process costs milliseconds (the TLS library loads its
// configuration and algorithms once); one made and dropped beside the start-up
// spares the controller connection that wait.
awaitable<void> warm_up_tls() {
  co_await blocking([] { (void)net::make_tls_client_context(); });
}

// How long the end of the process waits for its tasks to stop after aborting them.
constexpr auto kShutdownJoinLimit = std::chrono::seconds(10);
// How long the start-up waits for the removal of benchmark engines an earlier
// process left; a Docker engine that does not answer in that time is left alone.
constexpr auto kLeftoverEngineSweepLimit = std::chrono::seconds(20);

awaitable<void> sweep_leftover_bench_engines(std::filesystem::path runtime_dir) {
  (void)co_await benchmark::remove_leftover_bench_engines(std::move(runtime_dir), benchmark::local_bench_docker());
}

// What the start-up and the controller link leave for the end of the worker.
struct WorkerRun {
  std::optional<WorkerResult<void>> result;
  std::exception_ptr escaped;
  // The removal of the engines an earlier process left, with the time it may take.
  std::optional<TaskHandle> engine_sweep;
  Clock::time_point engine_sweep_deadline;
};

// Waits for the leftover-engine sweep within its bound: one half done leaves an
// engine on GPUs nobody frees, or a ledger that no longer matches what runs.
awaitable<void> finish_engine_sweep(const WorkerRun& run) {
  if (!run.engine_sweep) co_return;
  const auto left = std::max<Clock::duration>(run.engine_sweep_deadline - Clock::now(), Clock::duration::zero());
  (void)co_await with_timeout(left, run.engine_sweep->join());
}

awaitable<WorkerResult<void>> run_worker_in(TaskGroup& owned, ShutdownSignals& signals, WorkerRun& run) {
  // The TLS library's one-time set-up runs beside the hashing of the executable, so
  // that the controller connection does not wait for it.
  owned.spawn("tls-warm-up", warm_up_tls());

  // The build identity. Hashing the executable is file work: off the scheduler.
  auto info = co_await blocking([] { return collect_build_info(); });
  if (!info) co_return Err{std::move(info).error()};
  log::info(kWorkerLog, "worker starting",
            {{"version", info->buildId},
             {"build_profile", debug_build_profile(info->buildProfile)},
             {"built_at", info->builtAt},
             {"commit", info->commit},
             {"dirty", info->dirty},
             {"artifact_sha256", info->artifactSha256},
             {"protocol_revision", info->protocolRevision},
             {"release_key", gpuz::selfupdate::release_key_id_for_log()}});

  // Every panic from here on becomes an error report before its usual output.
  install_panic_hook_once();

  // The configuration, and every configured controller address checked before
  // anything touches the hardware. The node-id file may sit in a shared directory:
  // its I/O runs on the blocking pool, with the read of the node identity.
  auto read = co_await blocking([] {
    WorkerConfig c = read_worker_config();
    auto id = load_usable_worker_identity(c.paths.identity_dir);
    return std::make_pair(std::move(c), std::move(id));
  });
  WorkerConfig config = std::move(read.first);
  const std::filesystem::path identity_dir = config.paths.identity_dir;
  // A node with an identity (or one it cannot read) stops on SIGTERM, SIGINT and
  // SIGHUP wherever its start-up stands; a node without one waits for enrollment with
  // the signals' default action, and decides that only once its start-up is done.
  const bool awaits_enrollment = !read.second && read.second.error().kind() == WorkerError::Kind::NotEnrolled;
  if (!awaits_enrollment) signals.stop_on_signal();
  for (const auto& url : config.controller_urls) {
    if (auto r = validate_controller_url(url); !r) co_return Err{std::move(r).error()};
  }
  co_await report_startup_fallbacks(config.paths.manifest_path);

  // An enrolled node opens its controller connection beside the rest of its start-up
  // (the GPUs, the local state, the saved LED effects); the link says nothing to the
  // controller before the start-up is done. A node without a readable identity
  // settles that after the start-up (enrolling when it has none).
  // A benchmark engine outlives its session only when an earlier process ended
  // without taking it away: it holds GPUs nobody frees, so it goes before the
  // controller can start a session here. A replacement that takes over from a
  // running generation leaves them: they are its predecessor's, still measuring.
  if (!handover::read_handover_env()) {
    // The job files and harness copies of runs an earlier process left, before
    // any session of this one can make its own.
    auto sweep_files = [runtime_dir = config.paths.runtime_dir] {
      const auto stage_dirs = benchmark::harness_sources_from_env(runtime_dir).stage_dirs;
      (void)benchmark::remove_leftover_bench_run_files(runtime_dir, stage_dirs);
    };
    co_await blocking(std::move(sweep_files));
    run.engine_sweep_deadline = Clock::now() + kLeftoverEngineSweepLimit;
    run.engine_sweep = owned.spawn("bench-engine-sweep", sweep_leftover_bench_engines(config.paths.runtime_dir));
  }

  auto started = StartedGpu::make(std::nullopt);
  auto link_result = std::make_shared<std::optional<WorkerError>>();
  std::optional<TaskHandle> link;
  if (read.second) {
    link = owned.spawn("controller-link",
                       run_link_into(config, started.subscribe(), std::move(read.second).value(), link_result));
  }

  // The GPU backend; a missing library only leaves its reason in every answer.
  std::shared_ptr<gpu::GpuBackend> gpu = co_await gpu::create_nvml_gpu_backend_async();
  std::optional<std::string> gpu_error;  // named here once, not again by the LED replay
  {
    gpu::AsyncGpuBackend async(gpu);
    auto count = co_await async.device_count();
    if (count) {
      log::info(kWorkerLog, "gpu probe", {{"node_id", config.node_id}, {"gpu_count", *count}});
    } else {
      gpu_error = count.error();
      log::info(kWorkerLog, "gpu probe", {{"node_id", config.node_id}, {"gpu_count", 0}, {"gpu_error", *gpu_error}});
    }
  }

  // Privileges.
  if (!gpu::running_as_root()) {
    log::warn(kWorkerLog, kNotRootWarning);
  }

  // The local models folder, settled and remembered; the GPU inventory serves the
  // replay of saved LED effects.
  auto led_inventory = co_await settle_local_state_at_startup(config.paths.manifest_path, gpu, gpu_error);

  // Saved LED effects back on the cards before the controller can order anything;
  // the default preset for the other cards follows in the background.
  co_await rgb::lighting::start_led_control(config.paths.manifest_path, std::move(led_inventory), owned);

  // The Xid journal of this boot, then its listener thread; without the thread the
  // journal only holds what was loaded.
  {
    std::filesystem::path journal_path = xid_journal_path(config.paths.manifest_path);
    auto load_journal = [journal_path] { load_xid_journal(journal_path); };
    co_await blocking(std::move(load_journal));
    if (auto started = start_xid_journal_thread(journal_path); !started) {
      log::warn(kWorkerLog, "could not start the Xid journal listener", {{"error", started.error()}});
    }
  }

  // The health endpoint lives for the whole process.
  owned.spawn("health-endpoint", run_health_endpoint(config.health_bind, config.health_port));

  // A node whose identity could not be read at the start (the link waits for none):
  // without one it enrolls now; any other failure ends the daemon.
  if (!link) {
    WorkerError unread = std::move(read.second).error();
    if (unread.kind() != WorkerError::Kind::NotEnrolled) {
      log_unreadable_identity(identity_dir, unread);
      co_return Err{std::move(unread)};
    }
    // Enrollment at start-up. The signals are not caught while it waits:
    // SIGTERM, SIGINT and SIGHUP end the process by their default action (one that came
    // during the start-up does so now). Only after a refused tokenless enrollment
    // are they caught again, and the first one ends the daemon quietly. The sweep of
    // leftover engines is over by then: the default action would cut it anywhere.
    co_await finish_engine_sweep(run);
    signals.leave_to_default_action();
    StopWait stop = [&signals] {
      signals.end_on_signal();
      return signals.end_requested();
    };
    auto enrolled = co_await enroll_at_startup(config, gpu, std::move(stop));
    if (!enrolled) co_return Err{std::move(enrolled).error()};
    if (*enrolled == StartupEnrollment::Stopped) co_return WorkerResult<void>{};
    signals.stop_on_signal();
  }

  co_await finish_engine_sweep(run);
  // The start-up is done: the link may speak to the controller.
  started.set(gpu);
  if (!link) {
    link = owned.spawn("controller-link",
                       run_link_into(std::move(config), started.subscribe(), std::nullopt, link_result));
  }
  // The controller link only ever ends with an error; a stop signal drops it
  // wherever it stands (see `run_worker`).
  co_await link->join();
  if (*link_result) {
    log_unreadable_identity(identity_dir, **link_result);
    co_return Err{std::move(**link_result)};
  }
  // The task panicked (the panic hooks have reported it): never a success.
  co_return Err{WorkerError::io("the controller link task failed")};
}

awaitable<void> run_worker_into(TaskGroup& owned, ShutdownSignals& signals, std::shared_ptr<WorkerRun> run) {
  // Kept for the end of the worker, which rethrows it; when the stop aborted the
  // task, the stop decides the result instead.
  try {
    run->result.emplace(co_await run_worker_in(owned, signals, *run));
  } catch (...) {
    run->escaped = std::current_exception();
  }
}

}  // namespace

awaitable<WorkerResult<void>> run_worker(ShutdownSignals& signals) {
  TaskGroup owned;
  name_task_group(owned, "worker");
  auto run = std::make_shared<WorkerRun>();
  // The start-up and then the controller link, against the stop signal: a stop
  // ends the worker at any moment of either, as it ends the session. Not a task
  // of `owned`, which it spawns into from its first step (a group's spawn may run
  // the new task at once, under the group's lock); the end of the worker stops it
  // with every other task.
  TaskHandle body = spawn("worker", run_worker_into(owned, signals, run));
  bool stopped = false;
  {
    using namespace asio::experimental::awaitable_operators;
    auto first = co_await (body.join() || signals.stop_requested());
    stopped = first.index() == 1;
  }
  if (stopped) {
    log::info(kWorkerLog, "shutting down");
    body.abort();
  }
  // Every task of the process is asked to stop and waited for, within one limit: a
  // task stuck in a blocking job must not keep the process from ending.
  co_await asio::this_coro::reset_cancellation_state();
  // A sweep of leftover engines under way is let finish within its bound.
  co_await finish_engine_sweep(*run);
  // Benchmark sessions first, while the controller link still carries their
  // completions: each is cancelled and removes its engine within a bound.
  co_await benchmark::stop_bench_sessions_for_exit();
  co_await stop_every_task(owned, kShutdownJoinLimit);
  if (stopped) co_return WorkerResult<void>{};
  if (run->escaped) std::rethrow_exception(run->escaped);
  // Ended without a result and without an exception: a panic the hooks reported.
  if (!run->result) co_return Err{WorkerError::io("the worker task failed")};
  co_return std::move(*run->result);
}

awaitable<void> stop_every_task(TaskGroup& owned, Clock::duration limit) {
  const Clock::time_point deadline = Clock::now() + limit;
  auto left = [deadline] { return std::max<Clock::duration>(deadline - Clock::now(), Clock::duration::zero()); };
  (void)co_await owned.close_within(limit);
  // A task spawned outside the worker's groups (or left behind by a group whose
  // close gave up) ends with the process all the same: asked to stop, then waited
  // for within what is left of the limit. One already stopping is not asked again:
  // a second request would cut short the stopping of its own tasks.
  std::vector<RunningTask> rest = running_tasks();
  for (const auto& t : rest)
    if (!t.aborted) t.task.abort();
  for (const auto& t : rest) (void)co_await with_timeout(left(), t.task.join());
  // Whatever still runs is named, with its owner: a blocking job that cannot be
  // interrupted, or a task that does not heed its abort.
  if (auto still = running_tasks(); !still.empty()) {
    log::warn(kWorkerLog, "tasks still running at exit",
              {{"count", still.size()}, {"tasks", describe_running_tasks(still)}});
  }
}

}  // namespace gpuz
