// The bench module through the session's routing, with a stand-in pipeline that
// records what reaches it: payload checks, GPU claims, the run registry, the
// cancel commands and the shutdown. GPU ids are distinct per test, since the set
// of claimed GPUs belongs to the whole process.
#include "benchmark/session.hpp"
#include "modules/bench.hpp"
#include "support/co_test.hpp"
#include "support/modules/module_harness.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <thread>

using namespace gpuz;
using namespace gpuz::modules;

namespace {

// What the stand-in pipeline saw, shared with the test.
struct BenchSeen {
  std::mutex m;
  std::vector<std::int64_t> started;  // each session's first resultId
  std::vector<std::int64_t> ended;
  std::set<std::int64_t> cancelled;  // resultIds a session saw cancelled
  bool ignore_cancel = false;

  template <class F>
  auto with(F f) {
    std::lock_guard lk(m);
    return f();
  }
};

// Runs until its session is cancelled as a whole (or forever, when told to
// ignore cancellation), noting every run it sees cancelled on the way.
benchmark::BenchPipeline stand_in_pipeline(std::shared_ptr<BenchSeen> seen) {
  return [seen](benchmark::BenchSessionInputs in) -> awaitable<void> {
    const auto key = in.payload.runs.front().result_id;
    seen->with([&] { seen->started.push_back(key); });
    if (seen->with([&] { return seen->ignore_cancel; })) {
      Signal never;
      co_await never.wait();
    }
    while (!in.control->cancel_all.load()) {
      for (const auto& run : in.payload.runs) {
        if (in.control->run_cancelled(run.result_id)) seen->with([&] { seen->cancelled.insert(run.result_id); });
      }
      co_await in.control->wake.wait();
    }
    seen->with([&] { seen->ended.push_back(key); });
  };
}

Json bench_payload(std::vector<std::pair<std::int64_t, std::int64_t>> runs, std::optional<Json> gpu_ids) {
  Json j = Json::object();
  Json rs = Json::array();
  for (auto [b, r] : runs) rs.push_back(Json{{"benchmarkId", b}, {"resultId", r}, {"loadProfile", "chat"}});
  j["runs"] = rs;
  j["recipeId"] = 7;
  j["engine"] = Json{{"dockerImage", "engine:1"}};
  j["model"] = Json{{"hfRepo", "org/model"}};
  if (gpu_ids) j["gpuIds"] = *gpu_ids;
  return j;
}

template <class F>
bool eventually(F f) {
  for (int i = 0; i < 1000; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return f();
}

bool gpus_free(std::vector<std::int64_t> ids) {
  return eventually([&] { return benchmark::BenchGpuClaim::claim(ids).has_value(); });
}

struct BenchRig {
  explicit BenchRig(Clock::duration deadline = kBenchShutdownDeadline)
      : seen(std::make_shared<BenchSeen>()),
        module(std::make_shared<BenchModule>(std::string("RWQ-test-key"),
                                             BenchModuleOptions{stand_in_pipeline(seen), deadline})),
        harness(module) {}
  std::shared_ptr<BenchSeen> seen;
  std::shared_ptr<BenchModule> module;
  test::ModuleHarness harness;
};

Json cancelled_is(bool cancelled) { return Json{{"cancelled", cancelled}}; }

const Json kStarted = Json{{"started", true}};
const Json kBusy = Json{{"started", false}, {"reason", "gpu_busy"}};

}  // namespace

TEST(BenchModule, StatusSaysWhetherTheHarnessCanBeVerified) {
  test::ContextFixture f;
  auto with_key = BenchModule(std::string("RWQ-key")).status(*f.ctx);
  EXPECT_TRUE(with_key.available);
  EXPECT_EQ(with_key.detail, "signing key present; bench binary verified before every exec");

  auto module = std::make_shared<BenchModule>(std::nullopt);
  auto without = module->status(*f.ctx);
  EXPECT_FALSE(without.available);
  EXPECT_EQ(without.detail, "unavailable: no GPUZ_UPDATE_PUBKEY embedded — cannot verify the bench binary");
  // Without a key no bench command reaches the handler.
  test::ModuleHarness h(module);
  auto r = h.command("cmd:run_benchmark", bench_payload({{1, 1}}, Json::array()));
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.error,
            "capability unavailable: bench — unavailable: no GPUZ_UPDATE_PUBKEY embedded — cannot verify the bench "
            "binary");
}

TEST(BenchModule, RefusesPayloadsItCannotMeasure) {
  BenchRig rig;
  Json no_runs = bench_payload({}, Json::array());
  Json bad_pattern = bench_payload({{1, 2}}, Json::array());
  bad_pattern["engine"]["failurePatterns"] = Json::array({Json{{"id", "Bad Id"}, {"failure_class", "oom"}, {"pattern", "x"}}});
  Json fractional = bench_payload({{1, 2}}, Json::array());
  fractional["maxParallelRequests"] = 2.5;
  struct Case {
    const char* name;
    Json payload;
    std::string error_start;
  };
  const std::vector<Case> cases = {
      {"not an object", Json("run"), "bad payload: invalid type: "},
      {"no runs key", Json{{"recipeId", 1}}, "bad payload: missing field `runs`"},
      {"empty runs", no_runs, "bad payload: cmd:run_benchmark carries no run to measure"},
      {"bad pattern", bad_pattern, "bad payload: "},
      {"fraction", fractional, "bad payload: invalid type: "},
  };
  for (const auto& c : cases) {
    auto r = rig.harness.command("cmd:run_benchmark", c.payload);
    EXPECT_FALSE(r.success) << c.name;
    EXPECT_EQ(r.error.rfind(c.error_start, 0), 0u) << c.name << ": " << r.error;
  }
  EXPECT_TRUE(rig.seen->with([&] { return rig.seen->started.empty(); }));
  // Nothing was claimed by a refused payload.
  EXPECT_TRUE(gpus_free({0}));
}

TEST(BenchModule, ClaimsTheGpusOfEachSession) {
  BenchRig rig;
  // Without `gpuIds` the session takes GPU 0, and a second one finds it busy.
  EXPECT_EQ(rig.harness.command("cmd:run_benchmark", bench_payload({{1, 101}}, std::nullopt)).data, kStarted);
  EXPECT_EQ(rig.harness.command("cmd:run_benchmark", bench_payload({{1, 102}}, std::nullopt)).data, kBusy);
  EXPECT_EQ(rig.harness.command("cmd:run_benchmark", bench_payload({{1, 103}}, Json::array({0, 9}))).data, kBusy);
  // An empty list claims nothing, so it is never busy.
  EXPECT_EQ(rig.harness.command("cmd:run_benchmark", bench_payload({{1, 104}}, Json::array())).data, kStarted);
  // Disjoint lists run side by side; an overlap is busy.
  EXPECT_EQ(rig.harness.command("cmd:run_benchmark", bench_payload({{1, 105}}, Json::array({11, 12}))).data, kStarted);
  EXPECT_EQ(rig.harness.command("cmd:run_benchmark", bench_payload({{1, 106}}, Json::array({13}))).data, kStarted);
  EXPECT_EQ(rig.harness.command("cmd:run_benchmark", bench_payload({{1, 107}}, Json::array({12, 14}))).data, kBusy);
  EXPECT_TRUE(eventually([&] { return rig.seen->with([&] { return rig.seen->started.size() == 4; }); }));
  // A busy answer claimed nothing of its own list.
  EXPECT_TRUE(gpus_free({9, 14}));

  // Cancelling the session of GPU 0 frees it for the next one.
  EXPECT_EQ(rig.harness.command("cmd:cancel_benchmark_session", Json{{"benchmarkId", 1}}).data,
            cancelled_is(true));
  EXPECT_TRUE(gpus_free({0, 11, 12, 13}));
}

TEST(BenchModule, AResultIdRunsOnceAndARefusedSessionKeepsNoGpu) {
  BenchRig rig;
  EXPECT_EQ(rig.harness.command("cmd:run_benchmark", bench_payload({{2, 201}, {2, 202}}, Json::array({21}))).data,
            kStarted);
  // The second run repeats a registered result: refused, naming it.
  auto dup = rig.harness.command("cmd:run_benchmark", bench_payload({{3, 301}, {3, 202}}, Json::array({22, 23})));
  EXPECT_FALSE(dup.success);
  EXPECT_EQ(dup.error, "result 202 is already running");
  EXPECT_TRUE(gpus_free({22, 23}));
  // One payload that names a result twice, under the same benchmark or another:
  // refused before anything is claimed, naming the result.
  for (const auto& runs : std::vector<std::vector<std::pair<std::int64_t, std::int64_t>>>{
           {{4, 401}, {4, 401}}, {{4, 400}, {4, 401}, {5, 401}}}) {
    auto twice = rig.harness.command("cmd:run_benchmark", bench_payload(runs, Json::array({24})));
    EXPECT_FALSE(twice.success);
    EXPECT_EQ(twice.error, "bad payload: result 401 is named by more than one run");
    EXPECT_TRUE(gpus_free({24}));
  }
  EXPECT_EQ(rig.harness.command("cmd:run_benchmark", bench_payload({{4, 401}, {4, 402}}, Json::array({24}))).data,
            kStarted);
  EXPECT_TRUE(eventually([&] { return rig.seen->with([&] { return rig.seen->started.size() == 2; }); }));
  EXPECT_EQ(rig.seen->with([&] { return rig.seen->started; }), (std::vector<std::int64_t>{201, 401}));
}

TEST(BenchModule, CancelsOneRunInEverySessionThatHoldsIt) {
  BenchRig rig;
  ASSERT_EQ(rig.harness.command("cmd:run_benchmark", bench_payload({{0, 501}, {5, 502}}, Json::array({51}))).data,
            kStarted);
  ASSERT_EQ(rig.harness.command("cmd:run_benchmark", bench_payload({{6, 601}}, Json::array({52}))).data, kStarted);
  ASSERT_TRUE(eventually([&] { return rig.seen->with([&] { return rig.seen->started.size() == 2; }); }));

  struct Case {
    Json payload;
    std::optional<bool> cancelled;  // none: refused with `error`
    std::string error;
  };
  const std::vector<Case> cases = {
      {Json{{"benchmarkId", 0}, {"resultId", 501}}, true, ""},
      {Json{{"benchmarkId", 5}, {"resultId", 502}}, true, ""},
      {Json{{"benchmarkId", 5}, {"resultId", 501}}, false, ""},  // a pair no session holds
      {Json{{"benchmarkId", 0}, {"resultId", 1}}, false, ""},
      {Json{{"benchmarkId", 5}, {"resultId", 0}}, std::nullopt,
       "bad payload: benchmarkId must be non-negative and resultId must be positive"},
      {Json{{"benchmarkId", -1}, {"resultId", 502}}, std::nullopt,
       "bad payload: benchmarkId must be non-negative and resultId must be positive"},
      {Json{{"benchmarkId", 5}}, std::nullopt, "bad payload: missing field `resultId`"},
  };
  for (const auto& c : cases) {
    auto r = rig.harness.command("cmd:cancel_benchmark", c.payload);
    if (c.cancelled) {
      EXPECT_TRUE(r.success) << c.payload.dump();
      EXPECT_EQ(r.data, cancelled_is(*c.cancelled)) << c.payload.dump();
    } else {
      EXPECT_FALSE(r.success) << c.payload.dump();
      EXPECT_EQ(r.error, c.error) << c.payload.dump();
    }
  }
  EXPECT_TRUE(eventually([&] {
    return rig.seen->with([&] { return rig.seen->cancelled == std::set<std::int64_t>{501, 502}; });
  }));
  // Cancelling single runs never ends a session.
  EXPECT_TRUE(rig.seen->with([&] { return rig.seen->ended.empty(); }));
}

TEST(BenchModule, SessionCancelAnswersOnceItsSessionsHaveEnded) {
  BenchRig rig;
  ASSERT_EQ(rig.harness.command("cmd:run_benchmark", bench_payload({{7, 701}}, Json::array({71}))).data, kStarted);
  ASSERT_EQ(rig.harness.command("cmd:run_benchmark", bench_payload({{8, 801}, {7, 802}}, Json::array({72}))).data,
            kStarted);
  ASSERT_EQ(rig.harness.command("cmd:run_benchmark", bench_payload({{9, 901}}, Json::array({73}))).data, kStarted);
  ASSERT_TRUE(eventually([&] { return rig.seen->with([&] { return rig.seen->started.size() == 3; }); }));

  for (const auto& bad : {Json{{"benchmarkId", 0}}, Json{{"benchmarkId", -3}}}) {
    auto r = rig.harness.command("cmd:cancel_benchmark_session", bad);
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.error, "bad payload: benchmarkId must identify a managed benchmark session");
  }
  auto unreadable = rig.harness.command("cmd:cancel_benchmark_session", Json{{"benchmarkId", "7"}});
  EXPECT_FALSE(unreadable.success);
  EXPECT_EQ(unreadable.error.rfind("bad payload: invalid type: ", 0), 0u) << unreadable.error;
  EXPECT_EQ(rig.harness.command("cmd:cancel_benchmark_session", Json{{"benchmarkId", 77}}).data,
            cancelled_is(false));

  auto r = rig.harness.command("cmd:cancel_benchmark_session", Json{{"benchmarkId", 7}});
  EXPECT_EQ(r.data, cancelled_is(true));
  // Both sessions that measure benchmark 7 had ended when the answer came; the other runs on.
  auto ended = rig.seen->with([&] { return rig.seen->ended; });
  std::sort(ended.begin(), ended.end());
  EXPECT_EQ(ended, (std::vector<std::int64_t>{701, 801}));
  // Their entries are gone: the same result ids can start again.
  EXPECT_EQ(rig.harness.command("cmd:run_benchmark", bench_payload({{7, 701}}, Json::array({71}))).data, kStarted);
}

TEST(BenchModule, UnknownCommandIsNotItsOwn) {
  BenchModule module(std::string("RWQ-key"));
  test::ContextFixture f;
  auto r = block_on(module.handle("cmd:run_benchmarks", Json::object(), *f.ctx));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "capability unavailable: bench owns no command cmd:run_benchmarks");
}

TEST(BenchModule, ShutdownWithoutSessionsReturnsAtOnce) {
  // A deadline no test could wait out: the shutdown must not wait for it.
  BenchRig rig(std::chrono::hours(24));
  block_on(rig.module->shutdown());
  EXPECT_EQ(rig.harness.command("cmd:run_benchmark", bench_payload({{10, 1001}}, Json::array({101}))).data, kStarted);
}

TEST(BenchModule, ShutdownCancelsSessionsAndWaitsForThem) {
  BenchRig rig(std::chrono::hours(24));
  ASSERT_EQ(rig.harness.command("cmd:run_benchmark", bench_payload({{11, 1101}}, Json::array({111}))).data, kStarted);
  ASSERT_EQ(rig.harness.command("cmd:run_benchmark", bench_payload({{12, 1201}}, Json::array({112}))).data, kStarted);
  ASSERT_TRUE(eventually([&] { return rig.seen->with([&] { return rig.seen->started.size() == 2; }); }));
  block_on(rig.module->shutdown());
  EXPECT_EQ(rig.seen->with([&] { return rig.seen->ended.size(); }), 2u);
  // The registry was emptied: nothing is left to cancel.
  EXPECT_EQ(rig.harness.command("cmd:cancel_benchmark_session", Json{{"benchmarkId", 11}}).data,
            cancelled_is(false));
}

TEST(BenchModule, ShutdownGivesUpOnASessionThatIgnoresCancellation) {
  BenchRig rig(std::chrono::milliseconds(200));
  rig.seen->ignore_cancel = true;
  ASSERT_EQ(rig.harness.command("cmd:run_benchmark", bench_payload({{13, 1301}}, Json::array({131}))).data, kStarted);
  ASSERT_TRUE(eventually([&] { return rig.seen->with([&] { return rig.seen->started.size() == 1; }); }));
  block_on(rig.module->shutdown());
  // Returned at the deadline with the session still running and its GPU held.
  EXPECT_TRUE(rig.seen->with([&] { return rig.seen->ended.empty(); }));
  EXPECT_FALSE(benchmark::BenchGpuClaim::claim({131}).has_value());
}
