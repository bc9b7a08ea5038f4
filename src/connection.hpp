// The controller run loop: one session after another for the life of the daemon,
// with the waits between them.
#pragma once

#include "base/sync.hpp"
#include "config.hpp"
#include "error.hpp"

#include <functional>
#include <memory>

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

// Runs until dropped; returns only an error that ends the daemon (the identity
// could not be loaded).
awaitable<WorkerError> run_controller_link(WorkerConfig config, std::shared_ptr<gpu::GpuBackend> gpu,
                                           LinkTimings timings = {});

}  // namespace gpuz
