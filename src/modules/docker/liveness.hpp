// The docker module's minute: with a client, the container census and the GPU
// sweep; without one, a short probe of the engine that asks the session to
// reconnect once the engine answers again.
#pragma once

#include "base/sync.hpp"
#include "workloads/docker_session.hpp"

#include <functional>
#include <memory>

namespace gpuz::modules::docker {


struct LivenessTimings {
  Clock::duration period = std::chrono::seconds(60);
  // The whole probe of an absent engine: open and ping.
  Clock::duration probe_limit = std::chrono::seconds(2);
};

// True when a client opened by `opener` answers a ping within `limit`.
awaitable<bool> probe_docker_engine(const workloads::DockerOpener& opener, Clock::duration limit);

// Ticks every period, the first at once; ticks missed by a long cycle come at
// once. First tick: the sweep. Later ticks: reconcile, publish the census, sweep.
// Without a client each later tick probes instead, and the first answer logs the
// recovery, raises `reconnect` and ends the task.
awaitable<void> watch_docker_liveness(std::shared_ptr<const DockerClient> client, std::shared_ptr<Signal> reconnect,
                                      workloads::DockerOpener opener, LivenessTimings timings = {});

}  // namespace gpuz::modules::docker
