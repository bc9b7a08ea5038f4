/*
 * Pins how a hub cache folder is read and changed on disk: the names of repository folders and
 * marker files, how refs lead to a commit id, which snapshot folders count, how sizes are
 * measured, what a removal deletes and how GGUF files are grouped. Apart from the pure name and
 * record checks, the tests build real trees in a temporary folder and run the functions on them.
 * Several cases plant something a careless implementation would accept, such as a link to a real
 * folder or a second valid ref, so that a wrong choice shows up as a different result.
 */
#include "cache/layout.hpp"

#include "support/standins/hub_fixture.hpp"
#include "support/scoped.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <sys/stat.h>
#include <unistd.h>

using namespace gpuz;
using namespace gpuz::cache;
namespace fs = std::filesystem;

namespace {

// The two 40-digit ids differ from the first character on, so picking the wrong ref cannot pass by
// chance. The third has 64 digits, the other accepted length, in capitals to show that case is
// kept.
const std::string kRev40 = "0123456789abcdef0123456789abcdef01234567";
const std::string kRev40b = "89abcdef0123456789abcdef0123456789abcdef";
const std::string kRev64Upper = "ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789";

}  // namespace

TEST(HubLayout, NamesAndMarkerPaths) {
  EXPECT_EQ(hub_repo_dir_name("org/name"), "models--org--name");
  // Each slash becomes two dashes, not just the first one.
  EXPECT_EQ(hub_repo_dir_name("a/b/c"), "models--a--b--c");
  EXPECT_EQ(hub_repo_dir_name("gpt2"), "models--gpt2");
  EXPECT_EQ(hub_dir("/c"), fs::path("/c/hub"));
  EXPECT_EQ(repo_lock_path("/c/hub/models--a--b"), fs::path("/c/hub/models--a--b.gpuz.lock"));
}

TEST(HubLayout, RevisionFromRefs) {
  struct Row {
    std::string name;
    std::vector<std::pair<std::string, std::string>> refs;  // name, content
    std::optional<std::string> expected;
  };
  const Row rows[] = {
      {"main wins over dev", {{"dev", kRev40b}, {"main", kRev40}}, kRev40},
      {"first in byte order without main", {{"dev", kRev40b}, {"alpha", kRev40}}, kRev40},
      {"invalid main, no fallback", {{"main", kRev40.substr(0, 39)}, {"dev", kRev40b}}, std::nullopt},
      {"line break trimmed", {{"main", kRev40 + "\n"}}, kRev40},
      {"blanks trimmed", {{"main", "  " + kRev40 + " \t"}}, kRev40},
      {"a non-hex character", {{"main", kRev40.substr(0, 39) + "g"}}, std::nullopt},
      {"64 upper-case kept", {{"main", kRev64Upper}}, kRev64Upper},
      {"41 digits", {{"main", kRev40 + "0"}}, std::nullopt},
      {"empty ref", {{"main", ""}}, std::nullopt},
      {"no refs", {}, std::nullopt},
  };
  // Each row gets a fresh folder, since refs left from an earlier row would change which one is
  // chosen.
  for (const auto& row : rows) {
    test::TempDir dir;
    fs::path repo = dir.path / "models--o--n";
    fs::create_directories(repo / "refs");
    for (const auto& [name, content] : row.refs) test::write_text(repo / "refs" / name, content);
    EXPECT_EQ(resolve_repo_revision(repo), row.expected) << row.name;
  }
  test::TempDir dir;
  fs::path repo = dir.path / "r";
  EXPECT_EQ(resolve_repo_revision(repo), std::nullopt);  // no refs directory
  // The chosen ref is a directory: its read fails, and no other ref is tried.
  fs::create_directories(repo / "refs" / "main");
  // zeta holds a valid id, so falling back to it would give kRev40 instead of nothing.
  test::write_text(repo / "refs" / "zeta", kRev40);
  EXPECT_EQ(resolve_repo_revision(repo), std::nullopt);
}

TEST(HubLayout, APayloadRevisionIsACommitIdOrOneRefName) {
  const std::string rev(40, 'a');
  test::TempDir dir;
  const fs::path repo = dir.path / "models--o--m";
  test::write_text(repo / "refs" / "main", rev + "\n");
  test::write_text(repo / "refs" / "broken", "not a commit");
  fs::create_directories(repo / "refs" / "dir");
  // One string holds either result, the commit id or the error text. Three failures are kept
  // apart: a text that cannot be a ref name, a good name without a readable ref file, and a ref
  // whose content is no commit id. Joined to the refs folder, "../refs/main" would reach the valid
  // main ref, so only the name check turns it away.
  const struct {
    std::string revision;
    std::string outcome;
  } cases[] = {
      {rev, rev},
      {std::string(64, 'B'), std::string(64, 'B')},
      {"main", rev},
      {"missing", "revision \"missing\" names no ref of the cached repository"},
      {"dir", "revision \"dir\" names no ref of the cached repository"},
      {"broken", "ref \"broken\" of the cached repository holds no commit id"},
      {"../refs/main", "revision \"../refs/main\" is neither a 40- or 64-hex commit id nor a ref name"},
      {"..", "revision \"..\" is neither a 40- or 64-hex commit id nor a ref name"},
      {".hidden", "revision \".hidden\" is neither a 40- or 64-hex commit id nor a ref name"},
      {"", "revision \"\" is neither a 40- or 64-hex commit id nor a ref name"},
      {"a/b", "revision \"a/b\" is neither a 40- or 64-hex commit id nor a ref name"},
      {std::string(256, 'r'), "revision \"" + std::string(256, 'r') +
                                  "\" is neither a 40- or 64-hex commit id nor a ref name"},
  };
  for (const auto& c : cases) {
    // A full commit id comes back as given and needs no ref: the 64-digit row matches nothing on
    // disk.
    auto r = resolve_payload_revision(repo, c.revision);
    EXPECT_EQ(r ? *r : r.error(), c.outcome) << c.revision;
  }

  // Only a real folder inside "snapshots" is the revision's snapshot.
  EXPECT_FALSE(snapshot_inside(repo, rev).has_value());
  fs::create_directories(repo / "snapshots" / rev);
  EXPECT_EQ(snapshot_inside(repo, rev), repo / "snapshots" / rev);
  const std::string elsewhere(40, 'c');
  // The link leads to a folder that exists, so a check that follows links would accept it.
  fs::create_directory_symlink(dir.path, repo / "snapshots" / elsewhere);
  EXPECT_FALSE(snapshot_inside(repo, elsewhere).has_value());
  // Joined to "snapshots", ".." is the repository folder itself, which is real but no snapshot.
  EXPECT_FALSE(snapshot_inside(repo, "..").has_value());
}

TEST(HubLayout, SnapshotPresence) {
  test::TempDir dir;
  fs::path repo = dir.path / "models--o--n";
  // Presence takes a ref that gives a commit id and also the snapshot folder of that id, so the
  // ref alone is not enough.
  test::write_text(repo / "refs" / "main", kRev40);
  EXPECT_FALSE(repo_snapshot_present(repo));  // snapshot directory missing
  test::add_linked_file(repo, kRev40, "w.bin", "x");
  EXPECT_TRUE(repo_snapshot_present(repo));
  EXPECT_FALSE(repo_snapshot_present(dir.path / "absent"));
}

TEST(HubLayout, ListsRepositoryEntriesOfAnyType) {
  test::TempDir dir;
  fs::path hub = dir.path / "hub";
  fs::create_directories(hub / "models--a--b");
  // The marker file shares the prefix and is listed too, so a caller that wants only folders must
  // check the type itself.
  test::write_text(hub / "models--a--b.gpuz.lock", "{}");
  fs::create_directories(hub / "datasets--x");
  // The byte 0xFF is not valid UTF-8. It comes back as U+FFFD, the bytes EF BF BD, so the listed
  // name no longer matches the entry on disk.
  fs::create_directories(hub / std::string("models--bad\xff"));
  auto names = list_hub_repo_dirs(hub);
  // Directory iteration has no fixed order, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"models--a--b", "models--a--b.gpuz.lock", "models--bad\xEF\xBF\xBD"}));
  EXPECT_TRUE(list_hub_repo_dirs(dir.path / "missing").empty());
}

TEST(HubLayout, BoundedAndWholeTreeSizesDiffer) {
  test::TempDir dir;
  // Six levels below counts, seven does not.
  fs::path six = dir.path / "six";
  test::write_text(six / "1/2/3/4/5/6/f", "123");
  EXPECT_EQ(bounded_dir_size(six), 3u);
  fs::path seven = dir.path / "seven";
  test::write_text(seven / "1/2/3/4/5/6/7/f", "123");
  EXPECT_EQ(bounded_dir_size(seven), 0u);
  EXPECT_EQ(tree_size_bytes(seven), 3u);

  // A link to a large blob: nothing in the bounded size, the blob's size in the tree.
  fs::path blobs = dir.path / "blobs";
  fs::create_directories(blobs);
  {
    // Seeking to offset 1048575 and writing one byte gives a file of exactly 1 MiB. The stream
    // closes at the end of the block, so the size is final before it is measured.
    std::ofstream big(blobs / "big", std::ios::binary);
    big.seekp((1 << 20) - 1);
    big.put('x');
  }
  fs::path snap = dir.path / "snap";
  fs::create_directories(snap);
  fs::create_symlink("../blobs/big", snap / "w.bin");
  test::write_text(snap / "small", "12345");
  EXPECT_EQ(bounded_dir_size(snap), 5u);
  EXPECT_EQ(tree_size_bytes(snap), 5u + (1u << 20));

  // A link back up the tree is not walked round for ever.
  fs::create_directory_symlink("..", snap / "loop");
  fs::create_directory_symlink(".", snap / "self");
  // Through the links the blob can be reached by more than one path, so the total is only held
  // between its value without loops and 100 MiB.
  std::uint64_t with_loop = tree_size_bytes(snap);
  EXPECT_GE(with_loop, 5u + (1u << 20));
  EXPECT_LT(with_loop, 100u << 20);
}

TEST(HubLayout, RemovesOnlyRealRepositoryDirectories) {
  test::TempDir dir;
  fs::path hub = dir.path / "hub";
  fs::path repo = hub / "models--o--n";
  test::write_text(repo.string() + ".gpuz.lock", "{}");
  std::uint64_t freed = 0;
  // Nothing there: false, the marker stays.
  auto none = remove_cached_repo(repo, freed);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(*none);
  EXPECT_TRUE(fs::exists(repo_lock_path(repo)));

  // A link to a directory is not a repository directory.
  fs::create_directories(dir.path / "elsewhere");
  test::write_text(dir.path / "elsewhere/keep", "k");
  fs::create_directory_symlink(dir.path / "elsewhere", repo);
  EXPECT_FALSE(*remove_cached_repo(repo, freed));
  EXPECT_TRUE(fs::exists(dir.path / "elsewhere/keep"));
  // This removes the link and not its target, so that a real folder can take the same path below.
  fs::remove(repo);

  test::write_text(repo / "refs/main", kRev40);
  test::add_linked_file(repo, kRev40, "w.bin", "0123456789");
  // Starting from 7 shows that freed bytes are added to the counter and not assigned: 7 + 40 for
  // the id in refs/main + 10 for the blob = 57.
  freed = 7;
  auto removed = remove_cached_repo(repo, freed);
  ASSERT_TRUE(removed.ok());
  EXPECT_TRUE(*removed);
  EXPECT_EQ(freed, 7u + 40u + 10u);  // the ref and the blob; the link counts nothing
  EXPECT_FALSE(fs::exists(repo));
  // Unlike the first call, which found nothing and left the marker, a completed removal takes the
  // marker away too.
  EXPECT_FALSE(fs::exists(repo_lock_path(repo)));
  EXPECT_FALSE(repo_is_owned(repo));
}

TEST(HubLayout, OwnershipRecordIsCompactInKeyOrder) {
  // The whole text is compared, so a changed key order or an added blank fails. The time is passed
  // in to keep the result fixed, and an absent revision is written as null, not left out.
  EXPECT_EQ(build_repo_lock_record_at("org/name", kRev40, "node-1", "peer", 1700000000),
            R"({"repo":"org/name","revision":")" + kRev40 +
                R"(","node_id":"node-1","staged_at":1700000000,"source":"peer","by":"gpu-zorvane-worker"})");
  EXPECT_EQ(build_repo_lock_record_at("a", std::nullopt, "n", "seed", 0),
            R"({"repo":"a","revision":null,"node_id":"n","staged_at":0,"source":"seed","by":"gpu-zorvane-worker"})");
  EXPECT_GT(unix_now_secs(), 1600000000u);
}

TEST(HubLayout, GgufNames) {
  // A recognised shard suffix is cut out and the rest lower-cased, so the shards of one model
  // share a group name. Other names come back untouched, capitals included: Model-Q4_K_M.gguf
  // keeps its case although its sharded form does not. The one-digit numbers in x-1-of-2.gguf do
  // not count as a shard suffix.
  const std::pair<std::string, std::string> groups[] = {
      {"Model-Q4_K_M-00001-of-00003.gguf", "model-q4_k_m.gguf"},
      {"x-00001-of-00002.GGUF", "x.gguf"},
      {"-00001-of-00002.gguf", ".gguf"},
      {"x-1-of-2.gguf", "x-1-of-2.gguf"},
      {"Model-Q4_K_M.gguf", "Model-Q4_K_M.gguf"},
      {"\xC3\x84-00001-of-00002.gguf", "\xC3\xA4.gguf"},  // Ä lower-cased too
      {"weights.bin", "weights.bin"},
  };
  for (const auto& [name, group] : groups) EXPECT_EQ(gguf_shard_base_name(name), group) << name;

  test::TempDir dir;
  fs::path snap = dir.path / "snap";
  // Two names drop out for their mmproj start, in either case, and readme.md for its extension;
  // weights.GGUF shows that the extension matches in capitals.
  for (const char* f : {"mmproj-model-f16.gguf", "MMPROJ.GGUF", "weights.GGUF", "sub/part.gguf", "readme.md"}) {
    test::write_text(snap / f, "x");
  }
  fs::create_directory_symlink("..", snap / "sub" / "up");  // a cycle is not followed round
  std::vector<std::string> found;
  collect_gguf_weight_files(snap, std::nullopt, found);
  std::sort(found.begin(), found.end());
  // Paths are reported relative to the snapshot folder, with the subfolder kept.
  EXPECT_EQ(found, (std::vector<std::string>{"sub/part.gguf", "weights.GGUF"}));
}
