#include "monitor/xid_listener.hpp"

#include "support/gpu/fake_nvml.hpp"
#include "support/process/process.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

using namespace gpuz;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// A listener on its own journal and the stand-in library, on a thread of its own,
// with short waits so that a test never sits through the daemon's 30 s cool-down.
struct ListenerRig {
  explicit ListenerRig(std::chrono::milliseconds cooldown = 100ms) {
    options.library = test::fake_nvml_library();
    options.wait_timeout_ms = 20;
    options.cooldown = cooldown;
    // Nothing in the rig creates the "state" directory, so the file can appear only if the
    // listener makes its parent directory.
    path = fs::path(dir) / "state" / "xid-journal.json";
  }
  // The thread has to end before the directory goes, or a late journal write could race with the
  // removal.
  ~ListenerRig() {
    stop();
    fs::remove_all(dir);
  }
  // The thread reads the journal, path and options through `this`, so a test changes options
  // before calling this.
  void start() {
    thread = std::jthread([this](std::stop_token st) { run_xid_journal_listener(journal, path, options, st); });
  }
  // Does nothing when the thread was never started or is already joined, so a test may stop early
  // and the destructor may call it again.
  void stop() {
    if (thread.joinable()) {
      thread.request_stop();
      thread.join();
    }
  }
  XidJournalState snapshot() {
    XidJournalState copy;
    journal.with_state([&](XidJournalState& s) { copy = s; });
    return copy;
  }
  // Polls the journal until `ok` holds, for at most 10 s.
  template <class F>
  bool wait_for(F ok) {
    for (int i = 0; i < 2000; ++i) {
      if (ok(snapshot())) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  // A missing file and one that does not parse both give nullopt, so a polling caller simply tries
  // again.
  std::optional<XidJournalState> file() {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto parsed = parse_persisted_journal(text);
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
  }

  test::FakeNvml nvml;
  std::string dir = test::make_temp_dir();
  fs::path path;
  XidJournal journal{std::optional<std::string>("boot-test")};
  XidListenerOptions options;
  // Declared last, so it is destroyed first, while the members its function uses still exist.
  std::jthread thread;
};

// `gpu` is JSON so that a test can pass an index or, for an event without a usable device, a
// string.
nlohmann::json event(nlohmann::json gpu, unsigned type, unsigned data) {
  return {{"gpu", std::move(gpu)}, {"type", type}, {"data", data}};
}

}  // namespace

TEST(XidListener, RecordsCriticalXidsAndUnattributedLossesOnWatchedGpus) {
  ListenerRig rig;
  nlohmann::json no_xid = test::fake_gpu_json(2);
  no_xid["supported_events"] = 1;  // no critical-Xid support: never watched
  // The wait below looks for the last event, 79 on GPU 0, so the checks count on the three before
  // it having been handled by then.
  nlohmann::json state = {{"gpus", {test::fake_gpu_json(0), test::fake_gpu_json(1), no_xid}},
                          {"events",
                           {event("unreadable", 8, 13), event(1, 1, 0), event(2, 8, 31), event(0, 8, 79)}}};
  rig.nvml.write(state);
  rig.start();
  ASSERT_TRUE(rig.wait_for([](const XidJournalState& s) {
    auto it = s.gpus.find("GPU-fake-0");
    return it != s.gpus.end() && !it->second.events.empty();
  }));
  XidJournalState s = rig.snapshot();
  EXPECT_EQ(s.live, (std::set<std::string>{"GPU-fake-0", "GPU-fake-1"}));
  // The unwatched GPU's Xid still gets a journal of its own.
  ASSERT_EQ(s.gpus.size(), 3u);
  const GpuJournal& g0 = s.gpus.at("GPU-fake-0");
  const GpuJournal& g1 = s.gpus.at("GPU-fake-1");
  ASSERT_EQ(g0.events.size(), 1u);
  EXPECT_EQ(g0.events[0].code, 79u);
  EXPECT_TRUE(g1.events.empty());  // the non-critical event records nothing
  // The event with the unreadable device could belong to either watched GPU, so each one gets a
  // loss of count 1.
  for (const GpuJournal* g : {&g0, &g1}) {
    ASSERT_EQ(g->coverage.size(), 1u);
    ASSERT_EQ(g->losses.size(), 1u);
    EXPECT_EQ(g->losses[0].reason, XidLossReason::Unattributed);
    EXPECT_EQ(g->losses[0].count, 1u);
    EXPECT_GE(g->coverage[0].to, g->losses[0].to);
  }
  EXPECT_GE(g0.coverage[0].to, g0.events[0].at);
  const GpuJournal& g2 = s.gpus.at("GPU-fake-2");
  EXPECT_EQ(g2.events.size(), 1u);
  EXPECT_TRUE(g2.coverage.empty());
  EXPECT_TRUE(g2.losses.empty());

  // Every event is written through.
  std::optional<XidJournalState> file;
  // The wait above saw only the journal in memory; the file may lag behind it, so it is polled
  // separately.
  for (int i = 0; i < 2000; ++i) {
    file = rig.file();
    if (file && file->gpus.count("GPU-fake-0") && !file->gpus.at("GPU-fake-0").events.empty()) break;
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(file);
  EXPECT_EQ(file->boot_id, "boot-test");
  EXPECT_EQ(file->gpus.at("GPU-fake-0").events, g0.events);

  rig.stop();
  XidJournalState after = rig.snapshot();
  EXPECT_TRUE(after.live.empty());
  EXPECT_GE(after.gpus.at("GPU-fake-1").coverage[0].to, g1.coverage[0].to);
}

TEST(XidListener, FailedCyclesPersistAndRetryAfterTheCooldown) {
  // A 400 ms cool-down keeps the time without live GPUs far longer than the 5 ms polling step, so
  // the wait for an empty live set can see it.
  ListenerRig rig(400ms);
  nlohmann::json state = {{"gpus", {test::fake_gpu_json(0)}}, {"errors", {{"nvmlDeviceRegisterEvents", 999}}}};
  rig.nvml.write(state);
  rig.start();
  // A refused registration fails the cycle; the journal is still written.
  for (int i = 0; i < 2000 && !rig.file(); ++i) std::this_thread::sleep_for(5ms);
  auto file = rig.file();
  ASSERT_TRUE(file);
  EXPECT_TRUE(file->gpus.empty());
  EXPECT_TRUE(rig.snapshot().live.empty());

  // The registration works again: the next cycle watches the GPU.
  state.erase("errors");
  rig.nvml.write(state);
  ASSERT_TRUE(rig.wait_for([](const XidJournalState& s) { return s.live.count("GPU-fake-0") == 1; }));

  // A failing wait ends the cycle: the GPU stops being live and its segment closes.
  state["errors"] = {{"nvmlEventSetWait_v2", 15}};
  rig.nvml.write(state);
  ASSERT_TRUE(rig.wait_for([](const XidJournalState& s) { return s.live.empty(); }));
  state.erase("errors");
  state["events"] = {event(0, 8, 48)};
  rig.nvml.write(state);
  ASSERT_TRUE(rig.wait_for([](const XidJournalState& s) {
    auto it = s.gpus.find("GPU-fake-0");
    return it != s.gpus.end() && !it->second.events.empty();
  }));
  XidJournalState s = rig.snapshot();
  const GpuJournal& g = s.gpus.at("GPU-fake-0");
  // A lower bound, because a retry that starts before the state is rewritten fails too and may add
  // a segment.
  EXPECT_GE(g.coverage.size(), 2u);  // one segment per registration
  EXPECT_LE(g.coverage[0].to, g.coverage.back().from);
  EXPECT_EQ(g.events[0].code, 48u);
}

TEST(XidListener, WithoutTheLibraryTheJournalIsStillRewritten) {
  ListenerRig rig(50ms);
  rig.options.library = "/nonexistent/libnvidia-ml.so.1";
  rig.start();
  for (int i = 0; i < 2000 && !rig.file(); ++i) std::this_thread::sleep_for(5ms);
  auto first = rig.file();
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->gpus.empty());
  std::ifstream in(rig.path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Compares the raw text rather than a parsed journal, which also pins the key order and the
  // absence of whitespace.
  EXPECT_EQ(text, R"({"version":1,"bootId":"boot-test","gpus":{}})");
}
