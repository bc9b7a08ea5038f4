// The stop signals handed back to their default action, and caught again: a signal
// caught on either side of a change does what the mode then says, and is never lost.
// Each case runs in a process of its own (a disabled half below), since the signals
// it raises and the actions it changes are the process's.
#include "entry/shutdown_signals.hpp"

#include "support/process/process.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>

#include <csignal>
#include <filesystem>
#include <string>

using namespace gpuz;

namespace {

struct HandBackCase {
  const char* name;
  const char* half;  // the disabled test of ShutdownSignalsInside that runs it
  int status;        // the process's exit status, or 128 + the signal that ended it
};

std::ostream& operator<<(std::ostream& os, const HandBackCase& c) { return os << c.name; }

class ShutdownSignalsHandBack : public ::testing::TestWithParam<HandBackCase> {};

// Runs `ready` once every signal raised before it on this thread has reached the
// scheduler's signal sets: the signals travel to them in the order they came, and
// SIGUSR1 is raised last.
template <class F>
void once_earlier_signals_arrived(asio::io_context& io, F ready) {
  auto marker = std::make_shared<asio::signal_set>(io, SIGUSR1);
  marker->async_wait([marker, ready = std::move(ready)](const boost::system::error_code&, int) mutable { ready(); });
  ::raise(SIGUSR1);
}

}  // namespace

TEST_P(ShutdownSignalsHandBack, ASignalEndsOrStopsTheProcessAsTheModeItCameInSays) {
  const HandBackCase& c = GetParam();
  test::ProcessOptions opts;
  opts.own_netns = false;
  opts.timeout_seconds = 120;
  auto r = test::run_process({std::filesystem::read_symlink("/proc/self/exe").string(),
                              "--gtest_also_run_disabled_tests",
                              std::string("--gtest_filter=ShutdownSignalsInside.") + c.half},
                             opts);
  ASSERT_FALSE(r.timed_out) << "the process ran on and was killed at the limit\n" << r.out << r.err;
  EXPECT_EQ(r.exit_code, c.status) << r.out << r.err;
  if (c.status == 0) {
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test."), std::string::npos) << r.out << r.err;
  }
}

const HandBackCase kHandBackCases[] = {
    // Caught by the set's handler the instant before the default action came back,
    // and still on its way to the set: the daemon that waits for enrollment used
    // to run on until a second signal.
    {"CaughtAsTheDefaultActionComesBack", "DISABLED_CaughtAsTheDefaultActionComesBack", 128 + SIGTERM},
    {"KeptFromTheStartUp", "DISABLED_KeptFromTheStartUp", 128 + SIGHUP},
    {"CaughtAgainToStop", "DISABLED_CaughtAgainToStop", 0},
    {"CaughtAgainToEndQuietly", "DISABLED_CaughtAgainToEndQuietly", 0},
};

INSTANTIATE_TEST_SUITE_P(Modes, ShutdownSignalsHandBack, ::testing::ValuesIn(kHandBackCases),
                         [](const ::testing::TestParamInfo<HandBackCase>& i) { return std::string(i.param.name); });

// One scheduler thread, which runs the step that raises: no signal reaches a set
// before that step returns.
TEST(ShutdownSignalsInside, DISABLED_CaughtAsTheDefaultActionComesBack) {
  asio::io_context io;
  auto signals = ShutdownSignals::catch_now(io.get_executor());
  asio::post(io, [&] {
    ::raise(SIGTERM);
    signals->leave_to_default_action();
    once_earlier_signals_arrived(io, [&] {
      ADD_FAILURE() << "the SIGTERM caught as the default action came back was dropped";
      io.stop();
    });
  });
  io.run_for(std::chrono::minutes(1));
}

TEST(ShutdownSignalsInside, DISABLED_KeptFromTheStartUp) {
  asio::io_context io;
  auto signals = ShutdownSignals::catch_now(io.get_executor());
  asio::post(io, [&] {
    ::raise(SIGHUP);
    once_earlier_signals_arrived(io, [&] { signals->leave_to_default_action(); });
  });
  io.run_for(std::chrono::minutes(1));
  ADD_FAILURE() << "the SIGHUP kept before the default action came back did not end the process";
}

TEST(ShutdownSignalsInside, DISABLED_CaughtAgainToStop) {
  asio::io_context io;
  auto signals = ShutdownSignals::catch_now(io.get_executor());
  bool stopped = false;
  asio::post(io, [&] {
    signals->leave_to_default_action();
    signals->stop_on_signal();
    ::raise(SIGTERM);
  });
  asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        co_await signals->stop_requested();
        stopped = true;
        co_await signals->close();
      },
      asio::detached);
  io.run_for(std::chrono::minutes(1));
  EXPECT_TRUE(stopped);
}

// The wait after a refused enrollment: the signal ends it, and asks no stop of a
// daemon that runs nothing.
TEST(ShutdownSignalsInside, DISABLED_CaughtAgainToEndQuietly) {
  asio::io_context io;
  auto signals = ShutdownSignals::catch_now(io.get_executor());
  bool ended = false;
  bool stop_asked = false;
  asio::cancellation_signal give_up;
  asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        co_await signals->stop_requested();
        stop_asked = true;
      },
      asio::bind_cancellation_slot(give_up.slot(), asio::detached));
  asio::post(io, [&] {
    signals->leave_to_default_action();
    signals->end_on_signal();
    ::raise(SIGINT);
    ::raise(SIGTERM);
  });
  asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        co_await signals->end_requested();
        ended = true;
        co_await signals->close();
        io.stop();
      },
      asio::detached);
  io.run_for(std::chrono::minutes(1));
  EXPECT_TRUE(ended);
  EXPECT_FALSE(stop_asked);
  give_up.emit(asio::cancellation_type::terminal);
  io.restart();
  io.run_for(std::chrono::minutes(1));
}
