// A docker module of its own over a given client, with a session-like context,
// for driving the log-stream commands and reading the chunks they send.
#pragma once

#include "modules/docker.hpp"
#include "support/modules/module_fixture.hpp"

#include <memory>
#include <string>
#include <vector>

namespace gpuz::test {

struct LogStreamRig {
  test::ContextFixture f;
  std::unique_ptr<modules::DockerModule> module;
  modules::docker::LogStreamTimings timings;

  explicit LogStreamRig(std::shared_ptr<const DockerClient> client, modules::docker::LogStreamTimings t = {}) : timings(t) {
    auto state = std::make_shared<workloads::DockerModuleState>();
    state->client = std::move(client);
    state->status_detail = "docker socket reachable";
    module = std::make_unique<modules::DockerModule>(state);
  }
  std::shared_ptr<workloads::LogStreamTable> table() const { return module->state().log_streams; }
  std::size_t entries() const { return table()->lock()->entries.size(); }

  ModuleResult start(const std::string& container, const std::string& stream, std::int64_t tail = 10) {
    Json p = Json::object();
    p["containerId"] = container;
    p["streamId"] = stream;
    p["tail"] = tail;
    return block_on(modules::docker::log_stream_start_command(*module, p, *f.ctx, timings));
  }
  ModuleResult stop(const std::string& stream) {
    Json p = Json::object();
    p["streamId"] = stream;
    return block_on(modules::docker::log_stream_stop_command(*module, p));
  }
  // The next chunk within `limit`, or nothing.
  std::optional<Json> next_chunk(Clock::duration limit) {
    const auto deadline = Clock::now() + limit;
    // Bounded by the deadline and the queue's content.
    for (;;) {
      std::optional<WsMessage> m;
      if (block_on(f.rx().receive_until(deadline, m)) != ReceiveWait::Message) return std::nullopt;
      if (m->type == "worker:log_chunk") return m->payload;
    }
  }
  // The chunks that arrive until one with "eof" (or the limit passes).
  std::vector<Json> chunks_until_eof(Clock::duration limit = std::chrono::seconds(5)) {
    std::vector<Json> out;
    const auto deadline = Clock::now() + limit;
    while (auto c = next_chunk(deadline - Clock::now())) {
      out.push_back(*c);
      if (c->contains("eof")) break;
    }
    return out;
  }
  // The chunks already queued, without waiting.
  std::vector<Json> queued_chunks() {
    std::vector<Json> out;
    while (auto m = f.rx().try_receive()) {
      if (m->type == "worker:log_chunk") out.push_back(m->payload);
    }
    return out;
  }
  // Waits until the table is empty (the tasks ended by themselves), at most 5 s.
  bool table_empties() {
    for (int i = 0; i < 500 && entries() != 0; ++i) block_on(sleep_for(std::chrono::milliseconds(10)));
    return entries() == 0;
  }
};

// The text of a run of chunks, in order.
inline std::string joined_data(const std::vector<Json>& chunks) {
  std::string all;
  for (const auto& c : chunks) all += c["data"].get<std::string>();
  return all;
}

}  // namespace gpuz::test
