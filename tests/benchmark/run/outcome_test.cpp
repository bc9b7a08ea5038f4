/*
 * Checks how a finished benchmark run becomes one outcome, and which error reports are recorded on
 * the way. Harness output lines are parsed into events, the result event joins the exit states and
 * PCIe counters in BenchRunObservations, and decide_bench_outcome picks the outcome. Failures
 * before the harness runs, and failures explained afterwards from engine logs, have their own
 * functions and tests. Outcomes are compared as the text made by describe. The error report queue
 * is shared by the whole process, so tests that check reports empty it first.
 */
#include "benchmark/run/outcome.hpp"

#include "benchmark/run/describe_outcome.hpp"
#include "error/error_reports.hpp"
#include "support/co_test.hpp"
#include "support/docker/fake_docker_client.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

using namespace gpuz;
using namespace gpuz::benchmark;
using gpuz::test::describe;

namespace {

// The reports recorded since the last call, as "tag|name|message".
std::vector<std::string> reports_taken() {
  std::vector<std::string> out;
  // take_all empties the queue, so a second call without new failures returns nothing. The tests
  // use this both to drop what earlier tests left and to tie reports to a single call.
  for (const auto& r : error_report_queue().take_all()) {
    out.push_back(fmt::format("{}|{}|{}", error_report_kind_name(r.kind), r.message, r.detail));
  }
  return out;
}

Json j(const char* text) { return Json::parse(text); }

// The second value is the signal, 0 for a normal exit; a harness killed by signal 9 is written as
// HarnessExit{-1, 9} in the rows below.
HarnessExit exited(int code) { return HarnessExit{code, 0}; }

launch::FailurePattern pattern(std::string id, std::string regex, launch::FailureClass c) {
  launch::FailurePattern p;
  p.id = std::move(id);
  p.pattern = std::move(regex);
  p.failure_class = c;
  return p;
}

}  // namespace

// The order that the rows fix is: engine exit, cancellation, harness failure, missing result, then
// the status in the result. Several rows set two conditions at once to show which one wins.
TEST(BenchOutcomeRules, TheFirstRuleThatAppliesDecides) {
  const auto ok_result = j(R"({"event":"result","status":"ok","columns":{"ttft_ms":5},"metrics":{"x":1}})");
  struct Row {
    const char* name;
    BenchRunObservations seen;
    std::string outcome;
  };
  // Starts from a run that would succeed and lets the row spoil it. The good result therefore
  // stays in place when the engine dies or the run is cancelled, which proves that those rules
  // come before it.
  auto seen = [&](auto&& edit) {
    BenchRunObservations s;
    s.harness_exit = exited(0);
    s.result = ok_result;
    edit(s);
    return s;
  };
  const Row rows[] = {
      {"engine death beats a result",
       seen([](auto& s) { s.engine_exit = EngineExit{1, false}; }),
       "failed/recipe: Inference container exited during benchmark (exit code 1)"},
      {"engine death without a code, even when cancelled",
       seen([](auto& s) {
         // Without an exit code the text drops its "(exit code N)" part. The cancel flag set next
         // must not change the outcome.
         s.engine_exit = EngineExit{std::nullopt, false};
         s.cancelled = true;
       }),
       "failed/recipe: Inference container exited during benchmark"},
      {"engine killed for memory", seen([](auto& s) { s.engine_exit = EngineExit{137, true}; }),
       "oom: Inference container killed by OOM during benchmark"},
      {"cancel after the result", seen([](auto& s) { s.cancelled = true; }), "failed/cancelled: Benchmark cancelled"},
      {"cancel beats a failed harness",
       seen([](auto& s) {
         // Both conditions hold here; were the harness checked first, a cancelled run would be
         // shown as an infrastructure failure.
         s.cancelled = true;
         s.harness_exit = HarnessExit{-1, 9};
       }),
       "failed/cancelled: Benchmark cancelled"},
      {"harness exit 3",
       seen([](auto& s) {
         s.harness_exit = exited(3);
         s.stderr_tail = "boom\n";
       }),
       "failed/infrastructure: bench harness failed\n--- bench stderr ---\nboom\n"},
      {"harness killed by a signal", seen([](auto& s) { s.harness_exit = HarnessExit{-1, 9}; }),
       "failed/infrastructure: bench harness failed\n--- bench stderr ---\n"},
      {"the wait failed", seen([](auto& s) { s.harness_exit.reset(); }),
       "failed/infrastructure: bench harness failed\n--- bench stderr ---\n"},
      {"no result", seen([](auto& s) { s.result.reset(); }),
       "failed/infrastructure: bench exited 0 but emitted no result event"},
      {"missing status", seen([](auto& s) { s.result = j(R"({"event":"result","columns":{"a":1}})"); }),
       "success columns={\"a\":1} metrics=null warnings="},
      {"status of another text", seen([](auto& s) { s.result = j(R"({"event":"result","status":"weird"})"); }),
       "success columns=null metrics=null warnings="},
      {"disqualified without reason",
       seen([](auto& s) {
         // A reason that is not a string counts as none. The nonfatal counter rises from 0 to 9,
         // yet the metrics stay as sent: PCIe figures are not added to a disqualified run.
         s.result = j(R"({"event":"result","status":"disqualified","metrics":{"m":1},"disqualified_reason":3})");
         s.aer_before = AerSnapshot{0, 0, 0};
         s.aer_after = AerSnapshot{0, 9, 0};
       }),
       "disqualified reason=none columns=null metrics={\"m\":1}"},
      {"disqualified with reason",
       seen([](auto& s) { s.result = j(R"({"event":"result","status":"disqualified","disqualified_reason":"slo"})"); }),
       "disqualified reason=slo columns=null metrics=null"},
      {"dominated", seen([](auto& s) { s.result = j(R"({"event":"result","status":"dominated","columns":[1]})"); }),
       "dominated columns=[1] metrics=null"},
      {"null metrics with new PCIe errors",
       seen([](auto& s) {
         // Null metrics stay null, with nothing merged into them, but the rise from 1 to 2 still
         // shows up in the outcome's own warnings.
         s.result = j(R"({"event":"result","metrics":null})");
         s.aer_before = AerSnapshot{0, 1, 0};
         s.aer_after = AerSnapshot{0, 2, 0};
       }),
       "success columns=null metrics=null warnings=pcie_errors"},
      {"AER nonfatal 3 to 5, fatal 1 to 1",
       seen([](auto& s) {
         // The 7 is dropped because it is not a string, and "pcie_errors" is not added a second
         // time. New errors are (5 - 3) + (1 - 1) = 2; the two extra correctable errors do not
         // count.
         s.result = j(R"({"event":"result","metrics":{"env_warnings":["hot",7,"pcie_errors"]}})");
         s.aer_before = AerSnapshot{10, 3, 1};
         s.aer_after = AerSnapshot{12, 5, 1};
       }),
       "success columns=null metrics={\"env_warnings\":[\"hot\",\"pcie_errors\"],\"env_quality\":{\"pcie_errors\":"
       "{\"correctable\":12,\"nonfatal\":5,\"fatal\":1},\"pcie_new_errors\":2}} warnings=hot,pcie_errors"},
      {"only correctable errors rise",
       seen([](auto& s) {
         // Members already in env_quality are kept beside the new ones. Correctable errors go from
         // 1 to 50, but the count of new errors stays 0 and no warning is raised.
         s.result = j(R"({"event":"result","metrics":{"env_quality":{"gpu":"ok"}}})");
         s.aer_before = AerSnapshot{1, 3, 1};
         s.aer_after = AerSnapshot{50, 3, 1};
       }),
       "success columns=null metrics={\"env_quality\":{\"gpu\":\"ok\",\"pcie_errors\":{\"correctable\":50,"
       "\"nonfatal\":3,\"fatal\":1},\"pcie_new_errors\":0},\"env_warnings\":[]} warnings="},
      {"counters that went down and saturating sums",
       seen([](auto& s) {
         // The drop from 9 to 2 must not lower the sum or wrap around. The fatal counter alone
         // adds 4294967295, the largest unsigned 32-bit value, and the total stays there. A
         // counter absent after the run gets no key.
         s.result = j(R"({"event":"result","metrics":{}})");
         s.aer_before = AerSnapshot{std::nullopt, 9, 0};
         s.aer_after = AerSnapshot{std::nullopt, 2, 4294967295u};
       }),
       "success columns=null metrics={\"env_warnings\":[\"pcie_errors\"],\"env_quality\":{\"pcie_errors\":"
       "{\"nonfatal\":2,\"fatal\":4294967295},\"pcie_new_errors\":4294967295}} warnings=pcie_errors"},
      {"a counter only one side reports is not compared",
       seen([](auto& s) {
         // Nonfatal is known only after the run and fatal only before it, so no pair can be
         // subtracted and no warning follows. An env_quality that is not an object is left as
         // sent, while env_warnings is still added.
         s.result = j(R"({"event":"result","metrics":{"env_quality":5}})");
         s.aer_before = AerSnapshot{std::nullopt, std::nullopt, 1};
         s.aer_after = AerSnapshot{std::nullopt, 4, std::nullopt};
       }),
       "success columns=null metrics={\"env_quality\":5,\"env_warnings\":[]} warnings="},
      {"no AER before: no comparison, after totals still reported",
       seen([](auto& s) {
         // With no earlier snapshot pcie_new_errors is left out instead of being 0, since 0 would
         // claim that a comparison was made.
         s.result = j(R"({"event":"result","metrics":{}})");
         s.aer_after = AerSnapshot{1, 2, 3};
       }),
       "success columns=null metrics={\"env_warnings\":[],\"env_quality\":{\"pcie_errors\":{\"correctable\":1,"
       "\"nonfatal\":2,\"fatal\":3}}} warnings="},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(describe(decide_bench_outcome(row.seen)), row.outcome) << row.name;
  }
}

TEST(BenchOutcomeRules, HarnessFailuresRecordTheirReportWithTheFailureAsMessage) {
  // Drops reports left by earlier tests in this process, which would otherwise appear in the list
  // compared below.
  reports_taken();
  BenchRunObservations s;
  // The result stays unset throughout, so the first call fails for want of a result event and the
  // second for exit code 2.
  s.harness_exit = exited(0);
  decide_bench_outcome(s);
  s.harness_exit = exited(2);
  // That is 5001 bytes; the last 4096 are 4095 letters and the newline.
  s.stderr_tail = std::string(5000, 'x') + "\n";
  const auto failed = decide_bench_outcome(s);
  const auto& error = std::get<BenchOutcome::Failed>(failed.value).error;
  const std::string head = "bench harness failed\n--- bench stderr ---\n";
  EXPECT_EQ(error, head + std::string(4095, 'x') + "\n") << "at most 4096 bytes of standard error";
  // Both reports arrive in the order of the calls. The outcome keeps the full error text, while
  // the report's detail is cut at kErrorReportDetailLimit.
  EXPECT_EQ(reports_taken(), (std::vector<std::string>{
                                 "bench.artifact|BenchHarnessError|bench exited 0 but emitted no result event",
                                 "bench.artifact|BenchHarnessError|" + error.substr(0, kErrorReportDetailLimit)}));
  // The exit code is still 2, so without the cancel flag this call would record another report.
  s.cancelled = true;
  decide_bench_outcome(s);
  EXPECT_TRUE(reports_taken().empty()) << "a cancelled run reports nothing";
}

TEST(BenchInfrastructureFailures, EachCategoryRecordsItsOperatorText) {
  reports_taken();
  struct Row {
    std::uint8_t category;
    std::string_view kind;
    std::string report;
  };
  // The category picks the report's tag and text, the kind is passed through as its name. Category
  // 7 is the one row whose report carries the detail itself; the others have a fixed text. 9 and
  // 200 share that text but differ in tag, 200 being filed as unhandled.
  const Row rows[] = {
      {5, "BenchInfrastructureError", "docker|BenchInfrastructureError|GPU Zorvane could not access Docker for a benchmark"},
      {6, kBenchEngineLaunchError, "engine.launch|BenchEngineLaunchError|GPU Zorvane could not launch the benchmark workload"},
      {7, kBenchArtifactError, "bench.artifact|BenchArtifactError|the detail"},
      {8, kBenchCorpusError, "model.transfer|BenchCorpusError|GPU Zorvane could not stage the benchmark model"},
      {10, kBenchJobFileError, "storage.disk|BenchJobFileError|GPU Zorvane could not prepare local benchmark storage"},
      {9, "BenchInfrastructureError", "storage.origin|BenchInfrastructureError|GPU Zorvane could not prepare benchmark infrastructure"},
      {200, "BenchInfrastructureError", "unhandled|BenchInfrastructureError|GPU Zorvane could not prepare benchmark infrastructure"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(describe(bench_failure_user_text(row.category, row.kind, "the detail")),
              "failed/infrastructure: the detail")
        << "the operator text never reaches the outcome";
    // The cast makes the category print as a number, as a std::uint8_t would be streamed as a
    // character.
    EXPECT_EQ(reports_taken(), std::vector<std::string>{row.report}) << int(row.category);
  }
}

TEST(BenchLaunchFailures, EachModuleErrorKindGivesItsOutcome) {
  reports_taken();
  // These patterns are tried on the text of a failed launch: an Oom match changes the outcome to
  // oom, while an EngineArg match keeps it a recipe failure and adds the classification.
  const std::vector<launch::FailurePattern> patterns = {
      pattern("cuda-oom", "CUDA out of memory", launch::FailureClass::Oom),
      pattern("bad-arg", "unrecognized arguments", launch::FailureClass::EngineArg),
  };
  struct Row {
    const char* name;
    ModuleError error;
    std::string outcome;
    std::vector<std::string> reports;
  };
  // An unavailable module or a bad payload is an infrastructure failure with a launch report. A
  // failed launch is blamed on the recipe, or on memory if a pattern says so, and records nothing.
  // An internal error takes its report tag from its category, as in the test above, under the
  // general name BenchInfrastructureError.
  const Row rows[] = {
      {"unavailable", ModuleError::unavailable("docker is gone"), "failed/infrastructure: docker is gone",
       {"engine.launch|BenchEngineLaunchError|GPU Zorvane could not launch the benchmark workload"}},
      {"bad payload", ModuleError::bad_payload("no image"), "failed/infrastructure: no image",
       {"engine.launch|BenchEngineLaunchError|GPU Zorvane could not launch the benchmark workload"}},
      {"failed without a match", ModuleError::failed("engine said no"), "failed/recipe: engine said no", {}},
      {"failed with an oom match", ModuleError::failed("load\nCUDA out of memory here\n"),
       "oom: load\nCUDA out of memory here\n [oom cuda-oom CUDA out of memory here]", {}},
      {"failed with another match", ModuleError::failed("error: unrecognized arguments --x"),
       "failed/recipe: error: unrecognized arguments --x [engine_arg bad-arg error: unrecognized arguments --x]", {}},
      {"internal with its category", ModuleError::internal("model missing", 8), "failed/infrastructure: model missing",
       {"model.transfer|BenchInfrastructureError|GPU Zorvane could not stage the benchmark model"}},
      {"internal storage", ModuleError::internal("disk full", 10), "failed/infrastructure: disk full",
       {"storage.disk|BenchInfrastructureError|GPU Zorvane could not prepare local benchmark storage"}},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(describe(bench_launch_error_outcome(row.error, patterns)), row.outcome) << row.name;
    EXPECT_EQ(reports_taken(), row.reports) << row.name;
  }
  // A launch that succeeds but gives no container id or port is handled like a launch error, with
  // the same report.
  EXPECT_EQ(describe(bench_engine_no_endpoint()), "failed/infrastructure: engine launch returned no container id / port");
  EXPECT_EQ(reports_taken(), std::vector<std::string>{
                                 "engine.launch|BenchEngineLaunchError|GPU Zorvane could not launch the benchmark workload"});
}

TEST(BenchLogTail, KeepsTheLast4096BytesFromACharacterStart) {
  EXPECT_EQ(log_tail("short"), "short");
  EXPECT_EQ(log_tail(std::string(4096, 'a')), std::string(4096, 'a'));
  // One byte over the limit: the oldest byte goes, not the newest.
  EXPECT_EQ(log_tail("b" + std::string(4096, 'a')), std::string(4096, 'a'));
  // "é" is two bytes; the cut falls on its second one, so it is dropped whole.
  const std::string straddling = "x\xC3\xA9" + std::string(4095, 'a');
  EXPECT_EQ(log_tail(straddling), std::string(4095, 'a'));
  // Again 4098 bytes, but now index 2 is the first byte of the character, so nothing more is
  // dropped and all 4096 bytes remain.
  const std::string on_start = "xx\xC3\xA9" + std::string(4094, 'a');
  EXPECT_EQ(log_tail(on_start), "\xC3\xA9" + std::string(4094, 'a'));
}

// A phase reaches the controller at once and every 30 s after: it is cut to 1024
// characters, never inside one.
TEST(HarnessEventLines, APhaseIsCutTo1024Characters) {
  const std::string e_acute = "\xC3\xA9";
  const std::string euro = "\xE2\x82\xAC";
  // 2000 characters in 4000 bytes; the first 1024 of them take 2048 bytes, which is the length the
  // row expects.
  std::string many_e;
  for (int i = 0; i < 2000; ++i) many_e += e_acute;
  struct Row {
    const char* name;
    std::string phase;
    std::string sent;
  };
  const Row rows[] = {
      {"short", "warmup", "warmup"},
      {"1024 ASCII", std::string(1024, 'a'), std::string(1024, 'a')},
      {"1025 ASCII", std::string(1025, 'a'), std::string(1024, 'a')},
      {"two-byte character last", std::string(1023, 'a') + e_acute + "b", std::string(1023, 'a') + e_acute},
      {"three-byte character after the cut", std::string(1024, 'a') + euro, std::string(1024, 'a')},
      {"all two-byte", many_e, many_e.substr(0, 2048)},
      {"1024 characters of 3 bytes",
       [&] {
         // 1024 characters in 3072 bytes pass uncut, which a limit counted in bytes would not
         // allow.
         std::string t;
         for (int i = 0; i < 1024; ++i) t += euro;
         return t;
       }(),
       [&] {
         std::string t;
         for (int i = 0; i < 1024; ++i) t += euro;
         return t;
       }()},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(harness_phase_text(row.phase), row.sent) << row.name;
    // The same phase also goes through the line parser, to show that the cut is applied there and
    // not left to the caller.
    const std::string line = Json{{"event", "point"}, {"phase", row.phase}, {"concurrency", 2}}.dump();
    auto event = parse_harness_event_line(line);
    ASSERT_TRUE(event) << row.name;
    const auto* phase = std::get_if<HarnessPhase>(&*event);
    ASSERT_TRUE(phase) << row.name;
    EXPECT_EQ(phase->phase, row.sent) << row.name;
    EXPECT_EQ(phase->concurrency, std::optional<std::uint64_t>(2)) << row.name;
  }
}

TEST(HarnessEventLines, OnlyWellFormedEventsCount) {
  struct Row {
    std::string line;
    std::string event;  // "" when ignored
  };
  // A bad phase or broken JSON rejects the line, whereas a bad concurrency just leaves the number
  // unset. Concurrency is read for "point" events, not for "phase". 18446744073709551615, the
  // largest unsigned 64-bit value, is accepted and one more is not. Nesting of 100 arrays is still
  // parsed, 200 is refused.
  const Row rows[] = {
      {"", ""},
      {"   \t ", ""},
      {"not json", ""},
      {"{}", ""},
      {R"({"event":5})", ""},
      {R"({"event":"phase"})", ""},
      {R"({"event":"phase","phase":3})", ""},
      {R"({"event":"other","phase":"x"})", ""},
      {R"([{"event":"phase","phase":"x"}])", ""},
      {"{\"event\":\"phase\",\"phase\":\"\xFF\"}", ""},
      {R"({"event":"phase","phase":"warmup","concurrency":4})", "phase warmup -"},
      {R"(  {"event":"point","phase":"sweep","concurrency":8}  )", "phase sweep 8"},
      {R"({"event":"point","phase":"sweep"})", "phase sweep -"},
      {R"({"event":"point","phase":"sweep","concurrency":-1})", "phase sweep -"},
      {R"({"event":"result","status":"ok"})", R"(result {"event":"result","status":"ok"})"},
      // Only the line's own members count, each with its last value, and only a
      // line the tree parser would take.
      {R"({"data":{"event":"phase","phase":"x"}})", ""},
      {R"({"event":"phase","phase":{"phase":"x"}})", ""},
      {R"({"event":"phase","phase":["x"]})", ""},
      {R"({"event":["phase"],"phase":"x"})", ""},
      {R"({"event":"phase","phase":"a","phase":"b"})", "phase b -"},
      {R"({"event":"phase","phase":"a","phase":null})", ""},
      {R"({"event":"result","event":"phase","phase":"x"})", "phase x -"},
      {R"({"event":"point","event":7,"phase":"x"})", ""},
      {R"({"ev\u0065nt":"point","phase":"a\u00e9\n","concurrency":3})", "phase a\u00e9\n 3"},
      {R"({"event":"point","phase":"x","concurrency":"8"})", "phase x -"},
      {R"({"event":"point","phase":"x","concurrency":1.5})", "phase x -"},
      {R"({"event":"point","phase":"x","concurrency":[8]})", "phase x -"},
      {R"({"event":"point","phase":"x","concurrency":8,"concurrency":null})", "phase x -"},
      {R"({"event":"point","phase":"x","concurrency":null,"concurrency":8})", "phase x 8"},
      {R"({"event":"point","phase":"x","concurrency":18446744073709551615})", "phase x 18446744073709551615"},
      {R"({"event":"point","phase":"x","concurrency":18446744073709551616})", "phase x -"},
      {R"({"event":"phase","phase":"x","concurrency":8})", "phase x -"},
      {R"({"event":"phase","phase":"x"} y)", ""},
      {R"({"event":"phase","phase":"x"}{})", ""},
      {R"({"event":"phase","phase":"x",})", ""},
      {R"({"event":"phase","phase":"x")", ""},
      {R"({"event":"phase","phase":"x","deep":)" + std::string(200, '[') + std::string(200, ']') + "}", ""},
      {R"({"event":"phase","phase":"x","deep":)" + std::string(100, '[') + std::string(100, ']') + "}", "phase x -"},
      {R"({"event":"result","columns":{"event":"phase","phase":"x"}})",
       R"(result {"event":"result","columns":{"event":"phase","phase":"x"}})"},
      // A number beyond the range of a double is null; the rest of the line counts.
      {R"({"event":"result","columns":{"ttft_ms":1e400,"itl_p50_ms":-1E+999,"e2e_p50_ms":2.5}})",
       R"(result {"event":"result","columns":{"ttft_ms":null,"itl_p50_ms":null,"e2e_p50_ms":2.5}})"},
      {R"({"event":"point","phase":"x","concurrency":1e400})", "phase x -"},
      {R"({"event":"phase","phase":"x","load":1e400})", "phase x -"},
  };
  for (const auto& row : rows) {
    auto e = parse_harness_event_line(row.line);
    std::string got;
    if (e) {
      // A missing concurrency prints as "-", so it cannot be taken for 0, and a result prints as
      // its whole JSON, so changed or lost members show.
      if (auto* p = std::get_if<HarnessPhase>(&*e)) {
        got = fmt::format("phase {} {}", p->phase, p->concurrency ? std::to_string(*p->concurrency) : "-");
      } else {
        got = "result " + std::get<HarnessResult>(*e).result.dump();
      }
    }
    EXPECT_EQ(got, row.event) << row.line;
  }
}

CO_TEST(BenchEngineLogs, TheLastLinesOfBothStreamsAsTheirTailThenClassified) {
  auto docker = std::make_shared<test::FakeDockerClient>();
  // The stream breaks after its first piece; the text received until then is still returned.
  docker->log_scripts["engine-1"] = {std::string("loading\n"), Result<std::string, std::string>(Err{std::string("broken frame")})};
  // The pieces add up to 3001 + 33 + 2000 = 5034 bytes. The tail of 4096 drops 938 of the leading
  // letters, so the memory error line survives for the classification below.
  docker->log_scripts["engine-2"] = {std::string(3000, 'a') + "\n", std::string("RuntimeError: CUDA out of memory\n"),
                                     std::string(2000, 'b')};
  // An engine that wrote nothing gives no logs at all, not an empty string, just like an unknown
  // container.
  docker->log_scripts["quiet"] = {};
  BenchDockerConnect connect = [docker]() -> Result<std::shared_ptr<const DockerClient>, std::string> {
    return std::shared_ptr<const DockerClient>(docker);
  };
  EXPECT_EQ(co_await fetch_bench_engine_logs(connect, "engine-1"), std::optional<std::string>("loading\n"));
  EXPECT_EQ(co_await fetch_bench_engine_logs(connect, "quiet"), std::nullopt);
  EXPECT_EQ(co_await fetch_bench_engine_logs(connect, "unknown"), std::nullopt);
  // A failed connection costs the logs but is not passed on as an error, so the outcome already
  // decided can still be used.
  BenchDockerConnect unreachable = []() -> Result<std::shared_ptr<const DockerClient>, std::string> {
    return Err{std::string("Socket not found")};
  };
  EXPECT_EQ(co_await fetch_bench_engine_logs(unreachable, "engine-1"), std::nullopt);

  auto logs = co_await fetch_bench_engine_logs(connect, "engine-2");
  // The plain ASSERT_TRUE leaves with a return statement, which a coroutine may not contain.
  CO_ASSERT_TRUE(logs.has_value());
  EXPECT_EQ(logs->size(), 4096u);
  EXPECT_TRUE(logs->ends_with(std::string(2000, 'b')));

  // With no patterns given, a match can come from the built-in rule alone, which has no rule id
  // and so prints "-".
  const std::vector<launch::FailurePattern> none;
  BenchOutcome died{BenchOutcome::Failed{FailureKind::Recipe, std::nullopt, "Inference container exited during benchmark"}};
  classify_bench_outcome(died, logs, none);
  EXPECT_EQ(describe(died), "oom: Inference container exited during benchmark [oom - RuntimeError: CUDA out of memory]")
      << "the built-in rule turns it into oom, keeping the text";

  // The same logs still hold the memory error, yet the given pattern decides and the failure stays
  // with the recipe.
  const std::vector<launch::FailurePattern> rules = {pattern("loader", "a{100}", launch::FailureClass::ModelLoad)};
  BenchOutcome failed{BenchOutcome::Failed{FailureKind::Recipe, std::nullopt, "exited"}};
  classify_bench_outcome(failed, logs, rules);
  // The evidence is the long line of letters, so the comparison stops after the 34 characters that
  // end with the class name.
  EXPECT_EQ(describe(failed).substr(0, 34), "failed/recipe: exited [model_load ");

  BenchOutcome infra{BenchOutcome::Failed{FailureKind::Infrastructure, std::nullopt, "harness"}};
  classify_bench_outcome(infra, logs, none);
  EXPECT_EQ(describe(infra), "failed/infrastructure: harness") << "only recipe failures are classified";
  // Without logs there is nothing to match, and the outcome stays as it was.
  BenchOutcome unlogged{BenchOutcome::Failed{FailureKind::Recipe, std::nullopt, "exited"}};
  classify_bench_outcome(unlogged, std::nullopt, none);
  EXPECT_EQ(describe(unlogged), "failed/recipe: exited");
}

// A harness result with one figure out of the range of a double: the run is a
// success, that column null in the completion and every other column as sent.
TEST(HarnessEventLines, AFigureOutOfRangeIsANullColumnNotALostResult) {
  // Follows the figure through the whole chain: parsed from the line, decided as an outcome, then
  // written into the completion.
  auto event = parse_harness_event_line(
      R"({"event":"result","status":"ok","columns":{"ttft_ms":1e400,"tokens_per_sec_single":12.5},)"
      R"("metrics":{"peak":1e400}})");
  ASSERT_TRUE(event && std::holds_alternative<HarnessResult>(*event));
  BenchRunObservations seen;
  seen.harness_exit = exited(0);
  seen.result = std::get<HarnessResult>(*event).result;
  const BenchOutcome outcome = decide_bench_outcome(std::move(seen));
  ASSERT_TRUE(std::holds_alternative<BenchOutcome::Success>(outcome.value)) << describe(outcome);
  BenchRun run;
  run.benchmark_id = 1;
  run.result_id = 2;
  run.load_profile = "chat";
  const Json done = benchmark_complete_json("node", run, std::chrono::seconds(1), std::nullopt, outcome, std::nullopt);
  EXPECT_EQ(done["status"], "success") << done.dump();
  // The contains check tells a column that is present and null from one that was left out, which
  // is what must not happen here.
  EXPECT_TRUE(done.contains("ttftMs") && done["ttftMs"].is_null()) << done.dump();
  // The neighbouring column keeps its value; its name changes from tokens_per_sec_single to
  // tokensPerSecSingle on the way, while names inside metrics stay as sent.
  EXPECT_EQ(done["tokensPerSecSingle"], 12.5) << done.dump();
  EXPECT_TRUE(done["metrics"]["peak"].is_null()) << done.dump();
}
