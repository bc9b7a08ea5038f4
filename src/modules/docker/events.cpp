/*
 * Turns the Docker engine's container events into bookkeeping changes and messages to the
 * controller. The watch loop hands the readable events of a subscription to the handler one at a
 * time and waits for each to finish, so they take effect in the order they arrive. The handler
 * filters by container name, withdraws a managed workload that went away, then refreshes the
 * census and last offers the message. Containers with the app prefix get only the message.
 */
#include "modules/docker/events.hpp"

#include "base/log.hpp"
#include "monitor/engine_metrics.hpp"
#include "workloads/engine_routes.hpp"
#include "workloads/managed_containers.hpp"
#include "workloads/workload_gpus.hpp"

namespace gpuz::modules::docker {

namespace {

constexpr std::string_view kAppContainerPrefix = "gpuz-app-";

// The controller's name for a Docker action, for the actions it is told about.
std::optional<std::string_view> event_kind(std::string_view action) {
  if (action == "start") return "started";
  if (action == "stop") return "stopped";
  if (action == "die") return "died";
  if (action == "oom") return "oom";
  // Actions such as "create" and "destroy" refresh the census of a managed container yet send the
  // controller nothing.
  return std::nullopt;
}

bool withdraws(std::string_view action) {
  return action == "stop" || action == "die" || action == "destroy" || action == "oom";
}

bool refreshes_census(std::string_view action) {
  return action == "start" || action == "create" || withdraws(action);
}

}  // namespace

void emit_container_event(const ModuleContext& ctx, std::string_view kind, std::string_view container_id,
                          std::string_view container_name) {
  Json p = Json::object();
  p["nodeId"] = ctx.worker_id;
  p["event"] = kind;
  p["containerId"] = container_id;
  p["containerName"] = container_name;
  ctx.outbound.offer(make_event("worker:container_event", std::move(p)));
}

awaitable<void> handle_docker_event(const DockerClient& client, const ModuleContext& ctx, const DockerEvent& event) {
  if (!event.action || !event.has_actor) co_return;
  const std::string& action = *event.action;
  const std::string& id = event.actor_id;
  std::string name;
  if (auto it = event.attributes.find("name"); it != event.attributes.end())
    name = std::string(workloads::strip_leading_slashes(it->second));
  // A missing name and one made only of slashes both end here, since the name alone decides whose
  // container this is.
  if (name.empty()) co_return;
  const bool managed = workloads::is_managed_container_name(name);
  if (!managed && !name.starts_with(kAppContainerPrefix)) co_return;
  // Withdrawal comes before the awaited census, so these three calls are done before the engine is
  // asked. One container can pass here twice, as with "die" and then "destroy".
  if (managed && withdraws(action)) {
    forget_workload_endpoints(id);
    remove_engine_metrics_target(id);
    mark_workload_released(id);
  }
  if (managed && refreshes_census(action)) publish_container_census(co_await workloads::reconcile_managed_containers(client));
  if (auto kind = event_kind(action)) emit_container_event(ctx, *kind, id, name);
}

awaitable<void> watch_docker_events(std::shared_ptr<const DockerClient> client, std::shared_ptr<const ModuleContext> ctx,
                                    Clock::duration resubscribe_pause) {
  // Runs until the session aborts it; each round is one subscription.
  for (;;) {
    DockerFilters containers_only;
    containers_only.emplace_back("type", "container");
    auto stream = co_await client->events(std::move(containers_only));
    // A failed subscription skips this block and reaches the same pause as an ended stream, which
    // keeps an unreachable engine from being asked in a tight loop.
    if (stream) {
      // Error items are skipped; the end of the stream ends the round.
      while (auto item = co_await (*stream)->next()) {
        if (!*item) continue;
        co_await handle_docker_event(*client, *ctx, **item);
      }
    }
    log::warn(workloads::kDockerLogTarget, "docker events stream ended — resubscribing in 5s");
    co_await sleep_for(resubscribe_pause);
  }
}

}  // namespace gpuz::modules::docker
