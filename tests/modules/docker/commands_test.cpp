// The docker command body with a client double: the two-stage dispatch, the
// payload records, the creation record of a launch, the engine call of each
// lifecycle command, the answers it turns into successes, and the worker-side
// limit cutting a call that never answers.
#include "modules/docker.hpp"
#include "modules/docker/launch.hpp"
#include "modules/docker/lifecycle.hpp"

#include "base/json_record.hpp"
#include "support/co_test.hpp"
#include "support/docker/fake_docker_client.hpp"
#include "support/modules/module_fixture.hpp"
#include "support/scoped.hpp"
#include "workloads/workload_gpus.hpp"

#include <gtest/gtest.h>

namespace gpuz::modules::docker {
namespace {

using test::ContextFixture;
using test::FakeDockerClient;

// Each test case builds its own module over a client double. The default initialisers of the
// members run before the constructor body, so engine already exists when the state takes a copy of
// the pointer. Module and test therefore share one double, and a test may set errors or
// inspections on it after construction and before calling run.
struct Rig {
  explicit Rig(bool process_runtime = false, DockerModuleTimings timings = {}) {
    auto s = std::make_shared<workloads::DockerModuleState>();
    s->client = engine;
    s->process_runtime = process_runtime;
    s->status_detail = "docker socket reachable";
    module = std::make_unique<DockerModule>(s, workloads::default_docker_opener(), timings);
  }
  // Drives the coroutine to its end before returning, so a test can read engine->seen() straight
  // after the call without waiting for anything.
  ModuleResult run(const std::string& command, Json payload) {
    return block_on(route_docker_command(*module, command, std::move(payload), *f.ctx));
  }
  std::shared_ptr<FakeDockerClient> engine = std::make_shared<FakeDockerClient>();
  std::unique_ptr<DockerModule> module;
  ContextFixture f;
};

// For payloads without repeated keys. The refusal table reads its payloads with
// json::parse_keeping_repeats instead, because some of its rows repeat a key.
Json parse(const char* text) { return Json::parse(text); }

TEST(DockerCommands, TheModuleListsItsCommandsInTheFixedOrder) {
  Rig rig;
  // Copied into a vector so that one comparison covers the count, the spelling and the order of
  // the names together.
  std::vector<std::string_view> names(rig.module->commands().begin(), rig.module->commands().end());
  EXPECT_EQ(names, (std::vector<std::string_view>{"cmd:docker_launch", "cmd:docker_start", "cmd:docker_restart",
                                                  "cmd:docker_stop", "cmd:docker_remove", "cmd:docker_inspect",
                                                  "cmd:docker_logs", "cmd:docker_wait_exit", "cmd:log_stream_start",
                                                  "cmd:log_stream_stop", "cmd:health_check", "cmd:http_forward"}));
}

// On a process runtime node the prefix "cmd:docker_" decides the branch, and a name with that
// prefix but no equivalent there gets its own refusal text. Names are matched with their case:
// cmd:Docker_launch is refused although cmd:docker_launch exists.
TEST(DockerCommands, DispatchOnOrdinaryAndProcessRuntimeNodes) {
  struct Case {
    bool process_runtime;
    std::string command;
    std::string error;  // "" when the command reaches its body
  };
  // Every row gets the same payload, {"containerId":"abc"}. It is enough for the inspect, wait and
  // logs rows, while launch, log_stream_start and health_check stop at the field they miss. The
  // launch text tells the branches apart: the process branch says "image is required", the
  // ordinary reader "missing field `image`".
  const std::vector<Case> table = {
      {false, "cmd:docker_pause", "capability unavailable: docker owns no command cmd:docker_pause"},
      {false, "cmd:Docker_launch", "capability unavailable: docker owns no command cmd:Docker_launch"},
      {true, "cmd:docker_pause", "capability unavailable: process runtime has no equivalent for cmd:docker_pause"},
      // The process branch answers these itself, without Docker.
      {true, "cmd:docker_launch", "bad payload: image is required"},
      {true, "cmd:docker_inspect", ""},
      {true, "cmd:docker_wait_exit", ""},
      {true, "cmd:docker_logs", ""},
      // Not a "cmd:docker_" name: the ordinary path on every node.
      {true, "cmd:log_stream_start", "bad payload: missing field `streamId`"},
      {true, "cmd:health_check", "bad payload: missing field `port`"},
      {false, "cmd:docker_inspect", ""},
  };
  for (const auto& c : table) {
    Rig rig(c.process_runtime);
    // Gives the ordinary inspect row a container to find. The double answers "No such container"
    // for an id without an entry, and that row would then fail.
    rig.engine->inspections["abc"] = Json::object();
    auto r = rig.run(c.command, parse(R"({"containerId":"abc"})"));
    if (c.error.empty()) {
      // The streamed message is evaluated only when the expectation fails, so error() is not read
      // from a successful result.
      EXPECT_TRUE(r.ok()) << c.command << ": " << r.error().display();
    } else {
      ASSERT_FALSE(r.ok()) << c.command;
      EXPECT_EQ(r.error().display(), c.error) << c.command << " process runtime " << c.process_runtime;
      // Refused before any engine call.
      EXPECT_TRUE(rig.engine->seen().empty()) << c.command;
    }
  }
}

// Each payload is refused while it is being read, with the text the controller gets. The wording
// is compared in full, so a changed message in the reader shows up here.
TEST(DockerCommands, PayloadRecordsRefuseWithTheReadersMessage) {
  struct Case {
    std::string command;
    const char* payload;
    std::string error;
  };
  const std::vector<Case> table = {
      {"cmd:docker_launch", R"({"name":"x"})", "bad payload: missing field `image`"},
      {"cmd:docker_launch", R"({"image":"i","name":"x","name":"y"})", "bad payload: duplicate field `name`"},
      {"cmd:docker_launch", R"({"image":"i","name":5})", "bad payload: invalid type: integer `5`, expected a string"},
      {"cmd:docker_launch", R"({"image":"i","name":"x","ports":{"80/tcp":"8080"}})",
       "bad payload: invalid type: string \"8080\", expected i64"},
      {"cmd:docker_launch", R"({"image":"i","name":"x","gpuIds":[-1]})",
       "bad payload: invalid value: integer `-1`, expected u32"},
      {"cmd:docker_launch", R"({"image":"i","name":"x","env":{"A":"1","A":"2"}})", "bad payload: duplicate field `A`"},
      // What the engine would receive otherwise than named: a NUL cuts a string short,
      // a "=" in a name sets another variable.
      {"cmd:docker_launch", R"({"image":"i","name":"x","env":{"A":"good\u0000evil"}})",
       "bad payload: env holds a NUL character in the environment variable \"A\"; the engine would receive only "
       "the part before it"},
      {"cmd:docker_launch", R"({"image":"i","name":"x","env":{"A=B":"v"}})",
       "bad payload: env names the environment variable \"A=B\", which holds \"=\": the engine would receive "
       "another variable than the one named"},
      {"cmd:docker_launch", R"({"image":"i","name":"x","env":{"":"v"}})",
       "bad payload: env names an environment variable with an empty name"},
      {"cmd:docker_launch", R"({"image":"i","name":"x","command":"vllm serve\u0000--evil"})",
       "bad payload: command holds a NUL character in the engine argument \"serve\\0--evil\"; the engine would "
       "receive only the part before it"},
      {"cmd:docker_start", R"({})", "bad payload: missing field `containerId`"},
      {"cmd:docker_stop", R"({"containerId":"a","force":"yes"})",
       "bad payload: invalid type: string \"yes\", expected a boolean"},
      {"cmd:docker_remove", R"({"containerId":"a","containerId":"b"})", "bad payload: duplicate field `containerId`"},
      {"cmd:docker_inspect", R"(null)", "bad payload: invalid type: null, expected struct ContainerRefPayload"},
  };
  for (const auto& c : table) {
    Rig rig;
    // The repeated name, A and containerId must still be present when the payload reader runs,
    // since it is the reader that has to refuse them.
    auto payload = json::parse_keeping_repeats(c.payload);
    ASSERT_TRUE(payload.ok()) << c.payload;
    auto r = rig.run(c.command, *payload);
    ASSERT_FALSE(r.ok()) << c.payload;
    EXPECT_EQ(r.error().display(), c.error) << c.payload;
    // A refused payload must leave the engine untouched, so not even a create may have been
    // recorded.
    EXPECT_TRUE(rig.engine->seen().empty()) << c.payload;
  }
}

// A null counts as an absent key for the optional fields, which lets a sender write out every key.
// Only image and name carry values here.
TEST(DockerCommands, OptionalLaunchKeysMayBeNullAndUnknownKeysAreSkipped) {
  auto p = read_launch_payload(parse(
      R"({"image":"i","name":"n","gpuIds":null,"ports":null,"env":null,"command":null,"networkMode":null,"extra":1})"));
  ASSERT_TRUE(p.ok()) << p.error();
  EXPECT_FALSE(p->gpu_ids || p->ports || p->env || p->command || p->network_mode);
  auto stop = read_stop_payload(parse(R"({"containerId":"c","force":null})"));
  ASSERT_TRUE(stop.ok());
  // A null force does not ask for force. The lifecycle table shows the effect: the container is
  // stopped with a timeout and not killed.
  EXPECT_FALSE(stop->force);
}

// Checks the pure step from payload to creation record, without a module or an engine. The bind
// address and the network are passed in as arguments, so no environment variable plays a part.
TEST(DockerLaunchConfig, TheCreationRecordHoldsWhatThePayloadAsks) {
  struct Case {
    const char* name;
    const char* payload;
    std::optional<std::string> network;
    const char* expected;
  };
  // The network column is the configured network. A payload mode of "host" wins over it and also
  // drops ports and GPUs, so "bridge-x" does not appear; a mode of "bridge" gives way to
  // "backend". In the command row the double blank, the tab and the no-break space all separate,
  // which leaves five arguments. Env entries come out ordered by name, and "x=y" is a legal value
  // because only names may not hold "=".
  const std::vector<Case> table = {
      {"host networking keeps nothing else",
       R"({"image":"img","name":"n","gpuIds":[0],"ports":{"8000/tcp":18000},"networkMode":"host"})", "bridge-x",
       R"({"Image":"img","HostConfig":{"NetworkMode":"host"}})"},
      {"ports on the bind address, decimal host port",
       R"({"image":"img","name":"n","ports":{"8000/tcp":18000,"9000":9001}})", std::nullopt,
       R"({"Image":"img","ExposedPorts":{"8000/tcp":{},"9000":{}},"HostConfig":{"PortBindings":{"8000/tcp":[{"HostIp":"10.1.2.3","HostPort":"18000"}],"9000":[{"HostIp":"10.1.2.3","HostPort":"9001"}]}}})"},
      {"an empty ports object exposes nothing and binds nothing", R"({"image":"img","name":"n","ports":{}})",
       std::nullopt, R"({"Image":"img","ExposedPorts":{},"HostConfig":{}})"},
      {"one GPU request in payload order, and the backend network",
       R"({"image":"img","name":"n","gpuIds":[3,1],"networkMode":"bridge"})", "backend",
       R"({"Image":"img","HostConfig":{"DeviceRequests":[{"Driver":"","Count":0,"DeviceIDs":["3","1"],"Capabilities":[["gpu"]],"Options":{}}],"NetworkMode":"backend"}})"},
      {"no GPUs, no request", R"({"image":"img","name":"n","gpuIds":[]})", std::nullopt,
       R"({"Image":"img","HostConfig":{}})"},
      {"command split on white space, environment as name=value",
       "{\"image\":\"img\",\"name\":\"n\",\"command\":\" vllm  serve\\t--port 8000\\u00a0x \",\"env\":{\"B\":\"2\",\"A\":\"x=y\"}}",
       std::nullopt,
       R"({"Image":"img","Cmd":["vllm","serve","--port","8000","x"],"Env":["A=x=y","B=2"],"HostConfig":{}})"},
      {"a command of blanks sets no Cmd", R"({"image":"img","name":"n","command":"   "})", std::nullopt,
       R"({"Image":"img","HostConfig":{}})"},
  };
  for (const auto& c : table) {
    auto p = read_launch_payload(parse(c.payload));
    ASSERT_TRUE(p.ok()) << c.name << ": " << p.error();
    // Whole records are compared, so a key that should have been left out, such as an empty Cmd or
    // DeviceRequests, fails the case just as a missing one does.
    EXPECT_EQ(launch_container_config(*p, "10.1.2.3", c.network), parse(c.expected)) << c.name;
  }
}

// What is not an address (named once at start-up) publishes on loopback, as no
// setting does, instead of failing every launch with the engine's own text.
TEST(DockerLaunch, EngineBindIpIsTheAddressSetElseLoopback) {
  test::EnvGuard env;
  const std::vector<std::pair<const char*, std::string>> table = {
      {nullptr, "127.0.0.1"},      {"", "127.0.0.1"},         {"0.0.0.0", "0.0.0.0"},
      {"fd00::5", "fd00::5"},      {"notanip", "127.0.0.1"},  {" not-an-address ", "127.0.0.1"},
      {" 10.0.0.5", "127.0.0.1"}};
  for (const auto& [value, expected] : table) {
    // The variable is put in place before the module is built and the launch runs, so each row
    // sees its own value.
    if (value) env.set("GPUZ_ENGINE_BIND_IP", value);
    else env.unset("GPUZ_ENGINE_BIND_IP");
    Rig rig;
    auto r = rig.run("cmd:docker_launch", parse(R"({"image":"img","name":"infer-bind","ports":{"80/tcp":8080}})"));
    ASSERT_TRUE(r.ok()) << r.error().display();
    // The double keeps each creation record under the container name, so this reads the address
    // the engine would have been given.
    EXPECT_EQ(rig.engine->created["infer-bind"]["HostConfig"]["PortBindings"]["80/tcp"][0]["HostIp"], expected)
        << (value ? value : "(unset)");
  }
}

TEST(DockerLaunch, CreatesRecordsGpusStartsAndAnswersTheId) {
  test::EnvGuard env;
  env.set("BACKEND_DOCKER_NETWORK", "");
  // The GPU records are reached through free functions and not through the Rig, so entries of an
  // earlier launch in the same process could still be there.
  clear_workload_gpus();
  Rig rig;
  auto r = rig.run("cmd:docker_launch", parse(R"({"image":"img","name":"infer-a","gpuIds":[1,2]})"));
  ASSERT_TRUE(r.ok()) << r.error().display();
  // The answer is the bare id as a JSON string, not an object. The double forms ids as "id-" plus
  // the name, which is why the calls and the GPU record below use "id-infer-a".
  EXPECT_EQ(*r, Json("id-infer-a"));
  EXPECT_EQ(rig.engine->seen(), (std::vector<std::string>{"create infer-a", "start id-infer-a"}));
  EXPECT_FALSE(rig.engine->created["infer-a"]["HostConfig"].contains("NetworkMode"))
      << "an empty network variable means the engine's default network";
  // The record is keyed by the container id, which is known only after the create. An unset
  // released_at means the GPUs still count as held.
  auto reg = workload_gpus_snapshot();
  ASSERT_TRUE(reg.contains("id-infer-a"));
  EXPECT_EQ(reg["id-infer-a"].gpu_ids, (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(reg["id-infer-a"].kind, WorkloadKind::Container);
  EXPECT_FALSE(reg["id-infer-a"].released_at);
}

// What a failed launch leaves behind depends on how far it got: nothing after a failed create, but
// a container to remove and a GPU record after a failed start.
TEST(DockerLaunch, FailuresOfCreateAndStart) {
  clear_workload_gpus();
  {
    Rig rig;
    // Errors are set per engine operation. The launch puts the operation name in front of the
    // engine text, so the controller can tell a failed create from a failed start.
    rig.engine->call_errors["create"] = "Conflict. The container name \"/infer-a\" is already in use";
    auto r = rig.run("cmd:docker_launch", parse(R"({"image":"img","name":"infer-a","gpuIds":[0]})"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ModuleError::Kind::Failed);
    EXPECT_EQ(r.error().display(), "create_container: Conflict. The container name \"/infer-a\" is already in use");
    EXPECT_TRUE(workload_gpus_snapshot().empty()) << "nothing created, nothing recorded";
  }
  {
    Rig rig;
    rig.engine->call_errors["start"] = "could not select device driver \"\" with capabilities: [[gpu]]";
    // The removal's own failure changes nothing about the answer.
    rig.engine->remove_error = DockerCallError{500, "engine busy"};
    auto r = rig.run("cmd:docker_launch", parse(R"({"image":"img","name":"infer-b","gpuIds":[0]})"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(), "start_container: could not select device driver \"\" with capabilities: [[gpu]]");
    // After the failed start the new container is removed with force, so its name does not stay
    // taken for the next attempt. The answer still carries the start error, not "engine busy" from
    // the removal.
    EXPECT_EQ(rig.engine->seen(),
              (std::vector<std::string>{"create infer-b", "start id-infer-b", "remove id-infer-b force=true"}));
    EXPECT_TRUE(workload_gpus_snapshot().contains("id-infer-b")) << "the GPU record stays for the sweep to release";
  }
  {
    // Built by hand because a Rig sets a client in every case. The payload is complete, so the
    // refusal can only come from the absent client.
    auto s = std::make_shared<workloads::DockerModuleState>();
    DockerModule module(s);
    ContextFixture f;
    auto r = block_on(route_docker_command(module, "cmd:docker_launch", parse(R"({"image":"i","name":"n"})"), *f.ctx));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(), "capability unavailable: docker");
  }
}

TEST(DockerLifecycle, EachCommandMakesItsEngineCall) {
  struct Case {
    std::string command;
    const char* payload;
    std::string call;
  };
  // A stop without force, with null or with false waits up to 30 seconds, shown as t=30. With
  // force set to true it becomes a kill, which is another engine operation and has no timeout. A
  // removal always passes the flag on and defaults to false.
  const std::vector<Case> table = {
      {"cmd:docker_start", R"({"containerId":"c1"})", "start c1"},
      {"cmd:docker_restart", R"({"containerId":"c1"})", "restart c1 t=30"},
      {"cmd:docker_stop", R"({"containerId":"c1"})", "stop c1 t=30"},
      {"cmd:docker_stop", R"({"containerId":"c1","force":null})", "stop c1 t=30"},
      {"cmd:docker_stop", R"({"containerId":"c1","force":false})", "stop c1 t=30"},
      {"cmd:docker_stop", R"({"containerId":"c1","force":true})", "kill c1"},
      {"cmd:docker_remove", R"({"containerId":"c1"})", "remove c1 force=false"},
      {"cmd:docker_remove", R"({"containerId":"c1","force":true})", "remove c1 force=true"},
  };
  for (const auto& c : table) {
    Rig rig;
    auto r = rig.run(c.command, parse(c.payload));
    ASSERT_TRUE(r.ok()) << c.command << c.payload << ": " << r.error().display();
    EXPECT_TRUE(r->is_null()) << c.command;
    // The list must hold exactly one call, so a command that inspected the container first or
    // retried would fail here.
    EXPECT_EQ(rig.engine->seen(), std::vector<std::string>{c.call}) << c.command << c.payload;
  }
}

TEST(DockerLifecycle, EngineFailuresCarryTheOperationName) {
  struct Case {
    std::string command;
    const char* payload;
    std::string failing_call;
    std::string error;
  };
  // The prefix names the engine operation and not the command: a forced stop fails as
  // kill_container. The inspect row has no failing call, because the missing entry for "c" in the
  // double is already an error.
  const std::vector<Case> table = {
      {"cmd:docker_start", R"({"containerId":"c"})", "start", "start_container: boom"},
      {"cmd:docker_restart", R"({"containerId":"c"})", "restart", "restart_container: boom"},
      {"cmd:docker_stop", R"({"containerId":"c"})", "stop", "stop_container: boom"},
      {"cmd:docker_stop", R"({"containerId":"c","force":true})", "kill", "kill_container: boom"},
      {"cmd:docker_inspect", R"({"containerId":"c"})", "", "inspect_container: No such container: c"},
  };
  for (const auto& c : table) {
    Rig rig;
    if (!c.failing_call.empty()) rig.engine->call_errors[c.failing_call] = "boom";
    auto r = rig.run(c.command, parse(c.payload));
    ASSERT_FALSE(r.ok()) << c.command;
    EXPECT_EQ(r.error().kind(), ModuleError::Kind::Failed);
    EXPECT_EQ(r.error().display(), c.error);
  }
}

TEST(DockerLifecycle, RemoveTreatsAMissingContainerAndARemovalInProgressAsDone) {
  struct Case {
    DockerCallError error;
    std::string answer;  // "null" or the failure text
  };
  // Both the status and the text count. A 409 is a success only when it reports a removal already
  // in progress; the 409 for a running container stays a failure, and so does a 500 with the words
  // "already in progress". Status 0 goes with an error that is no HTTP answer, such as a refused
  // connection.
  const std::vector<Case> table = {
      {{404, "No such container: c"}, "null"},
      {{409, "removal of container c is already in progress"}, "null"},
      {{409, "You cannot remove a running container c. Stop the container before attempting removal"},
       "remove_container: You cannot remove a running container c. Stop the container before attempting removal"},
      {{500, "already in progress"}, "remove_container: already in progress"},
      {{0, "connection refused"}, "remove_container: connection refused"},
  };
  for (const auto& c : table) {
    Rig rig;
    rig.engine->remove_error = c.error;
    auto r = rig.run("cmd:docker_remove", parse(R"({"containerId":"c"})"));
    // A success dumps as "null", so one column can hold either outcome and a wrong success shows
    // up as a text difference.
    EXPECT_EQ(r.ok() ? r->dump() : r.error().display(), c.answer) << c.error.status << " " << c.error.message;
  }
}

TEST(DockerLifecycle, InspectMapsTheEngineStateWithDefaults) {
  // A missing field takes its default: false, 0 or an empty status. The health status has none and
  // is left out, as the row with an empty Health object shows. A State of null reads like an
  // absent one, and FailingStreak is not passed on.
  const std::vector<std::pair<const char*, const char*>> table = {
      {R"({"State":{"Running":true,"ExitCode":0,"OOMKilled":false,"Status":"running"}})",
       R"({"running":true,"exitCode":0,"oomKilled":false,"status":"running"})"},
      {R"({"State":{"Running":false,"ExitCode":137,"OOMKilled":true,"Status":"exited","Health":{"Status":"unhealthy","FailingStreak":3}}})",
       R"({"running":false,"exitCode":137,"oomKilled":true,"status":"exited","healthStatus":"unhealthy"})"},
      {R"({"State":{"Status":"created","Health":{}}})",
       R"({"running":false,"exitCode":0,"oomKilled":false,"status":"created"})"},
      {R"({"Id":"x"})", R"({"running":false,"exitCode":0,"oomKilled":false,"status":""})"},
      {R"({"State":null})", R"({"running":false,"exitCode":0,"oomKilled":false,"status":""})"},
  };
  for (const auto& [inspection, state] : table) {
    Rig rig;
    rig.engine->inspections["c"] = parse(inspection);
    auto r = rig.run("cmd:docker_inspect", parse(R"({"containerId":"c"})"));
    ASSERT_TRUE(r.ok()) << r.error().display();
    // Key order is part of the answer.
    EXPECT_EQ(r->dump(), std::string(R"({"state":)") + state + "}") << inspection;
  }
}

TEST(DockerRouter, AnInspectionThatNeverAnswersEndsAtTheWorkerLimit) {
  // The default limit of an inspection, as the controller reads it.
  EXPECT_EQ(docker_command_limit("cmd:docker_inspect"), std::chrono::seconds(15));
  // Only this copy of the timings is changed, so the test waits 150 ms and not 15 s. The entry is
  // found by command name; were it renamed, the old limit would stay and the expected text below
  // would not match.
  DockerModuleTimings timings;
  for (auto& l : timings.command_limits) {
    if (l.command == "cmd:docker_inspect") l.limit = std::chrono::milliseconds(150);
  }
  Rig rig(false, timings);
  rig.engine->inspect_hangs = true;
  auto r = rig.run("cmd:docker_inspect", parse(R"({"containerId":"c"})"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ModuleError::Kind::Failed);
  EXPECT_EQ(r.error().display(), "cmd:docker_inspect exceeded worker timeout of 150ms");
  // The call was recorded, so the limit cut a request that had already reached the engine and did
  // not refuse it beforehand.
  EXPECT_EQ(rig.engine->seen(), std::vector<std::string>{"inspect c"});
}

}  // namespace
}  // namespace gpuz::modules::docker
