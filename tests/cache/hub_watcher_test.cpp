// The hub watcher: which events concern a repository nobody in the worker writes,
// the quiet period over a real temporary hub, and the watcher task of the staging
// module from its start to a models event.
#include "cache/watch.hpp"

#include "support/eventually.hpp"
#include "support/standins/hub_fixture.hpp"
#include "modules/staging.hpp"
#include "cache/events.hpp"
#include "support/log_capture.hpp"
#include "support/modules/module_fixture.hpp"
#include "support/scoped.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

namespace gpuz::cache {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Feeds hub_event_is_relevant a table of path lists and checks the verdict for each row. No hub is
// created here; the paths are plain values. One uncovered path is enough to make a whole list
// relevant, as the row with org/a and org/b shows.
TEST(HubWatcher, WhichEventsAreRelevant) {
  const fs::path hub = "/caches/one/hub";
  struct Row {
    const char* what;
    std::vector<fs::path> paths;
    bool relevant;
  };
  const std::vector<Row> rows = {
      {"the marker of a guarded repository", {hub / "models--org--a.gpuz.lock"}, false},
      {"its temporary verification marker", {hub / "models--org--a.gpuz.manifest.ok.tmp"}, false},
      {"its verification marker", {hub / "models--org--a.gpuz.manifest.ok"}, false},
      {"a file deep inside it", {hub / "models--org--a" / "snapshots" / "r" / "f"}, false},
      {"its staging directories", {hub / "models--org--a.staging-tmp" / "x", hub / "models--org--a.staging-tmp-r1",
                                   hub / ".staging-tmp" / "models--org--a" / "r1" / "f"}, false},
      {"a repository without a guard", {hub / "models--org--b.gpuz.lock"}, true},
      {"one guarded, one not", {hub / "models--org--a", hub / "models--org--b"}, true},
      {"a file in the hub that names no repository", {hub / "notes.txt"}, true},
      {"the hub itself", {hub}, true},
      {"only paths outside the hub", {"/elsewhere/models--org--a"}, true},
      {"guarded within its grace", {hub / "models--org--g"}, false},
      {"past its grace", {hub / "models--org--old"}, true},
  };
  // A registry of its own, separate from the one watch_registry() returns, so the guard, the grace
  // entries and the poisoning below do not reach other tests.
  WatchRegistry reg;
  // The guard has to live to the end of the test: the last check needs org/a to be still guarded.
  auto guard = reg.suppress("org/a");
  // One fixed time is used for the entries and for the calls, so the grace cases need no sleeping
  // and cannot drift.
  const auto now = Clock::now();
  {
    // The lock is confined to this block because hub_event_is_relevant works on the same registry
    // in the loop below.
    auto g = reg.state.lock();
    // A grace entry stores the time at which the grace ends, not when the guard ended. With the 2
    // s of grace these rows imply, a guard that ended at now - 1s gives now + 1s, and one that
    // ended at now - 3s gives now - 1s.
    g->grace["models--org--g"] = now + 1s;  // its last guard ended 1 s ago
    g->grace["models--org--old"] = now - 1s;  // 3 s ago
  }
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(hub_event_is_relevant(row.paths, hub, now, reg), row.relevant);
  }
  EXPECT_FALSE(reg.state.lock()->grace.contains("models--org--old")) << "expired grace entries are purged";
  // The exception destroys the lock holder during stack unwinding, which is what poisons the
  // registry.
  try {
    auto g = reg.state.lock();
    throw std::runtime_error("a holder fails");
  } catch (const std::runtime_error&) {
  }
  // The guard on org/a is still held, and its paths were irrelevant in the table. Once the
  // registry is poisoned the answer turns to true: a needless report is preferred to a missed
  // change.
  EXPECT_TRUE(hub_event_is_relevant({hub / "models--org--a"}, hub, now, reg)) << "a poisoned registry";
}

// The debounce loop over a real hub, recording when it reports.
class QuietPeriod : public ::testing::Test {
 protected:
  // The hub directory must exist before the recursive watch is placed on it, and the watch must be
  // in place before a test writes, or its first events would be lost.
  void SetUp() override {
    hub_ = dir_.path / "hub";
    fs::create_directories(hub_);
    auto w = InotifyWatcher::create();
    ASSERT_TRUE(w.ok()) << w.error();
    watcher_ = std::move(w).value();
    auto watched = block_on(watcher_->watch_recursive(hub_));
    ASSERT_TRUE(watched.ok()) << watched.error();
  }
  // Runs the loop as a task of group_. The source lambda keeps its own shared_ptr to the watcher,
  // so the watcher lives at least as long as the source.
  void start(Clock::duration debounce) {
    HubMessageSource next = [w = watcher_](Clock::time_point d, std::optional<FsWatchMessage>& out) {
      return w->next_until(d, out);
    };
    group_.spawn("debounce", debounce_hub_messages(std::move(next), hub_, debounce, report()));
  }
  // Builds the callback that records the time of each report. The lock is held up to co_return
  // with no co_await in between, so the coroutine does not suspend while owning m_.
  std::function<awaitable<void>()> report() {
    return [this]() -> awaitable<void> {
      std::lock_guard lk(m_);
      reports_.push_back(Clock::now());
      co_return;
    };
  }
  // Returns a copy made under the lock, because the test thread polls while the debounce task may
  // be appending.
  std::vector<Clock::time_point> reports() {
    std::lock_guard lk(m_);
    return reports_;
  }
  void touch(const std::string& repo_dir) { test::write_text(hub_ / repo_dir / "refs" / "main", "r"); }
  // The task uses m_ and reports_, which are declared after group_ and so destroyed before it.
  // Closing the group here ends the task while both still exist.
  void TearDown() override { block_on(group_.close()); }

  test::TempDir dir_;
  fs::path hub_;
  std::shared_ptr<InotifyWatcher> watcher_;
  TaskGroup group_;
  std::mutex m_;
  std::vector<Clock::time_point> reports_;
};

// The writes fall at about 0, 1.5 and 3 s. Each gap is shorter than the 2 s debounce, so each
// write restarts the wait and the report is due at about 5 s. A timer that was not restarted would
// fire at 2 s, before the last write.
TEST_F(QuietPeriod, ABurstWithGapsGivesOneReportTwoSecondsAfterTheLastWrite) {
  start(2s);
  Clock::time_point last;
  for (int i = 0; i < 3; ++i) {
    if (i > 0) std::this_thread::sleep_for(1500ms);
    touch("models--org--burst");
    last = Clock::now();
  }
  test::eventually([&] { return !reports().empty(); });
  std::this_thread::sleep_for(500ms);  // room for a second report, which must not come
  auto r = reports();
  ASSERT_EQ(r.size(), 1u);
  // The time in last is taken after the write returns, so the event may be slightly older than it;
  // the 100 ms of slack allows for that.
  EXPECT_GE(r[0] - last, 1900ms) << "reported before two quiet seconds";
}

TEST_F(QuietPeriod, TheWorkersOwnWritesAndTheirGraceReportNothing) {
  start(200ms);
  {
    auto guard = suppress_repo_watch("org/own");
    for (int i = 0; i < 3; ++i) touch("models--org--own");
    std::ofstream(hub_ / "models--org--own.gpuz.lock") << "{}";
  }
  // The guard ended just now: its grace still covers writes.
  touch("models--org--own");
  // Four debounce periods: long enough for a report to appear if one of these writes had counted
  // as foreign.
  std::this_thread::sleep_for(800ms);
  EXPECT_TRUE(reports().empty());

  // 1 s after a guard ended: still its own; 3 s after: an outside change.
  watch_registry().state.lock()->grace["models--org--late"] = Clock::now() + 1s;
  touch("models--org--late");
  // Three debounce periods, yet still inside the 1 s of grace set above.
  std::this_thread::sleep_for(600ms);
  EXPECT_TRUE(reports().empty());
  // Moving the end of the grace into the past replaces a real wait for it to run out.
  watch_registry().state.lock()->grace["models--org--late"] = Clock::now() - 1s;
  touch("models--org--late");
  test::eventually([&] { return !reports().empty(); });
  EXPECT_EQ(reports().size(), 1u);
}

TEST(HubWatcher, AnErrorMessageLeadsToAReportAndAClosedSourceEndsTheLoop) {
  // A channel stands in for the inotify watcher, so the test can send an error and close the
  // source at will.
  auto [tx, rx] = make_channel<FsWatchMessage>(8);
  auto source = std::make_shared<Receiver<FsWatchMessage>>(std::move(rx));
  HubMessageSource next = [source](Clock::time_point d, std::optional<FsWatchMessage>& out) {
    return source->receive_until(d, out);
  };
  std::atomic<int> reports{0};
  std::function<awaitable<void>()> report = [&reports]() -> awaitable<void> {
    ++reports;
    co_return;
  };
  TaskGroup group;
  auto task = group.spawn("debounce", debounce_hub_messages(std::move(next), "/h/hub", 50ms, report));
  // This message carries an error text in place of paths. Since lost events could have concerned a
  // repository, the loop has to report without a path to judge.
  tx.try_send(FsWatchMessage(std::string("inotify event queue overflowed: events were lost")));
  test::eventually([&] { return reports != 0; });
  EXPECT_EQ(reports, 1);
  { auto gone = std::move(tx); }
  // The block above moves the sender into a local that is destroyed at once, which closes the
  // channel. The loop must then return by itself, before the group is closed.
  test::eventually([&] { return task.finished(); });
  EXPECT_TRUE(task.finished());
  block_on(group.close());
}

class WatcherTask : public ::testing::Test {
 protected:
  // Writes a manifest whose single cache disk is cache_root and returns a copy of the fixture's
  // context pointing to it; f.ctx itself stays unchanged. The path is pasted into the JSON
  // unescaped, so it must hold no quotes or backslashes.
  std::shared_ptr<const ModuleContext> context(test::ContextFixture& f, const fs::path& cache_root) {
    test::write_text(dir_.path / "manifest.json",
                     R"({"schemaVersion":2,"image":"","dataRoot":"/data","cacheDisks":[{"hostPath":")" +
                         cache_root.string() + R"("}]})");
    ModuleContext c = *f.ctx;
    c.config.paths.manifest_path = dir_.path / "manifest.json";
    return std::make_shared<const ModuleContext>(std::move(c));
  }
  test::TempDir dir_;
};

TEST_F(WatcherTask, AnUnwritableRootEndsTheTaskWithTheFirstWarning) {
  test::ContextFixture f;
  test::write_text(dir_.path / "a-file", "x");
  // The root lies below a regular file, so creating the hub fails even for root, whom missing
  // permissions would not stop.
  auto ctx = context(f, dir_.path / "a-file" / "cache");
  test::LogCapture logs;
  auto task = f.tasks->spawn("watcher", run_hub_watcher(ctx));
  test::eventually([&] { return task.finished(); });
  ASSERT_TRUE(task.finished());
  EXPECT_FALSE(task.panicked());
  const std::string hub = (dir_.path / "a-file" / "cache" / "hub").string();
  EXPECT_EQ(logs.count({"cannot create primary hub for model watch", hub}), 1u) << logs.text();
  EXPECT_EQ(logs.count({"watching primary model hub"}), 0u);
}

TEST_F(WatcherTask, AFailedReapOnAProcessRuntimeNodeIsLoggedAndTheTaskGoesOn) {
  test::ContextFixture f;
  test::write_text(dir_.path / "a-file", "x");
  // The impossible root serves as the end of the test: the task stops by itself there, and the hub
  // warning proves that it got past the failed reap.
  auto ctx = context(f, dir_.path / "a-file" / "cache");
  HubWatchOptions o;
  int reaps = 0;
  o.reap_stale_workloads = [&reaps]() -> awaitable<Result<void, std::string>> {
    ++reaps;
    co_return Err(std::string("state file unreadable"));
  };
  ::setenv("GPUZ_ENGINE_RUNTIME", "Process", 1);
  test::LogCapture logs;
  auto task = f.tasks->spawn("watcher", run_hub_watcher(ctx, o));
  test::eventually([&] { return task.finished(); });
  ::unsetenv("GPUZ_ENGINE_RUNTIME");
  // The variable is unset before this assertion because a failing ASSERT leaves the test at once
  // and would leave it set for later tests in the process.
  ASSERT_TRUE(task.finished());
  EXPECT_EQ(reaps, 1);
  EXPECT_EQ(logs.count({"could not reap process-runtime workloads from a previous worker", "state file unreadable"}),
            1u)
      << logs.text();
  EXPECT_EQ(logs.count({"cannot create primary hub for model watch"}), 1u) << logs.text();
}

TEST_F(WatcherTask, TheStagingModuleStartsTheWatcherAndTheReporter) {
  test::ContextFixture f;
  const fs::path cache = dir_.path / "cache";  // the hub does not exist yet
  auto ctx = context(f, cache);
  HubWatchOptions watch;
  watch.debounce = 300ms;
  ReporterOptions reporter;
  // An hour keeps the periodic tick out of the test's run time.
  reporter.period = std::chrono::hours(1);
  modules::StagingModule staging(watch, reporter);
  EXPECT_EQ(staging.status(*ctx).detail, "primary cache dir missing: " + cache.string());
  auto refused = block_on(staging.handle("cmd:docker_launch", nullptr, *ctx));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().display(), "capability unavailable: staging owns no command cmd:docker_launch");

  test::LogCapture logs;
  staging.start(ctx);
  // Waits for the watch to be in place; a repository written earlier might raise no event.
  // Starting also creates the missing hub, which is why the status below changes to ready.
  test::eventually([&] { return logs.count({"watching primary model hub"}) != 0; });
  ASSERT_EQ(logs.count({"watching primary model hub", (cache / "hub").string()}), 1u) << logs.text();
  EXPECT_EQ(staging.status(*ctx).detail, "cache ready: " + cache.string());
  const std::string rev(40, 'c');
  const fs::path repo = cache / "hub" / "models--org--outside";
  test::write_text(repo / "refs" / "main", rev);
  test::add_linked_file(repo, rev, "config.json", "{}");
  std::optional<WsMessage> event;
  // Polls for up to 200 times 25 ms, about 5 s. The inner loop drains the queue and drops messages
  // of other types.
  for (int i = 0; i < 200 && !event; ++i) {
    while (auto m = f.rx().try_receive()) {
      if (m->type == "worker:models_event") event = std::move(m);
    }
    if (!event) std::this_thread::sleep_for(25ms);
  }
  ASSERT_TRUE(event) << logs.text();
  EXPECT_EQ(event->payload["reason"], "external");
  ASSERT_EQ(event->payload["added"].size(), 1u);
  EXPECT_EQ(event->payload["added"][0]["hfRepo"], "org/outside");
  EXPECT_EQ(event->payload["added"][0]["revision"], rev);
  auto published = cache::snapshot_cache_status();
  ASSERT_FALSE(published.status.empty());
  EXPECT_EQ(published.status[0]["path"], cache.string());
}

}  // namespace
}  // namespace gpuz::cache
