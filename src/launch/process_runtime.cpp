/*
 * Runs an inference engine as a child process and reports it running once its health path answers
 * 2xx. Stale workloads are reaped and the image, command and state path checked before the spawn,
 * so a failure there leaves no new engine behind. After the spawn the engine sits in the shared
 * process-workload table, under that table's mutex, and the polling loop finds the child there by
 * its id. Polling ends when the engine turns healthy, exits or outlasts its deadline.
 */
#include "launch/process_runtime.hpp"

#include "base/sync.hpp"
#include "base/task.hpp"
#include "base/text/utf8.hpp"
#include "workloads/process/supervision.hpp"
#include "workloads/workload_gpus.hpp"

#include <fmt/format.h>

#include <signal.h>

namespace gpuz::launch {

namespace {

// Stops the engine when the launch is dropped between its spawn and its end:
// nothing else would ever stop it, and it would keep its port and GPUs.
struct SpawnedEngineGuard {
  std::string workload_id;
  // Cleared by each launch path that settles the engine itself, so the destructor neither repeats
  // a stop nor ends a healthy engine.
  bool armed = true;
  explicit SpawnedEngineGuard(std::string id) : workload_id(std::move(id)) {}
  SpawnedEngineGuard(const SpawnedEngineGuard&) = delete;
  SpawnedEngineGuard& operator=(const SpawnedEngineGuard&) = delete;
  ~SpawnedEngineGuard() {
    // A destructor cannot await, so the stop runs as a task of its own.
    if (armed) spawn("process-launch-cleanup", workloads::stop_process_workload(workload_id, false));
  }
};

// Gives nothing for a missing entry, an entry without a child, a failed wait or a child still
// running; the launch loop then goes on to its health probe.
std::optional<ProcessExitStatus> exit_of(const std::string& id) {
  auto& table = workloads::process_workload_table();
  std::lock_guard lk(table.m);
  auto it = table.entries.find(id);
  if (it == table.entries.end() || !it->second.child) return std::nullopt;
  auto r = it->second.child->try_wait();
  if (!r || !*r) return std::nullopt;
  return **r;
}

}  // namespace

std::optional<workloads::ProcessSpawnRequest> process_spawn_request(std::string_view engine_command, const EngineLaunchSpec& spec) {
  auto words = split_unicode_space(engine_command);
  if (words.empty()) return std::nullopt;
  workloads::ProcessSpawnRequest req;
  // The command "serve --fast" with launch arguments "--port", "8001" gives program "serve" and
  // arguments "--fast", "--port", "8001".
  req.program = words.front();
  req.args.assign(words.begin() + 1, words.end());
  req.args.insert(req.args.end(), spec.command.begin(), spec.command.end());
  for (const auto& entry : spec.env) {
    auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    // "A=b=c" becomes name "A" and value "b=c"; "A=" gives an empty value.
    req.env.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
  }
  req.gpus = workloads::gpu_list_text(spec.gpu_ids);
  return req;
}

awaitable<EngineLaunchOutcome> ProcessEngineRuntime::launch(EngineLaunchSpec spec,
                                                             std::shared_ptr<const ModuleContext> ctx) const {
  co_return co_await launch_process_engine(command_, std::move(spec), std::move(ctx));
}

awaitable<EngineLaunchOutcome> launch_process_engine(std::string engine_command, EngineLaunchSpec spec,
                                                     std::shared_ptr<const ModuleContext> ctx) {
  const auto runtime_dir = ctx->config.paths.runtime_dir;
  auto reaped = co_await workloads::reap_stale_process_workloads(runtime_dir);
  if (!reaped) co_return Err{EngineLaunchError::internal(reaped.error().message, reaped.error().kind_code())};
  if (auto image = workloads::check_process_engine_image(spec.image); !image)
    co_return Err{EngineLaunchError::internal(image.error().display(), 6)};
  auto req = process_spawn_request(engine_command, spec);
  if (!req) co_return Err{EngineLaunchError::internal("process engine command is empty", 6)};
  // Known before the engine runs: without a state file no later worker could kill it.
  auto state_file = workloads::process_state_path(runtime_dir);
  if (!state_file) co_return Err{EngineLaunchError::internal(state_file.error().message, state_file.error().kind_code())};

  auto spawned = workloads::spawn_process_engine(*req);
  if (!spawned) co_return Err{EngineLaunchError::internal(fmt::format("spawn engine process: {}", spawned.error().message), 6)};
  const int pid = spawned->child->pid();
  const std::string id = fmt::format("process-{}", pid > 0 ? pid : 0);
  workloads::claim_process_gpus(id, req->gpus);
  {
    workloads::ProcessWorkload w;
    w.child = spawned->child;
    w.spawn = *req;
    w.name = spec.workload_name;
    w.engine = spec.engine_name;
    w.engine_image = spec.image_label;
    w.state_file = *state_file;
    w.pgid = static_cast<std::uint32_t>(pid);
    w.leader_start = workloads::process_start_time(std::to_string(pid));
    w.output = spawned->output;
    w.context = ctx;
    w.port = spec.port;
    auto& table = workloads::process_workload_table();
    std::lock_guard lk(table.m);
    // Replaces an entry left under a reused pid. The block closes here so the mutex is not held
    // across the awaits below.
    table.entries.insert_or_assign(id, std::move(w));
  }
  // No await lies between the spawn and this line, so the launch cannot be dropped there before
  // the guard exists.
  SpawnedEngineGuard guard(id);

  if (auto persisted = co_await workloads::persist_process_state(*state_file); !persisted) {
    guard.armed = false;
    co_await workloads::stop_process_workload(id, false);
    co_return Err{EngineLaunchError::internal(persisted.error().message, persisted.error().kind_code())};
  }

  const auto deadline = Clock::now() + spec.health_timeout;
  for (;;) {
    // Checked before the probe, so a dead engine is reported with its exit status and output even
    // if something else answers on its port.
    if (auto exit = exit_of(id)) {
      guard.armed = false;
      // Processes the engine started can outlive it and hold its output open; killing the group
      // lets the wait below reach the end.
      workloads::kill_process_group(pid, SIGKILL);
      co_await workloads::wait_for_output_end(*spawned->output, std::chrono::seconds(2));
      const std::string output = workloads::read_output_ring(*spawned->output);
      mark_workload_released(id);
      {
        auto& table = workloads::process_workload_table();
        std::lock_guard lk(table.m);
        // The state write that follows may fail without notice, so the engine's exit stays the
        // reported error.
        table.entries.erase(id);
      }
      (void)co_await workloads::persist_process_state(*state_file);
      co_return Err{EngineLaunchError::failed(
          fmt::format("engine process exited ({}); logs (tail): {}", exit_status_text(*exit), output))};
    }
    auto status = co_await probe_engine_health("127.0.0.1", spec.port, spec.health_path);
    if (status && *status >= 200 && *status <= 299) {
      guard.armed = false;
      workloads::start_process_supervision(id, ctx);
      co_return EngineLaunchResult{id, "127.0.0.1"};
    }
    // Tested after the probe, so even a zero timeout gets one attempt and a late 2xx still counts.
    if (Clock::now() >= deadline) {
      guard.armed = false;
      const std::string output = workloads::read_output_ring(*spawned->output);
      co_await workloads::stop_process_workload(id, false);
      co_return Err{EngineLaunchError::failed(fmt::format("engine health check timed out; logs (tail): {}", output))};
    }
    co_await sleep_for(engine_health_timings().poll_pause);
  }
}

}  // namespace gpuz::launch
