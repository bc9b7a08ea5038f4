// How a session reaches its engine: a container through a Docker double, and a
// real engine process through the process runtime's table.
#include "benchmark/engine.hpp"

#include "base/files.hpp"

#include "support/co_test.hpp"
#include "support/docker/fake_docker_client.hpp"
#include "support/log_capture.hpp"
#include "support/process/process_workloads.hpp"
#include "support/scoped.hpp"
#include "workloads/process/spawn.hpp"
#include "workloads/process/supervision.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <csignal>
#include <fstream>
#include <sys/stat.h>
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

// The ledger's text, or "(none)" when it cannot be read.
std::string en_ledger(const std::filesystem::path& file) {
  auto text = read_file(file);
  return text ? *text : std::string("(none)");
}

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
// (still listed in the node's ledger of launches, with the container each made),
// and no other container: not one of another node named like a benchmark
// engine, not one of another node on the same Docker engine that runs a launch
// of the same recipe and benchmark, and not the look-alikes of a launch noted
// without its container (killed as Docker created it, or a line of an earlier
// version). Such a line stays, and every start names its look-alikes again,
// until none is left. Docker out of reach keeps the ledger for the next start.
TEST(BenchEngineLedger, TheNextStartRemovesOnlyTheContainersThisNodeLaunched) {
  test::TempDir run;
  const auto ledger = run.path / "bench-engines";
  note_bench_launch(run.path, "bench-infer-3-61");
  note_bench_engine(run.path, "bench-infer-3-61", "left-1");
  note_bench_launch(run.path, "bench-infer-3-62");
  note_bench_engine(run.path, "bench-infer-3-62", "done-1");
  forget_bench_launch(run.path, "bench-infer-3-62", "done-1");  // its session took its engine away
  note_bench_launch(run.path, "bench-infer-3-63");                // killed before the launch answered
  ASSERT_TRUE(std::filesystem::exists(ledger));
  EXPECT_EQ(read_file(ledger).value(), "bench-infer-3-61 left-1\nbench-infer-3-63\n");

  auto unreachable = []() -> Result<std::shared_ptr<const DockerClient>, std::string> {
    return Err{std::string("no Docker here")};
  };
  EXPECT_EQ(block_on(remove_leftover_bench_engines(run.path, unreachable)), 0u);
  EXPECT_TRUE(std::filesystem::exists(ledger));

  auto docker = std::make_shared<test::FakeDockerClient>();
  docker->containers = {
      DockerContainer::Fields{"left-1", {"/bench-infer-3-61-1700000000001"}, "engine:1", "running", {}, {}, ""},
      DockerContainer::Fields{"twin-1", {"/bench-infer-3-61-1700000000009"}, "engine:1", "running", {}, {}, ""},
      DockerContainer::Fields{"done-1", {"/bench-infer-3-62-1700000000002"}, "engine:1", "running", {}, {}, ""},
      DockerContainer::Fields{"unanswered", {"/bench-infer-3-63-1700000000004"}, "engine:1", "running", {}, {}, ""},
      DockerContainer::Fields{"other-node", {"/bench-infer-9-1-1700000000003"}, "engine:1", "running", {}, {}, ""},
      DockerContainer::Fields{"app", {"/web"}, "nginx:1", "running", {}, {}, ""},
  };
  test::LogCapture log;
  EXPECT_EQ(block_on(remove_leftover_bench_engines(run.path, en_docker(docker))), 1u);
  std::vector<std::string> removals;
  for (const auto& c : docker->calls)
    if (c.starts_with("remove ") || c.starts_with("stop ")) removals.push_back(c);
  EXPECT_EQ(removals, std::vector<std::string>{"remove left-1 force=true"});
  EXPECT_EQ(log.count({"removed a benchmark engine left by an earlier worker", "left-1"}), 1u) << log.text();
  EXPECT_EQ(log.count({"benchmark engine left in place", "unanswered"}), 1u) << log.text();
  EXPECT_EQ(log.count({"twin-1"}), 0u) << log.text();
  EXPECT_EQ(en_ledger(ledger), "bench-infer-3-63\n") << "the line without its container was dropped";

  // The next start says it again; once the look-alike is gone, the line goes.
  test::LogCapture again;
  EXPECT_EQ(block_on(remove_leftover_bench_engines(run.path, en_docker(docker))), 0u);
  EXPECT_EQ(again.count({"benchmark engine left in place", "unanswered"}), 1u) << again.text();
  EXPECT_EQ(en_ledger(ledger), "bench-infer-3-63\n");
  {
    std::lock_guard lk(docker->m);
    std::erase_if(docker->containers, [](const DockerContainer::Fields& c) { return c.id == "unanswered"; });
  }
  EXPECT_EQ(block_on(remove_leftover_bench_engines(run.path, en_docker(docker))), 0u);
  EXPECT_FALSE(std::filesystem::exists(ledger));
  // Nothing listed: Docker is not asked at all.
  docker->calls.clear();
  EXPECT_EQ(block_on(remove_leftover_bench_engines(run.path, en_docker(docker))), 0u);
  EXPECT_TRUE(docker->calls.empty());
}

// A removal Docker refuses leaves the engine where it was, except when it says
// there is no such container or that a removal of it is already under way: the
// session's clean-up counts only a gone engine as taken away, and the start
// keeps the ledger line of an engine it could not remove for the next start.
TEST(BenchEngineLedger, OnlyAGoneEngineCountsAsRemoved) {
  struct Case {
    const char* name;
    std::optional<DockerCallError> refusal;
    bool gone;
  };
  const Case cases[] = {
      {"removed", std::nullopt, true},
      {"no such container", DockerCallError{404, "No such container: left-1"}, true},
      {"removal under way", DockerCallError{409, "removal of container left-1 is already in progress"}, true},
      {"running, not forced", DockerCallError{409, "You cannot remove a running container left-1"}, false},
      {"driver failure", DockerCallError{500, "driver failed to remove the root filesystem"}, false},
      {"no answer", DockerCallError{0, "connection refused"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto docker = std::make_shared<test::FakeDockerClient>();
    docker->remove_error = c.refusal;
    docker->containers = {
        DockerContainer::Fields{"left-1", {"/bench-infer-3-61-1700000000001"}, "engine:1", "running", {}, {}, ""}};
    EXPECT_EQ(block_on(docker_bench_engine(en_docker(docker))->take_away("left-1")), c.gone);

    test::TempDir run;
    note_bench_launch(run.path, "bench-infer-3-61");
    note_bench_engine(run.path, "bench-infer-3-61", "left-1");
    test::LogCapture log;
    EXPECT_EQ(block_on(remove_leftover_bench_engines(run.path, en_docker(docker))), c.gone ? 1u : 0u);
    if (c.gone) {
      EXPECT_FALSE(std::filesystem::exists(run.path / "bench-engines"));
    } else {
      EXPECT_EQ(log.count({"could not remove a benchmark engine left by an earlier worker", "left-1"}), 1u)
          << log.text();
      EXPECT_EQ(en_ledger(run.path / "bench-engines"), "bench-infer-3-61 left-1\n");
    }
  }
}

// Something other than a regular file of sensible size where the ledger belongs
// (planted there: the runtime folder may be writable by others) is never opened
// through, never waited on, and said in the log; the start removes nothing by it,
// and the next launch noted replaces it with a ledger of its own, leaving what a
// link pointed at untouched.
TEST(BenchEngineLedger, AnUnreadableLedgerIsSaidNeverFollowedAndReplaced) {
  enum class Plant { Fifo, LinkToALedger, TooLarge, Directory };
  struct Case {
    const char* name;
    Plant plant;
    const char* says;
  };
  const Case cases[] = {
      {"fifo", Plant::Fifo, "not a regular file"},
      {"link", Plant::LinkToALedger, "symbolic links"},
      {"too large", Plant::TooLarge, "larger than the limit"},
      {"directory", Plant::Directory, "not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir run;
    const auto ledger = run.path / "bench-engines";
    const auto elsewhere = run.path / "elsewhere";
    const std::string planted_text = "bench-infer-3-61 left-1\n";
    switch (c.plant) {
      case Plant::Fifo: ASSERT_EQ(::mkfifo(ledger.c_str(), 0600), 0); break;
      case Plant::LinkToALedger:
        std::ofstream(elsewhere) << planted_text;
        std::filesystem::create_symlink(elsewhere, ledger);
        break;
      case Plant::TooLarge: std::ofstream(ledger) << planted_text << std::string(2 << 20, '#'); break;
      case Plant::Directory: std::filesystem::create_directory(ledger); break;
    }
    auto docker = std::make_shared<test::FakeDockerClient>();
    docker->containers = {
        DockerContainer::Fields{"left-1", {"/bench-infer-3-61-1700000000001"}, "engine:1", "running", {}, {}, ""}};
    test::LogCapture log;
    TaskHandle sweep = spawn("sweep", [](std::filesystem::path dir, BenchDockerConnect connect) -> awaitable<void> {
      EXPECT_EQ(co_await remove_leftover_bench_engines(std::move(dir), std::move(connect)), 0u);
    }(run.path, en_docker(docker)));
    ASSERT_TRUE(test::finishes(sweep)) << "the sweep waits on what stands at the ledger's path";
    EXPECT_TRUE(docker->calls.empty());
    EXPECT_EQ(log.count({"cannot read the record of this node's benchmark engines", ledger.string(), c.says}), 1u)
        << log.text();

    if (c.plant == Plant::Directory) continue;  // a folder is not replaced by a file
    note_bench_launch(run.path, "bench-infer-3-70");
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(ledger)));
    EXPECT_EQ(read_file(ledger).value(), "bench-infer-3-70\n");
    if (c.plant == Plant::LinkToALedger) {
      EXPECT_EQ(read_file(elsewhere).value(), planted_text);
    }
  }
}
