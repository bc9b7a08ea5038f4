#include "benchmark/run/run.hpp"

#include "support/release_fixtures.hpp"
#include "benchmark/run/describe_outcome.hpp"
#include "error/error_reports.hpp"
#include "support/docker/fake_docker_client.hpp"
#include "support/process.hpp"
#include "support/scoped.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

using namespace gpuz;
using namespace gpuz::benchmark;
using gpuz::test::describe;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const std::string kOwnBuild = "20260315120000-0123456789abcdef0123456789abcdef01234567";
constexpr int kTokenDelayMs = 100;
constexpr std::int64_t kResultId = 4242;

BenchDockerConnect unreachable_docker() {
  return []() -> Result<std::shared_ptr<const DockerClient>, std::string> {
    return Err{std::string("no Docker in this test")};
  };
}

BenchDockerConnect docker_double(std::shared_ptr<test::FakeDockerClient> docker) {
  return [docker]() -> Result<std::shared_ptr<const DockerClient>, std::string> {
    return std::shared_ptr<const DockerClient>(docker);
  };
}

std::vector<std::string> dir_entries(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  return out;
}

// The signed stand-in harness, the fake engine streaming its tokens, and a run
// environment around them.
class BenchRunFixture : public ::testing::Test {
 protected:
  BenchRunFixture() : key_(keys_.path) {
    fs::create_directories(stage_dir());
    fs::create_directories(runtime_dir());
    fs::create_directories(tmp_.path / "bin");
    harness_ = tmp_.path / "bin" / "harness.sh";
    fs::copy_file(fs::path(GPUZ_SOURCE_DIR) / "tests/fakes/bench/harness.sh", harness_);
    key_.sign(harness_, "gpu-zorvane-bench", kOwnBuild);

    test::ProcessOptions opts;
    opts.own_netns = false;
    engine_ = std::make_unique<test::Daemon>(
        std::vector<std::string>{test::fake_engine_bin(), "--port", "0", "--metrics", (tmp_.path / "none").string(),
                                 "--token-delay-ms", std::to_string(kTokenDelayMs)},
        opts);
    port_ = test::fake_engine_port(*engine_);
    EXPECT_NE(port_, 0) << "the fake engine did not report its port: " << engine_->err();

    env_.runtime_dir = runtime_dir();
    env_.harness.signing_key = key_.public_key();
    env_.harness.own_build = kOwnBuild;
    env_.harness.sources.bin = harness_;
    env_.harness.sources.install_dir = tmp_.path / "no-install";
    env_.harness.sources.stage_dirs = {stage_dir()};
    env_.control = std::make_shared<BenchSessionControl>();
    env_.docker = unreachable_docker();
    payload_.model.hf_repo = "org/model";
  }

  fs::path stage_dir() const { return tmp_.path / "stage"; }
  fs::path runtime_dir() const { return tmp_.path / "run"; }

  BenchRunReport run(const std::string& profile, BenchProgressFn progress = {}) {
    BenchStagedRun staged;
    staged.run.benchmark_id = 7;
    staged.run.result_id = kResultId;
    staged.run.load_profile = profile;
    BenchEngineEndpoint engine{"127.0.0.1", static_cast<std::uint16_t>(port_), "engine-x"};
    BenchHardwareFacts facts;
    facts.cpu_physical_cores = 4;
    if (!progress) {
      progress = [this](const std::string& phase, std::optional<std::uint64_t> c) {
        std::lock_guard lk(m_);
        phases_.push_back(phase + (c ? "@" + std::to_string(*c) : ""));
      };
    }
    auto report = block_on(run_measured_bench(env_, payload_, facts, engine, staged, std::move(progress)));
    EXPECT_EQ(dir_entries(runtime_dir()), std::vector<std::string>{}) << profile << ": no job file remains";
    EXPECT_EQ(dir_entries(stage_dir()), std::vector<std::string>{}) << profile << ": no staged harness remains";
    return report;
  }

  std::vector<std::string> phases() {
    std::lock_guard lk(m_);
    return phases_;
  }

  test::TempDir keys_;
  test::TempDir tmp_;
  test::MinisignKey key_;
  fs::path harness_;
  std::unique_ptr<test::Daemon> engine_;
  int port_ = 0;
  BenchRunEnvironment env_;
  RunBenchmarkPayload payload_;
  std::mutex m_;
  std::vector<std::string> phases_;
};

// What the "fail" profile writes to standard error.
std::string fail_profile_stderr() {
  std::string text;
  for (int i = 1; i <= 300; ++i) text += "fail line " + std::to_string(i) + " of the harness\n";
  return text;
}

}  // namespace

TEST_F(BenchRunFixture, EachProfileEndsInItsOutcome) {
  const std::string failed_head = "failed/infrastructure: bench harness failed\n--- bench stderr ---\n";
  const std::string fail_err = fail_profile_stderr();
  struct Row {
    std::string profile;
    std::string outcome;
    std::vector<std::string> phases;
  };
  const Row rows[] = {
      {"two", "dominated columns={\"ttft_ms\":2} metrics=null", {}},
      {"noresult", "failed/infrastructure: bench exited 0 but emitted no result event", {"warmup"}},
      {"fail", failed_head + fail_err.substr(fail_err.size() - 4096), {}},
      {"sig", failed_head + "about to die\n", {}},
      {"badutf8", "success columns=null metrics=null warnings=", {}},
      {"unknown", failed_head + "unknown profile unknown\n", {}},
  };
  for (const auto& row : rows) {
    phases_.clear();
    EXPECT_EQ(describe(run(row.profile).outcome), row.outcome) << row.profile;
    EXPECT_EQ(phases(), row.phases) << row.profile;
  }
}

TEST_F(BenchRunFixture, OkTimesTheStreamedTokensOfTheEngine) {
  auto report = run("ok");
  auto* success = std::get_if<BenchOutcome::Success>(&report.outcome.value);
  ASSERT_TRUE(success) << describe(report.outcome);
  EXPECT_EQ(phases(), (std::vector<std::string>{"warmup", "single@1"}));
  EXPECT_EQ(success->env_warnings, std::vector<std::string>{"thermal"});
  EXPECT_EQ(success->metrics.dump(), R"({"env_warnings":["thermal"]})");
  const double ttft = success->columns.value("ttft_ms", 0.0);
  // The first token leaves one token delay after the request; sixteen of them
  // take sixteen delays.
  EXPECT_GE(ttft, kTokenDelayMs) << success->columns.dump();
  EXPECT_LT(ttft, 16 * kTokenDelayMs) << success->columns.dump();
  EXPECT_GT(success->columns.value("tokens_per_sec_single", 0.0), 0.0);
  EXPECT_FALSE(report.error_logs);
}

TEST_F(BenchRunFixture, BulkErrorOutputAndTenThousandEventsDoNotStallTheRun) {
  std::size_t points = 0;
  auto report = run("bulk", [&](const std::string& phase, std::optional<std::uint64_t> c) {
    EXPECT_EQ(phase, "bulk");
    EXPECT_EQ(c, std::optional<std::uint64_t>(points));
    ++points;
  });
  EXPECT_EQ(describe(report.outcome), "success columns=null metrics={\"env_warnings\":[]} warnings=");
  EXPECT_EQ(points, 10000u);
}

TEST_F(BenchRunFixture, ACancelDuringTheRunKillsTheHarnessAndItsGroup) {
  std::vector<int> pids;
  auto report = run("slow", [&](const std::string& phase, std::optional<std::uint64_t>) {
    std::istringstream words(phase);
    std::string first;
    int harness = 0, sleeper = 0;
    words >> first >> harness >> sleeper;
    pids = {harness, sleeper};
    env_.control->cancel_result(kResultId + 1);  // another run's cancel changes nothing
    env_.control->cancel_result(kResultId);
  });
  EXPECT_EQ(describe(report.outcome), "failed/cancelled: Benchmark cancelled");
  ASSERT_EQ(pids.size(), 2u);
  for (int pid : pids) {
    ASSERT_GT(pid, 0);
    bool gone = false;
    // The sleeper is reaped by whoever inherits it, shortly after the kill.
    for (int i = 0; i < 500 && !gone; ++i) {
      gone = !test::process_running(pid);
      if (!gone) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(gone) << "process " << pid << " of the harness's group is left";
  }
}

TEST_F(BenchRunFixture, AnEngineThatDiesEndsTheRunWithItsClassifiedLogs) {
  auto docker = std::make_shared<test::FakeDockerClient>();
  docker->inspections["engine-x"] = Json::parse(R"({"State":{"Running":false,"ExitCode":9,"OOMKilled":false}})");
  docker->log_scripts["engine-x"] = {std::string("loading weights\n"), std::string("torch.OutOfMemoryError: CUDA out of memory\n")};
  env_.docker = docker_double(docker);
  env_.engine_watch_period = 20ms;
  auto report = run("slow");
  EXPECT_EQ(describe(report.outcome),
            "oom: Inference container exited during benchmark (exit code 9) "
            "[oom - torch.OutOfMemoryError: CUDA out of memory]");
  EXPECT_EQ(report.error_logs, std::optional<std::string>("loading weights\ntorch.OutOfMemoryError: CUDA out of memory\n"));
}

// The harness's requests fail as soon as its engine dies, long before the
// watcher's next look: the run still reports the engine's end.
TEST_F(BenchRunFixture, AHarnessFailingBeforeTheWatcherLooksReportsTheEngineEnd) {
  auto docker = std::make_shared<test::FakeDockerClient>();
  docker->inspections["engine-x"] = Json::parse(R"({"State":{"Running":false,"ExitCode":137,"OOMKilled":false}})");
  env_.docker = docker_double(docker);
  env_.engine_watch_period = std::chrono::hours(1);
  EXPECT_EQ(describe(run("fail").outcome), "failed/recipe: Inference container exited during benchmark (exit code 137)");
  // A harness that measured keeps its result whatever the engine does after it.
  EXPECT_EQ(describe(run("two").outcome).substr(0, 9), "dominated");
}

TEST_F(BenchRunFixture, AFailedHarnessCarriesTheEngineLogsUnclassified) {
  auto docker = std::make_shared<test::FakeDockerClient>();
  docker->inspections["engine-x"] = Json::parse(R"({"State":{"Running":true}})");
  docker->log_scripts["engine-x"] = {std::string("CUDA out of memory\n")};
  env_.docker = docker_double(docker);
  auto report = run("sig");
  EXPECT_EQ(describe(report.outcome), "failed/infrastructure: bench harness failed\n--- bench stderr ---\nabout to die\n");
  EXPECT_EQ(report.error_logs, std::optional<std::string>("CUDA out of memory\n"));
}

TEST_F(BenchRunFixture, FailuresBeforeTheHarnessRunsLeaveNoFiles) {
  error_report_queue().take_all();
  env_.runtime_dir = tmp_.path / "missing";
  EXPECT_EQ(describe(run("ok").outcome), "failed/infrastructure: cannot write job file: No such file or directory");
  env_.runtime_dir = runtime_dir();

  env_.harness.signing_key.reset();
  const auto unsigned_run = describe(run("ok").outcome);
  EXPECT_TRUE(unsigned_run.starts_with("failed/infrastructure: ")) << unsigned_run;
  env_.harness.signing_key = key_.public_key();

  // Verified bytes that are no program: the start fails.
  {
    std::ofstream(harness_, std::ios::trunc) << "not a program\n";
  }
  key_.sign(harness_, "gpu-zorvane-bench", kOwnBuild);
  EXPECT_EQ(describe(run("ok").outcome), "failed/infrastructure: cannot spawn bench: Exec format error");

  std::vector<std::string> reports;
  for (const auto& r : error_report_queue().take_all()) reports.push_back(r.message + "|" + r.detail);
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[0], "BenchJobFileError|GPU Zorvane could not prepare local benchmark storage");
  EXPECT_TRUE(reports[1].starts_with("BenchArtifactError|")) << reports[1];
  EXPECT_EQ(reports[2], "BenchArtifactError|cannot spawn bench: Exec format error");
}
