#include "benchmark/run/run.hpp"

#include "support/controller/release_fixtures.hpp"
#include "benchmark/run/describe_outcome.hpp"
#include "error/error_reports.hpp"
#include "support/docker/fake_docker_client.hpp"
#include "support/log_capture.hpp"
#include "support/process/process.hpp"
#include "support/scoped.hpp"
#include "support/build_paths.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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
    fs::copy_file(fs::path(gpuz::test::source_dir()) / "tests/fakes/bench/harness.sh", harness_);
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

// Polls `done` until it holds or `limit` passes; whether it held.
template <class F>
bool wait_for(F done, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return done();
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The largest resident size of this process since the last reset, in KiB.
long peak_rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

bool reset_peak_rss() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return out.good();
}

// Whether process `pid` has closed its standard output (or is gone).
bool output_closed(int pid) {
  struct stat st {};
  return ::lstat(fmt::format("/proc/{}/fd/1", pid).c_str(), &st) != 0;
}

int pid_of_phase(const std::string& phase) {
  int pid = 0;
  if (phase.rfind("pid ", 0) == 0) std::from_chars(phase.data() + 4, phase.data() + phase.size(), pid);
  return pid;
}

// An engine that runs until the test says it ended (with exit code 137).
class EndOnRequestEngine : public BenchEngineAccess {
 public:
  std::shared_ptr<std::atomic<bool>> stopped = std::make_shared<std::atomic<bool>>(false);

  awaitable<void> watch(std::string, Sender<EngineExit> tx, Clock::duration period) const override {
    while (!stopped->load()) co_await sleep_for(period);
    EngineExit exit{137, false};
    co_await tx.send_until(exit, Clock::time_point::max());
  }
  awaitable<std::optional<std::string>> recent_logs(std::string) const override { co_return std::nullopt; }
  awaitable<bool> gone(std::string) const override { co_return stopped->load(); }
  awaitable<std::optional<EngineExit>> ended(std::string) const override {
    if (stopped->load()) co_return EngineExit{137, false};
    co_return std::nullopt;
  }
  awaitable<bool> take_away(std::string, int) const override { co_return true; }
};

}  // namespace

// Harnesses that misbehave: each row's outcome, how long the run took (or how
// long it took to answer the cancel or the engine's end that came once the
// harness had closed its output), that nothing of the harness's group is left,
// the memory the run cost and what the progress callback was handed.
TEST_F(BenchRunFixture, CarelessHarnessesCannotHoldTheRunTheNodeOrItsProcesses) {
  enum class Ending { None, Cancel, EngineEnd };
  struct Row {
    std::string profile;
    Ending ending;
    std::string outcome;
    std::chrono::seconds bound;  // the harnesses sleep 30 s or more where a fault would wait
    std::string last_phase;      // empty: only the pid was reported
  };
  // Over the resident peak before the run, the sanitizer's own share included:
  // far below a 48 MiB line held whole.
  constexpr long kPeakGrowthKib = 40 << 10;
  const std::string long_phase = std::string(1023, 'a') + "\u00e9";
  const std::string ok = "success columns=null metrics={\"env_warnings\":[]} warnings=";
  const std::vector<Row> rows = {
      {"closed", Ending::Cancel, "failed/cancelled: Benchmark cancelled", 10s, ""},
      {"closed", Ending::EngineEnd, "failed/recipe: Inference container exited during benchmark (exit code 137)", 10s,
       ""},
      {"orphan", Ending::None, ok, 10s, ""},
      {"leftover", Ending::None, ok, 10s, ""},
      // 48 MiB on one line is dropped; only a bounded piece of it is ever held.
      {"longline", Ending::None, ok, 60s, ""},
      {"bigphase", Ending::None, ok, 30s, long_phase},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.profile + (row.ending == Ending::Cancel      ? " cancelled"
                                : row.ending == Ending::EngineEnd ? " engine ended"
                                                                  : ""));
    auto engine = std::make_shared<EndOnRequestEngine>();
    env_.engine = engine;
    env_.engine_watch_period = 20ms;
    env_.control = std::make_shared<BenchSessionControl>();
    std::atomic<int> harness_pid{0};
    std::vector<std::string> seen;
    auto progress = [&](const std::string& phase, std::optional<std::uint64_t>) {
      if (int pid = pid_of_phase(phase)) harness_pid = pid;
      seen.push_back(phase);
    };

    // The cancel or the engine's end comes once the harness closed its output.
    std::atomic<bool> ended_sent{false};
    std::chrono::steady_clock::time_point sent_at{};
    std::thread ender;
    if (row.ending != Ending::None) {
      ender = std::thread([&] {
        if (!wait_for([&] { return harness_pid.load() > 0 && output_closed(harness_pid.load()); }, 60s)) return;
        sent_at = std::chrono::steady_clock::now();
        if (row.ending == Ending::Cancel) {
          env_.control->cancel_result(kResultId);
        } else {
          engine->stopped->store(true);
        }
        ended_sent = true;
      });
    }

    ASSERT_TRUE(reset_peak_rss()) << "the resident peak cannot be reset";
    const long peak_before = peak_rss_kib();
    const auto start = std::chrono::steady_clock::now();
    auto report = run(row.profile, progress);
    const auto end = std::chrono::steady_clock::now();
    const long peak_growth = peak_rss_kib() - peak_before;
    if (ender.joinable()) ender.join();

    EXPECT_EQ(describe(report.outcome), row.outcome);
    EXPECT_LT(end - start, row.bound) << "the run took "
                                      << std::chrono::duration<double>(end - start).count() << " s";
    if (row.ending != Ending::None) {
      ASSERT_TRUE(ended_sent) << "the harness never closed its output";
      EXPECT_LT(end - sent_at, 10s) << "answered "
                                    << std::chrono::duration<double>(end - sent_at).count() << " s later";
    }
    EXPECT_LT(peak_growth, kPeakGrowthKib) << "the run raised the resident peak by " << peak_growth << " KiB";

    ASSERT_GT(harness_pid.load(), 0) << "the harness reported no pid";
    const int group = harness_pid.load();
    EXPECT_TRUE(wait_for([&] { return test::process_group_members(group).empty(); }, 20s))
        << "left of the harness's group: " << ::testing::PrintToString(test::process_group_members(group));
    for (int pid : test::process_group_members(group)) ::kill(pid, SIGKILL);

    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.size(), row.last_phase.empty() ? 1u : 2u);
    if (!row.last_phase.empty()) {
      EXPECT_EQ(seen.back(), row.last_phase);
    }
  }
}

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
      // One figure beyond the range of a double is a null column, not a lost result.
      {"huge", "success columns={\"ttft_ms\":null,\"tokens_per_sec_single\":12.5} metrics=null warnings=", {}},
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

// A process the harness left in a session of its own keeps printing phases once
// the harness has exited: the run is over, and none of them is passed on. It
// prints as soon as the harness's group is killed; the run is held on its first
// phase until either that print happened (a group killed before what the output
// held was counted) or the harness's exit was seen and nothing was killed.
TEST_F(BenchRunFixture, PhasesPrintedAfterTheHarnessExitedAreNotProgress) {
  test::LogCapture logs("info,gpu_zorvane_worker::benchmark=debug");
  const fs::path printed = tmp_.path / "straggler-printed";
  std::vector<std::string> seen;
  auto report = run("straggler", [&](const std::string& phase, std::optional<std::uint64_t>) {
    if (seen.empty()) {
      EXPECT_TRUE(wait_for([&] { return fs::exists(printed) || logs.count({"benchmark harness exited"}) > 0; }, 120s))
          << "the harness did not exit";
    }
    seen.push_back(phase);
  });
  EXPECT_EQ(describe(report.outcome), "success columns=null metrics={\"env_warnings\":[]} warnings=");
  ASSERT_EQ(seen.size(), 1u) << ::testing::PrintToString(seen);
  EXPECT_TRUE(seen[0].starts_with("pid ")) << seen[0];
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

namespace {

// The run as its session's task makes it; `returned` is set once it came back.
awaitable<void> run_as_task(const BenchRunEnvironment& env, const RunBenchmarkPayload& payload, BenchStagedRun staged,
                            BenchEngineEndpoint engine, BenchProgressFn progress, std::atomic<bool>& returned) {
  co_await run_measured_bench(env, payload, BenchHardwareFacts{}, engine, staged, std::move(progress));
  returned = true;
}

// The first number in `text`; 0 when there is none.
int first_number(const std::string& text) {
  const auto at = text.find_first_of("0123456789");
  int n = 0;
  if (at != std::string::npos) std::from_chars(text.data() + at, text.data() + text.size(), n);
  return n;
}

}  // namespace

// A run whose session goes (its task aborted) stops at once, whatever the harness
// does: writing nothing on an open output ("slow" sleeps 600 s) or sleeping after it
// closed its output ("closed" sleeps 30 s). Its processes and files go with it.
TEST_F(BenchRunFixture, AnAbortedRunStopsAtOnceAndLeavesNothing) {
  for (const std::string profile : {"slow", "closed"}) {
    SCOPED_TRACE(profile);
    env_.control = std::make_shared<BenchSessionControl>();
    BenchStagedRun staged;
    staged.run.result_id = kResultId;
    staged.run.load_profile = profile;
    std::atomic<int> harness_pid{0};
    std::atomic<bool> returned{false};
    auto progress = [&](const std::string& phase, std::optional<std::uint64_t>) { harness_pid = first_number(phase); };
    TaskHandle task = spawn("bench run", run_as_task(env_, payload_, staged,
                                                     BenchEngineEndpoint{"127.0.0.1", static_cast<std::uint16_t>(port_), ""},
                                                     progress, returned));
    ASSERT_TRUE(wait_for(
        [&] {
          const int pid = harness_pid.load();
          return pid > 0 && (profile == "slow" || output_closed(pid));
        },
        60s))
        << "the harness did not get going";
    const int group = harness_pid.load();

    task.abort();
    EXPECT_TRUE(wait_for([&] { return task.finished(); }, 20s)) << "the aborted run went on with its harness";
    EXPECT_FALSE(returned);
    EXPECT_FALSE(task.panicked());
    EXPECT_TRUE(wait_for([&] { return test::process_group_members(group).empty(); }, 20s))
        << "left of the harness's group: " << ::testing::PrintToString(test::process_group_members(group));
    for (int pid : test::process_group_members(group)) ::kill(pid, SIGKILL);
    EXPECT_TRUE(wait_for([&] { return dir_entries(runtime_dir()).empty() && dir_entries(stage_dir()).empty(); }, 20s))
        << "files of the run are left";
    block_on(task.join());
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

// What the start-up sweep takes: the job files of the runtime folder and the
// harness copies whose staging process ended (its id gone, or now a process that
// started after the copy's stamp). Files named otherwise, links and folders
// named like them, and the copy of a live process stay.
TEST(BenchLeftoverFiles, OnlyTheFilesOfRunsWhoseProcessEndedGo) {
  test::TempDir tmp;
  const fs::path run_dir = tmp.path / "run";
  const fs::path stage = tmp.path / "exec";
  fs::create_directories(run_dir);
  fs::create_directories(stage);
  const pid_t ended = ::fork();
  if (ended == 0) ::_exit(0);
  ASSERT_GT(ended, 0);
  ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const std::string copy = "gpu-zorvane-bench.verified.";
  struct Row {
    fs::path path;
    bool goes;
  };
  const std::vector<Row> files = {
      {run_dir / "bench-job-7-1700000000000.json", true},
      {run_dir / "bench-job--7-1700000000000.json", true},
      {run_dir / "bench-engines", false},
      {run_dir / "bench-job-7-1700000000000.json.part", false},
      {run_dir / "bench-job-x-1.json", false},
      {stage / fmt::format("{}{}-{}-0", copy, now_ms, ended), true},
      {stage / fmt::format("{}1000-{}-3", copy, ::getpid()), true},
      {stage / fmt::format("{}{}-{}-1", copy, now_ms, ::getpid()), false},
      {stage / fmt::format("{}12-ab-0", copy), false},
      {stage / "gpu-zorvane-bench", false},
  };
  for (const auto& f : files) std::ofstream(f.path) << "x";
  // A link and a folder named like a job file: neither is one.
  fs::create_symlink(run_dir / "bench-engines", run_dir / "bench-job-8-1.json");
  fs::create_directories(run_dir / "bench-job-9-1.json");

  const auto removed = remove_leftover_bench_run_files(run_dir, {stage, tmp.path / "missing"});
  std::vector<fs::path> expected;
  for (const auto& f : files) {
    EXPECT_EQ(fs::exists(fs::symlink_status(f.path)), !f.goes) << f.path;
    if (f.goes) expected.push_back(f.path);
  }
  EXPECT_TRUE(fs::is_symlink(run_dir / "bench-job-8-1.json"));
  EXPECT_TRUE(fs::is_directory(run_dir / "bench-job-9-1.json"));
  std::vector<fs::path> got = removed;
  std::sort(got.begin(), got.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(got, expected);
}
