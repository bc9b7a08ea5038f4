// The engine runtimes: the Docker runtime's creation record and its failure
// texts through the client double (with a real fake engine answering the health
// path), and the process runtime starting the fake engine as a child process.
#include "launch/docker_runtime.hpp"
#include "launch/process_runtime.hpp"
#include "workloads/process/supervision.hpp"
#include "launch/runtime.hpp"

#include "base/task.hpp"
#include "base/text/utf8.hpp"
#include "support/co_test.hpp"
#include "support/docker/fake_docker_client.hpp"
#include "support/log_capture.hpp"
#include "support/modules/module_fixture.hpp"
#include "support/process/process.hpp"
#include "support/process/process_workloads.hpp"
#include "support/scoped.hpp"
#include "workloads/engine_routes.hpp"
#include "workloads/workload_gpus.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

using gpuz::test::fake_engine_bin;

namespace gpuz::launch {
namespace {

using namespace std::chrono_literals;


// A port nothing listens on right now.
std::uint16_t unused_port() {
  // The port is asked of the kernel: sin_port stays 0, so the bind on the loopback address picks a
  // free number, which getsockname then reads back. The socket does not listen and is closed again
  // before the return, so that an engine started afterwards can bind the same number.
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  // The address holds the port in network byte order, while the callers print it as a decimal
  // argument.
  return ntohs(a.sin_port);
}

// Health loops shortened for one test.
struct QuickHealth {
  // Both copies are taken by the member initialisers, which run before the constructor body, so
  // they hold the timings from before the shortening.
  EngineHealthTimings saved = engine_health_timings();
  workloads::ProcessSupervisionTimings saved_sup = workloads::process_supervision_timings();
  QuickHealth() {
    // The timings sit behind accessors that return references, so these writes reach code running
    // anywhere in the process. With a pause of 50 ms between polls, several health rounds fit into
    // the few seconds the tests are ready to wait.
    engine_health_timings().poll_pause = 50ms;
    engine_health_timings().request_limit = 2000ms;
    workloads::process_supervision_timings().stop_grace = 400ms;
    workloads::process_supervision_timings().exit_poll = 50ms;
  }
  // Runs on an early exit from a test as well, so a failed assertion does not hand the short
  // timings to the next test.
  ~QuickHealth() {
    engine_health_timings() = saved;
    workloads::process_supervision_timings() = saved_sup;
  }
};

// A fake engine run by the test itself, killed with its group at the end.
struct LocalEngine {
  // Settled before the constructor body runs, which puts it on the engine's command line; tests
  // read it to build a spec aimed at this engine.
  std::uint16_t port = unused_port();
  workloads::SpawnedEngine spawned;
  explicit LocalEngine(const std::string& extra) {
    workloads::ProcessSpawnRequest req;
    req.program = fake_engine_bin();
    req.args = {"--port", std::to_string(port)};
    // Split at white space without regard to quotes: "--health-script 503,503,200" becomes two
    // arguments, and an argument that itself holds a space cannot be passed this way.
    for (auto& e : split_unicode_space(extra)) req.args.push_back(std::move(e));
    spawned = workloads::spawn_process_engine(req).value();
    // Waits until the engine's output mentions its port, for at most 200 rounds of 10 ms, about 2
    // seconds. Running out of rounds raises no error here; the test then goes on, and its health
    // probes show the trouble.
    for (int i = 0; i < 200 && workloads::read_output_ring(*spawned.output).find("port ") == std::string::npos; ++i)
      ::usleep(10'000);
  }
  ~LocalEngine() {
    // The signal goes to the whole process group, so that helpers the engine started end with it.
    // SIGKILL cannot be caught, which makes the short wait below enough.
    workloads::kill_process_group(spawned.child->pid(), SIGKILL);
    for (int i = 0; i < 200; ++i) {
      auto r = spawned.child->try_wait();
      // An error ends the wait, and so does a status that has arrived; a successful answer without
      // a status means the child is still running. Waiting here also reaps the child, so it does
      // not stay behind as a zombie.
      if (!r || *r) break;
      ::usleep(10'000);
    }
  }
};

// The spec that the Docker and process tests start from and then alter. Several values return in
// expected texts: the name recipe-a-1 gives the client double's container id id-recipe-a-1, and
// the GPUs 0 and 3 give the label "0,3". Changing one here means changing those expectations too.
EngineLaunchSpec base_spec(std::uint16_t port) {
  EngineLaunchSpec s;
  s.workload_name = "recipe-a-1";
  s.engine_name = "vllm";
  s.image_label = "vllm/vllm-openai:v0.8.5";
  s.image = "sha256:abc";
  s.gpu_ids = {0, 3};
  s.env = {"HF_HOME=/root/.cache/huggingface", "A=1"};
  s.command = {"--model", "org/a"};
  s.model_mount = "/srv/cache:/root/.cache/huggingface";
  s.health_path = "/health";
  s.health_timeout = 10s;
  s.port = port;
  return s;
}

// Folds an outcome into one line, so that a single comparison checks kind, code and message
// together: a refused creation reads "internal [5] create_container: ...". The kind's number
// indexes the array, so the words must stay in the order of the enumerators.
std::string describe(const EngineLaunchOutcome& r) {
  if (r) return "ok " + r->workload_id + "@" + r->host;
  const char* kinds[] = {"conflict", "internal", "failed"};
  return fmt::format("{} [{}] {}", kinds[static_cast<int>(r.error().kind)], r.error().code, r.error().message);
}

Json running_state() { return Json{{"State", {{"Running", true}}}, {"NetworkSettings", {{"Networks", {{"host", {{"IPAddress", ""}}}}}}}}; }
Json exited_state(int code, bool oom) {
  return Json{{"State", {{"Running", false}, {"OOMKilled", oom}, {"ExitCode", code}}}};
}

// Compares the whole record instead of picking fields, so a field added to the creation request
// fails the test just as a missing one does.
TEST(DockerEngineBody, CreationRecordHoldsExactlyTheListedFields) {
  const auto spec = base_spec(8001);
  const Json body = engine_container_config(spec, "127.0.0.1", std::string("backend"));
  const Json expected = Json::parse(R"({
    "Image": "sha256:abc",
    "Env": ["HF_HOME=/root/.cache/huggingface", "A=1"],
    "Cmd": ["--model", "org/a"],
    "ExposedPorts": {"8001/tcp": {}},
    "Healthcheck": {"Test": ["NONE"]},
    "Labels": {"com.gpu-zorvane.engine-metrics.engine": "vllm",
               "com.gpu-zorvane.engine-metrics.image": "vllm/vllm-openai:v0.8.5",
               "com.gpu-zorvane.engine-metrics.gpu-ids": "0,3",
               "com.gpu-zorvane.engine-metrics.port": "8001"},
    "HostConfig": {"Binds": ["/srv/cache:/root/.cache/huggingface"],
                   "NetworkMode": "backend",
                   "PortBindings": {"8001/tcp": [{"HostIp": "127.0.0.1", "HostPort": "8001"}]},
                   "LogConfig": {"Type": "json-file", "Config": {"max-size": "10m", "max-file": "3"}},
                   "IpcMode": "host",
                   "DeviceRequests": [{"Driver": "", "Count": 0, "DeviceIDs": ["0", "3"],
                                       "Capabilities": [["gpu"]], "Options": {}}]}
  })");
  // Both sides are dumped and parsed again as plain nlohmann::json, which sorts object keys. Key
  // order therefore does not count, while the order inside arrays such as Cmd still does.
  EXPECT_EQ(nlohmann::json::parse(body.dump()), nlohmann::json::parse(expected.dump()));

  // The same spec with its lists emptied shows which members disappear: Cmd, Entrypoint and
  // DeviceRequests are left out, whereas Env stays as an empty array. Without a network name there
  // is no NetworkMode either. Absence is tested with contains because indexing a const object by a
  // missing key is undefined.
  auto bare = spec;
  bare.gpu_ids = {};
  bare.env = {};
  bare.command = {};
  bare.entrypoint = {};
  const Json b = engine_container_config(bare, " 10.0.0.1 ", std::nullopt);
  EXPECT_TRUE(b["Env"].is_array() && b["Env"].empty());
  EXPECT_FALSE(b.contains("Cmd"));
  EXPECT_FALSE(b.contains("Entrypoint"));
  EXPECT_FALSE(b["HostConfig"].contains("DeviceRequests"));
  EXPECT_FALSE(b["HostConfig"].contains("NetworkMode"));
  EXPECT_EQ(b["Labels"]["com.gpu-zorvane.engine-metrics.gpu-ids"], "");
  // The bind address is passed on as given, surrounding spaces included: the builder does not trim
  // it.
  EXPECT_EQ(b["HostConfig"]["PortBindings"]["8001/tcp"][0]["HostIp"], " 10.0.0.1 ");
  bare.entrypoint = {"/bin/engine", "serve"};
  EXPECT_EQ(engine_container_config(bare, "127.0.0.1", std::nullopt)["Entrypoint"], Json({"/bin/engine", "serve"}));
}

// Pairs the text with which Docker refuses a start with the line describe must give for it.
struct StartCase {
  std::string error;
  std::string outcome;
};

// The kind of failure is read from Docker's wording. Both phrases for a taken port give a conflict
// with code 0 and an empty message, and the capitals in the second row show that letter case does
// not matter. A text that names no taken port stays an internal error with code 6 and is quoted
// after "start_container: ".
std::vector<StartCase> start_cases() {
  return {
      {"driver failed programming external connectivity: Bind for 0.0.0.0:8001 failed: port is already allocated",
       "conflict [0] "},
      {"listen tcp4 0.0.0.0:8001: bind: ADDRESS ALREADY IN USE", "conflict [0] "},
      {"could not select device driver \"\" with capabilities: [[gpu]]",
       "internal [6] start_container: could not select device driver \"\" with capabilities: [[gpu]]"},
  };
}

CO_TEST(DockerEngineRuntime, RefusedCreationAndStart) {
  {
    test::FakeDockerClient engine;
    engine.call_errors["create"] = "No such image: sha256:abc";
    // The double lives on the stack, so the shared pointer gets a deleter that does nothing. The
    // double must then outlive the launch, which holds here because the launch is awaited to its
    // end inside the same scope.
    auto r = co_await launch_docker_engine(std::shared_ptr<const DockerClient>(&engine, [](auto*) {}), base_spec(8001));
    EXPECT_EQ(describe(r), "internal [5] create_container: No such image: sha256:abc");
  }
  const std::vector<StartCase> table = start_cases();
  for (const auto& c : table) {
    test::FakeDockerClient engine;
    engine.call_errors["start"] = c.error;
    auto r = co_await launch_docker_engine(std::shared_ptr<const DockerClient>(&engine, [](auto*) {}), base_spec(8001));
    EXPECT_EQ(describe(r), c.outcome) << c.error;
    // By the time the start is refused the container exists, so the launch has to remove it;
    // otherwise it would keep its name and stand in the way of the next attempt.
    EXPECT_NE(std::find(engine.calls.begin(), engine.calls.end(), "remove id-recipe-a-1 force=true"), engine.calls.end())
        << c.error;
    // Claimed before the start; the engine's events release it.
    EXPECT_EQ(workload_gpus_snapshot().count("id-recipe-a-1"), 1u);
  }
  // The table of claimed GPUs belongs to the whole process, so the entries made here would show up
  // in later tests.
  clear_workload_gpus();
}

// One container end: what inspect answers, the log stream as chunks of which one may be an error,
// and the message expected from the two.
struct ExitCase {
  Json inspection;
  std::vector<Result<std::string, std::string>> logs;
  std::string text;
};

// The rows fix how the message is built. Chunks are joined and trailing line ends dropped. The
// out-of-memory flag wins over the exit code, so 137 is not printed. Without logs, or with blank
// ones, the heading goes as well. An inspection without a State counts as exit code 0. A stream
// that breaks off keeps what came before: "first" stays and "connection reset" is not shown.
std::vector<ExitCase> exit_cases() {
  return {
      {exited_state(3, false),
       {std::string("loading weights\n"), std::string("CUDA error: out of memory\n\n")},
       "engine exited (code 3)\n--- engine logs (tail) ---\nloading weights\nCUDA error: out of memory"},
      {exited_state(137, true), {std::string("killed\n")}, "engine OOM-killed\n--- engine logs (tail) ---\nkilled"},
      {exited_state(0, false), {}, "engine exited (code 0)"},
      {Json::object(), {std::string("  \n")}, "engine exited (code 0)"},
      {exited_state(1, false), {std::string("first\n"), Err{std::string("connection reset")}},
       "engine exited (code 1)\n--- engine logs (tail) ---\nfirst"},
  };
}

// The order is part of the expectation: the logs are read first, because a removed container has
// none left to read.
std::vector<std::string> failure_path_calls() {
  return {"logs id-recipe-a-1 follow=false tail=200", "stop id-recipe-a-1 t=-1", "remove id-recipe-a-1 force=true"};
}

std::vector<std::string> odd_paths() { return {"@127.0.0.2/health", "health"}; }

CO_TEST(DockerEngineRuntime, EngineEndsBeforeHealthyWithItsLogTail) {
  QuickHealth quick;
  const std::vector<ExitCase> table = exit_cases();
  for (const auto& c : table) {
    test::FakeDockerClient engine;
    engine.inspections["id-recipe-a-1"] = c.inspection;
    engine.log_scripts["id-recipe-a-1"] = c.logs;
    // Port 1 needs no engine behind it: the inspection already says that the container has ended,
    // and that settles the launch.
    auto r = co_await launch_docker_engine(std::shared_ptr<const DockerClient>(&engine, [](auto*) {}), base_spec(1));
    EXPECT_EQ(describe(r), "failed [0] " + c.text);
    // Takes the last three calls and leaves aside the creation, start and inspections before them.
    // Stepping back three is valid because at least create and start come ahead of the clean-up.
    const std::vector<std::string> tail(engine.calls.end() - 3, engine.calls.end());
    EXPECT_EQ(tail, failure_path_calls());
  }
  clear_workload_gpus();
}

CO_TEST(DockerEngineRuntime, HealthyAfterTwoUnavailableAnswersAndTimeouts) {
  QuickHealth quick;
  LocalEngine fake("--health-script 503,503,200");
  test::FakeDockerClient engine;
  engine.inspections["id-recipe-a-1"] = running_state();
  auto client = std::shared_ptr<const DockerClient>(&engine, [](auto*) {});
  auto ok = co_await launch_docker_engine(client, base_spec(fake.port));
  EXPECT_EQ(describe(ok), "ok id-recipe-a-1@127.0.0.1");
  // Has to be checked before the launches below: they use the same double, whose list of calls
  // keeps growing.
  EXPECT_EQ(std::count(engine.calls.begin(), engine.calls.end(), "inspect id-recipe-a-1"), 4);  // host + 3 rounds

  LocalEngine never("--health-script 503");
  auto spec = base_spec(never.port);
  // With no time at all the deadline has passed as soon as the wait begins, so the timeout text
  // and the log tail are tested without waiting.
  spec.health_timeout = 0s;
  engine.log_scripts["id-recipe-a-1"] = {std::string("still loading\n")};
  auto late = co_await launch_docker_engine(client, spec);
  EXPECT_EQ(describe(late), fmt::format("failed [0] engine health check on http://127.0.0.1:{}/health timed out after "
                                        "0s\n--- engine logs (tail) ---\nstill loading",
                                        never.port));

  // The path is only ever the request target: one naming another host reaches
  // nothing, and every probe fails until the deadline.
  LocalEngine healthy("");
  for (const std::string& path : odd_paths()) {
    auto odd = base_spec(healthy.port);
    odd.health_path = path;
    // Long enough for a few probes at the 50 ms pause, so the failure comes from repeated attempts
    // and not from a single one.
    odd.health_timeout = 200ms;
    auto r = co_await launch_docker_engine(client, odd);
    EXPECT_TRUE(describe(r).starts_with("failed [0] engine health check on")) << path << ": " << describe(r);
  }
  clear_workload_gpus();
}

TEST(EngineRuntimePieces, ServedModelNamesAndExitTexts) {
  // The first entry's id is the served name, and further entries are ignored. An empty list, a
  // number as id, data that is no array, a bare array and text that is no JSON all give no name
  // instead of an error.
  EXPECT_EQ(served_model_name_of(R"({"data":[{"id":"org/a"},{"id":"b"}]})"), std::optional<std::string>("org/a"));
  for (const char* body : {R"({"data":[]})", "models: x", R"({"data":[{"id":3}]})", R"({"data":{}})", "[]", ""})
    EXPECT_EQ(served_model_name_of(body), std::nullopt) << body;

  // The first member tells an ordinary exit from a signal and so decides which of the next two
  // numbers is printed; the last adds the core dump note.
  EXPECT_EQ(exit_status_text(ProcessExitStatus{true, 1, 0, false}), "exit status: 1");
  EXPECT_EQ(exit_status_text(ProcessExitStatus{false, 0, 9, false}), "signal: 9 (SIGKILL)");
  EXPECT_EQ(exit_status_text(ProcessExitStatus{false, 0, 11, true}), "signal: 11 (SIGSEGV) (core dumped)");

  EngineLaunchSpec spec;
  // These words are appended to those of the configured command, so the engine sees "serve",
  // "\"a", "b\"", "--model", "m" in that order.
  spec.command = {"--model", "m"};
  // Entries are cut at their first equals sign: "B=x=y" gives B with the value x=y, "=v" keeps an
  // empty name, and "NOEQ", which has no sign, is dropped.
  spec.env = {"A=1", "NOEQ", "B=x=y", "=v"};
  spec.gpu_ids = {1, 0};
  // The command is split at runs of white space and quotes have no meaning, so "a b" in quotes
  // arrives as two arguments that keep their quote marks. The first word is the program.
  auto req = process_spawn_request("  /bin/engine \t serve  \"a b\" ", spec);
  ASSERT_TRUE(req.has_value());
  EXPECT_EQ(req->program, "/bin/engine");
  EXPECT_EQ(req->args, (std::vector<std::string>{"serve", "\"a", "b\"", "--model", "m"}));
  EXPECT_EQ(req->env, (std::vector<std::pair<std::string, std::string>>{{"A", "1"}, {"B", "x=y"}, {"", "v"}}));
  EXPECT_EQ(req->gpus, workloads::gpu_list_text({1, 0}));
  // A command of white space alone has no first word to run, so there is no request.
  EXPECT_FALSE(process_spawn_request(" \t\n", spec).has_value());
}

// ---- process runtime ----------------------------------------------------------

struct ProcessNode {
  // The destructor's body runs before the members are destroyed, and these go from last to first.
  // The engines are thus stopped while the short timings, the runtime directory and the
  // environment are still in place; moving that work into a member would change this order.
  test::EnvGuard env;
  test::TempDir dir;
  test::ContextFixture fx;
  std::shared_ptr<const ModuleContext> ctx;
  QuickHealth quick;
  ProcessNode() {
    // The fixture's context is copied, pointed at this test's own directory and then frozen behind
    // a const pointer, so the state file of one test is not seen by another.
    ModuleContext c = *fx.ctx;
    c.config.paths.runtime_dir = dir.path;
    ctx = std::make_shared<const ModuleContext>(std::move(c));
    // A launch compares this digest with the image of its spec; spec() below uses the same text,
    // which lets it pass.
    env.set("GPUZ_ENGINE_IMAGE_DIGEST", "engine@sha256:abc");
    // The workload table is shared by the whole process. It is emptied under its lock so that
    // table_size and only_pid speak of this test's engine alone.
    std::lock_guard lk(workloads::process_workload_table().m);
    workloads::process_workload_table().entries.clear();
  }
  ~ProcessNode() {
    test::stop_every_process_workload();
    clear_workload_gpus();
  }
  // The port comes first because command() ends in "--port" and these words are appended to it,
  // giving "--port 8001 --health-script 503" and so on.
  EngineLaunchSpec spec(std::uint16_t port, const std::string& extra) {
    EngineLaunchSpec s = base_spec(port);
    s.image = "engine@sha256:abc";
    s.command = {std::to_string(port)};
    for (auto& e : split_unicode_space(extra)) s.command.push_back(std::move(e));
    return s;
  }
  // The double space is deliberate input: the split must not turn it into an empty argument.
  std::string command() const { return fake_engine_bin() + "  --port"; }
  std::string state() const { return test::slurp(workloads::process_state_path(dir.path).value()); }
  std::size_t table_size() {
    std::lock_guard lk(workloads::process_workload_table().m);
    return workloads::process_workload_table().entries.size();
  }
  // Gives the process id of the first entry that has a child, or nothing while the launch has not
  // got that far. That suffices as the tests have one engine in the table at a time.
  std::optional<int> only_pid() {
    std::lock_guard lk(workloads::process_workload_table().m);
    for (const auto& [id, w] : workloads::process_workload_table().entries)
      if (w.child) return w.child->pid();
    return std::nullopt;
  }
};

// Waits up to 400 times 10 ms for the engine to appear in the table and kills it from outside. The
// node is held by a plain pointer, so whoever spawns this must join it before the node goes.
awaitable<void> kill_when_running(ProcessNode* node) {
  for (int i = 0; i < 400 && !node->only_pid(); ++i) co_await sleep_for(10ms);
  if (auto pid = node->only_pid()) ::kill(*pid, SIGKILL);
}

// Gives a launch the void result of a background task. The parameters are taken by value so that
// they live in the coroutine's own frame and do not depend on the caller's temporaries.
awaitable<void> launch_and_forget(std::string command, EngineLaunchSpec spec, std::shared_ptr<const ModuleContext> ctx) {
  (void)co_await launch_process_engine(std::move(command), std::move(spec), std::move(ctx));
}

CO_TEST(ProcessEngineRuntime, HealthyEngineIsRecordedAndSupervised) {
  ProcessNode node;
  const auto port = unused_port();
  ProcessEngineRuntime runtime(node.command());
  EXPECT_EQ(runtime.name(), "process");
  // The 503 comes first to show that an unhealthy answer is retried and does not end the launch.
  auto r = co_await runtime.launch(node.spec(port, "--health-script 503,200"), node.ctx);
  EXPECT_TRUE(r.ok()) << describe(r);
  // The expectation above prints the failure text, and this one stops the test. The plain ASSERT
  // macros use a return statement, which a coroutine may not contain.
  CO_ASSERT_TRUE(r.ok());
  const int pid = node.only_pid().value();
  EXPECT_EQ(r->workload_id, fmt::format("process-{}", pid));
  EXPECT_EQ(r->host, "127.0.0.1");
  // The state file must name the running engine, as the table in memory is lost when the process
  // ends.
  EXPECT_NE(node.state().find(r->workload_id), std::string::npos);
  EXPECT_EQ(workload_gpus_snapshot().count(r->workload_id), 1u);
  co_await workloads::stop_process_workload(r->workload_id, false);
  EXPECT_FALSE(test::process_running(pid));
}

CO_TEST(ProcessEngineRuntime, FailuresAndWhatTheyLeave) {
  ProcessNode node;
  {
    // Exits with 1 before it is healthy: the output comes back whole.
    const auto port = unused_port();
    auto r = co_await launch_process_engine(
        node.command(), node.spec(port, "--say no-GPU-found --exit-after-ms 0 --exit-code 1"), node.ctx);
    EXPECT_TRUE(describe(r).starts_with("failed [0] engine process exited (exit status: 1); logs (tail): "))
        << describe(r);
    EXPECT_NE(describe(r).find("no-GPU-found\n"), std::string::npos);
    EXPECT_EQ(node.table_size(), 0u);
    // Workload ids start with "process-", so finding none of that text means the failed engine was
    // taken out of the state file too.
    EXPECT_EQ(node.state().find("process-"), std::string::npos);
  }
  {
    // Never healthy within a short deadline: stopped and removed.
    auto spec = node.spec(unused_port(), "--health-script 503 --say warming-up");
    // Leaves room for about three rounds at the 50 ms pause before the launch gives up.
    spec.health_timeout = 150ms;
    auto r = co_await launch_process_engine(node.command(), spec, node.ctx);
    EXPECT_TRUE(describe(r).starts_with("failed [0] engine health check timed out; logs (tail): ")) << describe(r);
    EXPECT_NE(describe(r).find("warming-up"), std::string::npos);
    EXPECT_EQ(node.table_size(), 0u);
  }
  {
    auto r = co_await launch_process_engine("/nonexistent/engine --port", node.spec(unused_port(), ""), node.ctx);
    EXPECT_TRUE(describe(r).starts_with("internal [6] spawn engine process: ")) << describe(r);
    auto blank = co_await launch_process_engine(" \t ", node.spec(unused_port(), ""), node.ctx);
    EXPECT_EQ(describe(blank), "internal [6] process engine command is empty");
    auto other = node.spec(unused_port(), "");
    // Differs from the baked digest in letter case alone: the comparison is exact, and the refusal
    // quotes both texts.
    other.image = "ENGINE@sha256:abc";
    auto mismatch = co_await launch_process_engine(node.command(), other, node.ctx);
    EXPECT_EQ(describe(mismatch),
              "internal [6] capability unavailable: engine mismatch: baked=engine@sha256:abc, requested=ENGINE@sha256:abc");
    // A missing program, a blank command and a mismatched image must all leave the table without
    // an entry.
    EXPECT_EQ(node.table_size(), 0u);
  }
}

CO_TEST(ProcessEngineRuntime, KilledEngineReportsItsSignal) {
  ProcessNode node;
  auto spec = node.spec(unused_port(), "--health-script 503");
  // Spawned ahead of the launch, because the await below does not return until the engine is dead.
  auto task = spawn("killer", kill_when_running(&node));
  auto r = co_await launch_process_engine(node.command(), spec, node.ctx);
  // The killer still holds a pointer to the node, so it has to be finished before the test leaves
  // the scope.
  co_await task.join();
  EXPECT_TRUE(describe(r).starts_with("failed [0] engine process exited (signal: 9 (SIGKILL)); logs (tail): "))
      << describe(r);
  EXPECT_EQ(node.table_size(), 0u);
}

awaitable<void> docker_launch_and_forget(std::shared_ptr<const DockerClient> client, EngineLaunchSpec spec) {
  (void)co_await launch_docker_engine(std::move(client), std::move(spec));
}

// The same for a container: dropped during its health wait, it is stopped and
// removed and its GPUs are released, where before it ran on, routed, for good.
CO_TEST(DockerEngineRuntime, DroppedLaunchRemovesItsContainerAndReleasesItsGpus) {
  QuickHealth quick;
  LocalEngine never_ready("--health-script 503");
  test::FakeDockerClient engine;
  engine.inspections["id-recipe-a-1"] = running_state();
  auto client = std::shared_ptr<const DockerClient>(&engine, [](auto*) {});
  // Copies the list under the double's lock, since the launch task adds to it while the test
  // looks.
  auto calls = [&engine] {
    std::lock_guard lk(engine.m);
    return engine.calls;
  };
  auto has = [&](const std::string& call) {
    const auto c = calls();
    return std::find(c.begin(), c.end(), call) != c.end();
  };
  auto task = spawn("launch", docker_launch_and_forget(client, base_spec(never_ready.port)));
  // Waiting on health: the container was inspected at least twice.
  auto inspections = [&] {
    const auto c = calls();
    return std::count(c.begin(), c.end(), "inspect id-recipe-a-1");
  };
  // One inspection is made to learn the host, so the second is the first sign that the health wait
  // has begun. The loop gives up after about 4 seconds.
  for (int i = 0; i < 400 && inspections() < 2; ++i) co_await sleep_for(10ms);
  CO_ASSERT_TRUE(has("start id-recipe-a-1"));
  // No removal yet, so the one seen further down is owed to the abort.
  EXPECT_FALSE(has("remove id-recipe-a-1 force=true"));
  co_await abort_and_join(task);
  // The clean-up may still be at work when the aborted task has been joined, hence the polling
  // instead of an immediate check.
  for (int i = 0; i < 300 && !has("remove id-recipe-a-1 force=true"); ++i) co_await sleep_for(10ms);
  EXPECT_TRUE(has("stop id-recipe-a-1 t=-1"));
  EXPECT_TRUE(has("remove id-recipe-a-1 force=true"));
  // Releasing does not erase the entry: it stays in the table and gets a time of release.
  const auto gpus = workload_gpus_snapshot();
  CO_ASSERT_TRUE(gpus.count("id-recipe-a-1") == 1);
  EXPECT_TRUE(gpus.at("id-recipe-a-1").released_at.has_value());
  clear_workload_gpus();

  // A launch that ends by itself leaves nothing for the guard to do.
  LocalEngine ready("--health-script 200");
  // A second double starts with an empty list of calls, so the removal of the first container is
  // not counted here.
  test::FakeDockerClient healthy;
  healthy.inspections["id-recipe-a-1"] = running_state();
  auto ok = co_await launch_docker_engine(std::shared_ptr<const DockerClient>(&healthy, [](auto*) {}),
                                          base_spec(ready.port));
  CO_ASSERT_TRUE(ok.ok());
  std::lock_guard lk(healthy.m);
  EXPECT_EQ(std::count(healthy.calls.begin(), healthy.calls.end(), "remove id-recipe-a-1 force=true"), 0);
  clear_workload_gpus();
}

// A launch dropped while its engine loads removes the container; another
// removal of it already under way (the end of the process takes a given-up
// launch's engine away as well) or no container left to remove is no failure to
// report. Any other refusal is.
CO_TEST(DockerEngineRuntime, ADroppedLaunchWhoseContainerIsGoneOrGoingReportsNoFailure) {
  QuickHealth quick;
  LocalEngine never_ready("--health-script 503");
  // The refusal is what the double answers to the removal, with none meaning success; the flag
  // says whether the log must mention it.
  struct Case {
    const char* name;
    std::optional<DockerCallError> refusal;
    bool reported;
  };
  const std::vector<Case> cases = {
      {"removed", std::nullopt, false},
      {"removal under way", DockerCallError{409, "removal of container id-recipe-a-1 is already in progress"}, false},
      {"no such container", DockerCallError{404, "No such container: id-recipe-a-1"}, false},
      {"driver failure", DockerCallError{500, "driver failed to remove the root filesystem"}, true},
  };
  for (const auto& c : cases) {
    test::FakeDockerClient engine;
    engine.inspections["id-recipe-a-1"] = running_state();
    engine.remove_error = c.refusal;
    auto client = std::shared_ptr<const DockerClient>(&engine, [](auto*) {});
    auto inspections = [&engine] {
      std::lock_guard lk(engine.m);
      return std::count(engine.calls.begin(), engine.calls.end(), "inspect id-recipe-a-1");
    };
    // A fresh capture for each row, opened before the launch, so the count below covers this row's
    // messages alone.
    test::LogCapture log;
    auto task = spawn("launch", docker_launch_and_forget(client, base_spec(never_ready.port)));
    // Waiting on health: the container was inspected at least twice.
    for (int i = 0; i < 3000 && inspections() < 2; ++i) co_await sleep_for(10ms);
    CO_ASSERT_TRUE(inspections() >= 2);
    co_await abort_and_join(task);
    // The clean-up's last step releases the engine's GPUs.
    auto released = [] {
      const auto gpus = workload_gpus_snapshot();
      auto it = gpus.find("id-recipe-a-1");
      return it != gpus.end() && it->second.released_at.has_value();
    };
    // The log may be judged once the clean-up has ended. Counting sooner would find no message in
    // the rows that expect none, whether or not one was still to come.
    for (int i = 0; i < 3000 && !released(); ++i) co_await sleep_for(10ms);
    CO_ASSERT_TRUE(released());
    EXPECT_EQ(log.count({"could not remove the container of a dropped launch", "container=id-recipe-a-1"}),
              c.reported ? 1u : 0u)
        << c.name << "\n"
        << log.text();
    // Needed within the loop: the rows share one container id, and an entry already marked as
    // released would let the next row's wait end at once.
    clear_workload_gpus();
  }
}

// The caller is told each container as soon as Docker created it, before it
// starts: a process killed while the engine loads its model leaves an engine the
// caller noted by its id. A creation refused tells nothing.
CO_TEST(DockerEngineRuntime, TheCallerIsToldTheContainerBeforeItStarts) {
  QuickHealth quick;
  LocalEngine ready("--health-script 200");
  // What the callback saw: the container's id and a copy of the calls made up to that moment, from
  // which the order is proved.
  struct Told {
    std::string id;
    std::vector<std::string> calls_before;
  };
  struct Case {
    const char* name;
    std::map<std::string, std::string> call_errors;
    std::string outcome;
    bool told;
  };
  const std::vector<Case> cases = {
      {"healthy", {}, "ok id-recipe-a-1@127.0.0.1", true},
      {"start refused", {{"start", "port is already allocated"}}, "conflict [0] ", true},
      {"creation refused", {{"create", "No such image: sha256:abc"}},
       "internal [5] create_container: No such image: sha256:abc", false},
  };
  for (const auto& c : cases) {
    test::FakeDockerClient engine;
    engine.inspections["id-recipe-a-1"] = running_state();
    engine.call_errors = c.call_errors;
    auto told = std::make_shared<std::vector<Told>>();
    auto spec = base_spec(ready.port);
    // The callback runs as a coroutine, so its id comes by value into the frame. The results sit
    // behind a shared pointer because the spec, and this function with it, is moved into the
    // launch.
    spec.created = [told, &engine](std::string id) -> awaitable<void> {
      std::lock_guard lk(engine.m);
      told->push_back(Told{std::move(id), engine.calls});
      co_return;
    };
    auto r = co_await launch_docker_engine(std::shared_ptr<const DockerClient>(&engine, [](auto*) {}), std::move(spec));
    EXPECT_EQ(describe(r), c.outcome) << c.name;
    // A refused creation yields no container, so there is no id to tell and the remaining checks
    // do not apply.
    if (!c.told) {
      EXPECT_TRUE(told->empty()) << c.name;
      continue;
    }
    CO_ASSERT_TRUE(told->size() == 1u);
    EXPECT_EQ(told->front().id, "id-recipe-a-1") << c.name;
    // Creation is the one call on record when the callback runs, so the caller knows the id before
    // the start is asked for.
    EXPECT_EQ(told->front().calls_before, (std::vector<std::string>{"create recipe-a-1"})) << c.name;
    // The double notes a call even when it refuses it, so this holds for the row with the refused
    // start as well.
    EXPECT_NE(std::find(engine.calls.begin(), engine.calls.end(), "start id-recipe-a-1"), engine.calls.end())
        << c.name;
  }
  clear_workload_gpus();
}

// A launch given up while it waits for health (the session ended) stops its
// engine: nothing else ever would.
CO_TEST(ProcessEngineRuntime, DroppedLaunchStopsItsEngine) {
  ProcessNode node;
  auto spec = node.spec(unused_port(), "--health-script 503");
  auto task = spawn("launch", launch_and_forget(node.command(), spec, node.ctx));
  std::optional<int> pid;
  // The assignment inside the condition keeps the id for the checks below; the loop ends when the
  // engine appears in the table or after about 4 seconds.
  for (int i = 0; i < 400 && !(pid = node.only_pid()); ++i) co_await sleep_for(10ms);
  CO_ASSERT_TRUE(pid.has_value());
  co_await abort_and_join(task);
  // Waits for both effects, the dead process and the removed entry, since one may come before the
  // other.
  for (int i = 0; i < 300 && (test::process_running(*pid) || node.table_size() > 0); ++i) co_await sleep_for(10ms);
  EXPECT_FALSE(test::process_running(*pid));
  EXPECT_EQ(node.table_size(), 0u);
}

}  // namespace
}  // namespace gpuz::launch
