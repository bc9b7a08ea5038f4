/*
 * Tests engines that run as plain processes instead of containers, from their environment and
 * state file up to the docker commands that drive them. Launching spawns an engine in its own
 * process group, enters it in a shared workload table and writes that table to a state file; a
 * watcher reports its exit, and the reaper later uses such a file to end groups another worker
 * left behind. The table, the routes, the GPU registry, the timings and the environment belong to
 * the whole process, so the helpers here clear or restore them around each test.
 */
#include "workloads/process/spawn.hpp"
#include "workloads/process/supervision.hpp"

#include "base/files.hpp"
#include "base/process.hpp"
#include "modules/docker/process_branch.hpp"
#include "support/co_test.hpp"
#include "support/modules/module_fixture.hpp"
#include "support/process/process.hpp"
#include "support/process/process_workloads.hpp"
#include "workloads/engine_routes.hpp"
#include "workloads/workload_gpus.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

using gpuz::test::fake_engine_bin;

namespace gpuz {
namespace {

namespace fs = std::filesystem;
using namespace gpuz::workloads;
using test::ContextFixture;


struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp writes the chosen name over the X characters, so the template must be a writable
    // array and not a pointer to a literal.
    char tmpl[] = "/tmp/gpuz-proc-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    // The error code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// A file that cannot be opened reads as empty text, so a comparison with the expected content
// fails instead of the helper.
std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Waits about 5 seconds at most, 500 rounds of 10 milliseconds, and gives the thread back between
// them so that other coroutines can run.
awaitable<bool> eventually_dead(int pid) {
  for (int i = 0; i < 500 && test::process_running(pid); ++i) co_await sleep_for(std::chrono::milliseconds(10));
  co_return !test::process_running(pid);
}

// Polls for about 10 seconds. The outer result of try_wait tells whether the call worked and the
// inner one whether the child has exited; both a failed call and a running child lead to another
// round. An empty answer means the time ran out.
awaitable<std::optional<ProcessExitStatus>> wait_child(EngineChild& c) {
  for (int i = 0; i < 1000; ++i) {
    auto r = c.try_wait();
    if (r && *r) co_return **r;
    co_await sleep_for(std::chrono::milliseconds(10));
  }
  co_return std::nullopt;
}

// Supervision waits shortened for the duration of one test.
struct ShortTimings {
  // Taken by the member initialiser, which runs before the constructor body, so it holds the
  // original values and not the shortened ones.
  ProcessSupervisionTimings saved = process_supervision_timings();
  ShortTimings() {
    process_supervision_timings().stop_grace = std::chrono::milliseconds(400);
    process_supervision_timings().exit_poll = std::chrono::milliseconds(50);
    process_supervision_timings().reap_kill_delay = std::chrono::milliseconds(200);
  }
  ~ShortTimings() { process_supervision_timings() = saved; }
};

struct ScopedEnv {
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  // The old value is copied before setenv, which may invalidate the pointer that getenv returned.
  // A variable that was not set is remembered as such, so that it is removed again and not left
  // empty.
  void set(const char* name, const std::string& value) {
    const char* old = std::getenv(name);
    saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    // Undone from the last change to the first: if a variable with value 1 is set to 2 and then 3,
    // the saved values are 1 and 2, and going backwards ends at 1.
    for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
      if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else ::unsetenv(it->first.c_str());
    }
  }
};

// Worker variables pass by exact, case-sensitive rules: HOME does, HOMEPAGE, LANG and cuda_path do
// not. The request's pairs win over the worker's and a later pair over an earlier one, so MODEL
// ends as "b". GPUZ_ names are dropped from either source.
TEST(ProcessEngineEnvironment, KeepsTheListedWorkerVariablesAndTheRequestsPairs) {
  const std::vector<std::string> worker = {"PATH=/bin",       "HOME=/root",      "HOMEPAGE=x",  "CUDA_HOME=/cuda",
                                           "HF_TOKEN=t",      "NCCL_DEBUG=INFO", "GPUZ_ROLE=w", "LANG=C",
                                           "cuda_path=/lower", "HF_HOME=/worker", "LD_LIBRARY_PATH=/lib"};
  ProcessSpawnRequest req;
  req.env = {{"GPUZ_ENGINE_RUNTIME", "process"}, {"HF_HOME", "/request"}, {"CUDA_VISIBLE_DEVICES", "7"},
             {"MODEL", "a"}, {"MODEL", "b"}};
  // The GPU list of the request has the last word on CUDA_VISIBLE_DEVICES, over the 7 in its own
  // pairs.
  req.gpus = "0,1";
  const std::map<std::string, std::string> want = {
      {"PATH", "/bin"},         {"HOME", "/root"}, {"CUDA_HOME", "/cuda"}, {"HF_TOKEN", "t"},
      {"NCCL_DEBUG", "INFO"},   {"HF_HOME", "/request"}, {"LD_LIBRARY_PATH", "/lib"}, {"MODEL", "b"},
      {"CUDA_VISIBLE_DEVICES", "0,1"}};
  EXPECT_EQ(engine_environment(worker, req), want);
  req.gpus = "";
  // With no GPUs the variable is still set, to an empty value. Leaving it out would let the engine
  // see every GPU of the node.
  EXPECT_EQ(engine_environment({}, req).at("CUDA_VISIBLE_DEVICES"), "");
}

TEST(ProcessGpuList, TextAndParse) {
  EXPECT_EQ(gpu_list_text({0, 1, 3}), "0,1,3");
  EXPECT_EQ(gpu_list_text({}), "");
  // Writing the list does not check it; a negative number goes into the text, and it is the parser
  // that drops it.
  EXPECT_EQ(gpu_list_text({-1, 2}), "-1,2");
  struct Case {
    std::string text;
    std::vector<std::uint32_t> want;
  };
  // Bad items are skipped one by one: " 1, 2,x,,3" gives 1, 2 and 3. Blanks around a number are
  // fine, a sign is not, not even a plus, and a value above 32 bits is dropped and not wrapped.
  for (const auto& c : std::vector<Case>{{" 1, 2,x,,3", {1, 2, 3}},
                                         {"", {}},
                                         {"4294967296", {}},
                                         {"4294967295", {4294967295u}},
                                         {"-1,+2,5", {5}}})
    EXPECT_EQ(parse_gpu_list(c.text), c.want) << c.text;
}

TEST(ProcessStateFile, ReadingAllowancesAndRefusals) {
  // Unknown keys are ignored, a null token reads like a missing one, and the GPU list and the
  // leader's start time may be absent.
  auto full = parse_process_state(
      R"({"supervisor_pid":7,"supervisor_instance_token":null,"extra":1,"workloads":[{"workload_id":"process-a-9","pgid":9,"host":"127.0.0.1","port":8000,"engine":"vllm","engine_image":"img","unknown":true}]})");
  ASSERT_TRUE(full.ok()) << full.error();
  EXPECT_FALSE(full->supervisor_instance_token);
  ASSERT_EQ(full->workloads.size(), 1u);
  EXPECT_TRUE(full->workloads[0].gpu_ids.empty());
  EXPECT_FALSE(full->workloads[0].leader_start);
  auto no_token = parse_process_state(R"({"supervisor_pid":7,"workloads":[]})");
  ASSERT_TRUE(no_token.ok());
  EXPECT_FALSE(no_token->supervisor_instance_token);
  // One unsound part refuses the whole file: cut-off JSON, a workload without a process group, a
  // negative pid, and a port above 65535.
  for (const char* bad : {
           "{",
           R"({"supervisor_pid":7,"workloads":[{"workload_id":"a","host":"127.0.0.1","port":1,"engine":"e","engine_image":"i"}]})",
           R"({"supervisor_pid":-1,"workloads":[]})",
           R"({"supervisor_pid":7,"workloads":[{"workload_id":"a","pgid":1,"host":"127.0.0.1","port":70000,"engine":"e","engine_image":"i"}]})",
       })
    EXPECT_FALSE(parse_process_state(bad).ok()) << bad;
}

TEST(ProcessStateFile, TokenIsThisProcessAndStable) {
  const std::string& t = supervisor_instance_token();
  EXPECT_EQ(t, supervisor_instance_token());
  // A pid alone can be reused by a later process; together with the start time it names this one.
  EXPECT_EQ(t, fmt::format("{}:{}", ::getpid(), process_start_time("self").value()));
}

CO_TEST(ProcessStateFile, PersistWritesRunningWorkloadsOfThisFileOnly) {
  TempDir dir;
  const fs::path file = process_state_path(dir.path).value();
  auto& table = process_workload_table();
  {
    // The lock ends with this block, before the co_await. A coroutine may resume on another
    // thread, and a mutex has to be unlocked by the thread that locked it.
    std::lock_guard lk(table.m);
    table.entries.clear();
    ProcessWorkload running;
    running.spawn.gpus = "0,1";
    running.engine = "vllm";
    running.engine_image = "img@sha256:1";
    running.state_file = file;
    running.pgid = 4242;
    running.leader_start = "777";
    running.port = 8000;
    table.entries["process-vllm-4242"] = running;
    // A stopped workload stays in the table but has no process group, so there is nothing in it
    // for a reaper to end and it is not written.
    ProcessWorkload stopped = running;
    stopped.pgid.reset();
    stopped.stopped = true;
    table.entries["process-vllm-1"] = stopped;
    // This copy keeps its process group and differs only in its state file, which shows that the
    // path alone excludes it.
    ProcessWorkload other = running;
    other.state_file = dir.path / "elsewhere.json";
    table.entries["process-vllm-2"] = other;
  }
  auto r = co_await persist_process_state(file);
  CO_ASSERT_TRUE(r.ok());
  // The exact text fixes the names and order of the keys. The GPU text "0,1" becomes an array, and
  // the host is the default, as no entry set one.
  EXPECT_EQ(slurp(file),
            fmt::format(R"({{"supervisor_pid":{},"supervisor_instance_token":"{}","workloads":[{{"workload_id":"process-vllm-4242","pgid":4242,"host":"127.0.0.1","port":8000,"engine":"vllm","engine_image":"img@sha256:1","gpu_ids":[0,1],"leader_start_time":"777"}}]}})",
                        ::getpid(), supervisor_instance_token()));
  struct stat st {};
  ::stat(file.c_str(), &st);
  // Only the owner may write the file. The reaper refuses one that group or others can write, so a
  // wider mode here would make it useless after a restart.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(dir.path / fmt::format("process-workloads.tmp-{}", ::getpid())));
  {
    std::lock_guard lk(table.m);
    table.entries.clear();
  }
  // An empty table still writes the file, with an empty list, so that the earlier record does not
  // outlive its engine.
  r = co_await persist_process_state(file);
  CO_ASSERT_TRUE(r.ok());
  EXPECT_EQ(slurp(file), fmt::format(R"({{"supervisor_pid":{},"supervisor_instance_token":"{}","workloads":[]}})",
                                     ::getpid(), supervisor_instance_token()));
}

// Run from an empty folder so that anything written to the current directory shows.
struct InEmptyFolder {
  // The order of members and steps matters: the old folder is read before the constructor changes
  // it, and the destructor's body goes back there before this member is destroyed and its folder
  // deleted.
  TempDir dir;
  fs::path saved = fs::current_path();
  InEmptyFolder() { fs::current_path(dir.path); }
  ~InEmptyFolder() { fs::current_path(saved); }
  bool empty() const { return fs::is_empty(dir.path); }
};

CO_TEST(ProcessStateFile, FailedWritesLeaveNothingBehind) {
  TempDir dir;
  auto& table = process_workload_table();
  {
    std::lock_guard lk(table.m);
    table.entries.clear();
  }
  // The state file's place is taken by a folder that holds something: the
  // rename fails and the temporary goes again.
  const fs::path file = process_state_path(dir.path).value();
  fs::create_directories(file / "inside");
  auto blocked = co_await persist_process_state(file);
  CO_ASSERT_TRUE(!blocked.ok());
  EXPECT_EQ(blocked.error().message.rfind("commit process state: ", 0), 0u) << blocked.error().message;
  EXPECT_FALSE(fs::exists(dir.path / fmt::format("process-workloads.tmp-{}", ::getpid())));
  EXPECT_TRUE(fs::is_directory(file / "inside"));

  // Without an absolute runtime directory nothing is written or read, least of
  // all in the current directory.
  InEmptyFolder cwd;
  const std::string want =
      "the runtime directory \"\" is not an absolute path; set GPUZ_RUNTIME_DIR to one";
  auto no_dir = process_state_path("");
  CO_ASSERT_TRUE(!no_dir.ok());
  EXPECT_EQ(no_dir.error().message, want);
  EXPECT_FALSE(process_state_path("run").ok());
  // A broken file placed where a relative path would lead. If the reaper opened it, the error
  // would be about parsing; the message about the runtime directory proves that it was not read.
  std::ofstream(cwd.dir.path / "process-workloads.json") << "{";
  auto reaped = co_await reap_stale_process_workloads("");
  CO_ASSERT_TRUE(!reaped.ok());
  EXPECT_EQ(reaped.error().message, want);
  // Removed so that the check for an empty folder below sees only what the last call might have
  // written.
  fs::remove(cwd.dir.path / "process-workloads.json");
  auto relative = co_await persist_process_state("process-workloads.json");
  CO_ASSERT_TRUE(!relative.ok());
  EXPECT_TRUE(cwd.empty());
}

CO_TEST(ProcessSpawn, RingKeepsTheLastBytesAndTheEnvironmentIsCleared) {
  ScopedEnv env;
  env.set("GPUZ_ROLE", "worker");
  env.set("NCCL_DEBUG", "WARN");
  // Far more output than the ring is meant to hold, so the early part has to be overwritten.
  ProcessSpawnRequest req{fake_engine_bin(), {"--write-bytes", "300000", "--exit-after-ms", "0"}, {}, "3"};
  auto s = spawn_process_engine(req);
  CO_ASSERT_TRUE(s.ok());
  // The engine leads a group of its own, so its pid is also the group's id and a signal to the
  // group reaches whatever the engine started.
  EXPECT_EQ(::getpgid(s->child->pid()), s->child->pid());
  auto exit = co_await wait_child(*s->child);
  CO_ASSERT_TRUE(exit.has_value());
  // The engine may print its "port N" line after the bytes, before its exit comes.
  auto body_of = [](const std::string& got) {
    // The pattern runs through the alphabet and holds no blank, so "port " can only come from the
    // engine's own line. It is cut only near the end: in 1000 bytes with the line at 989, 989 + 20
    // exceeds 1000 and the first 989 bytes remain.
    if (auto p = got.rfind("port "); p != std::string::npos && p + 20 > got.size()) return got.substr(0, p);
    return got;
  };
  std::string last_bytes;
  // Byte i of the pattern is the letter at i modulo 26. The last 26 bytes therefore start at index
  // 299974 with "m" and end at 299999 with "l".
  for (long i = 300000 - 26; i < 300000; ++i) last_bytes.push_back(static_cast<char>('a' + i % 26));
  // The readers drain the pipes after the exit: wait until the ring is full and
  // the last bytes written have arrived, however the two reads interleave.
  auto drained = [&] {
    const std::string got = s->output->bytes();
    return got.size() == kOutputRingCapacity && body_of(got).ends_with(last_bytes);
  };
  for (int i = 0; i < 300 && !drained(); ++i) co_await sleep_for(std::chrono::milliseconds(10));
  const std::string got = s->output->bytes();
  CO_ASSERT_TRUE(got.size() == kOutputRingCapacity);
  const std::string body = body_of(got);
  std::string want;
  // The body may be shorter than the ring if the port line takes up some of it, so the expected
  // text is counted back from the end by the body's length.
  for (long i = 300000 - static_cast<long>(body.size()); i < 300000; ++i)
    want.push_back(static_cast<char>('a' + i % 26));
  EXPECT_TRUE(body == want);

  // GPUZ_SECRET comes from the request and GPUZ_ROLE from the worker's environment set above;
  // neither may reach the engine, while NCCL_DEBUG is inherited.
  ProcessSpawnRequest printer{fake_engine_bin(), {"--print-env", "1", "--exit-after-ms", "0"},
                              {{"GPUZ_SECRET", "x"}, {"HF_HOME", "/models"}}, ""};
  auto p = spawn_process_engine(printer);
  CO_ASSERT_TRUE(p.ok());
  CO_ASSERT_TRUE((co_await wait_child(*p->child)).has_value());
  std::string text;
  // The engine's exit does not mean its output has been read: the pipes are drained separately, so
  // the ring is polled for up to about 2 seconds.
  for (int i = 0; i < 200; ++i) {
    text = read_output_ring(*p->output);
    if (text.find("env CUDA_VISIBLE_DEVICES=\n") != std::string::npos) break;
    co_await sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_NE(text.find("env CUDA_VISIBLE_DEVICES=\n"), std::string::npos) << text;
  EXPECT_NE(text.find("env HF_HOME=/models\n"), std::string::npos) << text;
  EXPECT_NE(text.find("env NCCL_DEBUG=WARN\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("GPUZ_"), std::string::npos) << text;

  // A program that cannot be executed fails the spawn itself, with the system's error text, and
  // does not appear as a child that exited.
  auto missing = spawn_process_engine(ProcessSpawnRequest{"/nonexistent/engine", {}, {}, ""});
  CO_ASSERT_TRUE(!missing.ok());
  EXPECT_EQ(missing.error().message, "spawn engine process: No such file or directory");
}

TEST(ProcessOutputRing, InvalidUtf8ReadsBackReplaced) {
  OutputRing ring;
  // The first two bytes of a three-byte character, as left when output is cut in the middle of
  // one. They come back as a single U+FFFD, not one for each byte.
  ring.append("ok \xE2\x82");
  EXPECT_EQ(read_output_ring(ring), "ok \xEF\xBF\xBD");
}

// The docker commands on a process-runtime node, against the fake engine.
struct ProcessNode {
  ShortTimings timings;
  ScopedEnv env;
  TempDir dir;
  ContextFixture fx;
  ModuleContext ctx;
  // The node works on its own context built from the fixture's, with the runtime directory moved
  // into the temporary folder so that the state file is written there.
  ProcessNode() : ctx(*fx.ctx) {
    ctx.config.paths.runtime_dir = dir.path;
    env.set("GPUZ_ENGINE_IMAGE_DIGEST", "engine@sha256:abc");
    // The first word is the program and the rest its arguments; the command in a launch payload
    // comes on top of these.
    env.set("GPUZ_PROCESS_ENGINE_COMMAND", fake_engine_bin() + " --port 0");
    engine_route_table().modify([](EngineRouteTable::Routes& r) { r.clear(); });
    clear_workload_gpus();
    std::lock_guard lk(process_workload_table().m);
    process_workload_table().entries.clear();
  }
  ~ProcessNode() {
    // Runs before the members are destroyed, so the engines are stopped while the shortened waits,
    // the environment and the runtime directory are still in place.
    test::stop_every_process_workload();
  }
  awaitable<ModuleResult> run(const std::string& command, Json payload) {
    co_return co_await modules::docker::run_process_docker_command(command, payload, ctx);
  }
  // Empty both for an id the table does not know and for a workload that is known but stopped.
  std::optional<std::uint32_t> pgid(const std::string& id) {
    std::lock_guard lk(process_workload_table().m);
    auto it = process_workload_table().entries.find(id);
    if (it == process_workload_table().entries.end()) return std::nullopt;
    return it->second.pgid;
  }
  Json state_file() { return Json::parse(slurp(process_state_path(dir.path).value())); }
};

// Gives "workload@host" for a port, or an empty text if no route exists, so one comparison covers
// both.
std::string route_of(std::uint16_t port) {
  std::string out;
  engine_route_table().modify([&](EngineRouteTable::Routes& r) {
    if (auto it = r.find(port); it != r.end()) out = it->second.workload_id + "@" + it->second.host;
  });
  return out;
}

// Built outside the coroutines: the compiler mishandles string literals in brace
// initializers inside a coroutine body.
Json with_id(const std::string& id) { return Json{{"containerId", id}}; }
Json wait_payload(const std::string& id, int ms) { return Json{{"containerId", id}, {"timeoutMs", ms}}; }

// An empty digest or command leaves the value that ProcessNode has set; a given one replaces it
// for this case only.
struct RefusalCase {
  Json payload;
  std::optional<std::string> digest;
  std::optional<std::string> command;
  std::string error;
};
std::vector<RefusalCase> launch_refusals() {
  // A blank setting counts as missing, and the image must match the baked one to the letter,
  // including case. The strings with a NUL are given their length, 3 and 16 bytes, because a plain
  // literal would end at the NUL and the case would test nothing.
  return {
      {Json::object(), {}, {}, "bad payload: image is required"},
      {Json{{"image", "engine@sha256:abc"}}, "  ", {}, "capability unavailable: GPUZ_ENGINE_IMAGE_DIGEST is required for process runtime"},
      {Json{{"image", "ENGINE@sha256:abc"}}, {}, {}, "capability unavailable: engine mismatch: baked=engine@sha256:abc, requested=ENGINE@sha256:abc"},
      {Json{{"image", "engine@sha256:abc"}}, {}, " ", "capability unavailable: GPUZ_PROCESS_ENGINE_COMMAND is required for process runtime"},
      // What the engine would receive otherwise than named.
      {Json{{"image", "engine@sha256:abc"}, {"env", {{"A=B", "v"}}}}, {}, {},
       "bad payload: env names the environment variable \"A=B\", which holds \"=\": the engine would receive "
       "another variable than the one named"},
      {Json{{"image", "engine@sha256:abc"}, {"env", {{"MODEL", std::string("m\0x", 3)}}}}, {}, {},
       "bad payload: env holds a NUL character in the environment variable \"MODEL\"; the engine would receive "
       "only the part before it"},
      {Json{{"image", "engine@sha256:abc"}, {"command", std::string("--model m\0--evil", 16)}}, {}, {},
       "bad payload: command holds a NUL character in the engine argument \"m\\0--evil\"; the engine would "
       "receive only the part before it"},
  };
}

// The port is the one the gateway routes by, which the route check looks up later. One environment
// value is a number, so a launch must also accept values that are not text.
Json launch_payload(const std::string& command) {
  return Json{{"image", "engine@sha256:abc"}, {"name", "vllm"}, {"command", command}, {"gpuIds", {0, 2}},
              {"port", 8123}, {"env", {{"MODEL", "m"}, {"N", 1}}}};
}

CO_TEST(ProcessDockerBranch, LaunchRefusals) {
  ProcessNode node;
  const auto table = launch_refusals();
  for (const auto& c : table) {
    // Created anew in each round, so the values of one case are restored before the next is tried.
    ScopedEnv env;
    if (c.digest) env.set("GPUZ_ENGINE_IMAGE_DIGEST", *c.digest);
    if (c.command) env.set("GPUZ_PROCESS_ENGINE_COMMAND", *c.command);
    auto r = co_await node.run("cmd:docker_launch", c.payload);
    CO_ASSERT_TRUE(!r.ok());
    EXPECT_EQ(r.error().display(), c.error);
    // Refused before any engine started.
    std::lock_guard lk(process_workload_table().m);
    EXPECT_TRUE(process_workload_table().entries.empty()) << c.error;
  }
  // A node without an absolute runtime directory starts no engine it could not record.
  {
    InEmptyFolder cwd;
    node.ctx.config.paths.runtime_dir = "";
    auto r = co_await node.run("cmd:docker_launch", launch_payload(""));
    // Put back before the checks, so that a failing one cannot leave the node with an empty path.
    node.ctx.config.paths.runtime_dir = node.dir.path;
    CO_ASSERT_TRUE(!r.ok());
    EXPECT_EQ(r.error().display(),
              "capability unavailable: the runtime directory \"\" is not an absolute path; set GPUZ_RUNTIME_DIR to one");
    EXPECT_TRUE(cwd.empty());
    std::lock_guard lk(process_workload_table().m);
    EXPECT_TRUE(process_workload_table().entries.empty());
  }
  // A state file that cannot be written: the engine just started is stopped
  // again, its GPUs released, and the launch answers the write error.
  {
    const fs::path file = process_state_path(node.dir.path).value();
    // A folder with content at the file's path lets the temporary be written but makes the final
    // rename fail, which is after the engine has started.
    fs::create_directories(file / "inside");
    auto r = co_await node.run("cmd:docker_launch", launch_payload(""));
    CO_ASSERT_TRUE(!r.ok());
    EXPECT_EQ(r.error().display().rfind("commit process state: ", 0), 0u) << r.error().display();
    EXPECT_FALSE(fs::exists(node.dir.path / fmt::format("process-workloads.tmp-{}", ::getpid())));
    const auto gpus = workload_gpus_snapshot();
    // The refusals above registered no GPUs, so the single entry must belong to this launch.
    CO_ASSERT_TRUE(gpus.size() == 1u);
    const std::string id = gpus.begin()->first;
    EXPECT_TRUE(gpus.begin()->second.released_at.has_value());
    // The table has already forgotten the engine, so its pid is taken from the id: the digits
    // after the last dash of, say, "process-vllm-4242".
    EXPECT_TRUE(co_await eventually_dead(std::stoi(id.substr(id.rfind('-') + 1))));
    std::lock_guard lk(process_workload_table().m);
    EXPECT_TRUE(process_workload_table().entries.empty());
    fs::remove_all(file);
  }
  auto no_id = co_await node.run("cmd:docker_stop", Json::object());
  CO_ASSERT_TRUE(!no_id.ok());
  EXPECT_EQ(no_id.error().display(), "bad payload: containerId is required");
}

CO_TEST(ProcessDockerBranch, ExitWithCodeIsReportedAndForgotten) {
  ProcessNode node;
  // The 300 milliseconds leave time to look at the running engine before it exits by itself.
  auto launched = co_await node.run("cmd:docker_launch", launch_payload("--exit-after-ms 300 --exit-code 3"));
  CO_ASSERT_TRUE(launched.ok());
  const std::string id = launched->get<std::string>();
  const auto pgid = node.pgid(id);
  CO_ASSERT_TRUE(pgid.has_value());
  EXPECT_EQ(id, fmt::format("process-vllm-{}", *pgid));
  EXPECT_EQ(node.state_file()["workloads"][0]["workload_id"], id);
  // The file records the GPUs so that a later worker can account for them if this one dies.
  EXPECT_EQ(node.state_file()["workloads"][0]["gpu_ids"], Json({0, 2}));
  EXPECT_FALSE(workload_gpus_snapshot().at(id).released_at.has_value());
  auto inspect = co_await node.run("cmd:docker_inspect", with_id(id));
  CO_ASSERT_TRUE(inspect.ok());
  EXPECT_EQ(inspect->dump(), fmt::format(R"({{"id":"{}","state":{{"running":true}}}})", id));

  // The watcher sees the exit: "died", the file no longer lists it, the GPUs released.
  std::optional<WsMessage> died;
  // Polled for about 3 seconds, because the watcher runs by itself and reports the exit in its own
  // time.
  for (int i = 0; i < 300 && !died; ++i) {
    died = node.fx.rx().try_receive();
    if (!died) co_await sleep_for(std::chrono::milliseconds(10));
  }
  CO_ASSERT_TRUE(died.has_value());
  EXPECT_EQ(died->type, "worker:container_event");
  EXPECT_EQ(died->payload.dump(),
            fmt::format(R"({{"nodeId":"node-under-test","event":"died","containerId":"{}","containerName":"vllm"}})", id));
  EXPECT_EQ(node.state_file()["workloads"], Json::array());
  EXPECT_TRUE(workload_gpus_snapshot().at(id).released_at.has_value());
  // The exit has already happened, yet the code is still answered: the workload leaves the state
  // file when it dies but stays known for waiting and for its logs.
  auto waited = co_await node.run("cmd:docker_wait_exit", wait_payload(id, 5000));
  CO_ASSERT_TRUE(waited.ok());
  EXPECT_EQ(waited->dump(), R"({"statusCode":3})");
  auto logs = co_await node.run("cmd:docker_logs", with_id(id));
  CO_ASSERT_TRUE(logs.ok());
  EXPECT_EQ(logs->get<std::string>().rfind("port ", 0), 0u) << logs->dump();
  // Waiting for an id nobody knows is no error; it answers at once with no code.
  auto unknown = co_await node.run("cmd:docker_wait_exit", with_id("process-x-1"));
  CO_ASSERT_TRUE(unknown.ok());
  EXPECT_EQ(unknown->dump(), R"({"statusCode":null})");
}

CO_TEST(ProcessDockerBranch, SignalledEngineWaitsWithNullAndWaitTimesOut) {
  ProcessNode node;
  auto launched = co_await node.run("cmd:docker_launch", launch_payload(""));
  CO_ASSERT_TRUE(launched.ok());
  const std::string id = launched->get<std::string>();
  // A wait that runs out is an error and not a null code, since null is the answer for an engine
  // that did end, only without a code.
  auto timed_out = co_await node.run("cmd:docker_wait_exit", wait_payload(id, 0));
  CO_ASSERT_TRUE(!timed_out.ok());
  EXPECT_EQ(timed_out.error().display(), "process wait timed out");
  // An engine ended by a signal has no exit code, and the wait must not invent one.
  kill_process_group(*node.pgid(id), SIGKILL);
  auto waited = co_await node.run("cmd:docker_wait_exit", wait_payload(id, 5000));
  CO_ASSERT_TRUE(waited.ok());
  EXPECT_EQ(waited->dump(), R"({"statusCode":null})");
}

CO_TEST(ProcessDockerBranch, StopEndsAStubbornEngineAndItsGroupThenStartRunsItAgain) {
  ProcessNode node;
  const fs::path grandchild_file = node.dir.path / "grandchild.pid";
  // The engine ignores SIGTERM, so the stop can succeed only by going on to SIGKILL after the
  // grace period, shortened to 400 milliseconds here. The grandchild shows that the signal goes to
  // the whole group and not just to its leader.
  auto launched = co_await node.run(
      "cmd:docker_launch", launch_payload("--ignore-sigterm 1 --grandchild " + grandchild_file.string()));
  CO_ASSERT_TRUE(launched.ok());
  const std::string id = launched->get<std::string>();
  const auto first = *node.pgid(id);
  // The grandchild's pid is needed before the stop, and the engine writes the file only after it
  // has started.
  for (int i = 0; i < 300 && !fs::exists(grandchild_file); ++i) co_await sleep_for(std::chrono::milliseconds(10));
  CO_ASSERT_TRUE(fs::exists(grandchild_file));
  const int grandchild = std::stoi(slurp(grandchild_file));

  auto stopped = co_await node.run("cmd:docker_stop", with_id(id));
  CO_ASSERT_TRUE(stopped.ok());
  EXPECT_TRUE(stopped->is_null());
  EXPECT_TRUE(co_await eventually_dead(static_cast<int>(first)));
  EXPECT_TRUE(co_await eventually_dead(grandchild));
  EXPECT_EQ(node.state_file()["workloads"], Json::array());
  auto inspect = co_await node.run("cmd:docker_inspect", with_id(id));
  EXPECT_EQ((*inspect)["state"]["running"], false);
  // Stopping also takes the route away, so the gateway does not send requests to a port where
  // nothing listens.
  EXPECT_EQ(engine_route_table().count(), std::optional<std::size_t>(0));

  // The workload keeps its id across a start although the id was formed from the first process
  // group, so from here on its number no longer names the running one.
  auto started = co_await node.run("cmd:docker_start", with_id(id));
  CO_ASSERT_TRUE(started.ok());
  const auto second = node.pgid(id);
  CO_ASSERT_TRUE(second.has_value());
  EXPECT_NE(*second, first);
  EXPECT_EQ(::getpgid(static_cast<pid_t>(*second)), static_cast<pid_t>(*second));
  EXPECT_EQ(node.state_file()["workloads"][0]["pgid"], *second);
  // The restarted engine serves its port again through the gateway.
  EXPECT_EQ(route_of(8123), id + "@127.0.0.1");

  auto restarted = co_await node.run("cmd:docker_restart", with_id(id));
  CO_ASSERT_TRUE(restarted.ok());
  // A restart always ends in a new process, so the group differs from the one before it.
  EXPECT_NE(*node.pgid(id), *second);

  auto removed = co_await node.run("cmd:docker_remove", with_id(id));
  CO_ASSERT_TRUE(removed.ok());
  // Remove forgets the workload altogether, unlike stop, so there is nothing left to start.
  // Removing it a second time succeeds, which lets a caller repeat the command.
  auto again = co_await node.run("cmd:docker_start", with_id(id));
  CO_ASSERT_TRUE(!again.ok());
  EXPECT_EQ(again.error().display(), "process workload not found");
  auto unknown = co_await node.run("cmd:docker_remove", with_id(id));
  EXPECT_TRUE(unknown.ok());
}

// Engine groups another worker process left behind.
struct Orphan {
  // The engines are children of the test itself, so the handle is needed to collect their exit;
  // until then a killed one would remain as a zombie.
  RunningChild child;
  std::unique_ptr<EngineChild> handle;
};
Orphan start_orphan() {
  CommandSpec spec;
  spec.argv = {fake_engine_bin(), "--port", "0", "--ignore-sigterm", "1"};
  // The state file records process groups, so each engine must lead its own; in the test's group,
  // killing it would end the test too.
  spec.new_process_group = true;
  auto c = spawn_command(spec);
  EXPECT_TRUE(c.ok());
  Orphan o{std::move(c).value(), nullptr};
  o.handle = std::make_unique<EngineChild>(o.child.pid);
  return o;
}

CO_TEST(ProcessReaper, KillsRecordedGroupsOnlyWhenTheFileIsSoundAndTheGroupStillOurs) {
  ShortTimings timings;
  TempDir dir;
  clear_workload_gpus();
  const fs::path file = process_state_path(dir.path).value();
  // The mode is set after writing, because the umask shapes the mode of a newly created file.
  auto write = [&](const std::string& text, mode_t mode) {
    std::ofstream(file, std::ios::trunc) << text;
    ::chmod(file.c_str(), mode);
  };
  auto a = start_orphan();
  auto b = start_orphan();
  auto stranger = start_orphan();
  // Read from the live process, so that the record of this engine matches and the check of the
  // start time lets it be killed.
  const std::string a_start = process_start_time(std::to_string(a.child.pid)).value();
  auto record = [](const std::string& id, int pgid, const std::string& extra) {
    return fmt::format(
        R"({{"workload_id":"{}","pgid":{},"host":"127.0.0.1","port":1,"engine":"e","engine_image":"i"{}}})", id, pgid,
        extra);
  };
  // Three records: "process-a" has the right start time, "process-b" has none and goes by its
  // group alone, and "process-reused" names a live group with a start time that cannot be its own.
  // The token belongs to another supervisor, which is what makes the file stale.
  const std::string text =
      fmt::format(R"({{"supervisor_pid":1,"supervisor_instance_token":"1:1","workloads":[{},{},{}]}})",
                  record("process-a", a.child.pid, fmt::format(R"(,"gpu_ids":[4],"leader_start_time":"{}")", a_start)),
                  record("process-b", b.child.pid, R"(,"gpu_ids":[5])"),
                  record("process-reused", stranger.child.pid, R"(,"leader_start_time":"1")"));

  // Refused files kill nothing and stay as they are.
  write("{", 0600);
  auto broken = co_await reap_stale_process_workloads(dir.path);
  CO_ASSERT_TRUE(!broken.ok());
  EXPECT_EQ(broken.error().message.rfind("parse process state: ", 0), 0u);
  // The same sound content with a mode that lets others write it: the refusal must come before any
  // signal is sent.
  write(text, 0666);
  auto untrusted = co_await reap_stale_process_workloads(dir.path);
  CO_ASSERT_TRUE(!untrusted.ok());
  EXPECT_NE(untrusted.error().message.find("writable by group or others"), std::string::npos);
  EXPECT_TRUE(test::process_running(a.child.pid));
  EXPECT_TRUE(test::process_running(b.child.pid));

  write(text, 0600);
  auto reaped = co_await reap_stale_process_workloads(dir.path);
  if (!reaped.ok()) ADD_FAILURE() << reaped.error().message;
  CO_ASSERT_TRUE(reaped.ok());
  // Both engines ignore SIGTERM, so their exit shows that the reaper follows up with SIGKILL.
  EXPECT_TRUE((co_await wait_child(*a.handle)).has_value());
  EXPECT_TRUE((co_await wait_child(*b.handle)).has_value());
  // The pid recorded with another start time belongs to someone else now.
  EXPECT_TRUE(test::process_running(stranger.child.pid));
  EXPECT_EQ(slurp(file), fmt::format(R"({{"supervisor_pid":{},"supervisor_instance_token":"{}","workloads":[]}})",
                                     ::getpid(), supervisor_instance_token()));
  auto gpus = workload_gpus_snapshot();
  EXPECT_EQ(gpus.at("process-a").gpu_ids, std::vector<std::uint32_t>{4});
  EXPECT_TRUE(gpus.at("process-a").released_at.has_value());
  // The GPUs of reaped engines are registered and released at once, and a GPU released this
  // recently still counts as owned.
  EXPECT_EQ(collect_owned_gpus(), (std::set<std::uint32_t>{4, 5}));

  // This worker's own file is left alone; a missing one is nothing to do.
  write(fmt::format(R"({{"supervisor_pid":1,"supervisor_instance_token":"{}","workloads":[{}]}})",
                    supervisor_instance_token(), record("process-s", stranger.child.pid, "")),
        0600);
  CO_ASSERT_TRUE((co_await reap_stale_process_workloads(dir.path)).ok());
  EXPECT_TRUE(test::process_running(stranger.child.pid));
  fs::remove(file);
  CO_ASSERT_TRUE((co_await reap_stale_process_workloads(dir.path)).ok());
  EXPECT_FALSE(fs::exists(file));
  // The reaper spared this engine in both runs, so the test has to end it and collect its exit.
  kill_process_group(stranger.child.pid, SIGKILL);
  EXPECT_TRUE((co_await wait_child(*stranger.handle)).has_value());
  clear_workload_gpus();
}

}  // namespace
}  // namespace gpuz
