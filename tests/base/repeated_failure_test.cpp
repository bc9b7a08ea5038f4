#include "base/repeated_failure.hpp"

#include <gtest/gtest.h>

#include <vector>

using namespace gpuz;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

namespace {

// A window read on a clock the test sets.
struct TestWindow {
  SteadyClock::time_point now = SteadyClock::time_point{} + 1h;
  RepeatLogWindow window(SteadyClock::duration length = 1min) {
    return {length, [this] { return now; }};
  }
};

}  // namespace

// A port held for ten minutes against retries 5 s apart: one line a minute, each
// with the attempts that failed since the one before; the success counts them all.
TEST(RepeatedFailureLog, APortHeldForTenMinutesGivesOneLineAMinute) {
  TestWindow clock;
  RepeatedFailureLog log(clock.window());
  std::vector<std::pair<int, std::uint64_t>> lines;  // seconds since the first failure, attempts counted
  for (int s = 0; s < 600; s += 5) {
    clock.now = SteadyClock::time_point{} + 1h + std::chrono::seconds(s);
    if (auto n = log.failed("bind 0.0.0.0:8300: Address already in use")) lines.emplace_back(s, *n);
  }
  const std::vector<std::pair<int, std::uint64_t>> expected = {{0, 1},    {60, 12},  {120, 12}, {180, 12}, {240, 12},
                                                               {300, 12}, {360, 12}, {420, 12}, {480, 12}, {540, 12}};
  EXPECT_EQ(lines, expected);
  EXPECT_EQ(log.succeeded(), 120u);
  EXPECT_EQ(log.succeeded(), 0u);  // nothing failed since
}

TEST(RepeatedFailureLog, ANewErrorOrAFailureAfterASuccessIsLoggedAtOnce) {
  TestWindow clock;
  RepeatedFailureLog log(clock.window(10s));
  EXPECT_EQ(log.failed("a"), std::optional<std::uint64_t>(1));
  clock.now += 1s;
  EXPECT_EQ(log.failed("a"), std::nullopt);
  clock.now += 1s;
  EXPECT_EQ(log.failed("a"), std::nullopt);
  // Another error is said at once, with the attempts held back before it.
  clock.now += 1s;
  EXPECT_EQ(log.failed("b"), std::optional<std::uint64_t>(3));
  clock.now += 1s;
  EXPECT_EQ(log.failed("b"), std::nullopt);
  // The first error again is new again.
  EXPECT_EQ(log.failed("a"), std::optional<std::uint64_t>(2));
  // The window counts from the last line, exactly.
  clock.now += 9s;
  EXPECT_EQ(log.failed("a"), std::nullopt);
  clock.now += 1s;
  EXPECT_EQ(log.failed("a"), std::optional<std::uint64_t>(2));
  EXPECT_EQ(log.succeeded(), 8u);
  // After a success the same error within the window is a new run: said at once.
  clock.now += 1s;
  EXPECT_EQ(log.failed("a"), std::optional<std::uint64_t>(1));
  EXPECT_EQ(log.succeeded(), 1u);
}
