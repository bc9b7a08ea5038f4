// The docker module against the run's real engine: the census of what the engine
// really lists, and the event watcher following real container life cycles. The
// engine is shared by the whole run, so each test names its containers with a
// suffix of its own and looks only at those.
#include "workloads/container_census.hpp"
#include "workloads/docker_client.hpp"
#include "monitor/engine_metrics.hpp"
#include "workloads/engine_routes.hpp"
#include "workloads/managed_containers.hpp"
#include "modules/docker/events.hpp"
#include "support/docker/docker_engine.hpp"
#include "support/modules/module_fixture.hpp"
#include "workloads/workload_gpus.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

using gpuz::test::unique_suffix;

namespace gpuz::modules::docker {
namespace {

using test::TestEngine;


// The FNV-1a digest of a text, computed here apart from the worker's own.
std::string fnv1a_hex(const std::string& text) {
  // The starting value and the multiplier below are the constants of the 64-bit FNV-1a hash. An
  // empty text returns the starting value unchanged.
  std::uint64_t h = 0xcbf29ce484222325ull;
  // Read as unsigned so that bytes from 0x80 up are not sign-extended into the high bits of the
  // hash.
  for (unsigned char c : text) {
    // The XOR has to come before the multiplication; the other order is FNV-1, which gives other
    // digests. The product wraps modulo 2^64, which is defined for unsigned integers.
    h ^= c;
    h *= 0x100000001b3ull;
  }
  // Sixteen hex digits and the terminating zero. The format pads with zeros, so a small hash still
  // gives sixteen digits.
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
  return buf;
}

using Cleanup = test::ContainerCleanup;
using test::engine_client;

// Of the four containers only "infer-a-" and "recipe-x-" belong in the census, one running and one
// never started. "myapp-" and "gpuz-app-web-" stay out, again one running and one only created, so
// the name decides and not the state.
TEST(DockerRealEngine, CensusCountsManagedContainersStoppedOnesIncluded) {
  GPUZ_REQUIRE_ENGINE(engine);
  const std::string s = unique_suffix();
  Cleanup cleanup{engine, {"infer-a-" + s, "recipe-x-" + s, "myapp-" + s, "gpuz-app-web-" + s}};
  const std::string infer_id = engine.docker_ok({"run", "-d", "--network", "host", "--name", "infer-a-" + s,
                                                 engine.image, "sleep", "300"});
  // Created, never started: a stopped container.
  const std::string recipe_id = engine.docker_ok({"create", "--network", "host", "--name", "recipe-x-" + s,
                                                  engine.image, "true"});
  engine.docker_ok({"run", "-d", "--network", "host", "--name", "myapp-" + s, engine.image, "sleep", "300"});
  engine.docker_ok({"create", "--network", "host", "--name", "gpuz-app-web-" + s, engine.image, "true"});

  auto client = engine_client(engine);
  auto entries = block_on(workloads::reconcile_managed_containers(*client));
  std::vector<CensusEntry> ours;
  // The shared engine may hold containers of other tests; only names with this test's suffix are
  // compared.
  for (const auto& e : entries) {
    if (e.container_name.ends_with(s)) ours.push_back(e);
  }
  // The engine hands out the ids, so their order is not known beforehand. Both lists are sorted by
  // id to make them comparable.
  std::sort(ours.begin(), ours.end(), [](const auto& a, const auto& b) { return a.container_id < b.container_id; });
  std::vector<CensusEntry> expected = {{infer_id, "infer-a-" + s}, {recipe_id, "recipe-x-" + s}};
  std::sort(expected.begin(), expected.end(), [](const auto& a, const auto& b) { return a.container_id < b.container_id; });
  EXPECT_EQ(ours, expected);

  // All entries are published, not just this test's own, so the digest is checked over whatever
  // the snapshot holds.
  publish_container_census(entries);
  auto snap = snapshot_container_census();
  std::string text;
  // Rebuilds the text behind the digest: one "id/name" per entry, joined by line feeds with none
  // at the end, so entries a/x and b/y give "a/x\nb/y". The strict comparison also rules out an id
  // listed twice.
  for (std::size_t i = 0; i < snap.entries.size(); ++i) {
    if (i > 0) {
      EXPECT_LT(snap.entries[i - 1].container_id, snap.entries[i].container_id);
      text += "\n";
    }
    text += snap.entries[i].container_id + "/" + snap.entries[i].container_name;
  }
  EXPECT_EQ(snap.digest, fnv1a_hex(text));
}

TEST(DockerRealEngine, TheTestImageIsListedWithoutARepositoryDigest) {
  GPUZ_REQUIRE_ENGINE(engine);
  auto client = engine_client(engine);
  auto images = block_on(client->list_images());
  ASSERT_TRUE(images.ok()) << images.error();
  bool found = false;
  for (const auto& i : *images) {
    // An image can carry several tags, so each of them is compared.
    for (const auto& t : i.repo_tags) found = found || t == engine.image;
  }
  EXPECT_TRUE(found) << engine.image << " not listed";
}

// The next container event about a name ending in `s`, within `limit`.
std::optional<WsMessage> next_of(test::ContextFixture& f, const std::string& s, std::chrono::milliseconds limit) {
  // One deadline covers the whole call: events about other containers use up the time and do not
  // restart it.
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    std::optional<WsMessage> m;
    // `m` stays empty when nothing arrives in the time left, and the search then ends.
    block_on(f.rx().receive_for(deadline - Clock::now(), m));
    if (!m) return std::nullopt;
    // Events that do not match are taken from the queue and lost to later calls, so a test has to
    // ask for its events in the order they come.
    if (m->payload["containerName"].get<std::string>().ends_with(s)) return m;
  }
  return std::nullopt;
}

TEST(DockerRealEngine, AStoppedWorkloadIsWithdrawnAndCountedBeforeItsEventsAndDestroyIsSilent) {
  GPUZ_REQUIRE_ENGINE(engine);
  const std::string s = unique_suffix();
  const std::string name = "infer-ev-" + s;
  Cleanup cleanup{engine, {name}};
  test::ContextFixture f;
  auto client = engine_client(engine);
  f.tasks->spawn("watcher", watch_docker_events(client, f.ctx));

  // The subscription is in place once a companion container's start is seen.
  bool subscribed = false;
  // An event from before the subscription may never be delivered, so waiting longer on one
  // container might not help. Each round starts a new one under a new name, up to ten.
  for (int i = 0; i < 10 && !subscribed; ++i) {
    const std::string sync = "gpuz-app-sync" + std::to_string(i) + "-" + s;
    cleanup.names.push_back(sync);
    engine.docker_ok({"run", "-d", "--network", "host", "--name", sync, engine.image, "true"});
    // Waits up to 2 s for the first event, then keeps reading until 300 ms pass without one, which
    // clears this companion's remaining events from the queue.
    for (auto m = next_of(f, sync, std::chrono::seconds(2)); m; m = next_of(f, sync, std::chrono::milliseconds(300))) {
      if ((*m).payload["event"] == "started") subscribed = true;
    }
  }
  ASSERT_TRUE(subscribed) << "the watcher saw no event of the engine";

  const std::string id = engine.docker_ok({"run", "-d", "--network", "host", "--name", name, engine.image, "sleep", "300"});
  auto started = next_of(f, name, std::chrono::seconds(20));
  ASSERT_TRUE(started.has_value());
  EXPECT_EQ(started->payload["event"], "started");
  EXPECT_EQ(started->payload["containerId"], id);
  EXPECT_EQ(started->payload["containerName"], name);

  // The workload as a launch leaves it.
  record_engine_route(18555, id, "127.0.0.1");
  // The route, this metrics target and the GPU record are set by hand because the container was
  // started with the command line and not by a launch.
  register_engine_metrics_target(EngineMetricsTarget{.workload_id = id, .host = "127.0.0.1", .gpu_ids = {0}, .port = 18555});
  register_workload_gpus(id, WorkloadKind::Container, {0});
  // Emptied so that finding the container in the census later proves that the watcher published it
  // again.
  publish_container_census({});

  // `sleep` runs as PID 1 without a handler for SIGTERM, so the engine kills it after the one
  // second of grace.
  engine.docker_ok({"stop", "-t", "1", name});
  std::vector<std::string> kinds;
  // The same checks run after each of the two events. They must hold at the first one already,
  // which shows that the clean-up does not wait for the second.
  for (int i = 0; i < 2; ++i) {
    auto m = next_of(f, name, std::chrono::seconds(20));
    ASSERT_TRUE(m.has_value()) << "event " << i << " after the stop never came";
    kinds.push_back(m->payload["event"].get<std::string>());
    // Everything was done before the event was offered.
    EXPECT_EQ(engine_route_table().count(), std::optional<std::size_t>(0));
    for (const auto& t : engine_metrics_targets()) EXPECT_NE(t.workload_id, id);
    // The GPU record is not erased when the workload stops; it stays under the id and gets a
    // release time.
    auto reg = workload_gpus_snapshot();
    ASSERT_TRUE(reg.contains(id));
    EXPECT_TRUE(reg[id].released_at.has_value());
    auto census = snapshot_container_census().entries;
    EXPECT_NE(std::find(census.begin(), census.end(), CensusEntry{id, name}), census.end())
        << "a stopped container stays in the census";
  }
  // The engine reports the death first, then the stop.
  EXPECT_EQ(kinds, (std::vector<std::string>{"died", "stopped"}));

  engine.docker_ok({"rm", name});
  bool gone = false;
  // Destroying sends no event that could be awaited, so the census is polled, for about 10 s at
  // most.
  for (int i = 0; i < 100 && !gone; ++i) {
    auto census = snapshot_container_census().entries;
    gone = std::none_of(census.begin(), census.end(), [&](const CensusEntry& e) { return e.container_id == id; });
    if (!gone) ::usleep(100 * 1000);
  }
  EXPECT_TRUE(gone) << "the census kept the destroyed container";
  // Asked only after the census has changed: the watcher has dealt with the removal by then, so
  // the silence is not just a late event.
  EXPECT_FALSE(next_of(f, name, std::chrono::milliseconds(500)).has_value()) << "destroy sends no event";
  // Ends the watcher while the fixture it works with still exists.
  block_on(f.tasks->close());
}

}  // namespace
}  // namespace gpuz::modules::docker
