#include "modules/docker.hpp"

#include "modules/docker/events.hpp"

#include <fmt/format.h>

#include <array>
#include <utility>

namespace gpuz::modules {

namespace {

constexpr std::string_view kProcessRuntimeDetail = "process runtime compatibility commands available";

struct CommandLimit {
  std::string_view command;
  int seconds;
};

constexpr std::array<CommandLimit, 12> kCommandLimits = {{
    {"cmd:docker_launch", 120},
    {"cmd:docker_start", 60},
    {"cmd:docker_restart", 60},
    {"cmd:docker_stop", 60},
    {"cmd:docker_remove", 30},
    {"cmd:docker_inspect", 15},
    {"cmd:docker_logs", 15},
    {"cmd:docker_wait_exit", 610},
    {"cmd:log_stream_start", 15},
    {"cmd:log_stream_stop", 15},
    {"cmd:health_check", 610},
    {"cmd:http_forward", 300},
}};

}  // namespace

Result<std::shared_ptr<const DockerClient>, ModuleError> connect_docker_socket() {
  auto c = open_docker_client(docker_socket_path());
  if (!c) return Err{ModuleError::unavailable("docker socket unavailable: " + c.error())};
  return std::move(c).value();
}

awaitable<std::shared_ptr<const DockerModuleState>> prepare_docker_module_state(
    const DockerOpener& opener, std::vector<ForwardAllowedHost> forward_allowed_hosts, bool process_runtime) {
  auto s = std::make_shared<DockerModuleState>();
  s->forward_allowed_hosts = std::move(forward_allowed_hosts);
  s->process_runtime = process_runtime;
  auto opened = opener();
  if (!opened) {
    s->status_detail = process_runtime ? std::string(kProcessRuntimeDetail)
                                       : "docker socket unavailable: " + opened.error();
    co_return s;
  }
  auto pong = co_await (*opened)->ping();
  if (!pong) {
    s->status_detail =
        process_runtime ? std::string(kProcessRuntimeDetail) : "docker ping failed: " + pong.error();
    co_return s;
  }
  s->client = std::move(opened).value();
  s->status_detail = process_runtime ? std::string(kProcessRuntimeDetail) : std::string("docker socket reachable");
  co_return s;
}

std::optional<std::chrono::seconds> docker_command_limit(std::string_view command) {
  for (const auto& l : kCommandLimits) {
    if (l.command == command) return std::chrono::seconds(l.seconds);
  }
  return std::nullopt;
}

awaitable<ModuleResult> run_within_worker_limit(std::string command, std::optional<Clock::duration> limit,
                                                awaitable<ModuleResult> body) {
  if (!limit) co_return co_await std::move(body);
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, *limit);
  // The body is polled first: a body done at the deadline still counts.
  auto r = co_await (std::move(body) || timer.async_wait(use_awaitable));
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*limit).count();
  co_return Err{ModuleError::failed(fmt::format("{} exceeded worker timeout of {}ms", command, ms))};
}

DockerModule::DockerModule(std::shared_ptr<const DockerModuleState> state, DockerOpener opener,
                           DockerModuleTimings timings)
    : state_(std::move(state)), opener_(std::move(opener)), timings_(timings) {
  if (!state_) {
    auto s = std::make_shared<DockerModuleState>();
    s->status_detail = "docker socket unavailable: not opened for this session";
    state_ = std::move(s);
  }
}

awaitable<ModuleResult> DockerModule::handle(std::string_view command, Json payload, const ModuleContext& ctx) const {
  return route_docker_command(*this, std::string(command), std::move(payload), ctx);
}

void DockerModule::start(std::shared_ptr<const ModuleContext> ctx) const {
  if (!ctx || !ctx->tasks) return;
  ctx->tasks->spawn("docker-liveness",
                    watch_docker_liveness(state_->client, ctx->reconnect, opener_, timings_.liveness));
  if (state_->client)
    ctx->tasks->spawn("docker-events", watch_docker_events(state_->client, ctx, timings_.resubscribe_pause));
}

ModuleStatus DockerModule::status(const ModuleContext&) const {
  return ModuleStatus{"docker", state_->client != nullptr || state_->process_runtime, state_->status_detail};
}

Result<std::shared_ptr<const DockerClient>, ModuleError> DockerModule::docker_client() const {
  if (!state_->client) return Err{ModuleError::unavailable("docker")};
  return state_->client;
}

awaitable<ModuleResult> run_docker_command(const DockerModule&, std::string command, Json, const ModuleContext&) {
  co_return Err{ModuleError::unavailable(fmt::format("docker owns no command {}", command))};
}

awaitable<ModuleResult> route_docker_command(const DockerModule& module, std::string command, Json payload,
                                             const ModuleContext& ctx) {
  auto limit = docker_command_limit(command);
  std::optional<Clock::duration> l;
  if (limit) l = *limit;
  co_return co_await run_within_worker_limit(command, l, run_docker_command(module, command, std::move(payload), ctx));
}

}  // namespace gpuz::modules
