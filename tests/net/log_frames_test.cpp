/*
 * Checks that a LogFrameReader rebuilds frames from a byte stream cut at any point, counts
 * unfinished bytes as pending, and stops for good on input it cannot accept.
 */
#include "net/log_frames.hpp"

#include "support/standins/scripted_unix_server.hpp"

#include <gtest/gtest.h>

namespace gpuz::net {
namespace {

using test::log_frame;

TEST(LogFrames, FramesCutAnywhereComeOutWholeAndInOrder) {
  const std::string bytes =
      log_frame(1, "hello\n") + log_frame(2, "oops\n") + log_frame(1, "") + log_frame(1, std::string(300, 'x'));
  // Every cut position of the whole byte stream into two pieces.
  for (std::size_t cut = 0; cut <= bytes.size(); ++cut) {
    LogFrameReader r;
    auto a = r.feed(bytes.substr(0, cut));
    auto b = r.feed(bytes.substr(cut));
    a.insert(a.end(), b.begin(), b.end());
    ASSERT_EQ(a.size(), 4u) << "cut at " << cut;
    EXPECT_EQ(a[0].stream, 1);
    EXPECT_EQ(a[0].payload, "hello\n");
    EXPECT_EQ(a[1].stream, 2);
    EXPECT_EQ(a[1].payload, "oops\n");
    EXPECT_EQ(a[2].payload, "");
    EXPECT_EQ(a[3].payload.size(), 300u);
    EXPECT_EQ(r.pending(), 0u);
    EXPECT_FALSE(r.failed().has_value());
  }
}

TEST(LogFrames, AnUnfinishedFrameStaysPending) {
  LogFrameReader r;
  EXPECT_TRUE(r.feed(log_frame(1, "abcdef").substr(0, 11)).empty());
  // The payload has only 6 bytes, so 11 pending bytes include the frame's header.
  EXPECT_EQ(r.pending(), 11u);
}

TEST(LogFrames, UnframedOrOversizedInputFails) {
  LogFrameReader plain;
  EXPECT_TRUE(plain.feed("plain text output\n").empty());
  ASSERT_TRUE(plain.failed().has_value());
  // Failure is lasting: even a well-formed frame yields nothing afterwards.
  EXPECT_TRUE(plain.feed(log_frame(1, "later")).empty());

  LogFrameReader small(4);
  // With a limit of 4, the 2-byte payload still comes out of the same feed in which the 8-byte one
  // fails.
  auto out = small.feed(log_frame(1, "ok") + log_frame(1, "too long"));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].payload, "ok");
  ASSERT_TRUE(small.failed().has_value());
  EXPECT_NE(small.failed()->find("exceeds"), std::string::npos);
}

}  // namespace
}  // namespace gpuz::net
