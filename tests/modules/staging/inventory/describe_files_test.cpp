// Describing a model revision of the primary cache: the command's checks, the
// snapshot walk's rules and limits, hashing against sha256sum and the marker's
// fast path, on real hub trees in a temporary folder.
#include "modules/staging/inventory/describe_files.hpp"

#include "support/standins/hub_fixture.hpp"
#include "cache/locks/target_lock.hpp"
#include "cache/weights/verify.hpp"
#include "support/co_test.hpp"
#include "support/modules/module_fixture.hpp"
#include "support/process/process.hpp"
#include "support/scoped.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>

namespace gpuz::modules::staging {
namespace {

namespace fs = std::filesystem;

// Serves as both the text of refs/main and the name of the snapshot folder, so the two agree
// unless a test breaks one of them. kOther is a well-formed revision that no repository in these
// tests holds.
const std::string kDescribeRev = "0123456789abcdef0123456789abcdef01234567";
const std::string kOther = "fedcba9876543210fedcba9876543210fedcba98";

// Gives each test its own temporary cache with an empty hub, a manifest naming that cache as the
// single disk, and a context pointing at the manifest. Tests build repositories with make_repo()
// and the linked-file helper, then compare the text that describe() returns.
class DescribeFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // Doubled braces are fmt's escape for a literal brace, so the lone {} inside the quotes is the
    // one placeholder and receives the cache path.
    test::write_text(tmp_.path / "manifest.json",
                     fmt::format(R"({{"schemaVersion":2,"image":"","dataRoot":"/data","cacheDisks":[{{"hostPath":"{}"}}]}})",
                                 cache_root().string()));
    // The fixture's context is copied, changed and only then frozen behind a pointer to const,
    // which leaves the fixture's own context untouched.
    ModuleContext c = *fixture_.ctx;
    c.config.paths.manifest_path = tmp_.path / "manifest.json";
    ctx_ = std::make_shared<const ModuleContext>(std::move(c));
    fs::create_directories(cache_root() / "hub");
  }
  fs::path cache_root() const { return tmp_.path / "cache"; }
  // Follows the hub's folder naming, where the slash of the id becomes two dashes: org/m is stored
  // as models--org--m.
  fs::path repo(const std::string& name = "m") const { return cache_root() / "hub" / ("models--org--" + name); }
  fs::path snapshot(const std::string& name = "m") const { return repo(name) / "snapshots" / kDescribeRev; }
  // Writes the ref and nothing else. The snapshot folder appears only once a test puts a file in
  // it, which is how RevisionChecks gets a repository whose ref names a missing snapshot.
  void make_repo(const std::string& name = "m") { test::write_text(repo(name) / "refs" / "main", kDescribeRev); }
  // The reply's JSON text, or the failure as the controller reads it.
  std::string describe(const Json& payload, BeforeHash hook = {}) {
    // Success and failure both come back as plain text, so one string comparison checks the
    // outcome and the wording together. A success starts with the JSON object's brace and cannot
    // be mistaken for one of the expected error texts.
    auto r = block_on(describe_model_files(payload, *ctx_, std::move(hook)));
    return r ? r.value().dump() : r.error().display();
  }
  // The hook is handed the path of a file just before that file is hashed. Tests use it to count
  // hashes, to alter the file at that moment or to look at the lock.
  std::string describe_m(BeforeHash hook = {}) { return describe(Json{{"hfRepo", "org/m"}, {"revision", kDescribeRev}}, std::move(hook)); }

  test::TempDir tmp_;
  test::ContextFixture fixture_;
  std::shared_ptr<const ModuleContext> ctx_;
};

TEST_F(DescribeFiles, PayloadChecks) {
  make_repo();
  // With a complete org/m on disk, a row that names it with a malformed field can only fail on the
  // payload check, not because the model is missing.
  test::add_linked_file(repo(), kDescribeRev, "a.bin", "a");
  const std::string bad_repo = "bad payload: hfRepo must be a complete safe repository id";
  const std::string bad_rev = "bad payload: revision must be an exact 40- or 64-character hexadecimal id";
  struct Row {
    Json payload;
    // Compared with starts_with, so a reply may carry more text after the part given here.
    std::string expect_prefix;
  };
  // The last two rows mark the accepting side of the checks. Org1/Model_2.v-3 has capitals,
  // digits, an underscore, a dot and a dash, and gets as far as the lookup; 64 letters A are valid
  // hexadecimal and get as far as the comparison with the ref. The rejected revisions are a branch
  // name, 41 digits, and 40 characters ending in g.
  const std::vector<Row> rows = {
      {Json{{"hfRepo", "m"}, {"revision", kDescribeRev}}, bad_repo},
      {Json{{"hfRepo", "org/"}, {"revision", kDescribeRev}}, bad_repo},
      {Json{{"hfRepo", "a/b/c"}, {"revision", kDescribeRev}}, bad_repo},
      {Json{{"hfRepo", "org/.."}, {"revision", kDescribeRev}}, bad_repo},
      {Json{{"hfRepo", "org/m m"}, {"revision", kDescribeRev}}, bad_repo},
      {Json{{"hfRepo", "org/m\xc3\xa9"}, {"revision", kDescribeRev}}, bad_repo},
      {Json{{"hfRepo", "org/m"}, {"revision", "main"}}, bad_rev},
      {Json{{"hfRepo", "org/m"}, {"revision", kDescribeRev + "0"}}, bad_rev},
      {Json{{"hfRepo", "org/m"}, {"revision", kDescribeRev.substr(0, 39) + "g"}}, bad_rev},
      {Json{{"hfRepo", "org/m"}, {"revision", kDescribeRev}, {"extra", 1}}, "bad payload: unknown field `extra`"},
      {Json{{"hfRepo", "org/m"}}, "bad payload: missing field `revision`"},
      {Json{{"hfRepo", "Org1/Model_2.v-3"}, {"revision", kDescribeRev}},
       "model Org1/Model_2.v-3 is not present in the primary cache: No such file or directory"},
      {Json{{"hfRepo", "org/m"}, {"revision", std::string(64, 'A')}},
       fmt::format("model org/m holds revision {}, not {}", kDescribeRev, std::string(64, 'A'))},
  };
  for (const auto& row : rows) {
    // The streamed text is evaluated only when the expectation fails, so the second describe()
    // call does not run for a passing row.
    EXPECT_TRUE(describe(row.payload).starts_with(row.expect_prefix)) << row.payload.dump() << " -> " << describe(row.payload);
  }
}

TEST_F(DescribeFiles, RevisionChecks) {
  // The requested revision in upper case matches the lower-case ref; the
  // snapshot path keeps the repository's spelling.
  make_repo();
  test::add_linked_file(repo(), kDescribeRev, "a.bin", "a");
  std::string upper = kDescribeRev;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  EXPECT_TRUE(describe(Json{{"hfRepo", "org/m"}, {"revision", upper}}).starts_with(R"({"version":1,)"));
  // The message gives the revision on disk first and the requested one second.
  EXPECT_EQ(describe(Json{{"hfRepo", "org/m"}, {"revision", kOther}}),
            fmt::format("model org/m holds revision {}, not {}", kDescribeRev, kOther));
  // A ref naming a snapshot that is not there, and a ref that is not exact.
  make_repo("half");
  // The ref is valid and equals the request, so the missing snapshot folder is the one thing left
  // to report.
  EXPECT_EQ(describe(Json{{"hfRepo", "org/half"}, {"revision", kDescribeRev}}), fmt::format("model org/half revision {} is incomplete", kDescribeRev));
  test::write_text(repo("ref") / "refs" / "main", "main");
  EXPECT_EQ(describe(Json{{"hfRepo", "org/ref"}, {"revision", kDescribeRev}}), "model org/ref has no complete exact revision");
  // A repository that is a link out of the hub.
  const fs::path outside = tmp_.path / "outside";
  // The link's target has a well-formed ref, so what is refused is the place the repository
  // resolves to and not its content.
  test::write_text(outside / "refs" / "main", kDescribeRev);
  fs::create_symlink(outside, repo("out"));
  EXPECT_EQ(describe(Json{{"hfRepo", "org/out"}, {"revision", kDescribeRev}}), "model repository resolves outside the primary cache");
}

// sha256sum's digest of a file.
std::string sha256sum(const fs::path& p) {
  test::ProcessOptions opts;
  opts.own_netns = false;
  auto r = test::run_process({"sha256sum", p.string()}, opts);
  // EXPECT rather than ASSERT, because a fatal assertion returns without a value and does not
  // compile in a function that returns a string.
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The tool prints 64 hexadecimal digits, then a separator and the file name; only the digits are
  // kept.
  return r.out.substr(0, 64);
}

TEST_F(DescribeFiles, ManifestMatchesSha256sumAndTheRootFormulaThenTheFastPath) {
  make_repo();
  test::add_linked_file(repo(), kDescribeRev, "config.json", "{}");
  // Three MiB in a subfolder: the file covers a relative path with a slash as well as content much
  // longer than the other entries.
  test::add_linked_file(repo(), kDescribeRev, "weights/b.bin", std::string(3 << 20, 'b'));
  test::write_text(snapshot() / "A-plain.txt", "plain file");
  test::write_text(snapshot() / ".gpuz.partial", "skipped");
  // Here the reserved name belongs to a folder, and the ordinary file x below it must be left out
  // as well. Folder d then contributes nothing to the manifest.
  test::write_text(snapshot() / "d" / ".gpuz.tmp" / "x", "skipped too");
  int hashed = 0;
  const std::string first = describe_m([&](const fs::path&) { ++hashed; });
  // Three files are described and three are hashed, so the two reserved entries are not even read
  // for hashing.
  EXPECT_EQ(hashed, 3);
  // Built by the test: name-byte order depth first, sha256sum digests, the root
  // over "{path}\n{sha}\n{size}\n" in path order.
  std::vector<std::pair<std::string, fs::path>> files = {
      {"A-plain.txt", snapshot() / "A-plain.txt"},
      {"config.json", snapshot() / "config.json"},
      {"weights/b.bin", snapshot() / "weights/b.bin"}};
  Json want_files = Json::array();
  std::string root_text;
  std::uint64_t total = 0;
  for (const auto& [rel, path] : files) {
    // file_size follows the snapshot link, so this is the size of the blob and not the length of
    // the link.
    const auto size = fs::file_size(path);
    const std::string sha = sha256sum(path);
    want_files.push_back(Json{{"path", rel}, {"sha256", sha}, {"size", size}});
    // For config.json, whose content is two bytes, this adds the path, the digest and 2, each
    // ended by a newline. The final newline belongs to the hashed text too.
    root_text += fmt::format("{}\n{}\n{}\n", rel, sha, size);
    // The three sizes are 10, 2 and 3145728 bytes, which makes a total of 3145740.
    total += size;
  }
  // The reply is compared as text, so the keys have to be inserted in the order in which the
  // command writes them.
  Json want = Json::object();
  want["version"] = 1;
  want["files"] = want_files;
  want["total_size"] = total;
  want["root_sha256"] = test::sha256_hex(root_text);
  EXPECT_EQ(first, want.dump());

  const fs::path marker = cache::weights::verification_marker_path(repo());
  // Fatal, since last_write_time below throws when the marker does not exist.
  ASSERT_TRUE(fs::exists(marker));
  const auto marker_time = fs::last_write_time(marker);
  hashed = 0;
  EXPECT_EQ(describe_m([&](const fs::path&) { ++hashed; }), first);
  EXPECT_EQ(hashed, 0) << "an unchanged snapshot is answered from the marker";
  // The fast path only reads the marker; an unchanged modification time shows that it was not
  // written again.
  EXPECT_EQ(fs::last_write_time(marker), marker_time);
  // A file added after the marker: hashed again.
  test::write_text(snapshot() / "new.txt", "new");
  // The marker is not used for part of a snapshot: one new file makes the three known files be
  // hashed again too, hence 4 rather than 1. The counter was still 0 from the call before.
  EXPECT_NE(describe_m([&](const fs::path&) { ++hashed; }), first);
  EXPECT_EQ(hashed, 4);
}

TEST_F(DescribeFiles, WalkRules) {
  make_repo();
  struct Row {
    std::string what;
    // Runs against an empty snapshot folder and adds just the entry that its row is about.
    std::function<void()> prepare;
    std::string expect;
  };
  const fs::path outside = tmp_.path / "outside.bin";
  test::write_text(outside, "outside");
  // Each refusal has one cause. The folder link stays inside the repository, so its type is at
  // fault and not its target's place. A backslash is an ordinary character in a Linux file name,
  // yet the path check rejects it. The FIFO has no writer, so a walk that opened it for a blocking
  // read would hang instead of reporting it.
  const std::vector<Row> rows = {
      {"only reserved names", [&] {
         test::write_text(snapshot() / ".gpuz.partial", "x");
         test::write_text(snapshot() / ".gpuz.dir" / "y", "y");
       },
       "model snapshot contains no transferable files"},
      {"link outside the repository", [&] { fs::create_symlink(outside, snapshot() / "out.bin"); },
       "model snapshot file \"out.bin\" resolves outside its repository"},
      {"link to a directory", [&] {
         // The link's relative target starts from snapshots/<revision>, so two steps up reach the
         // repository and its blobs folder.
         fs::create_directories(repo() / "blobs" / "dir");
         fs::create_symlink("../../blobs/dir", snapshot() / "dirlink");
       },
       "unsupported non-file model snapshot entry \"dirlink\""},
      {"backslash in a name", [&] { test::write_text(snapshot() / "a\\b", "x"); },
       "invalid model snapshot file path: expected a canonical relative path"},
      {"a FIFO", [&] { ::mkfifo((snapshot() / "pipe").c_str(), 0600); },
       "unsupported non-file model snapshot entry \"pipe\""},
  };
  for (const auto& row : rows) {
    std::error_code ec;
    // Emptied before each row, because an entry left from the row before could be reported first.
    // The ref is outside this folder and stays.
    fs::remove_all(snapshot(), ec);
    fs::create_directories(snapshot());
    row.prepare();
    EXPECT_EQ(describe_m(), row.expect) << row.what;
  }
  // A link into the blobs is described under its own path with the blob's content.
  fs::remove_all(snapshot());
  test::add_linked_file(repo(), kDescribeRev, "w.bin", "blob content");
  // The listing is called directly here because the command's reply does not show the resolved
  // target.
  auto listed = list_snapshot_files(repo(), snapshot());
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].path, "w.bin");
  // The helper names a blob after the digest of its content. Both sides are canonical, so a link
  // somewhere in the temporary path cannot make them differ.
  EXPECT_EQ((*listed)[0].target, fs::canonical(repo() / "blobs" / test::sha256_hex("blob content")));
  EXPECT_EQ((*listed)[0].size, 12u);
}

TEST_F(DescribeFiles, DepthAndFileCountLimits) {
  make_repo();
  fs::path deep = snapshot();
  // The file sits inside the 64th nested folder, the deepest place still accepted. The folder
  // added further down is the 65th and exceeds the limit.
  for (int i = 0; i < 64; ++i) deep /= "d";
  test::write_text(deep / "f", "deepest");
  auto listed = list_snapshot_files(repo(), snapshot());
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(listed->size(), 1u);
  test::write_text(deep / "d" / "f", "too deep");
  EXPECT_EQ(describe_m(), "model snapshot exceeds the maximum depth of 64");

  // The tree that is too deep has to go first, or its error would hide the result of the count
  // check.
  fs::remove_all(snapshot());
  fs::create_directories(snapshot() / "many");
  // Six-digit names from 000000 to 099999 sort the same by bytes as by number, so the first listed
  // entry is known. Each temporary stream creates an empty file and closes it at once.
  for (std::size_t i = 0; i < kSnapshotMaxFiles; ++i) {
    std::ofstream(snapshot() / "many" / fmt::format("{:06}", i));
  }
  listed = list_snapshot_files(repo(), snapshot());
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(listed->size(), kSnapshotMaxFiles);
  EXPECT_EQ(listed->front().path, "many/000000");
  // This is file number 100001, one more than the limit allows.
  std::ofstream(snapshot() / "many" / "100000");
  EXPECT_EQ(describe_m(), "model snapshot exceeds the limit of 100000 files");
}

TEST_F(DescribeFiles, AFileRewrittenWhileItIsHashedFailsThenSucceedsOnceTheWriterIsDone) {
  make_repo();
  test::add_linked_file(repo(), kDescribeRev, "a.bin", std::string(1 << 20, 'a'));
  // The hook changes the file between the walk and its hashing. Size and content stay the same, so
  // a check of the size alone would miss it; UTIME_OMIT leaves the access time as it was.
  const std::string changed = describe_m([](const fs::path& target) {
    // Same size, a new modification time: a writer rewriting the file in place.
    timespec times[2] = {{0, UTIME_OMIT}, {1000, 123}};
    ::utimensat(AT_FDCWD, target.c_str(), times, 0);
  });
  EXPECT_EQ(changed, "model file \"a.bin\" changed while it was hashed");
  // No marker may be left by a failed description, or the next call could answer from digests that
  // were not confirmed.
  EXPECT_FALSE(fs::exists(cache::weights::verification_marker_path(repo())));
  // Without the hook the file keeps its odd but stable modification time, and that is enough to
  // succeed: the time must not move during hashing, whatever its value.
  EXPECT_TRUE(describe_m().starts_with(R"({"version":1,)"));
}

TEST_F(DescribeFiles, ADeletionOfTheSameRepositoryWaitsForTheDescription) {
  make_repo();
  test::add_linked_file(repo(), kDescribeRev, "a.bin", "a");
  // Plays the deletion's side, with a handle for the same repository and the same kind of target
  // that the description has to lock.
  auto lock = cache::acquire_model_target_lock({"org/m", cache::ModelTargetKind::Primary});
  ASSERT_TRUE(lock);
  bool held_during_hash = false;
  // The flag starts as false and is set only inside the hook, so it also fails the test if no file
  // was hashed. An attempt that gets no lock means the description holds it.
  EXPECT_TRUE(describe_m([&](const fs::path&) { held_during_hash = !lock->try_lock().has_value(); })
                  .starts_with(R"({"version":1,)"));
  EXPECT_TRUE(held_during_hash);
  EXPECT_TRUE(lock->try_lock().has_value()) << "released with the reply";
}

}  // namespace
}  // namespace gpuz::modules::staging
