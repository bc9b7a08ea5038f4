#include "base/descriptors.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

using namespace gpuz;

// The count of open descriptors follows what the process opens and closes.
TEST(Descriptors, CountFollowsWhatIsOpened) {
  const auto before = open_descriptor_count();
  ASSERT_TRUE(before.has_value());
  std::vector<int> opened;
  for (int i = 0; i < 10; ++i) opened.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  EXPECT_EQ(open_descriptor_count(), *before + 10);
  for (int fd : opened) ::close(fd);
  EXPECT_EQ(open_descriptor_count(), before);
}

// A soft limit below the hard one is raised to it; the limit it had is told.
TEST(Descriptors, TheSoftLimitIsRaisedToTheHardOne) {
  rlimit kept{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &kept), 0);
  if (kept.rlim_max == RLIM_INFINITY || kept.rlim_max < 1024) GTEST_SKIP() << "no finite hard limit above 1024";
  rlimit low = kept;
  low.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  auto raised = raise_descriptor_limit();
  ASSERT_TRUE(raised.ok()) << raised.error().message();
  EXPECT_EQ(raised->before, 1024u);
  EXPECT_EQ(raised->now, kept.rlim_max);
  EXPECT_EQ(descriptor_soft_limit(), kept.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &kept);
}

// The reserve says whether one more descriptor leaves it free, counting afresh
// when descriptors taken since the last count could have reached it, and when
// the count is stale; a count that cannot be taken says no.
TEST(Descriptors, TheReserveStaysFree) {
  struct Row {
    const char* name;
    std::vector<std::optional<std::uint64_t>> counts;  // what each count finds, in turn
    int taken_between;                                  // descriptors taken between the two looks
    bool stale;                                         // the first count is stale at the second look
    bool first_room;
    bool second_room;
    int counted;  // how many counts were taken
  };
  const std::vector<Row> rows = {
      {"far below the limit: counted once", {100, 100}, 10, false, true, true, 1},
      {"at the reserve: no room", {745, 745}, 0, false, false, false, 2},
      {"taken since reach the reserve: counted again", {700, 700}, 44, false, true, true, 2},
      {"taken since reach the reserve and still held", {700, 744}, 44, false, true, false, 2},
      {"a stale count is taken again", {100, 760}, 0, true, true, false, 2},
      {"no count: no room", {std::nullopt, 100}, 0, false, false, true, 2},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::size_t next = 0;
    int counted = 0;
    DescriptorReserve::Options o;
    o.reserve = 256;
    o.recount_every = row.stale ? std::chrono::nanoseconds(0) : std::chrono::hours(1);
    o.count = [&]() -> std::optional<std::uint64_t> {
      ++counted;
      return row.counts.at(std::min(next++, row.counts.size() - 1));
    };
    o.limit = [] { return std::optional<std::uint64_t>(1000); };
    DescriptorReserve reserve(o);
    EXPECT_EQ(reserve.room(), row.first_room);
    for (int i = 0; i < row.taken_between; ++i) reserve.took();
    EXPECT_EQ(reserve.room(), row.second_room);
    EXPECT_EQ(counted, row.counted);
  }
}
