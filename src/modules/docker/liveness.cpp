/*
 * Keeps watch on the container engine, in a mode fixed by whether a client was given. With one, it
 * reconciles and sweeps containers every round. Without one, it probes until the engine answers,
 * raises `reconnect` and ends.
 */
#include "modules/docker/liveness.hpp"

#include "base/log.hpp"
#include "workloads/managed_containers.hpp"

namespace gpuz::modules::docker {

awaitable<bool> probe_docker_engine(const workloads::DockerOpener& opener, Clock::duration limit) {
  // Captures nothing and takes the opener by value, so the coroutine's frame holds all it uses.
  auto attempt = [](workloads::DockerOpener open) -> awaitable<bool> {
    auto client = open();
    if (!client) co_return false;
    auto pong = co_await (*client)->ping();
    co_return pong.ok();
  };
  auto answered = co_await with_timeout(limit, attempt(opener));
  // Running out of time counts as no answer.
  co_return answered.value_or(false);
}

awaitable<void> watch_docker_liveness(std::shared_ptr<const DockerClient> client, std::shared_ptr<Signal> reconnect,
                                      workloads::DockerOpener opener, LivenessTimings timings) {
  auto next = Clock::now();
  bool first = true;
  // Runs until aborted, or until an absent engine answers again.
  for (;;) {
    if (auto now = Clock::now(); next > now) co_await sleep_for(next - now);
    // Counted from the planned time, not from now: with a 10 s period, 3 s of work leaves 7 s of
    // sleep.
    next += timings.period;
    // The first round comes at once and only sweeps; reconciling and probing wait one period.
    if (first) {
      first = false;
      if (client) co_await workloads::sweep_running_containers(*client);
      continue;
    }
    if (client) {
      publish_container_census(co_await workloads::reconcile_managed_containers(*client));
      co_await workloads::sweep_running_containers(*client);
      continue;
    }
    if (co_await probe_docker_engine(opener, timings.probe_limit)) {
      log::info(workloads::kDockerLogTarget, "docker recovered — reconnecting to refresh worker capabilities");
      if (reconnect) reconnect->raise();
      co_return;
    }
  }
}

}  // namespace gpuz::modules::docker
