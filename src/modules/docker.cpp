/*
 * Takes the controller's container, log, health and forwarding commands to their handlers and
 * bounds their running time. `handle` passes a command to `route_docker_command`, which looks up
 * its limit and runs `run_docker_command` under it. That function picks the handler by name, after
 * sending container commands elsewhere on a node that runs workloads as processes. Apart from
 * commands, `start` spawns the background watchers into the session's task group. All of them read
 * one shared state, which is set in the constructor and never null.
 */
#include "modules/docker.hpp"

#include "modules/docker/events.hpp"
#include "modules/docker/health_check.hpp"
#include "modules/docker/http_forward.hpp"
#include "modules/docker/launch.hpp"
#include "modules/docker/lifecycle.hpp"
#include "modules/docker/log_stream.hpp"
#include "modules/docker/logs.hpp"
#include "modules/docker/process_branch.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>

namespace gpuz::modules {

namespace {

// The commands this build serves, in the module's fixed order.
constexpr std::array<std::string_view, 12> kDockerCommands = {
    "cmd:docker_launch",    "cmd:docker_start",    "cmd:docker_restart", "cmd:docker_stop",
    "cmd:docker_remove",    "cmd:docker_inspect",  "cmd:docker_logs",    "cmd:docker_wait_exit",
    "cmd:log_stream_start", "cmd:log_stream_stop", "cmd:health_check",   "cmd:http_forward",
};

// The "cmd:docker_" commands a process-runtime node serves for its engine
// processes; every other "cmd:docker_" name has no equivalent there.
constexpr std::array<std::string_view, 8> kProcessRuntimeCommands = {
    "cmd:docker_launch", "cmd:docker_stop",    "cmd:docker_remove", "cmd:docker_start",
    "cmd:docker_restart", "cmd:docker_inspect", "cmd:docker_logs",   "cmd:docker_wait_exit",
};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

// Built on first use and kept for the process, so the reference stays valid.
const DockerCommandLimits& default_docker_command_limits() {
  using std::chrono::seconds;
  static const DockerCommandLimits table = {
      {"cmd:docker_launch", seconds(120)},   {"cmd:docker_start", seconds(60)},
      {"cmd:docker_restart", seconds(60)},   {"cmd:docker_stop", seconds(60)},
      {"cmd:docker_remove", seconds(30)},    {"cmd:docker_inspect", seconds(15)},
      {"cmd:docker_logs", seconds(15)},      {"cmd:docker_wait_exit", seconds(610)},
      {"cmd:log_stream_start", seconds(15)}, {"cmd:log_stream_stop", seconds(15)},
      {"cmd:health_check", seconds(610)},    {"cmd:http_forward", seconds(300)},
  };
  return table;
}

// The first matching row wins. No row means no limit, not a default one.
std::optional<Clock::duration> docker_command_limit(std::string_view command, const DockerCommandLimits& table) {
  for (const auto& l : table) {
    if (l.command == command) return l.limit;
  }
  return std::nullopt;
}

// Runs `body` against a timer. If the timer wins, the body is cancelled, but the error is returned
// only once the body has really ended, so a handler slow to react to cancellation delays the reply
// beyond the limit.
awaitable<ModuleResult> run_within_worker_limit(std::string command, std::optional<Clock::duration> limit,
                                                awaitable<ModuleResult> body) {
  if (!limit) co_return co_await std::move(body);
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, *limit);
  // The body is polled first: a body done at the deadline still counts.
  auto r = co_await (std::move(body) || timer.async_wait(use_awaitable));
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  // A limit of 15 s on "cmd:docker_logs" reads "cmd:docker_logs exceeded worker timeout of
  // 15000ms".
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*limit).count();
  co_return Err{ModuleError::failed(fmt::format("{} exceeded worker timeout of {}ms", command, ms))};
}

DockerModule::DockerModule(std::shared_ptr<const workloads::DockerModuleState> state, workloads::DockerOpener opener,
                           DockerModuleTimings timings)
    : state_(std::move(state)), opener_(std::move(opener)), timings_(timings) {
  // A null state is replaced by one without a client, so the other methods can use `state_`
  // unchecked and the status still gives a reason.
  if (!state_) {
    auto s = std::make_shared<workloads::DockerModuleState>();
    s->status_detail = "docker socket unavailable: not opened for this session";
    state_ = std::move(s);
  }
}

std::span<const std::string_view> DockerModule::commands() const { return kDockerCommands; }

// Hands on references to this module and `ctx`, so both must outlive the returned awaitable; the
// command text is copied.
awaitable<ModuleResult> DockerModule::handle(std::string_view command, Json payload, const ModuleContext& ctx) const {
  return route_docker_command(*this, std::string(command), std::move(payload), ctx);
}

void DockerModule::start(std::shared_ptr<const ModuleContext> ctx) const {
  if (!ctx || !ctx->tasks) return;
  // Spawned even without a client, since it also gets the opener and the reconnect handle; the
  // event watcher below needs a client to listen on.
  ctx->tasks->spawn("docker-liveness",
                    modules::docker::watch_docker_liveness(state_->client, ctx->reconnect, opener_, timings_.liveness));
  if (state_->client)
    ctx->tasks->spawn("docker-events", modules::docker::watch_docker_events(state_->client, ctx, timings_.resubscribe_pause));
}

ModuleStatus DockerModule::status(const ModuleContext&) const {
  return ModuleStatus{"docker", state_->client != nullptr || state_->process_runtime, state_->status_detail};
}

// The caller shares ownership, so the client lives at least as long as its copy of the pointer.
Result<std::shared_ptr<const DockerClient>, ModuleError> DockerModule::docker_client() const {
  if (!state_->client) return Err{ModuleError::unavailable("docker")};
  return state_->client;
}

awaitable<ModuleResult> run_docker_command(const DockerModule& module, std::string command, Json payload,
                                           const ModuleContext& ctx) {
  // A process-runtime node runs its workloads as host processes: the container
  // commands act on those, and the others have nothing to act on.
  if (module.state().process_runtime && command.starts_with("cmd:docker_")) {
    // Only names starting with "cmd:docker_" are decided here; log streams, health checks and
    // forwarding go on to the branches below on such a node too.
    if (listed(kProcessRuntimeCommands, command))
      co_return co_await modules::docker::run_process_docker_command(command, payload, ctx);
    co_return Err{ModuleError::unavailable(fmt::format("process runtime has no equivalent for {}", command))};
  }
  // A new command needs its name in `kDockerCommands`, a branch here and a row in the limit table.
  // Without the branch it ends in the error at the bottom; without the row it runs unbounded.
  if (command == "cmd:docker_launch") co_return co_await modules::docker::docker_launch(module, std::move(payload));
  if (command == "cmd:docker_start") co_return co_await modules::docker::container_start(module, std::move(payload));
  if (command == "cmd:docker_restart") co_return co_await modules::docker::container_restart(module, std::move(payload));
  if (command == "cmd:docker_stop") co_return co_await modules::docker::container_stop(module, std::move(payload));
  if (command == "cmd:docker_remove") co_return co_await modules::docker::container_remove(module, std::move(payload));
  if (command == "cmd:docker_inspect") co_return co_await modules::docker::container_inspect(module, std::move(payload));
  if (command == "cmd:docker_logs") co_return co_await modules::docker::docker_logs_command(module, payload);
  if (command == "cmd:docker_wait_exit")
    co_return co_await modules::docker::docker_wait_exit_command(module, payload, modules::docker::WaitExitTimings{module.timings().wait_exit_interval});
  if (command == "cmd:log_stream_start")
    co_return co_await modules::docker::log_stream_start_command(module, payload, ctx, module.timings().log_stream);
  if (command == "cmd:log_stream_stop") co_return co_await modules::docker::log_stream_stop_command(module, payload);
  // Health checks and forwarding are handed no module, only their payload and settings, so neither
  // goes through `docker_client`.
  if (command == "cmd:health_check")
    co_return co_await modules::docker::run_health_check(std::move(payload), module.timings().health_check);
  if (command == "cmd:http_forward")
    co_return co_await modules::docker::run_http_forward(std::move(payload), module.state().forward_allowed_hosts,
                                        module.timings().forward_request_limit);
  co_return Err{ModuleError::unavailable(fmt::format("docker owns no command {}", command))};
}

awaitable<ModuleResult> route_docker_command(const DockerModule& module, std::string command, Json payload,
                                             const ModuleContext& ctx) {
  auto limit = docker_command_limit(command, module.timings().command_limits);
  // The limit covers the whole handler, process-runtime commands included, because the choice
  // between them is made inside the bounded body.
  co_return co_await run_within_worker_limit(command, limit,
                                             run_docker_command(module, command, std::move(payload), ctx));
}

}  // namespace gpuz::modules
