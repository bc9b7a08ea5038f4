// A session-like context for tests of modules and routing.
#pragma once

#include "module.hpp"

namespace gpuz::test {

struct ContextFixture {
  ContextFixture(std::size_t capacity = kOutboundQueueCapacity) : queue(OutboundQueue::make(capacity)) {
    ModuleContext c;
    c.worker_id = "node-under-test";
    c.manifest_path = "/nonexistent/manifest.json";
    c.runtime_dir = "/nonexistent/run";
    c.session_started = Clock::now();
    c.outbound = queue.first;
    c.reconnect = std::make_shared<Signal>();
    ctx = std::make_shared<const ModuleContext>(std::move(c));
    queue.first = OutboundSender();  // the context holds the session's sender
  }
  std::pair<OutboundSender, OutboundReceiver> queue;
  std::shared_ptr<const ModuleContext> ctx;
  OutboundReceiver& rx() { return queue.second; }
};

}  // namespace gpuz::test
