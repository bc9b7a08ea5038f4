// The controller run loop: one session after another for the life of the daemon,
// with the waits between them.
#pragma once

#include "base/sync.hpp"
#include "config.hpp"
#include "error.hpp"
#include "identity.hpp"

#include <functional>
#include <memory>
#include <optional>

namespace gpuz {

namespace gpu {
class GpuBackend;
}

// Durations every session is given.
struct LinkTimings {
  Clock::duration connect_timeout = std::chrono::seconds(10);
  Clock::duration keepalive = std::chrono::seconds(10);
  // Every wait of the link between two attempts (the reconnect schedule, a redirect,
  // the back-off after a dead CA) goes through it, so a test can shorten them.
  std::function<awaitable<void>(Clock::duration)> sleep = [](Clock::duration d) { return sleep_for(d); };
};

// The node's GPU backend once the node's own start-up is done (the local state
// settled, the saved LED effects back on the cards). Each call completes once the
// start-up is done, at once after that.
using GpuOnceStarted = std::function<awaitable<std::shared_ptr<gpu::GpuBackend>>()>;

// Runs until dropped; returns only an error that ends the daemon (the identity
// could not be loaded).
awaitable<WorkerError> run_controller_link(WorkerConfig config, std::shared_ptr<gpu::GpuBackend> gpu,
                                           LinkTimings timings = {});

// The same, started beside the node's start-up with the identity just read from the
// identity folder: the first connection opens at once, but the session says nothing
// to the controller before the start-up is done; the listeners for other nodes and
// the certificate renewal start only then. A replacement that has not taken over
// yet opens nothing before the start-up is done and its own gateway serves.
awaitable<WorkerError> run_controller_link_beside_startup(WorkerConfig config, GpuOnceStarted gpu,
                                                          WorkerIdentity identity, LinkTimings timings = {});

}  // namespace gpuz
