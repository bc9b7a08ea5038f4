/*
 * Checks the JSON a benchmark run sends back: its one completion event and the progress events
 * before it. Most cases compare dumped text with an exact string, so key order, nulls and number
 * form are part of what is checked, and the expected strings share the ids 7 and 70 of one sample
 * run. The later cases go through a context fixture with a bounded outbound queue, where a
 * completion and a progress event behave differently when the queue is full. The last one runs the
 * periodic progress task against a shared, lock-guarded state that is first poisoned and then
 * repaired.
 */
#include "benchmark/events.hpp"

#include "base/task.hpp"
#include "support/co_test.hpp"
#include "support/log_capture.hpp"
#include "support/modules/module_fixture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

using namespace gpuz;
using namespace gpuz::benchmark;
using namespace std::chrono_literals;

namespace {

// The ids and the profile name reappear literally in the expected strings and in the log check
// further down, so a change here has to be made there too.
BenchRun chat_run() {
  BenchRun r;
  r.benchmark_id = 7;
  r.result_id = 70;
  r.load_profile = "chat";
  return r;
}

Json parsed(const char* text) { return Json::parse(text); }

FailureClassification classified(launch::FailureClass c, std::optional<std::string> rule, std::string line) {
  return FailureClassification{c, std::move(rule), std::move(line)};
}

// Returns text rather than a Json value, so that a comparison also catches keys written in another
// order. The 12s passed here is the 12.0 in every expected head.
std::string complete(const BenchOutcome& o, std::optional<std::string> logs = std::nullopt,
                     std::optional<gpu::GpuClockPowerFacts> facts = std::nullopt) {
  return benchmark_complete_json("n1", chat_run(), 12s, facts, o, logs).dump();
}

}  // namespace

TEST(BenchmarkCompletion, EachOutcomeWritesItsKeysInOrder) {
  // Chosen to exercise the column copy inside a completion: slo_version comes first here but is
  // written last, "extra" is no known column and vanishes, and the text "9" in a numeric column
  // comes out as tokensPerSecSingle null.
  const Json columns = parsed(R"({"slo_version":"v2","ttft_ms":12.5,"extra":1,"tokens_per_sec_single":"9"})");
  const Json metrics = parsed(R"({"m":[1,2]})");
  using launch::FailureClass;
  struct Case {
    const char* name;
    // Filled in while the table is being built, so an exception from one case ends the test before
    // any case is compared.
    std::string got;
    std::string expected;
  };
  // The opening shared by the completions of runs that took place. The not-run case spells out its
  // own, because there durationSeconds is 0.0 and follows status, failureKind and notRun.
  const std::string head = R"({"nodeId":"n1","benchmarkId":7,"resultId":70,"durationSeconds":12.0,)";
  // Null columns or an array in their place add no column keys, while metrics is written even when
  // null. Optional parts such as the reason, the rule id and the logs leave their key out when
  // absent, but envWarnings stays as an empty list on success. An oom names its class and the
  // recipe kind even without a classification, and puts failureClass before failureKind, the
  // reverse of a failed run.
  const std::vector<Case> cases = {
      {"success with env warnings", complete(BenchOutcome{BenchOutcome::Success{columns, metrics, {"w1", "w2"}}}),
       head + R"("status":"success","metrics":{"m":[1,2]},"ttftMs":12.5,"tokensPerSecSingle":null,)"
              R"("sloVersion":"v2","loadProfile":"chat","envWarnings":["w1","w2"]})"},
      {"success without metrics or columns", complete(BenchOutcome{BenchOutcome::Success{nullptr, nullptr, {}}}),
       head + R"("status":"success","metrics":null,"loadProfile":"chat","envWarnings":[]})"},
      {"disqualified with a reason",
       complete(BenchOutcome{BenchOutcome::Disqualified{columns, metrics, std::string("slo missed")}}),
       head + R"("status":"disqualified","failureKind":"recipe","metrics":{"m":[1,2]},"ttftMs":12.5,)"
              R"("tokensPerSecSingle":null,"sloVersion":"v2","loadProfile":"chat","error":"slo missed"})"},
      {"disqualified without a reason", complete(BenchOutcome{BenchOutcome::Disqualified{Json::array(), metrics, {}}}),
       head + R"("status":"disqualified","failureKind":"recipe","metrics":{"m":[1,2]},"loadProfile":"chat"})"},
      {"dominated", complete(BenchOutcome{BenchOutcome::Dominated{parsed(R"({"kv_capacity":3})"), nullptr}}),
       head + R"("status":"dominated","metrics":null,"kvCapacity":3,"loadProfile":"chat"})"},
      {"failed, classified with a rule id, with logs",
       complete(BenchOutcome{BenchOutcome::Failed{
                    FailureKind::Recipe, classified(FailureClass::EngineArg, "bad-flag", "error: --x"), "engine exited"}},
                std::string("line1\nline2")),
       head + R"("status":"failed","failureKind":"recipe","failureClass":"engine_arg","failurePatternId":"bad-flag",)"
              R"("failureEvidenceLine":"error: --x","error":"engine exited","errorLogs":"line1\nline2"})"},
      {"failed, classified without a rule id",
       complete(BenchOutcome{BenchOutcome::Failed{FailureKind::Cancelled,
                                                  classified(FailureClass::Unknown, std::nullopt, "?"), "cancelled"}}),
       head + R"("status":"failed","failureKind":"cancelled","failureClass":"unknown","failureEvidenceLine":"?",)"
              R"("error":"cancelled"})"},
      {"failed without classification or logs",
       complete(BenchOutcome{BenchOutcome::Failed{FailureKind::Infrastructure, std::nullopt, "disk full"}}),
       head + R"("status":"failed","failureKind":"infrastructure","error":"disk full"})"},
      {"oom, classified, with logs",
       complete(BenchOutcome{BenchOutcome::Oom{classified(FailureClass::Oom, "cuda-oom", "CUDA out of memory"), "oom"}},
                std::string("tail")),
       head + R"("status":"oom","failureClass":"oom","failureKind":"recipe","error":"oom",)"
              R"("failurePatternId":"cuda-oom","failureEvidenceLine":"CUDA out of memory","errorLogs":"tail"})"},
      {"oom without classification", complete(BenchOutcome{BenchOutcome::Oom{std::nullopt, "killed"}}),
       head + R"("status":"oom","failureClass":"oom","failureKind":"recipe","error":"killed"})"},
      {"not run", benchmark_not_run_json("n1", chat_run(), "engine exited (code 1)").dump(),
       R"({"nodeId":"n1","benchmarkId":7,"resultId":70,"status":"failed","failureKind":"infrastructure",)"
       R"("notRun":true,"durationSeconds":0.0,"error":"engine session ended before this profile ran: )"
       R"x(engine exited (code 1)"})x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.expected);
  }
}

TEST(BenchmarkCompletion, ColumnsAreCopiedInTheirOwnOrderWithTheirTypesChecked) {
  // Given backwards, with a stranger in the middle: written in the completion's
  // order, the stranger left out.
  const std::vector<std::pair<const char*, const char*>> pairs = {
      {"ttft_ms", "ttftMs"},
      {"tokens_per_sec_single", "tokensPerSecSingle"},
      {"tokens_per_sec_multi", "tokensPerSecMulti"},
      {"ttft_p50_ms", "ttftP50Ms"},
      {"ttft_p99_ms", "ttftP99Ms"},
      {"itl_p50_ms", "itlP50Ms"},
      {"itl_p99_ms", "itlP99Ms"},
      {"e2e_p50_ms", "e2eP50Ms"},
      {"e2e_p99_ms", "e2eP99Ms"},
      {"goodput_rps", "goodputRps"},
      {"goodput_concurrency", "goodputConcurrency"},
      {"slo_version", "sloVersion"},
      {"avg_power_w", "avgPowerW"},
      {"max_power_w", "maxPowerW"},
      {"c_slo_max", "cSloMax"},
      {"kv_capacity", "kvCapacity"},
      {"cv_primary", "cvPrimary"},
      {"error_rate_max", "errorRateMax"},
      {"completion_integrity", "completionIntegrity"},
      {"vram_peak_gb", "vramPeakGb"},
      {"pruned_rung", "prunedRung"},
      {"pruned_bar_metric", "prunedBarMetric"},
      {"pruned_bar_value", "prunedBarValue"},
      {"incumbent_benchmark_id", "incumbentBenchmarkId"},
  };
  // These two columns hold text and the others numbers; the loop uses this to give each column one
  // value of the right type and one of the wrong type.
  auto is_text = [](std::string_view c) { return c == "slo_version" || c == "pruned_bar_metric"; };
  Json right = Json::object(), wrong = Json::object();
  for (auto it = pairs.rbegin(); it != pairs.rend(); ++it) {
    right[it->first] = is_text(it->first) ? Json("t") : Json(1.5);
    wrong[it->first] = is_text(it->first) ? Json(2) : Json("2");
    // Counted from the back, entry 12 of the 24 is slo_version, so the stranger lands mid-way. In
    // the first object it bears an output name, with 9 instead of 1.5, so copying it by mistake
    // would show up in the value check.
    if (it == pairs.rbegin() + 12) {
      right["ttftMs"] = 9;
      wrong["zzz"] = 9;
    }
  }
  Json out_right = Json::object(), out_wrong = Json::object();
  copy_result_columns(right, out_right);
  copy_result_columns(wrong, out_wrong);
  ASSERT_EQ(out_right.size(), pairs.size());
  // A value of the wrong type still gets its key, as null, so both outputs have one key per
  // column; a copied "zzz" would make this 25.
  ASSERT_EQ(out_wrong.size(), pairs.size());
  std::size_t i = 0;
  for (auto it = out_right.begin(); it != out_right.end(); ++it, ++i) {
    SCOPED_TRACE(pairs[i].first);
    EXPECT_EQ(it.key(), pairs[i].second);
    EXPECT_EQ(*it, is_text(pairs[i].first) ? Json("t") : Json(1.5));
    EXPECT_TRUE(out_wrong.at(pairs[i].second).is_null());
  }

  // A column that is absent is not written at all, whereas one present as null stays null. Zero
  // and negative numbers pass unchanged, and integers are not turned into 0.0 or -1.0.
  Json sparse = Json::object();
  copy_result_columns(parsed(R"({"kv_capacity":-1,"ttft_ms":0,"pruned_rung":null})"), sparse);
  EXPECT_EQ(sparse.dump(), R"({"ttftMs":0,"kvCapacity":-1,"prunedRung":null})");
}

TEST(BenchmarkCompletion, GpuTelemetryOnlyWithFactsAndNonFinitePowerAsNull) {
  gpu::GpuClockPowerFacts f;
  f.driver_version = "550.54";
  // JSON has no form for NaN or infinity, so both limits must arrive as null. The locked SM clock
  // is never set here and is null as well: inside the telemetry object a missing fact keeps its
  // key.
  f.power_limit_w = std::numeric_limits<double>::quiet_NaN();
  f.power_max_limit_w = std::numeric_limits<double>::infinity();
  f.sm_clock_max_mhz = 1980;
  f.mem_clock_locked_mhz = 1593;
  f.nvlink_present = true;
  const BenchOutcome done{BenchOutcome::Dominated{nullptr, nullptr}};
  EXPECT_EQ(complete(done, std::nullopt, f),
            R"({"nodeId":"n1","benchmarkId":7,"resultId":70,"durationSeconds":12.0,"gpuTelemetry":)"
            R"({"driverVersion":"550.54","powerLimitW":null,"powerMaxLimitW":null,"smClockLockedMhz":null,)"
            R"("smClockMaxMhz":1980,"memClockLockedMhz":1593,"nvlinkPresent":true},)"
            R"("status":"dominated","metrics":null,"loadProfile":"chat"})");
  // Without facts the whole object is left out, not written as null.
  EXPECT_EQ(complete(done).find("gpuTelemetry"), std::string::npos);
}

TEST(BenchmarkCompletion, DurationInWholeMillisecondsRoundedToHundredths) {
  struct Case {
    // Nanoseconds, so that a case can carry a part below one millisecond: 1234.999999 ms counts as
    // 1234 ms and gives 1.23, where rounding to the nearest millisecond first would give 1.24.
    std::chrono::nanoseconds elapsed;
    const char* expected;
  };
  for (const auto& c : std::vector<Case>{
           {1234ms, "1.23"},
           {1235ms, "1.24"},
           {4ms, "0.0"},
           {5ms, "0.01"},
           {145ms, "0.14"},  // 0.145 s is a hair below the half as a double
           {1234ms + 999999ns, "1.23"},  // the part below a millisecond is dropped
           {0ns, "0.0"},
           {12s, "12.0"},
           {3600s + 5ms, "3600.01"},
       }) {
    // Compared as dumped text, which also shows that whole seconds stay floating-point: 12 s reads
    // 12.0, not 12.
    EXPECT_EQ(Json(duration_seconds(c.elapsed)).dump(), c.expected) << c.elapsed.count() << " ns";
  }
}

TEST(BenchmarkCompletion, IsSentAsAMustDeliverEvent) {
  // Room for a single message, so one filler is enough to fill the queue later in this test.
  test::ContextFixture f(1);
  block_on(benchmark_complete_payload(*f.ctx, chat_run(), 1500ms, std::nullopt,
                                      BenchOutcome{BenchOutcome::Failed{FailureKind::Recipe, std::nullopt, "x"}},
                                      std::nullopt));
  auto m = f.rx().try_receive();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->type, "worker:benchmark_complete");
  EXPECT_FALSE(m->request_id);
  EXPECT_EQ(m->payload.dump(), R"({"nodeId":"node-under-test","benchmarkId":7,"resultId":70,"durationSeconds":1.5,)"
                               R"("status":"failed","failureKind":"recipe","error":"x"})");
  // A completion that was queued must not ask for a reconnect; this also shows the flag is clear
  // before the failing send below.
  EXPECT_FALSE(f.ctx->reconnect->try_take());

  // A queue that stays full: the completion is lost and the session reconnects,
  // with a warning that says which run was lost.
  test::LogCapture logs;
  f.ctx->outbound.offer(make_event("worker:filler", Json::object()));
  block_on(send_benchmark_not_run(*f.ctx, chat_run(), "gone"));
  EXPECT_TRUE(f.ctx->reconnect->try_take());
  EXPECT_EQ(logs.count({"terminal worker event could not be queued", "event=worker:benchmark_complete",
                        "benchmarkId=7", "resultId=70"}),
            1u)
      << logs.text();
  // The filler is still there and nothing follows it: the lost completion neither pushed it out
  // nor slipped in behind it.
  EXPECT_EQ(f.rx().try_receive()->type, "worker:filler");
  EXPECT_FALSE(f.rx().try_receive());
}

TEST(BenchmarkProgress, FiveKeysAndTheEngineOnlyWhenKnown) {
  // An unknown concurrency is written as null, but an unknown engine has no key at all.
  EXPECT_EQ(benchmark_progress_json("n1", 7, 70, "launching", std::nullopt, std::nullopt).dump(),
            R"({"nodeId":"n1","benchmarkId":7,"resultId":70,"phase":"launching","concurrency":null})");
  EXPECT_EQ(benchmark_progress_json("n1", -1, 0, "ramp", 16, BenchEngineInfo{"c0ffee", 8001}).dump(),
            R"({"nodeId":"n1","benchmarkId":-1,"resultId":0,"phase":"ramp","concurrency":16,)"
            R"("engine":{"dockerContainerId":"c0ffee","apiPort":8001}})");
}

TEST(BenchmarkProgress, IsOfferedWithoutWaiting) {
  test::ContextFixture f(1);
  emit_benchmark_progress(*f.ctx, 7, 70, "settling", 4, std::nullopt);
  // The queue is full now: the next one is dropped at once instead of waiting.
  emit_benchmark_progress(*f.ctx, 7, 70, "cleanup", 4, std::nullopt);
  auto m = f.rx().try_receive();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->type, "worker:benchmark_progress");
  EXPECT_EQ(m->payload.at("phase"), "settling");
  EXPECT_FALSE(f.rx().try_receive());
  // Unlike a lost completion, a dropped progress event does not make the session reconnect.
  EXPECT_FALSE(f.ctx->reconnect->try_take());
}

TEST(BenchmarkProgress, TaskRepeatsTheStateAndStaysSilentWhilePoisoned) {
  // Enough room for the reports this test waits for, so a full queue does not get in the way.
  test::ContextFixture f(64);
  auto state = std::make_shared<PoisonMutex<BenchProgressState>>();
  {
    // The guard lives in its own block so the lock is free again before the next holder takes it.
    // The context sits in the state too, since the task is given nothing but the state and its
    // period.
    auto g = state->lock();
    g->benchmark_id = 7;
    g->result_id = 70;
    g->phase = "launching";
    g->ctx = f.ctx;
  }
  // A holder that fails half-way leaves the lock poisoned.
  try {
    auto g = state->lock();
    g->phase = "half-written";
    // Thrown while the guard is still held; unwinding releases the lock and marks it poisoned,
    // with the phase left at "half-written".
    throw std::runtime_error("pipeline failed");
  } catch (const std::runtime_error&) {
  }
  // Started only after the poisoning, so not even the earlier "launching" phase can be reported
  // and the queue must be empty after the wait.
  auto task = spawn("bench-progress", bench_progress_task(state, 2ms));
  // Many periods pass while poisoned; none of them reports.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(f.rx().size(), 0u);
  {
    // Locking a poisoned state still hands out a guard. The mark is cleared and the fields are
    // rewritten under that one guard, so the task cannot see the state as usable while it still
    // says "half-written".
    auto g = state->lock();
    g.clear_poison();
    g->phase = "measuring";
    g->concurrency = 8;
    g->engine = BenchEngineInfo{"abc", 9000};
  }
  // The state is not touched between rounds, so three equal messages show that the task repeats it
  // each period and does not wait for a change.
  for (int i = 0; i < 3; ++i) {
    std::optional<WsMessage> m;
    // The coroutine reaches f and m through the lambda object, a temporary that lives until the
    // end of this statement; block_on finishes the coroutine within it.
    block_on([&]() -> awaitable<void> { co_await f.rx().receive_for(10s, m); }());
    ASSERT_TRUE(m);
    EXPECT_EQ(m->type, "worker:benchmark_progress");
    EXPECT_EQ(m->payload.dump(), R"({"nodeId":"node-under-test","benchmarkId":7,"resultId":70,"phase":"measuring",)"
                                 R"("concurrency":8,"engine":{"dockerContainerId":"abc","apiPort":9000}})");
  }
  // Joined as well as aborted, so the task has ended before the fixture it reports through is torn
  // down.
  block_on(abort_and_join(task));
  EXPECT_FALSE(task.panicked());
}
