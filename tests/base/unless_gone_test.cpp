#include "base/unless_gone.hpp"

#include "base/io_shards.hpp"
#include "base/sync.hpp"
#include "base/task.hpp"
#include "support/co_test.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

using namespace gpuz;

namespace {

// How the bare watch behaves.
enum class Watch {
  sees_gone,         // reports the party gone at once
  sees_more,         // reports at once that a closer look is needed
  waits,             // reports nothing until it is stopped
  saw_more_already,  // saw something a moment ago: cannot be stopped any more, and
                     // is heard only once the operation is being cancelled
  ends_as_stopped,   // reports nothing until it is stopped, and then at once, from
                     // inside the stop itself
};

// What each side of one race went through.
struct Sides {
  bool op_cancelled = false;    // the operation was ended from outside
  bool watch_stopped = false;   // the bare watch was stopped
  bool closer_stopped = false;  // the closer look was ended from outside
  Signal op_waits;              // the operation is waiting
  Signal closer_waits;          // the closer look is waiting
  std::function<void(WatchSaw)> late_report;  // the report of a watch that saw more already
};

awaitable<void> wait_forever() {
  asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  co_await never.async_wait(asio::as_tuple(use_awaitable));
}

// Answers 7 at once, or waits until it is cancelled.
awaitable<int> operation(bool answers, std::shared_ptr<Sides> sides) {
  if (answers) co_return 7;
  sides->op_waits.raise();
  co_await wait_forever();
  sides->op_cancelled = true;
  // Heard now: after the cancellation, before the operation has ended.
  if (sides->late_report) sides->late_report(WatchSaw::look_closer);
  co_return 0;
}

StartWatch watch(asio::any_io_executor ex, Watch kind, std::shared_ptr<Sides> sides) {
  return [ex, kind, sides](asio::cancellation_slot stop, std::function<void(WatchSaw)> done) {
    if (kind == Watch::saw_more_already) {
      sides->late_report = std::move(done);
      return;
    }
    if (kind == Watch::ends_as_stopped) {
      // The slot keeps its handler after the stop: what it holds goes with the call.
      auto held = std::make_shared<std::function<void(WatchSaw)>>(std::move(done));
      stop.assign([sides, held](asio::cancellation_type) {
        sides->watch_stopped = true;
        auto report = std::exchange(*held, nullptr);
        if (report) report(WatchSaw::stopped);
      });
      return;
    }
    const bool at_once = kind != Watch::waits;
    auto timer = std::make_shared<asio::steady_timer>(
        ex, at_once ? asio::steady_timer::time_point::min() : asio::steady_timer::time_point::max());
    timer->async_wait(asio::bind_cancellation_slot(stop, [timer, kind, sides, done](boost::system::error_code ec) {
      if (ec) {
        sides->watch_stopped = true;
        return done(WatchSaw::stopped);
      }
      done(kind == Watch::sees_gone ? WatchSaw::gone : WatchSaw::look_closer);
    }));
  };
}

// A closer look that finds the party gone at once, or waits until it is ended.
LookCloser closer_look(bool finds_gone, std::shared_ptr<Sides> sides) {
  return [finds_gone, sides]() -> awaitable<bool> {
    if (finds_gone) co_return true;
    sides->closer_waits.raise();
    co_await wait_forever();
    sides->closer_stopped = true;
    co_return false;
  };
}

awaitable<std::optional<int>> race(bool op_answers, Watch kind, bool closer_finds_gone, std::shared_ptr<Sides> sides) {
  const auto ex = co_await asio::this_coro::executor;
  co_return co_await unless_gone(operation(op_answers, sides), watch(ex, kind, sides),
                                 closer_look(closer_finds_gone, sides));
}

}  // namespace

// Whichever side decides, the other has ended before the caller resumes.
CO_TEST(UnlessGone, TheFirstToDecideWinsAndTheOtherSideHasEndedByThen) {
  struct Row {
    std::string name;
    bool op_answers;
    Watch watch;
    bool closer_finds_gone;
    std::optional<int> result;
    bool op_cancelled;
    bool watch_stopped;
  };
  const std::vector<Row> rows = {
      {"the operation answers first", true, Watch::waits, false, 7, false, true},
      {"the operation answers first; the watch ends within its stop", true, Watch::ends_as_stopped, false, 7, false,
       true},
      {"the watch sees the party go", false, Watch::sees_gone, false, std::nullopt, true, false},
      {"a closer look finds the party gone", false, Watch::sees_more, true, std::nullopt, true, false},
  };
  for (const auto& row : rows) {
    auto sides = std::make_shared<Sides>();
    const auto got = co_await run_on_loop(next_io_shard(), race(row.op_answers, row.watch, row.closer_finds_gone, sides));
    EXPECT_EQ(got, row.result) << row.name;
    EXPECT_EQ(sides->op_cancelled, row.op_cancelled) << row.name;
    EXPECT_EQ(sides->watch_stopped, row.watch_stopped) << row.name;
    EXPECT_FALSE(sides->closer_stopped) << row.name;
  }
}

// The caller's own cancellation (its task aborted) ends the operation and whatever
// watches the party, a watch heard only after the cancellation included.
CO_TEST(UnlessGone, TheCallersCancellationEndsBothSides) {
  struct Row {
    std::string name;
    Watch watch;
    bool watch_stopped;
    bool closer_stopped;
  };
  // A watch heard only while the operation is being cancelled may start a closer
  // look: the operation's end stops that one too.
  const std::vector<Row> rows = {
      {"the bare watch waits", Watch::waits, true, false},
      {"a closer look waits", Watch::sees_more, false, true},
      {"the watch saw more just before", Watch::saw_more_already, false, true},
  };
  for (const auto& row : rows) {
    auto sides = std::make_shared<Sides>();
    auto task = spawn_on(next_io_shard(), "unless-gone", [](Watch kind, std::shared_ptr<Sides> s) -> awaitable<void> {
      co_await race(false, kind, false, s);
    }(row.watch, sides));
    co_await sides->op_waits.wait();
    if (row.watch == Watch::sees_more) co_await sides->closer_waits.wait();
    task.abort();
    co_await task.join();
    EXPECT_FALSE(task.panicked()) << row.name;
    EXPECT_TRUE(sides->op_cancelled) << row.name;
    EXPECT_EQ(sides->watch_stopped, row.watch_stopped) << row.name;
    EXPECT_EQ(sides->closer_stopped, row.closer_stopped) << row.name;
  }
}
