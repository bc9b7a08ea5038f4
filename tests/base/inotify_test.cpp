// The recursive watcher over a real folder: events with their paths, directories
// watched as they are created or moved in, renames followed, and the deadline.
#include "base/inotify.hpp"

#include "support/scoped.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace gpuz {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Every path of the messages that come within `quiet` of each other; errors as "!text".
std::vector<std::string> drain(InotifyWatcher& w, Clock::duration quiet = 300ms) {
  std::vector<std::string> out;
  for (int i = 0; i < 10000; ++i) {
    std::optional<FsWatchMessage> m;
    auto got = block_on(w.next_until(Clock::now() + quiet, m));
    if (got != ReceiveWait::Message) break;
    if (const auto* e = std::get_if<FsEvent>(&*m)) {
      for (const auto& p : e->paths) out.push_back(p.string());
    } else {
      out.push_back("!" + std::get<std::string>(*m));
    }
  }
  return out;
}

bool has(const std::vector<std::string>& v, const std::string& s) { return std::find(v.begin(), v.end(), s) != v.end(); }

TEST(InotifyWatcher, FollowsATreeAsItGrowsAndMoves) {
  test::TempDir dir;
  const fs::path root = dir.path / "watched";
  fs::create_directories(root / "old" / "deep");
  auto created = InotifyWatcher::create();
  ASSERT_TRUE(created.ok()) << created.error();
  auto& w = *created.value();
  auto watched = block_on(w.watch_recursive(root));
  ASSERT_TRUE(watched.ok()) << watched.error();
  EXPECT_EQ(w.watched(), 3u);

  std::ofstream(root / "old" / "deep" / "f") << "x";
  auto seen = drain(w);
  EXPECT_TRUE(has(seen, (root / "old" / "deep" / "f").string()));

  // New directories are watched as they appear, also below one made at once.
  fs::create_directories(root / "new" / "a" / "b");
  drain(w);
  std::ofstream(root / "new" / "a" / "b" / "g") << "x";
  EXPECT_TRUE(has(drain(w), (root / "new" / "a" / "b" / "g").string()));

  // A tree moved in from outside is watched whole.
  fs::create_directories(dir.path / "outside" / "inner");
  fs::rename(dir.path / "outside", root / "moved-in");
  drain(w);
  std::ofstream(root / "moved-in" / "inner" / "h") << "x";
  EXPECT_TRUE(has(drain(w), (root / "moved-in" / "inner" / "h").string()));

  // A rename inside: the directories below report under their new names.
  fs::rename(root / "old", root / "renamed");
  seen = drain(w);
  EXPECT_TRUE(has(seen, (root / "old").string()));
  EXPECT_TRUE(has(seen, (root / "renamed").string()));
  std::ofstream(root / "renamed" / "deep" / "i") << "x";
  EXPECT_TRUE(has(drain(w), (root / "renamed" / "deep" / "i").string()));

  // Nothing happens: the deadline ends the wait and takes nothing.
  std::optional<FsWatchMessage> none;
  EXPECT_EQ(block_on(w.next_until(Clock::now() + 50ms, none)), ReceiveWait::Deadline);
  EXPECT_FALSE(none);
}

TEST(InotifyWatcher, ARootThatCannotBeWatchedFails) {
  test::TempDir dir;
  auto created = InotifyWatcher::create();
  ASSERT_TRUE(created.ok()) << created.error();
  auto r = block_on(created.value()->watch_recursive(dir.path / "absent"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "No such file or directory");
}

}  // namespace
}  // namespace gpuz
