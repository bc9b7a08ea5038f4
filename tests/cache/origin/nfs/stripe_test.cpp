/*
 * Feeds StripeRamp scripted throughput windows and checks its decision and reader count after each
 * one. The ramp carries state from window to window, so a row's windows only make sense in order.
 * After a reader is added, the next window judges it against the earlier rate before another can
 * be added.
 */
#include "cache/origin/nfs/stripe.hpp"

#include <gtest/gtest.h>

namespace gpuz::cache::nfs {
namespace {

// One measured window: its rate in MB/s, the stripes left, the limiter's rate in
// MB/s (0: none), and the readers expected afterwards.
struct Window {
  double rate_mbps;
  std::uint64_t left;
  std::uint64_t limit_mbps;
  std::uint32_t readers_after;
  // The step returned for this same window; readers_after already includes it.
  bool grow;
  bool retire;
};

TEST(StripeRamp, ReaderCountFollowsTheMeasuredWindows) {
  struct Row {
    const char* what;
    std::vector<Window> windows;
    bool frozen;
  };
  // Growth and judging alternate: 100 adds a second reader, 113 keeps it, and only the next 113
  // adds a third. Five additions to reach six readers therefore take ten windows.
  const std::vector<Row> rows = {
      {"fewer than 33 stripes left never grows", {{100, 32, 0, 1, false, false}, {100, 20, 0, 1, false, false}}, false},
      {"33 stripes left grows", {{100, 33, 0, 2, true, false}}, false},
      {"a newcomer at 111 of 100 is retired and the ramp freezes",
       {{100, 500, 0, 2, true, false}, {111, 400, 0, 1, false, true}, {300, 300, 0, 1, false, false}},
       true},
      {"a newcomer at 113 of 100 stays and the next window adds a third",
       {{100, 500, 0, 2, true, false}, {113, 400, 0, 2, false, false}, {113, 300, 0, 3, true, false}},
       false},
      {"capped by the limiter: 95 of a 100 MB/s limit adds nobody", {{95, 500, 100, 1, false, false}}, false},
      {"below 90 % of the limit still grows", {{89, 500, 100, 2, true, false}}, false},
      {"six readers at most",
       {{100, 900, 0, 2, true, false}, {200, 800, 0, 2, false, false}, {200, 800, 0, 3, true, false},
        {300, 700, 0, 3, false, false}, {300, 700, 0, 4, true, false}, {400, 600, 0, 4, false, false},
        {400, 600, 0, 5, true, false}, {500, 500, 0, 5, false, false}, {500, 500, 0, 6, true, false},
        {600, 400, 0, 6, false, false}, {900, 300, 0, 6, false, false}},
       false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    StripeRamp ramp;
    for (std::size_t i = 0; i < row.windows.size(); ++i) {
      const auto& w = row.windows[i];
      SCOPED_TRACE(i);
      // A limit of 0 stays 0 after scaling, meaning no limiter.
      auto step = ramp.on_window(w.rate_mbps * 1e6, w.left, w.limit_mbps * 1000000);
      EXPECT_EQ(step.grow, w.grow);
      EXPECT_EQ(step.retire, w.retire);
      EXPECT_EQ(ramp.readers(), w.readers_after);
    }
    // Holding still because of the limiter or few stripes is not freezing.
    EXPECT_EQ(ramp.frozen(), row.frozen);
  }
}

}  // namespace
}  // namespace gpuz::cache::nfs
