// Workload containers launched and driven through the docker command body against
// the run's real engine: what the engine was asked to create, the refused GPU
// start, the whole life cycle, racing removals and a forced stop. The engine is
// shared by the whole run, so each test names its containers with a suffix of its
// own.
#include "workloads/docker_client.hpp"
#include "modules/docker.hpp"
#include "support/docker/docker_engine.hpp"
#include "support/modules/module_fixture.hpp"
#include "support/scoped.hpp"
#include "workloads/workload_gpus.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

using gpuz::test::unique_suffix;

namespace gpuz::modules::docker {
namespace {

using test::TestEngine;


// Removes the named containers when a test ends, also when an assertion ends it early. The result
// of `rm -f` is ignored because a test may have removed its container already. Tests declare it
// before the rig, so it is destroyed after the rig.
struct ContainerNames {
  const TestEngine& engine;
  std::vector<std::string> names;
  ~ContainerNames() {
    for (const auto& n : names) engine.docker({"rm", "-f", n});
  }
};

// The docker module of a session whose engine is the test engine.
struct EngineRig {
  // Opens a real client on the test engine's socket and puts it into the module's state. A failure
  // is thrown because a constructor has no result to return it in.
  explicit EngineRig(const TestEngine& engine) {
    auto c = open_docker_client(engine.socket);
    if (!c) throw std::runtime_error(c.error());
    auto s = std::make_shared<workloads::DockerModuleState>();
    s->client = *c;
    s->status_detail = "docker socket reachable";
    module = std::make_unique<DockerModule>(s);
  }
  // Sends the command through the router, by name and with a JSON payload, and blocks until the
  // result is there.
  ModuleResult run(const std::string& command, Json payload) {
    return block_on(route_docker_command(*module, command, std::move(payload), *f.ctx));
  }
  std::unique_ptr<DockerModule> module;
  test::ContextFixture f;
};

// `docker inspect` prints an array even for one name, hence the `[0]`. The type is given so that
// an image of the same name cannot match.
nlohmann::json inspect(const TestEngine& engine, const std::string& name) {
  return nlohmann::json::parse(engine.docker_ok({"inspect", "--type", "container", name}))[0];
}

// Host networking asked for in the payload overrides the rest of it: the GPU and the port are
// given as well, yet the engine is asked for neither. The GPU is still entered in the worker's own
// registry.
TEST(DockerWorkloads, HostNetworkingCreatesOnlyThatAndStillRecordsTheGpus) {
  GPUZ_REQUIRE_ENGINE(engine);
  const std::string name = "wl-host-" + unique_suffix();
  ContainerNames cleanup{engine, {name}};
  EngineRig rig(engine);
  auto r = rig.run("cmd:docker_launch", Json{{"image", engine.image},
                                             {"name", name},
                                             {"command", "sleep 600"},
                                             {"networkMode", "host"},
                                             {"gpuIds", {0}},
                                             {"ports", {{"8000/tcp", 18000}}}});
  ASSERT_TRUE(r.ok()) << r.error().display();
  auto c = inspect(engine, name);
  // A launch answers with the container's full id as a plain JSON string.
  EXPECT_EQ(*r, Json(c["Id"].get<std::string>()));
  EXPECT_EQ(c["HostConfig"]["NetworkMode"], "host");
  EXPECT_TRUE(c["HostConfig"]["DeviceRequests"].is_null()) << c["HostConfig"].dump();
  EXPECT_TRUE(c["HostConfig"]["PortBindings"].empty()) << c["HostConfig"].dump();
  EXPECT_TRUE(c["Config"]["ExposedPorts"].is_null()) << c["Config"].dump();
  // The command is one string in the payload and is split on blanks into the arguments.
  EXPECT_EQ(c["Config"]["Cmd"], (nlohmann::json{"sleep", "600"}));
  EXPECT_EQ(c["State"]["Running"], true);
  // The registry is keyed by the container's id, not by its name.
  auto reg = workload_gpus_snapshot();
  ASSERT_TRUE(reg.contains(c["Id"].get<std::string>()));
  EXPECT_EQ(reg[c["Id"].get<std::string>()].gpu_ids, std::vector<std::uint32_t>{0});
}

// The payload names no network mode, so "host" comes from the environment here. Unlike host mode
// asked for in the payload, it leaves the port bindings and exposed ports in the request.
TEST(DockerWorkloads, PortsAreBoundOnTheEngineBindAddress) {
  GPUZ_REQUIRE_ENGINE(engine);
  const std::string name = "wl-ports-" + unique_suffix();
  ContainerNames cleanup{engine, {name}};
  test::EnvGuard env;
  // A loopback address other than the usual one, so that finding it in the bindings shows that it
  // came from this variable.
  env.set("GPUZ_ENGINE_BIND_IP", "127.0.0.3");
  env.set("BACKEND_DOCKER_NETWORK", "host");
  EngineRig rig(engine);
  auto r = rig.run("cmd:docker_launch", Json{{"image", engine.image},
                                             {"name", name},
                                             {"command", "sleep 600"},
                                             {"env", {{"MODEL", "tiny"}}},
                                             {"ports", {{"8000/tcp", 18000}}}});
  ASSERT_TRUE(r.ok()) << r.error().display();
  auto c = inspect(engine, name);
  // The port is a number in the payload and a string in the engine's form: 18000 becomes "18000".
  EXPECT_EQ(c["HostConfig"]["PortBindings"],
            nlohmann::json::parse(R"({"8000/tcp":[{"HostIp":"127.0.0.3","HostPort":"18000"}]})"));
  EXPECT_EQ(c["Config"]["ExposedPorts"], nlohmann::json::parse(R"({"8000/tcp":{}})"));
  EXPECT_EQ(c["HostConfig"]["NetworkMode"], "host");
  // Searched and not compared as a whole, because an image can bring variables of its own.
  const auto& envs = c["Config"]["Env"];
  EXPECT_NE(std::find(envs.begin(), envs.end(), "MODEL=tiny"), envs.end()) << envs.dump();
}

// Without host mode in the payload the GPU is really requested, and this engine cannot provide it.
// The container is created, its start fails and it is removed again, while the GPU record made
// before the start remains.
TEST(DockerWorkloads, AGpuRequestThisEngineRefusesLeavesNoContainerButTheRecord) {
  GPUZ_REQUIRE_ENGINE(engine);
  const std::string name = "wl-gpu-" + unique_suffix();
  ContainerNames cleanup{engine, {name}};
  test::EnvGuard env;
  env.set("BACKEND_DOCKER_NETWORK", "host");
  EngineRig rig(engine);
  // The registry is shared by the whole process and may hold records of earlier tests. A failed
  // launch returns no id, so the new one is found by comparing with this snapshot.
  auto before = workload_gpus_snapshot();
  auto r = rig.run("cmd:docker_launch",
                   Json{{"image", engine.image}, {"name", name}, {"command", "sleep 600"}, {"gpuIds", {0}}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ModuleError::Kind::Failed);
  EXPECT_TRUE(r.error().display().starts_with("start_container: ")) << r.error().display();
  // More than the bare prefix: the reason for the failure has to follow it.
  EXPECT_GT(r.error().display().size(), std::string("start_container: ").size());
  auto left = engine.docker({"inspect", "--type", "container", name});
  EXPECT_NE(left.exit_code, 0) << "the container that could not start is still there";
  std::vector<std::string> added;
  for (const auto& [id, w] : workload_gpus_snapshot())
    if (!before.contains(id)) added.push_back(id);
  ASSERT_EQ(added.size(), 1u) << "the GPUs were recorded under the new id before the start";
  // 64 characters is the length of a full container id, so the record is under the id and not
  // under the name.
  EXPECT_EQ(added[0].size(), 64u) << added[0];
}

// The launch command splits into three arguments: `sh`, `-c` and the script, in which the shell
// itself turns `${IFS}` into blanks. The sleep runs in the background because `wait` is
// interrupted by a signal, so the trap runs at once and not after 600 s.
TEST(DockerWorkloads, TheWholeLifeCycle) {
  GPUZ_REQUIRE_ENGINE(engine);
  const std::string name = "wl-life-" + unique_suffix();
  ContainerNames cleanup{engine, {name}};
  EngineRig rig(engine);
  // A shell that ends on SIGTERM (a PID 1 without a handler ignores it), written
  // without blanks since the command line is split on them.
  auto r = rig.run("cmd:docker_launch",
                   Json{{"image", engine.image},
                        {"name", name},
                        {"command", "sh -c trap${IFS}exit${IFS}TERM;sleep${IFS}600&wait"},
                        {"networkMode", "host"}});
  ASSERT_TRUE(r.ok()) << r.error().display();
  // Commands take an id or a name under the same key "containerId"; the steps below use both.
  const Json id = Json{{"containerId", r->get<std::string>()}};
  const Json by_name = Json{{"containerId", name}};

  // Throws instead of asserting, since gtest's fatal assertions only work in functions that return
  // nothing.
  auto state = [&](const Json& ref) {
    auto s = rig.run("cmd:docker_inspect", ref);
    if (!s) throw std::runtime_error(s.error().display());
    return (*s)["state"];
  };
  // Comparing the dumped text also fixes the order of the keys.
  EXPECT_EQ(state(id).dump(), R"({"running":true,"exitCode":0,"oomKilled":false,"status":"running"})");
  auto stopped = rig.run("cmd:docker_stop", by_name);
  ASSERT_TRUE(stopped.ok()) << stopped.error().display();
  EXPECT_TRUE(stopped->is_null());
  EXPECT_EQ(state(by_name)["status"], "exited");
  EXPECT_EQ(state(by_name)["running"], false);
  auto started = rig.run("cmd:docker_start", id);
  ASSERT_TRUE(started.ok()) << started.error().display();
  EXPECT_EQ(state(id)["running"], true);
  // The state reads "running" both before and after a restart, so only a new start time shows that
  // the restart took place.
  const auto started_at = inspect(engine, name)["State"]["StartedAt"];
  auto restarted = rig.run("cmd:docker_restart", id);
  ASSERT_TRUE(restarted.ok()) << restarted.error().display();
  EXPECT_EQ(state(id)["running"], true);
  EXPECT_NE(inspect(engine, name)["State"]["StartedAt"], started_at) << "the restart started it anew";

  // A running container needs force.
  auto refused = rig.run("cmd:docker_remove", id);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().display().starts_with("remove_container: ")) << refused.error().display();
  // The second round finds no container and must still answer null: removing what is already gone
  // is a success.
  for (int i = 0; i < 2; ++i) {
    auto removed = rig.run("cmd:docker_remove", Json{{"containerId", name}, {"force", true}});
    ASSERT_TRUE(removed.ok()) << "remove " << i << ": " << removed.error().display();
    EXPECT_TRUE(removed->is_null());
  }
  EXPECT_NE(engine.docker({"inspect", "--type", "container", name}).exit_code, 0);
  // Inspecting a removed container is an error, unlike removing it again, and the message has to
  // contain the name that was asked for.
  auto missing = rig.run("cmd:docker_inspect", by_name);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), ModuleError::Kind::Failed);
  EXPECT_TRUE(missing.error().display().starts_with("inspect_container: ")) << missing.error().display();
  EXPECT_NE(missing.error().display().find(name), std::string::npos) << missing.error().display();
}

TEST(DockerWorkloads, TwoRemovalsAtOnceBothAnswerNull) {
  GPUZ_REQUIRE_ENGINE(engine);
  const std::string name = "wl-race-" + unique_suffix();
  ContainerNames cleanup{engine, {name}};
  engine.docker_ok({"run", "-d", "--network", "host", "--name", name, engine.image, "sleep", "600"});
  EngineRig rig(engine);
  const Json p = Json{{"containerId", name}, {"force", true}};
  // The lambda may capture by reference because `block_on` returns only when the coroutine is
  // done, and the temporary lambda lives until then.
  auto both = block_on([&]() -> awaitable<std::pair<ModuleResult, ModuleResult>> {
    using namespace asio::experimental::awaitable_operators;
    // The `&&` of the awaitable operators starts both removals and waits for both. A refused
    // removal comes back as a value in its result, so it does not cancel the other.
    auto [a, b] = co_await (route_docker_command(*rig.module, "cmd:docker_remove", p, *rig.f.ctx) &&
                            route_docker_command(*rig.module, "cmd:docker_remove", p, *rig.f.ctx));
    co_return std::make_pair(std::move(a), std::move(b));
  }());
  EXPECT_TRUE(both.first.ok()) << both.first.error().display();
  EXPECT_TRUE(both.second.ok()) << both.second.error().display();
  EXPECT_NE(engine.docker({"inspect", "--type", "container", name}).exit_code, 0);
}

TEST(DockerWorkloads, AForcedStopKills) {
  GPUZ_REQUIRE_ENGINE(engine);
  const std::string name = "wl-kill-" + unique_suffix();
  ContainerNames cleanup{engine, {name}};
  EngineRig rig(engine);
  auto r = rig.run("cmd:docker_launch",
                   Json{{"image", engine.image}, {"name", name}, {"command", "sleep 600"}, {"networkMode", "host"}});
  ASSERT_TRUE(r.ok()) << r.error().display();
  // With `force` the stop sends a kill and no SIGTERM, which this `sleep` would ignore as PID 1.
  auto killed = rig.run("cmd:docker_stop", Json{{"containerId", name}, {"force", true}});
  ASSERT_TRUE(killed.ok()) << killed.error().display();
  // The kill returns once the signal is sent; the exit follows.
  Json s;
  // Polls for about 5 s at most. If the container is still running then, the last state read goes
  // into the comparison below and shows up in its failure.
  for (int i = 0; i < 50; ++i) {
    auto st = rig.run("cmd:docker_inspect", Json{{"containerId", name}});
    ASSERT_TRUE(st.ok()) << st.error().display();
    s = (*st)["state"];
    if (s["running"] == false) break;
    ::usleep(100 * 1000);
  }
  // 137 is 128 + 9, the exit code of a process ended by SIGKILL. `oomKilled` is false, which tells
  // this kill from one for lack of memory.
  EXPECT_EQ(s.dump(), R"({"running":false,"exitCode":137,"oomKilled":false,"status":"exited"})");
}

}  // namespace
}  // namespace gpuz::modules::docker
