#include "cache/copy.hpp"

#include "base/task.hpp"
#include "support/standins/hub_fixture.hpp"
#include "cache/layout.hpp"
#include "support/co_test.hpp"
#include "support/scoped.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <sys/stat.h>

using namespace gpuz;
using namespace gpuz::cache;
namespace fs = std::filesystem;

namespace {

const std::string kRev(40, 'c');
const std::string kOther(40, 'd');

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string pattern(std::size_t n, char seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + (i * 7) % 251);
  return s;
}

// A source repository with a 3 MiB weight, a small config, an empty file and a
// nested snapshot link that climbs into blobs.
struct Source {
  fs::path repo;
  std::string big = pattern(3 * 1048576 + 5, 'a');
  Source(const fs::path& root, const std::string& rev = kRev) {
    repo = root / "hub" / "models--org--m";
    test::write_text(repo / "refs" / "main", rev);
    test::add_linked_file(repo, rev, "model.bin", big);
    test::add_linked_file(repo, rev, "sub/config.json", "{}");
    test::add_linked_file(repo, rev, "empty.txt", "");
  }
  fs::path blob() const { return repo / "blobs" / test::sha256_hex(big); }
};

struct Events {
  std::vector<std::pair<TransferEvent, std::uint64_t>> list;
  CopyProgressSink sink() {
    return [this](TransferEvent e, std::uint64_t n) { list.emplace_back(e, n); };
  }
  std::uint64_t received() const {
    std::uint64_t t = 0;
    for (auto& [e, n] : list) t += e == TransferEvent::Received ? n : 0;
    return t;
  }
};

void expect_same_snapshot(const fs::path& a, const fs::path& b, const std::string& rev) {
  for (const char* rel : {"model.bin", "sub/config.json", "empty.txt"}) {
    EXPECT_EQ(read_all(a / "snapshots" / rev / rel), read_all(b / "snapshots" / rev / rel)) << rel;
    EXPECT_EQ(fs::read_symlink(a / "snapshots" / rev / rel), fs::read_symlink(b / "snapshots" / rev / rel)) << rel;
  }
}

}  // namespace

// An interrupted copy of the same revision is continued: a resumed event with what
// is there first, only the rest received; the identity file and staging directory
// are gone afterwards.
CO_TEST(StageRepoCopy, ResumesAPartialStagingOfTheSameRevision) {
  test::TempDir a, b;
  Source src(a.path);
  const fs::path dest = b.path / "hub" / "models--org--m";
  const fs::path staging = path_with_suffix(dest, ".staging-tmp-" + kRev);
  test::write_text(staging / ".gpuz-staging-revision", kRev);
  const auto rel_blob = fs::relative(src.blob(), src.repo);
  test::write_text(staging / rel_blob, src.big.substr(0, 1048576));
  Events ev;
  auto r = co_await stage_repo_copy(src.repo, dest, ev.sink());
  CO_ASSERT_TRUE(r.ok());
  CO_ASSERT_TRUE(!ev.list.empty());
  EXPECT_EQ(ev.list.front().first, TransferEvent::Resumed);
  EXPECT_EQ(ev.list.front().second, 1048576u);
  EXPECT_EQ(ev.received(), src.big.size() - 1048576 + 2 + kRev.size());  // the rest, the config, refs/main
  expect_same_snapshot(src.repo, dest, kRev);
  EXPECT_FALSE(fs::exists(staging));
  EXPECT_FALSE(fs::exists(dest / ".gpuz-staging-revision"));
  EXPECT_TRUE(repo_snapshot_present(dest));
}

// A staging of another revision is reset; a staged file longer than its source is
// discarded and copied from the start.
CO_TEST(StageRepoCopy, ResetsAStaleStagingAndDiscardsAnOversizedPartial) {
  test::TempDir a, b;
  Source src(a.path);
  const fs::path dest = b.path / "hub" / "models--org--m";
  const fs::path staging = path_with_suffix(dest, ".staging-tmp-" + kRev);
  const auto rel_blob = fs::relative(src.blob(), src.repo);
  {
    test::write_text(staging / ".gpuz-staging-revision", kOther);
    test::write_text(staging / "stray", "x");
    Events ev;
    auto r = co_await stage_repo_copy(src.repo, dest, ev.sink());
    CO_ASSERT_TRUE(r.ok());
    EXPECT_EQ(ev.list.front().first, TransferEvent::Reset);
    EXPECT_EQ(ev.list[1], std::make_pair(TransferEvent::Resumed, std::uint64_t{0}));
    EXPECT_FALSE(fs::exists(dest / "stray"));
  }
  {
    // The destination now holds this revision; an owned incomplete one is replaced.
    fs::remove_all(dest / "snapshots");
    test::write_text(repo_lock_path(dest), "{}");
    test::write_text(staging / ".gpuz-staging-revision", kRev);
    test::write_text(staging / rel_blob, src.big + "tail");
    Events ev;
    auto r = co_await stage_repo_copy(src.repo, dest, ev.sink());
    CO_ASSERT_TRUE(r.ok());
    bool discarded = false;
    for (auto& [e, n] : ev.list) discarded |= (e == TransferEvent::Discarded && n == src.big.size());
    EXPECT_TRUE(discarded);
    expect_same_snapshot(src.repo, dest, kRev);
  }
}

// The destination decides: itself, the same revision complete, another revision,
// an incomplete tree without the ownership marker.
CO_TEST(StageRepoCopy, DestinationCases) {
  test::TempDir a, b;
  Source src(a.path);
  {
    Events ev;
    auto r = co_await stage_repo_copy(src.repo, src.repo, ev.sink());
    EXPECT_TRUE(r.ok());
    EXPECT_TRUE(ev.list.empty());
  }
  {
    test::TempDir c;
    Source same(c.path);
    Events ev;
    auto r = co_await stage_repo_copy(src.repo, same.repo, ev.sink());
    EXPECT_TRUE(r.ok());
    EXPECT_FALSE(fs::exists(path_with_suffix(same.repo, ".staging-tmp-" + kRev)));
  }
  {
    test::TempDir c;
    Source other(c.path, kOther);
    auto r = co_await stage_repo_copy(src.repo, other.repo, nullptr);
    CO_ASSERT_TRUE(!r.ok());
    EXPECT_EQ(cache::fmt_copy_error(r.error()), "publish conflict: destination already holds revision " + kOther);
    EXPECT_EQ(fs::read_symlink(other.repo / "snapshots" / kOther / "model.bin"),
              fs::read_symlink(src.repo / "snapshots" / kRev / "model.bin"));
  }
  {
    const fs::path foreign = b.path / "hub" / "models--org--m";
    test::write_text(foreign / "notes.txt", "someone's");
    auto r = co_await stage_repo_copy(src.repo, foreign, nullptr);
    CO_ASSERT_TRUE(!r.ok());
    EXPECT_EQ(cache::fmt_copy_error(r.error()), "refusing to write into a model cache not owned by GPU Zorvane");
    EXPECT_EQ(read_all(foreign / "notes.txt"), "someone's");
  }
  {
    test::TempDir c;
    const fs::path bare = c.path / "hub" / "models--org--x";
    fs::create_directories(bare / "snapshots");
    auto r = co_await stage_repo_copy(bare, b.path / "hub" / "models--org--x", nullptr);
    CO_ASSERT_TRUE(!r.ok());
    EXPECT_EQ(cache::fmt_copy_error(r.error()), "copy failed: source repo has no valid revision");
  }
}

// A FIFO in the source is skipped (reading it would block for ever); the rest of
// the tree is copied.
CO_TEST(StageRepoCopy, SkipsWhatIsNotARegularFile) {
  test::TempDir a, b;
  Source src(a.path);
  CO_ASSERT_TRUE(::mkfifo((src.repo / "snapshots" / kRev / "pipe").c_str(), 0644) == 0);
  const fs::path dest = b.path / "hub" / "models--org--m";
  auto r = co_await stage_repo_copy(src.repo, dest, nullptr);
  CO_ASSERT_TRUE(r.ok());
  expect_same_snapshot(src.repo, dest, kRev);
  EXPECT_FALSE(fs::exists(dest / "snapshots" / kRev / "pipe"));
}

// Hard links on one filesystem; where a name is already taken the copy replaces
// the name and never writes through it (the old name may be the read-only source).
TEST(LinkTree, HardLinksAndACopyThatNeverWritesThroughAnExistingName) {
  test::TempDir a;
  Source src(a.path);
  ::chmod(src.blob().c_str(), 0440);
  const fs::path dest = a.path / "other" / "models--org--m";
  const auto rel_blob = fs::relative(src.blob(), src.repo);
  // A hard link to the source already sits at the destination name.
  fs::create_directories((dest / rel_blob).parent_path());
  fs::create_hard_link(src.blob(), dest / rel_blob);
  auto r = link_tree_blocking(src.repo, dest, LinkContext{});
  ASSERT_TRUE(r.ok()) << cache::fmt_copy_error(r.error());
  EXPECT_EQ(read_all(src.blob()), src.big);
  EXPECT_EQ(read_all(dest / rel_blob), src.big);
  struct stat s1 {}, s2 {};
  ::stat(src.blob().c_str(), &s1);
  ::stat((dest / rel_blob).c_str(), &s2);
  EXPECT_NE(s1.st_ino, s2.st_ino);
  EXPECT_EQ(s2.st_mode & 07777, 0440u);
  // Files linked afresh share the inode.
  const fs::path cfg = src.repo / "blobs" / test::sha256_hex("{}");
  struct stat c1 {}, c2 {};
  ::stat(cfg.c_str(), &c1);
  ::stat((dest / "blobs" / test::sha256_hex("{}")).c_str(), &c2);
  EXPECT_EQ(c1.st_ino, c2.st_ino);
  EXPECT_EQ(fs::read_symlink(dest / "snapshots" / kRev / "sub" / "config.json"),
            fs::read_symlink(src.repo / "snapshots" / kRev / "sub" / "config.json"));
}

TEST(LinkTree, IntoPlaceCancelledAndRefusingAnUnownedDestination) {
  test::TempDir a;
  Source src(a.path);
  const fs::path dest = a.path / "other" / "hub" / "models--org--m";
  auto flag = std::make_shared<std::atomic<bool>>(true);
  auto r = link_into_place_blocking(src.repo, dest, LinkContext{flag, std::nullopt, 0});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(cache::fmt_copy_error(r.error()), "copy failed: Model transfer cancelled by the operator");
  EXPECT_FALSE(fs::exists(dest));

  flag->store(false);
  ASSERT_TRUE(link_into_place_blocking(src.repo, dest, LinkContext{flag, std::nullopt, 0}).ok());
  EXPECT_TRUE(repo_snapshot_present(dest));
  EXPECT_FALSE(fs::exists(path_with_suffix(dest, ".staging-tmp")));
  EXPECT_EQ(read_all(dest / "snapshots" / kRev / "model.bin"), src.big);

  // Not ours (no marker): left alone.
  auto again = link_into_place_blocking(src.repo, dest, LinkContext{});
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(cache::fmt_copy_error(again.error()), "refusing to write into a model cache not owned by GPU Zorvane");
  test::write_text(repo_lock_path(dest), "{}");
  EXPECT_TRUE(link_into_place_blocking(src.repo, dest, LinkContext{}).ok());
}
