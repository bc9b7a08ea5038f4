#include "modules/discovery_relay/answer_limit.hpp"

#include <gtest/gtest.h>

using namespace gpuz;
using namespace gpuz::modules::discovery_relay;
using namespace std::chrono_literals;
namespace ip = boost::asio::ip;

namespace {

std::size_t allowed(AnswerLimiter& l, const ip::address& a, std::size_t queries, Clock::time_point at) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < queries; ++i) n += l.allow(a, at);
  return n;
}

}  // namespace

// A burst from one source: a few answers, the rest refused, reported once after
// the window; other sources keep their own share until the total runs out.
TEST(RelayAnswerLimit, ABurstFromOneSourceIsCutAndReportedOnce) {
  AnswerLimiter l(AnswerLimits{3, 5, 1s});
  const auto t0 = Clock::now();
  const auto a = ip::make_address("10.0.0.1"), b = ip::make_address("10.0.0.2"), c = ip::make_address("10.0.0.3");
  EXPECT_EQ(allowed(l, a, 1000, t0), 3u);
  EXPECT_FALSE(l.take_report(t0 + 500ms));  // the window is not over
  EXPECT_EQ(allowed(l, b, 10, t0 + 600ms), 2u);  // the total of 5 is reached
  EXPECT_EQ(allowed(l, c, 1, t0 + 700ms), 0u);

  // A new window: everyone is answered again, and the last window's refusals are
  // reported exactly once.
  EXPECT_TRUE(l.allow(c, t0 + 1s));
  auto report = l.take_report(t0 + 1s);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->dropped, 997u + 8u + 1u);
  EXPECT_EQ(report->sources, 3u);
  EXPECT_FALSE(l.take_report(t0 + 1200ms));

  // A quiet window reports nothing.
  EXPECT_FALSE(l.take_report(t0 + 5s));
}

// Forged source addresses cannot grow what the limiter remembers without bound,
// and IPv6 sources are limited like IPv4 ones.
TEST(RelayAnswerLimit, ManyForgedSourcesAreCountedWithinBounds) {
  AnswerLimiter l(AnswerLimits{1, 100, 1s});
  const auto t0 = Clock::now();
  std::size_t answered = 0;
  for (std::uint32_t i = 0; i < 5000; ++i) answered += l.allow(ip::address_v4(0x0A000000u + i), t0);
  EXPECT_EQ(answered, 100u);
  EXPECT_EQ(allowed(l, ip::make_address("fe80::1"), 3, t0 + 1s), 1u);
  auto report = l.take_report(t0 + 1s);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->dropped, 4900u);
  EXPECT_EQ(report->sources, kMaxCountedSources);
}
