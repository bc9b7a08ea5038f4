#include "error/error_reports.hpp"
#include "error/panic_hook.hpp"

#include "base/task.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

using namespace gpuz;

namespace {

std::string repeat(std::string_view unit, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += unit;
  return s;
}

}  // namespace

TEST(ErrorReports, KindNamesInTableOrder) {
  const std::vector<std::pair<ErrorReportKind, std::string_view>> table = {
      {ErrorReportKind::Unhandled, "unhandled"},          {ErrorReportKind::GpuUnknownModel, "gpu.unknown_model"},
      {ErrorReportKind::GpuNvml, "gpu.nvml"},             {ErrorReportKind::HardwareRgb, "hardware.rgb"},
      {ErrorReportKind::HardwareHost, "hardware.host"},   {ErrorReportKind::Docker, "docker"},
      {ErrorReportKind::EngineLaunch, "engine.launch"},   {ErrorReportKind::BenchArtifact, "bench.artifact"},
      {ErrorReportKind::ModelTransfer, "model.transfer"}, {ErrorReportKind::StorageOrigin, "storage.origin"},
      {ErrorReportKind::StorageDisk, "storage.disk"},     {ErrorReportKind::WorkerLink, "worker.link"},
      {ErrorReportKind::Proxy, "proxy"},                  {ErrorReportKind::Db, "db"},
      {ErrorReportKind::CentralLink, "central.link"},
  };
  for (std::size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(table[i].first), i);
    EXPECT_EQ(error_report_kind_name(table[i].first), table[i].second);
  }
}

TEST(ErrorReports, TextsAreCutAtCharacterBoundaries) {
  struct Case {
    std::string text;
    std::size_t limit;
    std::string want;
  } cases[] = {
      {repeat("a", 300), 200, repeat("a", 200)},
      {repeat("a", 200), 200, repeat("a", 200)},
      // "é" is two bytes: its second byte would be byte 200.
      {repeat("a", 199) + "\xC3\xA9" + "b", 200, repeat("a", 199)},
      // A four-byte character straddling the limit goes whole.
      {repeat("a", 198) + "\xF0\x9F\x98\x80", 200, repeat("a", 198)},
      {repeat("a", 196) + "\xF0\x9F\x98\x80" + "z", 200, repeat("a", 196) + "\xF0\x9F\x98\x80"},
      {"", 200, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(cut_utf8(c.text, c.limit), c.want) << c.text.size();
}

TEST(ErrorReports, CutsFramesAndMergesRepeats) {
  ErrorReportQueue q;
  std::vector<std::string> twelve;
  for (int i = 0; i < 12; ++i) twelve.push_back("frame" + std::to_string(i));
  twelve[0] = repeat("f", 500);
  EXPECT_TRUE(q.record(ErrorReportKind::Docker, repeat("m", 300), repeat("d", 5000), twelve,
                       nlohmann::ordered_json{{"first", true}}));
  // Same kind, same message within its first 200 bytes, same detail: one report.
  EXPECT_TRUE(q.record(ErrorReportKind::Docker, repeat("m", 250), repeat("d", 4100), {"other"},
                       nlohmann::ordered_json{{"first", false}}));
  // Same texts under another kind: a report of its own.
  EXPECT_TRUE(q.record(ErrorReportKind::Proxy, repeat("m", 300), repeat("d", 5000), {}, std::nullopt));

  auto reports = q.take_all();
  ASSERT_EQ(reports.size(), 2u);
  const auto& r = reports[0];
  EXPECT_EQ(r.kind, ErrorReportKind::Docker);
  EXPECT_EQ(r.message, repeat("m", 200));
  EXPECT_EQ(r.detail, repeat("d", 4000));
  EXPECT_EQ(r.occurrences, 2u);
  ASSERT_EQ(r.frames.size(), 8u);
  EXPECT_EQ(r.frames[0], repeat("f", 400));
  EXPECT_EQ(r.frames[7], "frame7");
  ASSERT_TRUE(r.context);
  EXPECT_EQ((*r.context)["first"], true);  // the first report's context stays
  EXPECT_EQ(reports[1].kind, ErrorReportKind::Proxy);
  EXPECT_EQ(reports[1].occurrences, 1u);
  EXPECT_TRUE(q.take_all().empty());
  EXPECT_EQ(q.take_lost(), 0u);
}

TEST(ErrorReports, FullQueueEvictsOldestAndCountsItsOccurrences) {
  ErrorReportQueue q;
  for (int i = 0; i < 5; ++i) q.record(ErrorReportKind::Db, "oldest", "", {}, std::nullopt);
  for (int i = 1; i < 64; ++i) q.record(ErrorReportKind::Db, "r" + std::to_string(i), "", {}, std::nullopt);
  EXPECT_EQ(q.lost(), 0u);
  EXPECT_TRUE(q.record(ErrorReportKind::Db, "65th", "", {}, std::nullopt));
  EXPECT_EQ(q.take_lost(), 5u);
  EXPECT_EQ(q.lost(), 0u);
  auto reports = q.take_all();
  ASSERT_EQ(reports.size(), 64u);
  EXPECT_EQ(reports.front().message, "r1");
  EXPECT_EQ(reports.back().message, "65th");
}

TEST(ErrorReports, RecordingWhileTheQueueIsHeldIsCountedLost) {
  ErrorReportQueue q;
  bool inner = true;
  q.while_held([&] { inner = q.record(ErrorReportKind::Unhandled, "panic", "x", {}, std::nullopt); });
  EXPECT_FALSE(inner);
  EXPECT_EQ(q.lost(), 1u);
  EXPECT_TRUE(q.take_all().empty());
  // Released again afterwards.
  EXPECT_TRUE(q.record(ErrorReportKind::Unhandled, "panic", "x", {}, std::nullopt));
  EXPECT_EQ(q.take_all().size(), 1u);
}

TEST(ErrorReports, ConcurrentRecordersLoseNothingUncounted) {
  ErrorReportQueue q;
  constexpr int kThreads = 4, kEach = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&q, t] {
      for (int i = 0; i < kEach; ++i) q.record(ErrorReportKind::Proxy, "same", std::to_string(t), {}, std::nullopt);
    });
  }
  for (auto& t : threads) t.join();
  std::uint64_t counted = q.take_lost();
  for (const auto& r : q.take_all()) counted += r.occurrences;
  EXPECT_EQ(counted, static_cast<std::uint64_t>(kThreads * kEach));
}

TEST(PanicHook, RecordsUnhandledReportWithLocationFrame) {
  error_report_queue().take_all();
  EXPECT_TRUE(record_panic_report("index out of range", "src/a.cpp", 42));
  EXPECT_TRUE(record_panic_report(""));
  auto reports = error_report_queue().take_all();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].kind, ErrorReportKind::Unhandled);
  EXPECT_EQ(reports[0].message, "panic");
  EXPECT_EQ(reports[0].detail, "index out of range");
  EXPECT_EQ(reports[0].frames, std::vector<std::string>{"src/a.cpp:42"});
  EXPECT_FALSE(reports[0].context);
  EXPECT_EQ(reports[1].detail, "panic");
  EXPECT_TRUE(reports[1].frames.empty());
}

TEST(PanicHook, TaskPanicBecomesReportAndEarlierHooksStillRun) {
  // Hooks stay installed for the whole test process, so this one counts in a static.
  static std::atomic<int> earlier{0};
  add_panic_hook([](const PanicInfo&) { ++earlier; });
  install_panic_hook_once();
  install_panic_hook_once();  // a second start-up installs nothing more
  error_report_queue().take_all();
  TaskHandle h = spawn("boom", []() -> awaitable<void> {
    throw std::runtime_error("disk on fire");
    co_return;
  }());
  block_on(h.join());
  EXPECT_TRUE(h.panicked());
  auto reports = error_report_queue().take_all();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].detail, "disk on fire");
  EXPECT_EQ(reports[0].message, "panic");
  EXPECT_EQ(earlier.load(), 1);
}

TEST(PanicHookDeathTest, FatalErrorInAPlainThreadStillPrintsTheUsualOutput) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        install_panic_hook_once();
        std::thread([] { throw std::runtime_error("listener thread died"); }).join();
      },
      "listener thread died");
}
