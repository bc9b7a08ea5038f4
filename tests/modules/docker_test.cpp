// The docker module's frame: the state a session prepares, the status line, the
// background tasks it starts and the worker-side time limit of its commands.
#include "modules/docker.hpp"

#include "support/co_test.hpp"
#include "support/docker/fake_docker_client.hpp"
#include "support/modules/module_fixture.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace gpuz::modules {
namespace {

using test::ContextFixture;
using test::FakeDockerClient;

// The lambda holds its own shared pointer, so the fake lives as long as the opener does. Each call
// hands out the same engine, seen as const, which lets a test set it up before the opener runs.
workloads::DockerOpener opens(std::shared_ptr<FakeDockerClient> engine) {
  return [engine]() -> Result<std::shared_ptr<const DockerClient>, std::string> {
    return std::shared_ptr<const DockerClient>(engine);
  };
}

// Holds the message by value, so the opener can be kept after the argument is gone; each call
// answers with that text as its error.
workloads::DockerOpener fails(std::string why) {
  return [why]() -> Result<std::shared_ptr<const DockerClient>, std::string> { return Err{why}; };
}

// One row of the table: `opens`, `ping_error` and `process_runtime` are the inputs, the last three
// fields the expected outcome. `has_client` and `available` are separate because the process
// runtime reports the module as available without a client.
struct StateCase {
  const char* name;
  bool opens;
  std::optional<std::string> ping_error;
  bool process_runtime;
  bool has_client;
  bool available;
  const char* detail;
};

class DockerModuleState_ : public ::testing::TestWithParam<StateCase> {};

// Checks the prepared state twice: first its own fields, then what a `DockerModule` built on it
// reports, so that the two cannot drift apart.
TEST_P(DockerModuleState_, ClientAndStatusFollowOpenPingAndRuntime) {
  const auto& c = GetParam();
  auto engine = std::make_shared<FakeDockerClient>();
  // Must be set before the state is prepared, because the ping happens in there: the row
  // "ping_fails" expects this text in its detail.
  engine->ping_error = c.ping_error;
  workloads::DockerOpener open = c.opens ? opens(engine) : fails("Socket not found: /run/none.sock");
  auto state = block_on(workloads::prepare_docker_module_state(open, {{"example.org", 443}}, c.process_runtime));
  ASSERT_TRUE(state);
  EXPECT_EQ(state->client != nullptr, c.has_client);
  EXPECT_EQ(state->status_detail, c.detail);
  EXPECT_EQ(state->forward_allowed_hosts, (std::vector<ForwardAllowedHost>{{"example.org", 443}}));
  // The stream table has to exist and start empty in each row, also in those without a client.
  ASSERT_TRUE(state->log_streams);
  EXPECT_TRUE(state->log_streams->lock()->entries.empty());
  DockerModule module(state);
  ContextFixture f;
  auto st = module.status(*f.ctx);
  EXPECT_EQ(st.name, "docker");
  EXPECT_EQ(st.available, c.available);
  EXPECT_EQ(st.detail, c.detail);
  // Without a client the module answers with one general error; the precise cause, such as a
  // failed ping, is found only in the status detail.
  auto client = module.docker_client();
  EXPECT_EQ(client.ok(), c.has_client);
  if (!client) {
    EXPECT_EQ(client.error().display(), "capability unavailable: docker");
  }
}

// In "ping_fails" the opener succeeds, yet no client is kept: a socket that opens is not enough.
// The three process rows share one detail whatever happened to the socket, so there the detail
// does not tell whether a client exists.
INSTANTIATE_TEST_SUITE_P(
    Table, DockerModuleState_,
    ::testing::Values(
        StateCase{"reachable", true, std::nullopt, false, true, true, "docker socket reachable"},
        StateCase{"no_socket", false, std::nullopt, false, false, false,
                  "docker socket unavailable: Socket not found: /run/none.sock"},
        StateCase{"ping_fails", true, "engine is unwell", false, false, false, "docker ping failed: engine is unwell"},
        StateCase{"process_no_socket", false, std::nullopt, true, false, true,
                  "process runtime compatibility commands available"},
        StateCase{"process_ping_fails", true, "x", true, false, true, "process runtime compatibility commands available"},
        StateCase{"process_reachable", true, std::nullopt, true, true, true,
                  "process runtime compatibility commands available"}),
    [](const auto& info) { return std::string(info.param.name); });

// Sets "DOCKER_HOST" for one test and puts the old value back.
class DockerHostSetting {
 public:
  explicit DockerHostSetting(const char* value) {
    // The old value is copied into a string before the variable changes, since `setenv` and
    // `unsetenv` may invalidate the pointer `getenv` returned.
    if (const char* old = std::getenv("DOCKER_HOST")) old_ = old;
    if (value) ::setenv("DOCKER_HOST", value, 1);
    else ::unsetenv("DOCKER_HOST");
  }
  // An empty `old_` means the variable was not set, so it is removed again rather than set to an
  // empty text.
  ~DockerHostSetting() {
    if (old_) ::setenv("DOCKER_HOST", old_->c_str(), 1);
    else ::unsetenv("DOCKER_HOST");
  }

 private:
  std::optional<std::string> old_;
};

TEST(DockerModuleFrame, TheSocketComesFromDockerHostOnlyForUnixAddresses) {
  const std::vector<std::pair<const char*, std::string>> table = {
      {nullptr, "/var/run/docker.sock"},
      {"unix:///tmp/engine.sock", "/tmp/engine.sock"},
      {"tcp://127.0.0.1:2375", "/var/run/docker.sock"},
      {"UNIX:///tmp/engine.sock", "/var/run/docker.sock"},
      {"/tmp/engine.sock", "/var/run/docker.sock"},
  };
  for (const auto& [value, path] : table) {
    // Lives for one round of the loop, so the variable is restored before the next row sets it.
    DockerHostSetting s(value);
    EXPECT_EQ(docker_socket_path(), path) << (value ? value : "(unset)");
  }
}

// Follows one missing path through both routes. The direct connect puts "capability unavailable: "
// in front, while the prepared state keeps only the part after it.
TEST(DockerModuleFrame, ConnectDockerSocketNamesTheMissingSocket) {
  DockerHostSetting s("unix:///nonexistent/gpuz-engine.sock");
  auto c = workloads::connect_docker_socket();
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().display(),
            "capability unavailable: docker socket unavailable: Socket not found: /nonexistent/gpuz-engine.sock");
  auto state = block_on(workloads::prepare_docker_module_state(workloads::default_docker_opener(), {}, false));
  EXPECT_EQ(state->status_detail, "docker socket unavailable: Socket not found: /nonexistent/gpuz-engine.sock");
}

// Counts running tasks: one without a client, two with it. The opener given to the module fails in
// both rounds, so the client in the state is the only difference between them.
TEST(DockerModuleFrame, StartsLivenessAlwaysAndTheWatcherOnlyWithAClient) {
  for (bool with_client : {false, true}) {
    auto engine = std::make_shared<FakeDockerClient>();
    auto state = std::make_shared<workloads::DockerModuleState>();
    if (with_client) state->client = engine;
    ContextFixture f;
    DockerModule module(state, fails("Socket not found: /x"));
    module.start(f.ctx);
    EXPECT_EQ(f.tasks->running(), with_client ? 2u : 1u) << "with client: " << with_client;
    // Closes the task set while the module, its state and the context still exist, as all of them
    // are destroyed at the end of the round.
    block_on(f.tasks->close());
  }
}

// The lookup takes the whole name as it stands. Another letter case, a trailing space, a missing
// "cmd:" or an empty name finds no limit rather than a near match.
TEST(DockerModuleLimits, EveryDockerCommandHasItsLimitByExactName) {
  const std::vector<std::pair<std::string_view, int>> table = {
      {"cmd:docker_launch", 120}, {"cmd:docker_start", 60},   {"cmd:docker_restart", 60},
      {"cmd:docker_stop", 60},    {"cmd:docker_remove", 30},  {"cmd:docker_inspect", 15},
      {"cmd:docker_logs", 15},    {"cmd:docker_wait_exit", 610}, {"cmd:log_stream_start", 15},
      {"cmd:log_stream_stop", 15}, {"cmd:health_check", 610}, {"cmd:http_forward", 300}};
  for (const auto& [name, secs] : table) EXPECT_EQ(docker_command_limit(name), std::chrono::seconds(secs)) << name;
  for (std::string_view other : {"cmd:Docker_stop", "cmd:docker_stop ", "docker_stop", "cmd:apps_list", ""})
    EXPECT_FALSE(docker_command_limit(other).has_value()) << other;
}

CO_TEST(DockerModuleLimits, ABodyPastItsLimitIsDroppedWithTheWorkerTimeout) {
  bool body_finished = false;
  // The flag is a parameter and not a capture: a coroutine keeps its parameters in its frame,
  // while captures stay in the lambda object and would dangle if that went first.
  auto slow = [](bool& done) -> awaitable<ModuleResult> {
    co_await sleep_for(std::chrono::seconds(30));
    done = true;
    co_return ModuleResult(Json::object());
  };
  // The body would need 30 s against a limit of 50 ms, so the limit decides. `body_finished`
  // staying false shows that the body was not simply run to its end.
  auto r = co_await run_within_worker_limit("cmd:docker_inspect", std::chrono::milliseconds(50), slow(body_finished));
  CO_ASSERT_TRUE(!r.ok());
  EXPECT_EQ(r.error().kind(), ModuleError::Kind::Failed);
  EXPECT_EQ(r.error().display(), "cmd:docker_inspect exceeded worker timeout of 50ms");
  EXPECT_FALSE(body_finished);
}

// Three ways through without a timeout: a body faster than its limit, a body with no limit at all,
// and a body that fails by itself. The last keeps its own error kind and text instead of being
// turned into a worker failure.
CO_TEST(DockerModuleLimits, ABodyInTimeOrWithoutLimitAnswersUnchanged) {
  auto quick = []() -> awaitable<ModuleResult> {
    Json j = Json::object();
    j["ok"] = true;
    co_return ModuleResult(std::move(j));
  };
  auto r = co_await run_within_worker_limit("cmd:docker_inspect", std::chrono::seconds(15), quick());
  CO_ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->dump(), R"({"ok":true})");
  auto unlimited = co_await run_within_worker_limit("cmd:other", std::nullopt, quick());
  CO_ASSERT_TRUE(unlimited.ok());
  auto failing = []() -> awaitable<ModuleResult> { co_return Err{ModuleError::bad_payload("no id")}; };
  auto f = co_await run_within_worker_limit("cmd:docker_stop", std::chrono::seconds(60), failing());
  CO_ASSERT_TRUE(!f.ok());
  EXPECT_EQ(f.error().display(), "bad payload: no id");
}

// The name looks like a docker command but has no body behind it, so routing refuses it and
// repeats the full name in the error.
CO_TEST(DockerModuleLimits, ACommandWithoutBodyIsNotOwned) {
  DockerModule module(std::make_shared<workloads::DockerModuleState>());
  ContextFixture f;
  auto r = co_await route_docker_command(module, "cmd:docker_pause", Json::object(), *f.ctx);
  CO_ASSERT_TRUE(!r.ok());
  EXPECT_EQ(r.error().display(), "capability unavailable: docker owns no command cmd:docker_pause");
}

}  // namespace
}  // namespace gpuz::modules
