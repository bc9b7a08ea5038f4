// The reactions to container events: what is withdrawn, refreshed and told, and in
// which order; and the resubscription when the stream ends.
#include "modules/docker/events.hpp"

#include "workloads/container_census.hpp"
#include "monitor/engine_metrics.hpp"
#include "workloads/engine_routes.hpp"
#include "workloads/managed_containers.hpp"
#include "support/co_test.hpp"
#include "support/docker/fake_docker_client.hpp"
#include "support/log_capture.hpp"
#include "support/modules/module_fixture.hpp"
#include "workloads/workload_gpus.hpp"

#include <gtest/gtest.h>

namespace gpuz::modules::docker {
namespace {

using test::container_event;
using test::ContextFixture;
using test::FakeDockerClient;
using test::listed;

// A workload known everywhere it can be withdrawn from.
void hold_everywhere(const std::string& id) {
  // All three registrations land in tables shared by the whole process, not in the fixture, so a
  // test that calls this has to empty them itself with reset_tables.
  record_engine_route(18000, id, "127.0.0.1");
  register_engine_metrics_target(EngineMetricsTarget{.workload_id = id, .host = "127.0.0.1", .gpu_ids = {0}, .port = 18000});
  register_workload_gpus(id, WorkloadKind::Container, {0});
}

// The route part asks only whether there is any route at all, whatever its id, so the answer is
// about `id` only while no other test's route is left in the table.
bool held_anywhere(const std::string& id) {
  auto routes = engine_route_table().count();
  bool route = routes && *routes > 0;
  bool target = false;
  for (const auto& t : engine_metrics_targets()) target = target || t.workload_id == id;
  auto reg = workload_gpus_snapshot();
  // `contains` has to come first, because operator[] would otherwise add an empty entry for an
  // unknown id. An entry may stay in the registry after withdrawal; a set `released_at` is what
  // marks its GPUs as given back.
  bool gpus = reg.contains(id) && !reg[id].released_at;
  // False means that all three registrations are gone, while true needs only one of them to
  // remain.
  return route || target || gpus;
}

// Tests call this at both ends. The call at the start matters because a failed ASSERT returns from
// the test body before the closing call is reached.
void reset_tables() {
  engine_route_table().modify([](EngineRouteTable::Routes& r) { r.clear(); });
  replace_engine_metrics_targets({});
  clear_workload_gpus();
}

// Drains what is already queued without waiting, so it is only meaningful once the handler has
// finished. A second call returns only what was sent in between.
std::vector<std::pair<std::string, std::string>> sent(ContextFixture& f) {
  std::vector<std::pair<std::string, std::string>> out;
  while (auto m = f.rx().try_receive()) {
    EXPECT_EQ(m->type, "worker:container_event");
    // The expected text is built from the message's own event, id and name. What it checks is
    // therefore the node id, the key order and that there is no further field; the event and the
    // name are compared by the callers, through the returned pairs.
    EXPECT_EQ(m->payload.dump(),
              Json({{"nodeId", "node-under-test"},
                    {"event", m->payload["event"]},
                    {"containerId", m->payload["containerId"]},
                    {"containerName", m->payload["containerName"]}})
                  .dump());
    out.emplace_back(m->payload["event"].get<std::string>(), m->payload["containerName"].get<std::string>());
  }
  return out;
}

CO_TEST(DockerEvents, AStoppedWorkloadIsWithdrawnThenCountedThenTold) {
  reset_tables();
  ContextFixture f;
  FakeDockerClient engine;
  // The container is listed as exited and with a leading "/", yet the census below is expected to
  // hold it, under its name without the slash.
  engine.containers = {listed("id-abc", "/infer-abc", "exited")};
  hold_everywhere("id-abc");
  bool withdrawn_before_census = false;
  // The hook runs at the moment the handler lists the containers and records whether everything
  // was withdrawn by then. If no listing took place, the flag would stay false and the test would
  // fail too.
  engine.on_list = [&] { withdrawn_before_census = !held_anywhere("id-abc"); };
  // The census starts out empty, so the entry found after the event can only come from the
  // handler's refresh.
  publish_container_census({});

  co_await handle_docker_event(engine, *f.ctx, container_event("stop", "id-abc", "infer-abc"));
  EXPECT_TRUE(withdrawn_before_census);
  EXPECT_EQ(snapshot_container_census().entries, (std::vector<CensusEntry>{{"id-abc", "infer-abc"}}));
  // By now nothing is left to withdraw, but the second event is still told: a "stop" followed by a
  // "die" gives two messages, in that order.
  co_await handle_docker_event(engine, *f.ctx, container_event("die", "id-abc", "infer-abc"));
  EXPECT_EQ(sent(f), (std::vector<std::pair<std::string, std::string>>{{"stopped", "infer-abc"}, {"died", "infer-abc"}}));
  reset_tables();
}

// One row of the table: an event's action and container name, and the three effects expected of
// it. `name` becomes the suffix of the test's name, so it must be unique and made of letters,
// digits and underscores.
struct ReactionCase {
  const char* name;
  const char* action;
  const char* container;
  bool withdraws;
  bool refreshes;
  const char* told;  // "" when nothing is sent
};

class DockerEventReactions : public ::testing::TestWithParam<ReactionCase> {};

TEST_P(DockerEventReactions, FollowTheActionAndTheContainersKind) {
  const auto& c = GetParam();
  reset_tables();
  ContextFixture f;
  FakeDockerClient engine;
  hold_everywhere("id-1");
  block_on(handle_docker_event(engine, *f.ctx, container_event(c.action, "id-1", c.container)));
  EXPECT_EQ(!held_anywhere("id-1"), c.withdraws);
  // The fake records the calls made to it. A refresh is expected to cost exactly one engine call,
  // and a reaction without a refresh must not talk to the engine at all.
  EXPECT_EQ(engine.seen().size(), c.refreshes ? 1u : 0u);
  auto told = sent(f);
  // `told` is a C string, so its first character is tested; comparing the pointer with "" would
  // compare addresses.
  if (*c.told == '\0') {
    EXPECT_TRUE(told.empty());
  } else {
    // This has to be an ASSERT, since the lines after it index the first element.
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].first, c.told);
    // The name goes out without its leading "/".
    EXPECT_EQ(told[0].second, std::string(workloads::strip_leading_slashes(c.container)));
  }
  reset_tables();
}

// Managed names (infer-, recipe-, bench-infer-) refresh on start, create, destroy and oom, but
// create and destroy are not told. An app container is told of its start and death without any
// withdrawal or refresh, and other or empty names cause nothing. "Start" shows that the action is
// matched by case, and "/infer-a" that a leading slash does not hide the kind.
INSTANTIATE_TEST_SUITE_P(
    Table, DockerEventReactions,
    ::testing::Values(ReactionCase{"start_managed", "start", "infer-a", false, true, "started"},
                      ReactionCase{"create_managed", "create", "recipe-a", false, true, ""},
                      ReactionCase{"destroy_managed", "destroy", "/infer-a", true, true, ""},
                      ReactionCase{"oom_managed", "oom", "bench-infer-a", true, true, "oom"},
                      ReactionCase{"exec_start_managed", "exec_start", "infer-a", false, false, ""},
                      ReactionCase{"health_status_managed", "health_status: healthy", "infer-a", false, false, ""},
                      ReactionCase{"Start_is_not_start", "Start", "infer-a", false, false, ""},
                      ReactionCase{"app_start", "start", "gpuz-app-web", false, false, "started"},
                      ReactionCase{"app_die", "die", "/gpuz-app-web", false, false, "died"},
                      ReactionCase{"app_destroy", "destroy", "gpuz-app-web", false, false, ""},
                      ReactionCase{"other_stop", "stop", "myapp", false, false, ""},
                      ReactionCase{"nameless_stop", "stop", "", false, false, ""}),
    [](const auto& info) { return std::string(info.param.name); });

CO_TEST(DockerEvents, EventsWithoutActionOrActorCauseNothing) {
  reset_tables();
  ContextFixture f;
  FakeDockerClient engine;
  hold_everywhere("id-1");
  auto no_action = container_event("stop", "id-1", "infer-a");
  no_action.action.reset();
  auto no_actor = container_event("stop", "id-1", "infer-a");
  // The id and name passed above do not matter once this flag is false: the event has to be
  // dropped because of the flag alone.
  no_actor.has_actor = false;
  co_await handle_docker_event(engine, *f.ctx, no_action);
  co_await handle_docker_event(engine, *f.ctx, no_actor);
  EXPECT_TRUE(held_anywhere("id-1"));
  EXPECT_TRUE(engine.seen().empty());
  EXPECT_TRUE(sent(f).empty());
  reset_tables();
}

TEST(DockerEventWatcher, SkipsErrorItemsAndResubscribesAfterTheEnd) {
  reset_tables();
  test::LogCapture logs;
  ContextFixture f;
  auto engine = std::make_shared<FakeDockerClient>();
  // Each inner list is played to one subscription. The error item comes first, so receiving
  // "started" proves that it was skipped and did not end the stream. "die" is only in the second
  // list, so "died" proves the resubscription.
  engine->event_scripts.push_back({Err{std::string("unreadable event record")},
                                   container_event("start", "id-1", "infer-a")});
  engine->event_scripts.push_back({container_event("die", "id-1", "infer-a")});
  // The scripts are filled before the watcher is spawned, because it may subscribe as soon as it
  // runs. The 20 ms pause keeps the second subscription well inside the ten-second wait for each
  // message.
  f.tasks->spawn("watcher", watch_docker_events(engine, f.ctx, std::chrono::milliseconds(20)));
  std::vector<std::string> kinds;
  for (int i = 0; i < 2; ++i) {
    std::optional<WsMessage> m;
    block_on(f.rx().receive_for(std::chrono::seconds(10), m));
    ASSERT_TRUE(m.has_value()) << "event " << i << " never came";
    kinds.push_back(m->payload["event"].get<std::string>());
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"started", "died"}));
  // The watcher goes on resubscribing for as long as it runs, so it is ended before its calls and
  // warnings are counted.
  block_on(f.tasks->close());
  auto calls = engine->seen();
  // Two scripted subscriptions and at least one refused after them.
  EXPECT_GE(std::count(calls.begin(), calls.end(), "events"), 2);
  // Only a lower bound can be checked, as the number of rounds before the close depends on timing.
  EXPECT_GE(logs.count({"WARN", "docker events stream ended — resubscribing in 5s"}), 1u);
  reset_tables();
}

}  // namespace
}  // namespace gpuz::modules::docker
