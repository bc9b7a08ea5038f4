// How a session reaches its engine: a container through a Docker double, and a
// real engine process through the process runtime's table.
#include "benchmark/engine.hpp"

#include "support/co_test.hpp"
#include "support/docker/fake_docker_client.hpp"
#include "support/process/process_workloads.hpp"
#include "support/scoped.hpp"
#include "workloads/process/spawn.hpp"
#include "workloads/process/supervision.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <csignal>
#include <thread>

using namespace gpuz;
using namespace gpuz::benchmark;
using namespace std::chrono_literals;

namespace {

BenchDockerConnect en_docker(std::shared_ptr<test::FakeDockerClient> d) {
  return [d]() -> Result<std::shared_ptr<const DockerClient>, std::string> { return std::shared_ptr<const DockerClient>(d); };
}

// An engine process in the process runtime's table, as a launch leaves it.
std::string en_start_engine(const std::string& script) {
  workloads::ProcessSpawnRequest req;
  req.program = "/bin/sh";
  req.args = {"-c", script};
  auto spawned = workloads::spawn_process_engine(req);
  EXPECT_TRUE(spawned) << (spawned ? "" : spawned.error().message);
  if (!spawned) return {};
  const int pid = spawned->child->pid();
  const std::string id = fmt::format("process-{}", pid);
  workloads::ProcessWorkload w;
  w.child = spawned->child;
  w.spawn = req;
  w.name = "bench-infer-1-1";
  w.pgid = static_cast<std::uint32_t>(pid);
  w.output = spawned->output;
  std::lock_guard lk(workloads::process_workload_table().m);
  workloads::process_workload_table().entries.insert_or_assign(id, std::move(w));
  return id;
}

int en_pid(const std::string& id) { return std::stoi(id.substr(std::string("process-").size())); }

bool en_alive(int pid) { return ::kill(pid, 0) == 0; }

struct EnCleanup {
  ~EnCleanup() { test::stop_every_process_workload(); }
};

}  // namespace

TEST(BenchEngineDocker, TheEndCheckTellsAGoneContainerFromAnUnreachableEngine) {
  auto docker = std::make_shared<test::FakeDockerClient>();
  docker->inspections["running"] = Json::parse(R"({"State":{"Running":true}})");
  docker->inspections["exited"] = Json::parse(R"({"State":{"Running":false,"ExitCode":0}})");
  docker->inspections["stateless"] = Json::parse(R"({"Id":"stateless"})");
  docker->inspections["no-running-key"] = Json::parse(R"({"State":{"Status":"created"}})");
  auto access = docker_bench_engine(en_docker(docker));
  struct Case {
    const char* id;
    bool gone;
  };
  for (const auto& c : {Case{"running", false}, Case{"exited", true}, Case{"stateless", true},
                        Case{"no-running-key", true}, Case{"missing", true}}) {
    EXPECT_EQ(block_on(access->gone(c.id)), c.gone) << c.id;
  }
  auto unreachable = docker_bench_engine([]() -> Result<std::shared_ptr<const DockerClient>, std::string> {
    return Err{std::string("no engine")};
  });
  EXPECT_FALSE(block_on(unreachable->gone("running")));
  block_on(unreachable->take_away("running"));  // nothing to do, nothing fails

  block_on(access->take_away("running"));
  EXPECT_EQ(std::vector<std::string>(docker->calls.end() - 2, docker->calls.end()),
            (std::vector<std::string>{"stop running t=30", "remove running force=true"}));
}

TEST(BenchEngineProcess, WatchesReadsAndStopsTheEngineProcess) {
  EnCleanup cleanup;
  auto access = process_bench_engine();
  const std::string id = en_start_engine("echo loading weights; echo serving; exec sleep 600");
  ASSERT_FALSE(id.empty());
  const int pid = en_pid(id);

  EXPECT_FALSE(block_on(access->gone(id)));
  std::optional<std::string> logs;
  for (int i = 0; i < 500 && logs != std::optional<std::string>("loading weights\nserving\n"); ++i) {
    logs = block_on(access->recent_logs(id));
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(logs, std::optional<std::string>("loading weights\nserving\n"));

  // Killed from outside: the watcher reports it as a container's exit would read.
  auto [tx, rx] = make_channel<EngineExit>(1);
  TaskHandle watcher = spawn("watch", access->watch(id, std::move(tx), 20ms));
  ::kill(pid, SIGKILL);
  std::optional<EngineExit> exit;
  block_on(rx.receive_for(10s, exit));
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->exit_code, std::optional<std::int64_t>(137));
  EXPECT_FALSE(exit->oom_killed);
  EXPECT_TRUE(block_on(access->gone(id)));
  EXPECT_TRUE(test::finishes(watcher));
}

TEST(BenchEngineProcess, TakingTheEngineAwayEndsItsProcessGroup) {
  EnCleanup cleanup;
  auto access = process_bench_engine();
  const std::string id = en_start_engine("sleep 600 & exec sleep 600");
  ASSERT_FALSE(id.empty());
  const int pid = en_pid(id);
  block_on(access->take_away(id));
  bool gone = false;
  for (int i = 0; i < 500 && !gone; ++i) {
    gone = !en_alive(pid);
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone);
  // Gone from the table too: a later check finds no engine.
  EXPECT_TRUE(block_on(access->gone(id)));
  EXPECT_EQ(block_on(access->recent_logs(id)), std::nullopt);
}

TEST(BenchEngineLogs, KeepsTheLastLines) {
  struct Case {
    std::string text;
    std::size_t lines;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"a\nb\nc\n", 2, "b\nc\n"},
      {"a\nb\nc", 2, "b\nc"},
      {"a\nb\n", 5, "a\nb\n"},
      {"", 3, ""},
      {"a\n", 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(last_lines(c.text, c.lines), c.expected) << c.text;
}

// The start of a worker takes away the engines its node's earlier process left
// (still listed in the node's ledger of launches), and no other container, even
// one of another node named like a benchmark engine. Docker out of reach keeps
// the ledger for the next start.
TEST(BenchEngineLedger, TheNextStartRemovesTheEnginesAnEarlierProcessLeft) {
  test::TempDir run;
  note_bench_launch(run.path, "bench-infer-3-61");
  note_bench_launch(run.path, "bench-infer-3-62");
  forget_bench_launch(run.path, "bench-infer-3-62");  // its session took its engine away
  ASSERT_TRUE(std::filesystem::exists(run.path / "bench-engines"));

  auto unreachable = []() -> Result<std::shared_ptr<const DockerClient>, std::string> {
    return Err{std::string("no Docker here")};
  };
  EXPECT_EQ(block_on(remove_leftover_bench_engines(run.path, unreachable)), 0u);
  EXPECT_TRUE(std::filesystem::exists(run.path / "bench-engines"));

  auto docker = std::make_shared<test::FakeDockerClient>();
  docker->containers = {
      DockerContainer::Fields{"left-1", {"/bench-infer-3-61-1700000000001"}, "engine:1", "running", {}, {}, ""},
      DockerContainer::Fields{"done-1", {"/bench-infer-3-62-1700000000002"}, "engine:1", "running", {}, {}, ""},
      DockerContainer::Fields{"other-node", {"/bench-infer-9-1-1700000000003"}, "engine:1", "running", {}, {}, ""},
      DockerContainer::Fields{"app", {"/web"}, "nginx:1", "running", {}, {}, ""},
  };
  EXPECT_EQ(block_on(remove_leftover_bench_engines(run.path, en_docker(docker))), 1u);
  std::vector<std::string> removals;
  for (const auto& c : docker->calls)
    if (c.starts_with("remove ")) removals.push_back(c);
  EXPECT_EQ(removals, std::vector<std::string>{"remove left-1 force=true"});
  EXPECT_FALSE(std::filesystem::exists(run.path / "bench-engines"));
  // Nothing listed: Docker is not asked at all.
  docker->calls.clear();
  EXPECT_EQ(block_on(remove_leftover_bench_engines(run.path, en_docker(docker))), 0u);
  EXPECT_TRUE(docker->calls.empty());
}
