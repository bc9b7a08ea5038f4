// The benchmark pipeline with the signed stand-in harness against the fake
// engine streaming its tokens, a launch that answers as "cmd:launch_recipe"
// does, and a Docker double that records how the engine is checked and taken
// away. The events are read from the session's queue.
#include "benchmark/pipeline.hpp"

#include "base/files.hpp"

#include "support/docker/fake_docker_client.hpp"
#include "support/modules/module_fixture.hpp"
#include "support/process/process.hpp"
#include "support/controller/release_fixtures.hpp"
#include "support/scoped.hpp"
#include "support/build_paths.hpp"
#include "support/co_test.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/standins/hub_fixture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <thread>

using namespace gpuz;
using namespace gpuz::benchmark;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const std::string kPlBuild = "20260315120000-0123456789abcdef0123456789abcdef01234567";
constexpr auto kPlLaunchDelay = 3s;

std::vector<std::string> pl_keys(const Json& j) { return test::keys_of(j); }

// The node's ledger of engines, or "(none)" when it cannot be read.
std::string pl_ledger(const fs::path& file) {
  auto text = read_file(file);
  return text ? *text : std::string("(none)");
}

class BenchPipelineTest : public ::testing::Test {
 protected:
  BenchPipelineTest() : key_(keys_.path) {
    fs::create_directories(tmp_.path / "stage");
    fs::create_directories(tmp_.path / "run");
    fs::create_directories(tmp_.path / "bin");
    const fs::path harness = tmp_.path / "bin" / "harness.sh";
    fs::copy_file(fs::path(gpuz::test::source_dir()) / "tests/fakes/bench/harness.sh", harness);
    key_.sign(harness, "gpu-zorvane-bench", kPlBuild);

    test::ProcessOptions popts;
    popts.own_netns = false;
    engine_ = std::make_unique<test::Daemon>(
        std::vector<std::string>{test::fake_engine_bin(), "--port", "0", "--metrics", (tmp_.path / "none").string(),
                                 "--token-delay-ms", "20"},
        popts);
    port_ = test::fake_engine_port(*engine_);
    EXPECT_NE(port_, 0) << "the fake engine did not report its port: " << engine_->err();

    ModuleContext c = *fixture_.ctx;
    c.config.paths.runtime_dir = tmp_.path / "run";
    fixture_.ctx = std::make_shared<const ModuleContext>(std::move(c));

    HarnessRequest h;
    h.signing_key = key_.public_key();
    h.own_build = kPlBuild;
    h.sources.bin = harness;
    h.sources.install_dir = tmp_.path / "no-install";
    h.sources.stage_dirs = {tmp_.path / "stage"};
    opts_.harness = h;
    opts_.pcie_probe = false;
    opts_.process_runtime = false;
    opts_.settle_pause = 10ms;
    opts_.engine_watch_period = 20ms;
    docker_->inspections["engine-1"] = Json::parse(R"({"State":{"Running":true}})");
    opts_.docker = [d = docker_]() -> Result<std::shared_ptr<const DockerClient>, std::string> {
      return std::shared_ptr<const DockerClient>(d);
    };
    answer_ = Json{{"dockerContainerId", "engine-1"}, {"apiPort", port_}, {"engineHost", ""}};
    opts_.launch = [this](Json payload, const ModuleContext&, launch::EngineCreated created) -> awaitable<ModuleResult> {
      {
        std::lock_guard lk(m_);
        launches_.push_back(payload);
      }
      for (const auto& id : creates_) co_await created(id);
      if (launch_delay_ > 0s) co_await sleep_for(launch_delay_);
      if (launch_error_) co_return Err{*launch_error_};
      co_return Json(answer_);
    };
  }

  BenchSessionInputs inputs(std::vector<std::string> profiles, std::optional<std::vector<std::int64_t>> gpus = {}) {
    BenchSessionInputs in;
    in.ctx = fixture_.ctx;
    in.control = control_;
    in.payload.recipe_id = 7;
    in.payload.engine.docker_image = "engine:1";
    in.payload.model.hf_repo = "org/model";
    in.payload.model.extra = Json{{"revision", "main"}, {"extra", Json::array({1, 2})}};
    in.payload.gpu_ids = gpus ? gpus : std::optional<std::vector<std::int64_t>>(std::vector<std::int64_t>{});
    std::int64_t id = 31;
    for (const auto& p : profiles) {
      BenchRun r;
      r.benchmark_id = id;
      r.result_id = id * 10;
      r.load_profile = p;
      in.payload.runs.push_back(r);
      ++id;
    }
    return in;
  }

  void run(BenchSessionInputs in) { block_on(run_benchmark_pipeline(std::move(in), opts_)); }

  // Every event of the session, in order.
  std::vector<WsMessage> events() {
    std::vector<WsMessage> out;
    while (auto m = fixture_.rx().try_receive()) out.push_back(std::move(*m));
    return out;
  }
  static std::vector<Json> of_type(const std::vector<WsMessage>& all, std::string_view type) {
    std::vector<Json> out;
    for (const auto& m : all) {
      if (m.type == type) out.push_back(m.payload);
    }
    return out;
  }
  std::vector<std::string> docker_calls() {
    std::lock_guard lk(docker_->m);
    return docker_->calls;
  }

  test::TempDir keys_;
  test::TempDir tmp_;
  test::MinisignKey key_;
  std::unique_ptr<test::Daemon> engine_;
  int port_ = 0;
  test::ContextFixture fixture_;
  std::shared_ptr<BenchSessionControl> control_ = std::make_shared<BenchSessionControl>();
  std::shared_ptr<test::FakeDockerClient> docker_ = std::make_shared<test::FakeDockerClient>();
  BenchPipelineOptions opts_;
  std::mutex m_;
  std::vector<Json> launches_;
  Json answer_;
  Clock::duration launch_delay_ = 0s;
  std::optional<ModuleError> launch_error_;
  // The containers the launch tells it created, in order, before it waits.
  std::vector<std::string> creates_;
};

const std::vector<std::string> kNotRunKeys = {"nodeId", "benchmarkId", "resultId", "status",
                                              "failureKind", "notRun", "durationSeconds", "error"};

}  // namespace

TEST_F(BenchPipelineTest, MeasuresEveryRunAgainstOneEngineAndTakesItAway) {
  launch_delay_ = kPlLaunchDelay;
  run(inputs({"ok", "fail", "ok"}));
  const auto all = events();

  ASSERT_EQ(launches_.size(), 1u);
  const Json& launch = launches_.front();
  EXPECT_EQ(pl_keys(launch), (std::vector<std::string>{"name", "gpuIds", "engine", "model", "recipeParams", "fixedArgs",
                                                       "engineActions", "vram", "hfToken"}));
  EXPECT_EQ(launch["name"], "bench-infer-7-31");
  EXPECT_EQ(launch["gpuIds"], Json::array());
  EXPECT_EQ(pl_keys(launch["engine"]), (std::vector<std::string>{"name", "dockerImage", "argsMap", "processCommand",
                                                                 "healthCheck", "failurePatterns", "source"}));
  EXPECT_EQ(launch["model"].dump(), R"({"hfRepo":"org/model","revision":"main","extra":[1,2]})");

  const auto progress = of_type(all, "worker:benchmark_progress");
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.front().dump(),
            R"({"nodeId":"node-under-test","benchmarkId":31,"resultId":310,"phase":"launching","concurrency":null})");
  EXPECT_EQ(progress.back()["phase"], "cleanup");
  std::vector<std::string> phases;
  for (const auto& p : progress) phases.push_back(p["phase"].get<std::string>());
  EXPECT_EQ(std::count(phases.begin(), phases.end(), "settling"), 2) << Json(phases).dump();
  EXPECT_EQ(std::count(phases.begin(), phases.end(), "warmup"), 2) << Json(phases).dump();
  EXPECT_EQ(progress.back()["engine"], (Json{{"dockerContainerId", "engine-1"}, {"apiPort", port_}}));

  const auto done = of_type(all, "worker:benchmark_complete");
  ASSERT_EQ(done.size(), 3u);
  EXPECT_EQ(done[0]["resultId"], 310);
  EXPECT_EQ(done[1]["resultId"], 320);
  EXPECT_EQ(done[2]["resultId"], 330);
  EXPECT_EQ(pl_keys(done[0]), (std::vector<std::string>{"nodeId", "benchmarkId", "resultId", "durationSeconds", "status",
                                                        "metrics", "ttftMs", "tokensPerSecSingle", "loadProfile",
                                                        "envWarnings"}));
  EXPECT_EQ(done[0]["status"], "success");
  EXPECT_GT(done[0]["ttftMs"].get<double>(), 0.0);
  EXPECT_GT(done[0]["tokensPerSecSingle"].get<double>(), 0.0);
  EXPECT_EQ(done[1]["status"], "failed");
  EXPECT_EQ(done[1]["failureKind"], "infrastructure");
  EXPECT_TRUE(done[1]["error"].get<std::string>().starts_with("bench harness failed\n")) << done[1].dump();
  EXPECT_EQ(done[2]["status"], "success");
  // The first run's clock started with the launch; the third's after its pause.
  const double first = done[0]["durationSeconds"].get<double>();
  const double third = done[2]["durationSeconds"].get<double>();
  EXPECT_GE(first, 3.0);
  EXPECT_LT(third + 2.5, first) << "the third run was charged the launch";

  const auto calls = docker_calls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(calls.end() - 2, calls.end()),
            (std::vector<std::string>{"stop engine-1 t=30", "remove engine-1 force=true"}));
}

TEST_F(BenchPipelineTest, AnEngineThatDiesEndsTheSession) {
  docker_->inspections["engine-1"] = Json::parse(R"({"State":{"Running":false,"ExitCode":137,"OOMKilled":false}})");
  run(inputs({"slow", "ok", "ok"}));
  const auto done = of_type(events(), "worker:benchmark_complete");
  ASSERT_EQ(done.size(), 3u);
  EXPECT_EQ(done[0]["status"], "failed");
  EXPECT_EQ(done[0]["failureKind"], "recipe");
  EXPECT_EQ(done[0]["error"], "Inference container exited during benchmark (exit code 137)");
  for (int i : {1, 2}) {
    EXPECT_EQ(pl_keys(done[i]), kNotRunKeys);
    EXPECT_EQ(done[i]["durationSeconds"].dump(), "0.0");
    EXPECT_EQ(done[i]["error"], "engine session ended before this profile ran: the engine container is gone");
  }
  const auto calls = docker_calls();
  EXPECT_EQ(calls.back(), "remove engine-1 force=true");
}

TEST_F(BenchPipelineTest, ASessionCancelKillsTheRunningHarnessAndSkipsTheRest) {
  auto in = inputs({"slow", "ok", "ok"});
  TaskHandle task = spawn("pipeline", run_benchmark_pipeline(std::move(in), opts_));
  // Wait for the harness of the first run to report itself.
  std::vector<WsMessage> seen;
  bool sleeping = false;
  for (int i = 0; i < 200 && !sleeping; ++i) {
    std::optional<WsMessage> m;
    block_on(fixture_.rx().receive_for(100ms, m));
    if (!m) continue;
    sleeping = m->type == "worker:benchmark_progress" &&
               m->payload["phase"].get<std::string>().starts_with("sleeping ");
    seen.push_back(std::move(*m));
  }
  ASSERT_TRUE(sleeping);
  cancel_bench_run(*control_);
  ASSERT_TRUE(test::finishes(task));
  for (auto& m : events()) seen.push_back(std::move(m));
  const auto done = of_type(seen, "worker:benchmark_complete");
  ASSERT_EQ(done.size(), 3u);
  EXPECT_EQ(done[0]["status"], "failed");
  EXPECT_EQ(done[0]["failureKind"], "cancelled");
  EXPECT_EQ(done[0]["error"], "Benchmark cancelled");
  for (int i : {1, 2}) {
    EXPECT_EQ(pl_keys(done[i]), kNotRunKeys);
    EXPECT_EQ(done[i]["error"], "engine session ended before this profile ran: the controller connection was lost");
  }
  EXPECT_EQ(docker_calls().back(), "remove engine-1 force=true");
}

TEST_F(BenchPipelineTest, LaunchFailuresCompleteEveryStagedRun) {
  struct Case {
    const char* name;
    std::optional<ModuleError> error;
    Json answer;
    std::string completion_error;
    std::string kind;
    std::vector<std::string> docker_calls;
  };
  const std::vector<Case> cases = {
      {"refused start", ModuleError::failed("start_container: could not select device driver"), Json(),
       "start_container: could not select device driver", "recipe", {}},
      {"internal", ModuleError::internal("Docker is not reachable", 6), Json(), "Docker is not reachable",
       "infrastructure", {}},
      {"no port", std::nullopt, Json{{"dockerContainerId", "engine-1"}},
       "engine launch returned no container id / port", "infrastructure",
       {"stop engine-1 t=30", "remove engine-1 force=true"}},
      // A port beyond 16 bits is no port, and the engine that got it is taken away.
      {"port beyond 16 bits", std::nullopt, Json{{"dockerContainerId", "engine-1"}, {"apiPort", 70000}},
       "engine launch returned no container id / port", "infrastructure",
       {"stop engine-1 t=30", "remove engine-1 force=true"}},
      {"no id", std::nullopt, Json{{"apiPort", 8001}}, "engine launch returned no container id / port",
       "infrastructure", {}},
  };
  for (const auto& c : cases) {
    launch_error_ = c.error;
    answer_ = c.answer;
    {
      std::lock_guard lk(docker_->m);
      docker_->calls.clear();
    }
    auto in = inputs({"ok", "ok"}, std::vector<std::int64_t>{});
    control_->cancel_result(310);  // cancelled before the launch: reported once, then dropped
    run(std::move(in));
    const auto done = of_type(events(), "worker:benchmark_complete");
    ASSERT_EQ(done.size(), 2u) << c.name;
    EXPECT_EQ(done[0]["failureKind"], "cancelled") << c.name;
    EXPECT_EQ(done[1]["resultId"], 320) << c.name;
    EXPECT_EQ(done[1]["status"], "failed") << c.name;
    EXPECT_EQ(done[1]["failureKind"], c.kind) << c.name;
    EXPECT_EQ(done[1]["error"], c.completion_error) << c.name;
    EXPECT_EQ(docker_calls(), c.docker_calls) << c.name;
    control_ = std::make_shared<BenchSessionControl>();
  }
}

TEST_F(BenchPipelineTest, EveryRunCancelledBeforeTheLaunchLaunchesNothing) {
  cancel_bench_run(*control_);
  run(inputs({"ok", "ok"}));
  const auto done = of_type(events(), "worker:benchmark_complete");
  ASSERT_EQ(done.size(), 2u);
  for (const auto& d : done) EXPECT_EQ(d["error"], "Benchmark cancelled");
  EXPECT_TRUE(launches_.empty());
  EXPECT_TRUE(docker_calls().empty());
}

namespace {

// Serves the corpus for every download and counts them.
class CorpusServer : public gpuz::selfupdate::ArtifactFetcher {
 public:
  explicit CorpusServer(std::string body) : body_(std::move(body)) {}
  awaitable<Result<std::string, gpuz::selfupdate::FetchFailure>> fetch(const std::string&, std::uint64_t,
                                                                      Clock::time_point) override {
    ++downloads;
    co_return body_;
  }
  std::atomic<int> downloads{0};

 private:
  std::string body_;
};

// Receives the session's events until `done` holds for what came so far.
template <class F>
bool events_until(test::ContextFixture& fixture, std::vector<WsMessage>& seen, F done) {
  for (int i = 0; i < 1200 && !done(seen); ++i) {
    std::optional<WsMessage> m;
    block_on(fixture.rx().receive_for(100ms, m));
    if (m) seen.push_back(std::move(*m));
  }
  return done(seen);
}

}  // namespace

// A harness that floods its output with point events reaches the controller as
// a few progress events a second, and its run completes as usual; a process a
// harness left behind prints phases for a run that is over, and none is sent.
TEST_F(BenchPipelineTest, HarnessProgressIsPacedAndStopsWithTheHarness) {
  run(inputs({"flood", "straggler"}));
  const auto all = events();
  const auto done = of_type(all, "worker:benchmark_complete");
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[0]["status"], "success") << done[0].dump();
  EXPECT_EQ(done[1]["status"], "success") << done[1].dump();
  std::size_t flood = 0, straggler = 0;
  for (const auto& p : of_type(all, "worker:benchmark_progress")) {
    flood += p["phase"] == "flood";
    straggler += p["phase"] == "straggler";
  }
  // At most one event every 250 ms over the run (its duration includes the
  // launch), and the latest state at its end.
  const double seconds = done[0]["durationSeconds"].get<double>();
  EXPECT_GE(flood, 1u);
  EXPECT_LE(flood, static_cast<std::size_t>(seconds * 4) + 2) << seconds << " s";
  EXPECT_EQ(straggler, 0u);
}

// The corpus of two runs: the first run's harness changes the staged copy; the
// second run is measured on the corpus as the controller named it, staged again.
TEST_F(BenchPipelineTest, ACorpusChangedAfterItsStagingIsStagedAgainBeforeTheNextRun) {
  const std::string corpus = "{\"prompt\":\"hello\"}\n{\"prompt\":\"world\"}\n";
  const std::string sha = test::sha256_hex(corpus);
  auto server = std::make_shared<CorpusServer>(corpus);
  opts_.harness->release_base = "https://controller.test/api/releases";
  opts_.harness->fetcher = server;
  opts_.corpus_roots = std::vector<fs::path>{tmp_.path / "corpus"};
  auto in = inputs({"corpus", "corpus"});
  for (auto& r : in.payload.runs) r.corpus = CorpusSpec{sha, corpus.size()};
  run(std::move(in));

  const auto done = of_type(events(), "worker:benchmark_complete");
  ASSERT_EQ(done.size(), 2u);
  for (const auto& d : done) {
    EXPECT_EQ(d["status"], "success") << d.dump();
    EXPECT_EQ(d["metrics"]["corpus_sha256"], sha) << d.dump();
  }
  // Downloaded for the staging, then again once the first run had changed it.
  EXPECT_EQ(server->downloads.load(), 2);
}

// The end of the process while a run measures: the harness is killed, every run
// is reported, and the engine is stopped with a short grace and removed before
// the stop returns.
TEST_F(BenchPipelineTest, TheEndOfTheProcessCancelsARunAndTakesTheEngineAway) {
  auto book = std::make_shared<BenchSessionBook>();
  opts_.sessions = book;
  TaskHandle task = spawn("pipeline", run_benchmark_pipeline(inputs({"slow", "ok"}), opts_));
  std::vector<WsMessage> seen;
  ASSERT_TRUE(events_until(fixture_, seen, [](const std::vector<WsMessage>& all) {
    for (const auto& m : all)
      if (m.type == "worker:benchmark_progress" && m.payload["phase"].get<std::string>().starts_with("sleeping "))
        return true;
    return false;
  }));
  EXPECT_EQ(book->live(), 1u);
  EXPECT_EQ(block_on(book->stop_all(60s)), 0u);
  EXPECT_EQ(book->live(), 0u);
  ASSERT_TRUE(test::finishes(task));
  for (auto& m : events()) seen.push_back(std::move(m));
  const auto done = of_type(seen, "worker:benchmark_complete");
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[0]["error"], "Benchmark cancelled");
  EXPECT_EQ(done[1]["error"], "engine session ended before this profile ran: the worker is shutting down");
  const auto calls = docker_calls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(calls.end() - 2, calls.end()),
            (std::vector<std::string>{"stop engine-1 t=2", "remove engine-1 force=true"}));
  // A session that starts once the end has begun is cancelled at once.
  run(inputs({"ok"}));
  const auto late = of_type(events(), "worker:benchmark_complete");
  ASSERT_EQ(late.size(), 1u);
  EXPECT_EQ(late[0]["error"], "Benchmark cancelled");
  std::lock_guard lk(m_);
  EXPECT_EQ(launches_.size(), 1u) << "only the first session launched";
}

// The end of the process while the clean-up waits out the long stop grace of an
// engine that ignores SIGTERM: the stop under way is cut short by a removal by
// force, and the session ends within the bound of the end. An engine whose
// removal is refused is named, and stays in the node's ledger for the next start.
TEST_F(BenchPipelineTest, TheEndOfTheProcessCutsAnEngineStopUnderWay) {
  struct Case {
    const char* name;
    bool removal_refused;
  };
  // The launch tells the engine as Docker creates it, and answers with it: the
  // ledger holds it once.
  creates_ = {"engine-1"};
  // The refused removal first: the double keeps what it removed.
  for (const Case c : {Case{"removal refused", true}, Case{"removed", false}}) {
    SCOPED_TRACE(c.name);
    auto book = std::make_shared<BenchSessionBook>();
    opts_.sessions = book;
    control_ = std::make_shared<BenchSessionControl>();
    fs::remove(tmp_.path / "run" / "bench-engines");
    {
      std::lock_guard lk(docker_->m);
      docker_->calls.clear();
      docker_->slow_stop_grace = kBenchEngineStopGraceSeconds;
      docker_->remove_error = c.removal_refused
                                  ? std::optional<DockerCallError>(DockerCallError{500, "driver failed to remove it"})
                                  : std::nullopt;
    }
    test::LogCapture log;
    TaskHandle task = spawn("pipeline", run_benchmark_pipeline(inputs({"ok"}), opts_));
    ASSERT_TRUE(test::eventually([&] {
      const auto calls = docker_calls();
      return std::find(calls.begin(), calls.end(), "stop engine-1 t=30") != calls.end();
    })) << Json(docker_calls()).dump();
    EXPECT_EQ(block_on(book->stop_all(60s)), 0u) << "the clean-up held the end of the process";
    ASSERT_TRUE(test::finishes(task));
    const auto calls = docker_calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "stop engine-1 t=2"), calls.end()) << Json(calls).dump();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "remove engine-1 force=true"), calls.end()) << Json(calls).dump();
    const auto ledger = tmp_.path / "run" / "bench-engines";
    const std::size_t named =
        log.count({"benchmark engine not taken away", "container=engine-1", "launch=bench-infer-7-31"});
    if (c.removal_refused) {
      EXPECT_GE(named, 1u) << log.text();
      auto kept = read_file(ledger);
      ASSERT_TRUE(kept) << "the ledger lost the engine";
      EXPECT_EQ(*kept, "bench-infer-7-31 engine-1\n");
    } else {
      EXPECT_EQ(named, 0u) << log.text();
      EXPECT_FALSE(fs::exists(ledger));
    }
    events();
  }
}

// The end of the process while the engine launch waits for its engine: the
// launch is given up, the runs are reported cancelled, and the containers the
// launch created (found by its name, and by the ids it noted as Docker created
// them: an attempt on a port found taken is named otherwise) are removed; no
// other. Each is in the node's ledger from its creation on, as the engine loads.
TEST_F(BenchPipelineTest, TheEndOfTheProcessDuringTheLaunchRemovesWhatTheLaunchCreated) {
  auto book = std::make_shared<BenchSessionBook>();
  opts_.sessions = book;
  launch_delay_ = std::chrono::hours(1);
  creates_ = {"tried-1", "made-1"};
  const auto ledger = tmp_.path / "run" / "bench-engines";
  {
    std::lock_guard lk(docker_->m);
    docker_->containers = {
        DockerContainer::Fields{"made-1", {"/bench-infer-7-31-1700000000001"}, "engine:1", "running", {}, {}, ""},
        DockerContainer::Fields{"other-1", {"/bench-infer-7-310-1700000000002"}, "engine:1", "running", {}, {}, ""},
        DockerContainer::Fields{"other-2", {"/x-bench-infer-7-31-1"}, "engine:1", "running", {}, {}, ""},
    };
  }
  TaskHandle task = spawn("pipeline", run_benchmark_pipeline(inputs({"ok", "ok"}), opts_));
  const std::string noted = "bench-infer-7-31 tried-1\nbench-infer-7-31 made-1\n";
  ASSERT_TRUE(test::eventually([&] { return pl_ledger(ledger) == noted; }))
      << pl_ledger(ledger);
  EXPECT_EQ(book->live(), 1u) << "the launch still waits";
  EXPECT_EQ(block_on(book->stop_all(60s)), 0u);
  ASSERT_TRUE(test::finishes(task));
  const auto done = of_type(events(), "worker:benchmark_complete");
  ASSERT_EQ(done.size(), 2u);
  for (const auto& d : done) EXPECT_EQ(d["error"], "Benchmark cancelled") << d.dump();
  EXPECT_EQ(docker_calls(), (std::vector<std::string>{"list all", "stop made-1 t=2", "remove made-1 force=true",
                                                      "stop tried-1 t=2", "remove tried-1 force=true"}));
  // The launch is no longer in the node's ledger of engines.
  EXPECT_FALSE(fs::exists(tmp_.path / "run" / "bench-engines"));
}

// A launch that fails after Docker created its containers (an attempt on a port
// found taken, then an engine that exited) removed them itself; each one the
// session cannot see gone either stays in the node's ledger for the next start,
// named. Docker's answer that a removal is already under way, or that there is
// no such container, is gone.
TEST_F(BenchPipelineTest, AFailedLaunchKeepsInTheLedgerOnlyTheContainersThatCouldNotBeRemoved) {
  struct Case {
    const char* name;
    std::optional<DockerCallError> removal;
    bool kept;
  };
  const Case cases[] = {
      {"removed", std::nullopt, false},
      {"no such container", DockerCallError{404, "No such container: made-1"}, false},
      {"removal under way", DockerCallError{409, "removal of container made-1 is already in progress"}, false},
      {"removal refused", DockerCallError{500, "driver failed to remove it"}, true},
  };
  creates_ = {"tried-1", "made-1"};
  launch_error_ = ModuleError::failed("engine exited (code 1)");
  const auto ledger = tmp_.path / "run" / "bench-engines";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lk(docker_->m);
      docker_->calls.clear();
      docker_->remove_error = c.removal;
    }
    test::LogCapture log;
    run(inputs({"ok"}));
    const auto done = of_type(events(), "worker:benchmark_complete");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0]["error"], "engine exited (code 1)") << done[0].dump();
    EXPECT_EQ(docker_calls(), (std::vector<std::string>{"stop tried-1 t=2", "remove tried-1 force=true",
                                                        "stop made-1 t=2", "remove made-1 force=true"}));
    const std::size_t named = log.count({"benchmark engine not taken away", "launch=bench-infer-7-31"});
    if (c.kept) {
      EXPECT_EQ(named, 2u) << log.text();
      EXPECT_EQ(pl_ledger(ledger), "bench-infer-7-31 tried-1\nbench-infer-7-31 made-1\n");
    } else {
      EXPECT_EQ(named, 0u) << log.text();
      EXPECT_FALSE(fs::exists(ledger)) << pl_ledger(ledger);
    }
    fs::remove(ledger);
  }
}

TEST(BenchLaunchPort, OnlyA16BitPortOtherThanZeroIsAPort) {
  struct Case {
    Json answer;
    std::optional<std::uint16_t> port;
  };
  const std::vector<Case> cases = {
      {Json{{"apiPort", 8001}}, 8001},   {Json{{"apiPort", 65535}}, 65535},
      {Json{{"apiPort", 70000}}, std::nullopt}, {Json{{"apiPort", 0}}, std::nullopt},
      {Json{{"apiPort", -1}}, std::nullopt},    {Json{{"apiPort", "8001"}}, std::nullopt},
      {Json{{"apiPort", 8001.5}}, std::nullopt}, {Json::object(), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(launch_answer_port(c.answer), c.port) << c.answer.dump();
}
