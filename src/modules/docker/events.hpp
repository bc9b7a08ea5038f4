// The engine's event stream, followed for as long as a session lives: life-cycle
// events of this worker's containers go to the controller at once, and a managed
// workload that goes away is withdrawn from the routes, the metrics targets and
// the GPU registry without waiting for the next minute's census.
#pragma once

#include "workloads/docker_client.hpp"
#include "module.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace gpuz::modules::docker {

// Offers "worker:container_event" {nodeId, event, containerId, containerName}
// without waiting; never fails.
void emit_container_event(const ModuleContext& ctx, std::string_view kind, std::string_view container_id,
                          std::string_view container_name);

// The reaction to one event, carried out to its end (census refresh included).
awaitable<void> handle_docker_event(const DockerClient& client, const ModuleContext& ctx, const DockerEvent& event);

// Subscribes to container events and reacts to each in order; when the stream
// ends, warns, waits `resubscribe_pause` and subscribes again. Ends only when aborted.
awaitable<void> watch_docker_events(std::shared_ptr<const DockerClient> client, std::shared_ptr<const ModuleContext> ctx,
                                    Clock::duration resubscribe_pause = std::chrono::seconds(5));

}  // namespace gpuz::modules::docker
