/*
 * Checks the reading of engine metrics without any network. A body of Prometheus text is parsed
 * line by line, the largest value of an exact name is taken, and the names that belong to the
 * target's dialect become one sample with a percentage and whole counts. The pass then runs a
 * fetch function over the registered targets and publishes the samples of those that answered.
 * Targets and latest samples are shared by the process, so the fixture for the pass empties the
 * target list around each test, and the expected counts rely on that.
 */
#include "monitor/engine_metrics.hpp"

#include "base/sync.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <cmath>

using namespace gpuz;

TEST(EngineMetricsDialect, ImageTagAndEngineNameDecide) {
  struct Case {
    const char* engine;
    const char* image;
    std::optional<EngineMetricsDialect> want;
  };
  // Both inputs must agree. The engine name is compared without regard to ASCII case, while the
  // tag must match exactly, down to a capital V or a trailing blank. A digest after the tag is cut
  // off, so v0.8.5@sha256:abcd still counts as v0.8.5. The same tag means nothing for another
  // engine: sglang with v0.8.5 gives no dialect.
  const Case cases[] = {
      {"vllm", "vllm/vllm-openai:v0.26.0", EngineMetricsDialect::VllmV0_26},
      {"VLLM", "vllm/vllm-openai:v0.8.5", EngineMetricsDialect::VllmV0_8},
      {"vLLm", "vllm/vllm-openai:v0.8.5@sha256:abcd", EngineMetricsDialect::VllmV0_8},
      {"sglang", "lmsysorg/sglang:v0.5.17-cu129", EngineMetricsDialect::SglangV0_5},
      {"SGLang", "lmsysorg/sglang:v0.4.5-cu124", EngineMetricsDialect::SglangV0_4},
      {"vllm", "registry.local:5000/vllm/vllm-openai:v0.8.5", std::nullopt},  // ":" of a port, "/" after it
      {"vllm", "vllm/vllm-openai", std::nullopt},                              // no tag
      {"vllm", "vllm/vllm-openai@sha256:v0.8.5", std::nullopt},                // only the digest has a ":"
      {"vllm", "vllm/vllm-openai:V0.8.5", std::nullopt},                       // tags compare exactly
      {"vllm", "vllm/vllm-openai:v0.8.5 ", std::nullopt},
      {"ollama", "ollama/ollama:v0.8.5", std::nullopt},
      {"sglang", "vllm/vllm-openai:v0.8.5", std::nullopt},
      {"vllm\xc4\xb0", "vllm/vllm-openai:v0.8.5", std::nullopt},  // only ASCII letters are folded
  };
  for (const auto& c : cases) {
    EXPECT_EQ(engine_metrics_dialect(c.engine, c.image), c.want) << c.engine << " " << c.image;
  }
}

TEST(PrometheusLine, NameLabelsValueAndTimestamp) {
  struct Case {
    const char* line;
    std::optional<std::pair<std::string, double>> want;
  };
  using P = std::pair<std::string, double>;
  // A "}" ends the labels only outside quotes. In "a\"}b" the escaped quote does not close the
  // value, so the brace after it is still label text; in "a\\" the backslash is itself escaped, so
  // the next quote does close it. A trailing timestamp is dropped. NaN and the infinities count as
  // no value, as does a number with letters after it.
  const Case cases[] = {
      {"vllm:num_requests_running 3", P{"vllm:num_requests_running", 3}},
      {"  vllm:num_requests_running   3  ", P{"vllm:num_requests_running", 3}},
      {R"(m{model="a}b",x="y"} 0.5)", P{"m", 0.5}},
      {R"(m{model="a\"}b"} 0.25)", P{"m", 0.25}},
      {R"(m{model="a\\"} 7)", P{"m", 7}},
      {"m 1.5 1712345678000", P{"m", 1.5}},
      {"m{} -2e3", P{"m", -2000}},
      {"m +4", P{"m", 4}},
      {"m NaN", std::nullopt},
      {"m +Inf", std::nullopt},
      {"m -Inf", std::nullopt},
      {"m", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"# TYPE m gauge", std::nullopt},
      {"#m 1", std::nullopt},
      {R"(m{model="a} 1)", std::nullopt},  // the quote never closes, so no "}" ends the labels
      {"m{a=\"b\"", std::nullopt},
      {"m abc", std::nullopt},
      {"m 1x", std::nullopt},
      {"m{a=\"b\"}", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_prometheus_line(c.line), c.want) << c.line;
  }
}

TEST(PrometheusBody, MaximumOverSeriesOfTheExactName) {
  // Mixes line endings on purpose: some lines end in CRLF, some in LF, and the last has no ending
  // at all. The NaN series must not disturb the maximum.
  const std::string body =
      "# HELP vllm:gpu_cache_usage_perc usage\r\n"
      "vllm:gpu_cache_usage_perc{model=\"a\"} 0.2\r\n"
      "vllm:gpu_cache_usage_perc{model=\"b\"} 0.7 1712345678\n"
      "vllm:gpu_cache_usage_perc_total 0.9\n"
      "vllm:gpu_cache_usage_perc{model=\"c\"} NaN\n"
      "other 5";
  // The candidates are 0.2 and 0.7. The 0.9 belongs to a longer name that merely starts the same
  // way, so a comparison by prefix would give the wrong answer here.
  EXPECT_EQ(extract_metric_value(body, "vllm:gpu_cache_usage_perc"), 0.7);
  EXPECT_EQ(extract_metric_value(body, "vllm:gpu_cache_usage_perc_total"), 0.9);
  EXPECT_EQ(extract_metric_value(body, "other"), 5);
  EXPECT_EQ(extract_metric_value(body, "vllm:gpu_cache"), std::nullopt);
  // With -3 and -1 the maximum is -1, so the search must start from the first value found and not
  // from 0.
  EXPECT_EQ(extract_metric_value("a -3\na -1\n", "a"), -1);
  EXPECT_EQ(extract_metric_value("", "a"), std::nullopt);
}

TEST(WholeCount, OnlyNonNegativeWholeNumbersUpTo2To53) {
  EXPECT_EQ(whole_count(3.0), 3u);
  EXPECT_EQ(whole_count(0.0), 0u);
  EXPECT_EQ(whole_count(9007199254740991.0), 9007199254740991u);
  // 2 to the power 53 itself is refused, because from there on a double no longer tells
  // neighbouring whole numbers apart: 9007199254740993 would be rounded to this same value.
  EXPECT_EQ(whole_count(9007199254740992.0), std::nullopt);
  EXPECT_EQ(whole_count(2.5), std::nullopt);
  EXPECT_EQ(whole_count(-1.0), std::nullopt);
  EXPECT_EQ(whole_count(std::nan("")), std::nullopt);
  EXPECT_EQ(whole_count(std::nullopt), std::nullopt);
}

TEST(EngineSampleFromBody, KvShareBecomesPercentAndCountsMustBeWhole) {
  EngineMetricsTarget t{"w1", "127.0.0.1", {0, 3}, 8000, EngineMetricsDialect::VllmV0_8};
  // A bad value costs its own field and not the sample: 0.25 becomes 25 percent and 3 is kept,
  // while 2.5 is no whole count and leaves the waiting field empty.
  auto s = engine_sample_from_body(t, 1234,
                                   "vllm:gpu_cache_usage_perc 0.25\n"
                                   "vllm:num_requests_running 3\n"
                                   "vllm:num_requests_waiting 2.5\n");
  ASSERT_TRUE(s);
  ASSERT_TRUE(s.value());
  EXPECT_EQ(s.value()->ts, 1234u);
  EXPECT_EQ(s.value()->workload_id, "w1");
  EXPECT_EQ(s.value()->gpu_ids, (std::vector<std::uint32_t>{0, 3}));
  EXPECT_EQ(s.value()->kv_cache_pct, 25.0);
  EXPECT_EQ(s.value()->num_running, 3u);
  EXPECT_EQ(s.value()->num_waiting, std::nullopt);

  // A share above 1 and a negative count are both dropped, which leaves nothing to report. That is
  // still a success holding no sample, unlike the encoding error further down.
  auto over = engine_sample_from_body(t, 1, "vllm:gpu_cache_usage_perc 1.5\nvllm:num_requests_waiting -1\n");
  ASSERT_TRUE(over);
  EXPECT_FALSE(over.value()) << "no usable value gives no sample";

  // The other dialect's names are not read.
  auto other = engine_sample_from_body(t, 1, "vllm:kv_cache_usage_perc 0.5\n");
  ASSERT_TRUE(other);
  EXPECT_FALSE(other.value());

  // One invalid byte refuses the whole body, even though the line before it could be read on its
  // own.
  auto bad = engine_sample_from_body(t, 1, "vllm:num_requests_running 3\n\xff\n");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "response is not UTF-8");
}

TEST(EngineSampleJson, AbsentValuesAreLeftOut) {
  // Absent and zero differ: the first sample leaves out the share and the waiting count, while the
  // second writes numRunning as 0 and an empty gpuIds array.
  std::vector<EngineSample> s = {{5, "w", {1}, std::nullopt, 4, std::nullopt}, {6, "x", {}, 12.5, 0, 1}};
  EXPECT_EQ(engine_samples_to_json(s).dump(),
            R"([{"ts":5,"workloadId":"w","gpuIds":[1],"numRunning":4},)"
            R"({"ts":6,"workloadId":"x","gpuIds":[],"kvCachePct":12.5,"numRunning":0,"numWaiting":1}])");
}

TEST(EngineMetricsBody, CapAcceptsExactlyTheLimit) {
  std::string body(10, 'a');
  // 10 plus 6 bytes reach the limit of 16 exactly and are taken. A chunk that would pass the limit
  // is refused whole, and the body keeps its earlier size instead of being filled up to the limit.
  EXPECT_TRUE(append_metrics_chunk(body, std::string(6, 'b'), 16));
  EXPECT_EQ(body.size(), 16u);
  EXPECT_FALSE(append_metrics_chunk(body, "c", 16));
  EXPECT_EQ(body.size(), 16u);
  std::string small;
  EXPECT_FALSE(append_metrics_chunk(small, std::string(17, 'd'), 16));
  EXPECT_TRUE(small.empty());
}

namespace {

struct PassFixture : ::testing::Test {
  void SetUp() override {
    for (const auto& t : engine_metrics_targets()) remove_engine_metrics_target(t.workload_id);
  }
  // The cleanup is the same as the preparation, so it is reused to leave no target behind.
  void TearDown() override { SetUp(); }
};

}  // namespace

TEST_F(PassFixture, AtMostEightScrapesInFlightAndFailuresLeaveTheMap) {
  for (int i = 0; i < 10; ++i) {
    // The two-digit ids sort as text in the same order as their numbers, which is why the first
    // target listed below is w00.
    register_engine_metrics_target({fmt::format("w{:02}", i), "127.0.0.1", {static_cast<std::uint32_t>(i)}, 9000,
                                    EngineMetricsDialect::VllmV0_26});
  }
  // A replacement keeps one target per id.
  register_engine_metrics_target({"w00", "127.0.0.2", {7}, 9001, EngineMetricsDialect::VllmV0_26});
  ASSERT_EQ(engine_metrics_targets().size(), 10u);
  EXPECT_EQ(engine_metrics_targets().front().host, "127.0.0.2");

  auto in_flight = std::make_shared<std::atomic<int>>(0);
  auto peak = std::make_shared<std::atomic<int>>(0);
  // The coroutine uses the lambda's captures after it has been suspended, so the fetch object must
  // outlive the pass. It does, being a local of this test that is still alive when block_on
  // returns.
  EngineMetricsFetch fetch = [in_flight, peak](const EngineMetricsTarget& t) -> awaitable<Result<std::string, std::string>> {
    int now = ++*in_flight;
    int p = peak->load();
    // Raises the peak to this call's count. A failed exchange reloads p with the current peak, so
    // the loop ends either when the count was stored or when another call has already recorded at
    // least as much.
    while (now > p && !peak->compare_exchange_weak(p, now)) {
    }
    // Holding each scrape open for 20 ms lets the pass start as many as it allows, so the peak can
    // be expected to be exactly 8 and not merely at most 8.
    co_await sleep_for(std::chrono::milliseconds(20));
    --*in_flight;
    if (t.workload_id == "w03") co_return Result<std::string, std::string>(Err{std::string("HTTP 404 Not Found")});
    co_return Result<std::string, std::string>(std::string("vllm:kv_cache_usage_perc 0.5\n"));
  };
  test::LogCapture logs;
  auto samples = block_on(run_engine_metrics_pass(77, fetch));
  // Ten targets less the failing w03. Its failure costs neither the other samples nor the pass.
  EXPECT_EQ(samples.size(), 9u);
  EXPECT_EQ(peak->load(), 8);
  auto latest = latest_engine_samples();
  ASSERT_EQ(latest.size(), 9u);
  for (const auto& s : latest) {
    EXPECT_NE(s.workload_id, "w03");
    EXPECT_EQ(s.kv_cache_pct, 50.0);
    EXPECT_EQ(s.ts, 77u);
  }
  // The first count asks for one line holding the id and the reason, the second for one such line
  // in total, so the nine good targets must have logged none.
  EXPECT_EQ(logs.count({"engine metrics probe omitted", "w03", "HTTP 404 Not Found"}), 1u) << logs.text();
  EXPECT_EQ(logs.count({"engine metrics probe omitted"}), 1u);

  // With no targets the pass gives nothing and empties the map.
  SetUp();
  EXPECT_TRUE(block_on(run_engine_metrics_pass(78, fetch)).empty());
  // The pass replaces the map and does not merge into it; otherwise the nine samples from the pass
  // before would still be here.
  EXPECT_TRUE(latest_engine_samples().empty());
}
