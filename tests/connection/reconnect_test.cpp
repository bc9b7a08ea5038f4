#include "connection/reconnect.hpp"

#include <gtest/gtest.h>

using namespace gpuz;
using namespace std::chrono_literals;

TEST(Reconnect, FailedAttemptsBackOffWithJitterToTheCap) {
  // Lowest and highest jitter give the bounds of each wait.
  for (std::uint64_t jitter : {0u, 999u}) {
    ReconnectSchedule s;
    std::vector<Millis> waits;
    for (int i = 0; i < 7; ++i) waits.push_back(s.begin_wait(std::nullopt, 1, 1'700'000'000'000 + jitter));
    SCOPED_TRACE(jitter);
    if (jitter == 0) {
      EXPECT_EQ(waits, (std::vector<Millis>{1000ms, 2000ms, 4000ms, 8000ms, 16000ms, 30000ms, 30000ms}));
    } else {
      EXPECT_EQ(waits, (std::vector<Millis>{1000ms, 2999ms, 6997ms, 14993ms, 30000ms, 30000ms, 30000ms}));
    }
  }
}

TEST(Reconnect, SessionEndsSetTheirBaseDelay) {
  ReconnectSchedule s;
  for (int i = 0; i < 5; ++i) s.begin_wait(std::nullopt, 1, 123);
  EXPECT_EQ(s.begin_wait(1000ms, 1, 500), 1000ms);  // Closed
  EXPECT_EQ(s.begin_wait(std::nullopt, 1, 0), 2500ms);
  EXPECT_EQ(s.begin_wait(30000ms, 1, 0), 30000ms);  // Rejected / Refused
  EXPECT_EQ(s.begin_wait(900000ms, 1, 7), 900000ms);  // protocol mismatch
  EXPECT_EQ(s.begin_wait(std::nullopt, 1, 0), 30000ms);  // doubling 900 s passes the cap
  EXPECT_EQ(next_reconnect_delay(Millis::max(), 999), 30000ms);
}

TEST(Reconnect, RotatesOverAddressesAndFollowsRedirects) {
  const std::vector<std::string> addrs = {"A", "B", "C"};
  ReconnectSchedule s;
  std::string seen;
  for (int i = 0; i < 5; ++i) {
    seen += *s.configured_address(addrs);
    s.begin_wait(std::nullopt, addrs.size(), 0);
  }
  EXPECT_EQ(seen, "ABCAB");

  // One address: the index still counts, the address stays.
  ReconnectSchedule one;
  const std::vector<std::string> single = {"A"};
  one.begin_wait(std::nullopt, 1, 0);
  EXPECT_EQ(one.index(), 0u);
  EXPECT_EQ(*one.configured_address(single), "A");
  EXPECT_FALSE(one.configured_address({}).has_value());

  // A redirect is taken once, without rotation or a delay change.
  const std::vector<std::string> two = {"A", "B"};
  ReconnectSchedule r;
  r.begin_wait(std::nullopt, 2, 0);  // now at B, delay 2 s
  EXPECT_EQ(*r.configured_address(two), "B");
  auto delay_before = r.delay();
  r.set_redirect("wss://R:8443/ws/worker");
  EXPECT_TRUE(r.redirect_pending());
  EXPECT_EQ(*r.take_redirect(), "wss://R:8443/ws/worker");
  EXPECT_FALSE(r.take_redirect().has_value());
  EXPECT_EQ(r.delay(), delay_before);
  EXPECT_EQ(*r.configured_address(two), "B");
  r.begin_wait(1000ms, 2, 0);  // the redirected session ended Closed
  EXPECT_EQ(*r.configured_address(two), "A");
}

TEST(Reconnect, PendingRedirectDuringAWaitSuppressesRotation) {
  ReconnectSchedule s;
  s.set_redirect("wss://R:1/ws/worker");
  s.begin_wait(std::nullopt, 3, 0);
  EXPECT_EQ(s.index(), 0u);
}
