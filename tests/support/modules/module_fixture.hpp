// A session-like context for tests of modules and routing.
#pragma once

#include "gpu/async_gpu_backend.hpp"
#include "module.hpp"

namespace gpuz::test {

struct ContextFixture {
  // With `gpu`, the context carries that GPU backend, as a session's does.
  ContextFixture(std::size_t capacity = kOutboundQueueCapacity, gpu::SharedGpuBackend gpu = nullptr)
      : queue(OutboundQueue::make(capacity)) {
    ModuleContext c;
    c.worker_id = "node-under-test";
    c.config.paths.identity_dir = "/nonexistent/identity";
    c.config.paths.machine_id_file = "/nonexistent/machine-id";
    c.config.paths.manifest_path = "/nonexistent/manifest.json";
    c.config.paths.runtime_dir = "/nonexistent/run";
    c.session_started = Clock::now();
    c.outbound = queue.first;
    c.reconnect = std::make_shared<Signal>();
    c.tasks = tasks;
    if (gpu) c.gpu = std::make_shared<const gpu::AsyncGpuBackend>(std::move(gpu));
    ctx = std::make_shared<const ModuleContext>(std::move(c));
    queue.first = OutboundSender();  // the context holds the session's sender
  }
  ~ContextFixture() { block_on(tasks->close()); }
  std::pair<OutboundSender, OutboundReceiver> queue;
  // The session's group; closed (its tasks aborted and joined) when the fixture goes.
  std::shared_ptr<TaskGroup> tasks = std::make_shared<TaskGroup>();
  std::shared_ptr<const ModuleContext> ctx;
  OutboundReceiver& rx() { return queue.second; }
};

// The keys of a JSON object in their order.
inline std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

// A module's reply as the tests compare it: "(success) {...}" or the error's text.
inline std::string error_of(const ModuleResult& r) { return r ? "(success) " + r->dump() : r.error().display(); }

}  // namespace gpuz::test
