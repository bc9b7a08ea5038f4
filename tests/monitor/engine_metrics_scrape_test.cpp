// Scrapes over plain HTTP against the engine stand-in on loopback.
#include "monitor/engine_metrics.hpp"

#include "support/log_capture.hpp"
#include "support/process/process.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

using namespace gpuz;
using namespace std::chrono_literals;

using gpuz::test::fake_engine_bin;

namespace {


// The temporary stream is closed at the end of the statement, so the text is on disk before the
// next scrape asks for it; an earlier file is replaced whole.
void write_text(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::trunc) << text; }

// One engine stand-in on 127.0.0.1 with a metrics file of its own.
struct Engine {
  // Port 0 lets the system pick a free port, which is then read back from the running process, so
  // parallel test runs do not collide. The process stays in the test's own network namespace,
  // since otherwise its loopback could not be reached from here.
  explicit Engine(const std::string& dir, int delay_ms = 0)
      : metrics(dir + "/metrics.txt"),
        peak(dir + "/peak.txt"),
        proc({fake_engine_bin(), "--port", "0", "--metrics", metrics, "--delay-ms", std::to_string(delay_ms), "--peak",
              peak},
             test::ProcessOptions{.own_netns = false}) {
    port = test::fake_engine_port(proc);
  }
  // Both paths must stay declared before proc, because proc is started from them during member
  // initialisation.
  std::string metrics;
  std::string peak;
  test::Daemon proc;
  std::uint16_t port = 0;

  // The id is free to choose while host and port stay the same, so several targets can point at
  // one engine.
  EngineMetricsTarget target(std::string id) const {
    return {std::move(id), "127.0.0.1", {0}, port, EngineMetricsDialect::VllmV0_26};
  }
};

Result<std::string, std::string> scrape(const EngineMetricsTarget& t, std::chrono::milliseconds limit = 1000ms) {
  auto fetch = engine_metrics_http_fetch(limit);
  return block_on(fetch(t));
}

// The registered targets outlive a single test, so they are removed both before and after. A test
// then neither inherits targets nor leaves some behind for a later pass.
struct EngineScrape : ::testing::Test {
  void SetUp() override {
    dir = test::make_temp_dir();
    for (const auto& t : engine_metrics_targets()) remove_engine_metrics_target(t.workload_id);
  }
  void TearDown() override {
    for (const auto& t : engine_metrics_targets()) remove_engine_metrics_target(t.workload_id);
    std::filesystem::remove_all(dir);
  }
  std::string dir;
};

}  // namespace

TEST_F(EngineScrape, ValuesStatusAndBodyCap) {
  Engine e(dir);
  ASSERT_NE(e.port, 0) << "the engine stand-in did not start: " << e.proc.err();
  auto t = e.target("w");

  write_text(e.metrics,
             "# TYPE vllm:kv_cache_usage_perc gauge\n"
             "vllm:kv_cache_usage_perc{model=\"a\"} 0.2\n"
             "vllm:kv_cache_usage_perc{model=\"b\"} 0.7\n"
             "vllm:num_requests_running 3\n");
  auto body = scrape(t);
  ASSERT_TRUE(body) << body.error();
  auto s = engine_sample_from_body(t, 1, body.value());
  ASSERT_TRUE(s && s.value());
  // Two series share the name, with 0.2 and 0.7; the larger one counts and is turned into a
  // percentage, giving 70.
  EXPECT_DOUBLE_EQ(*s.value()->kv_cache_pct, 70.0);
  EXPECT_EQ(s.value()->num_running, 3u);

  std::filesystem::remove(e.metrics);
  auto missing = scrape(t);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "HTTP 404 Not Found");

  // Exactly 1 MiB is accepted; one byte more is not.
  std::string big = "vllm:num_requests_running 4\n";
  // Pads with "#" up to one byte short of the limit and lets the newline fill the last byte, so
  // the size is exactly the limit.
  big += std::string(kEngineMetricsBodyLimit - big.size() - 1, '#') + "\n";
  ASSERT_EQ(big.size(), kEngineMetricsBodyLimit);
  write_text(e.metrics, big);
  auto exact = scrape(t);
  ASSERT_TRUE(exact) << exact.error();
  EXPECT_EQ(exact.value().size(), kEngineMetricsBodyLimit);
  // The same body with a single byte added, so nothing but the size can explain the refusal.
  write_text(e.metrics, big + "#");
  auto over = scrape(t);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "response exceeded 1 MiB");

  // Nobody listening: the transport's error text.
  auto closed = scrape(EngineMetricsTarget{"x", "127.0.0.1", {}, 1, EngineMetricsDialect::VllmV0_26});
  ASSERT_FALSE(closed);
  EXPECT_NE(closed.error().find("http://127.0.0.1:1/metrics"), std::string::npos) << closed.error();
}

TEST_F(EngineScrape, SlowEngineFailsAtTheLimit) {
  // The answer is held back for 1500 ms against a limit of 1000 ms, which leaves half a second of
  // margin on a slow machine.
  Engine e(dir, 1500);
  ASSERT_NE(e.port, 0) << "the engine stand-in did not start: " << e.proc.err();
  write_text(e.metrics, "vllm:num_requests_running 1\n");
  auto r = scrape(e.target("slow"), 1000ms);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("timed out"), std::string::npos) << r.error();
}

TEST_F(EngineScrape, PassOverTenEnginesKeepsEightInFlight) {
  Engine e(dir, 300);
  ASSERT_NE(e.port, 0) << "the engine stand-in did not start: " << e.proc.err();
  write_text(e.metrics, "vllm:kv_cache_usage_perc 0.25\nvllm:num_requests_waiting 2\n");
  for (int i = 0; i < 10; ++i) register_engine_metrics_target(e.target("w" + std::to_string(i)));
  auto samples = block_on(run_engine_metrics_pass(5, engine_metrics_http_fetch(3000ms)));
  ASSERT_EQ(samples.size(), 10u);
  for (const auto& s : samples) {
    EXPECT_DOUBLE_EQ(*s.kv_cache_pct, 25.0);
    EXPECT_EQ(s.num_waiting, 2u);
  }
  // The stand-in records its peak after each answer; give the last one a moment.
  int p = 0;
  // Waits at most 40 times 50 ms, about two seconds, and stops early once the peak reads 8.
  for (int i = 0; i < 40 && p < 8; ++i) {
    std::ifstream peak(e.peak);
    peak >> p;
    if (p < 8) std::this_thread::sleep_for(50ms);
  }
  EXPECT_GE(p, 2) << "the scrapes did not overlap";
  EXPECT_LE(p, 8);
  EXPECT_EQ(latest_engine_samples().size(), 10u);
}
