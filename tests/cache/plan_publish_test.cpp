/*
 * Tests publishing a plan: staged files move into a repository's snapshot directory, and then
 * refs/main names the new revision. A Fixture supplies the paths in a temporary directory, stage()
 * fills the staging side, and own() writes the record that lets an existing repository be written.
 * Most tests go through publish(), which waits for the asynchronous call. The kill test runs the
 * checking and committing steps directly in a forked child, then uses publish() to finish what the
 * child left.
 */
#include "cache/plan_publish.hpp"

#include "support/standins/hub_fixture.hpp"
#include "cache/layout.hpp"
#include "support/scoped.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <poll.h>
#include <random>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace gpuz;
using namespace gpuz::cache;
namespace fs = std::filesystem;

namespace {

// The two revisions differ in every character, so a ref holding a mixture of both would equal
// neither.
const std::string kOldPlan = std::string(40, 'a');
const std::string kNew = std::string(40, 'b');

Result<void, std::string> publish(const fs::path& repo, const std::string& rev, const fs::path& staging,
                                  std::vector<PlannedFile> files) {
  return block_on(publish_planned_files(repo, rev, staging, std::move(files)));
}

// The paths are built from dir, so dir has to stay the first member. Nothing is created here
// beyond the temporary directory: a test that calls neither stage() nor own() starts with no
// staging directory and no repository.
struct Fixture {
  test::TempDir dir;
  fs::path repo = dir.path / "hub" / "models--o--n";
  fs::path staging = dir.path / "hub" / ".staging-tmp" / "models--o--n" / kNew;
  fs::path snapshot = repo / "snapshots" / kNew;

  void stage(const std::string& rel, const std::string& content) { test::write_text(staging / rel, content); }
  // Without this record an existing repository is refused as not owned, which the first refusal
  // row checks.
  void own() { test::write_text(repo_lock_path(repo), build_repo_lock_record("o/n", kNew, "node", "peer")); }
};

}  // namespace

TEST(PublishPlannedFiles, PublishesIntoANewRepository) {
  Fixture f;
  // own() is not called: a repository that does not exist yet needs no ownership record.
  f.stage("config.json", "{}");
  f.stage("sub/dir/w.bin", "0123456789");
  // Planned sizes must equal the staged ones: "{}" is 2 bytes and the digits are 10.
  auto r = publish(f.repo, kNew, f.staging, {{"config.json", 2}, {"sub/dir/w.bin", 10}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(test::slurp(f.repo / "refs/main"), kNew);
  EXPECT_FALSE(fs::exists(f.repo / "refs" / ".main.gpuz-publish"));
  EXPECT_EQ(test::slurp(f.snapshot / "sub/dir/w.bin"), "0123456789");
  EXPECT_FALSE(fs::exists(f.staging));
  EXPECT_EQ(resolve_repo_revision(f.repo), kNew);
}

TEST(PublishPlannedFiles, RefusalsChangeNothing) {
  struct Row {
    std::string name;
    std::function<void(Fixture&)> setup;
    std::vector<PlannedFile> plan;
    std::string error;
  };
  // Each row breaks one rule and gives the exact error. Where a good file "a" comes before a bad
  // entry, as with "gone", the snapshot must still not appear, so all checks have to come before
  // the first move.
  const std::vector<Row> rows = {
      {"existing repository without marker",
       [](Fixture& f) {
         fs::create_directories(f.repo);
         f.stage("a", "12");
       },
       {{"a", 2}},
       "refusing to write into a model cache not owned by GPU Zorvane"},
      {"destination of another size",
       [](Fixture& f) {
         f.own();
         f.stage("a", "123456789012");
         // The staged "b" has the wrong size too, 1 byte instead of 12, but the expected error is
         // about the 10 bytes at the destination.
         f.stage("b", "1");
         test::write_text(f.snapshot / "b", "0123456789");
       },
       {{"a", 12}, {"b", 12}},
       "publish conflict: destination file b is 10 bytes, expected 12"},
      {"destination is a link to a correct file",
       [](Fixture& f) {
         f.own();
         f.stage("a", "12");
         // The link's target has the planned 2 bytes, so a check that followed links would accept
         // it.
         test::write_text(f.dir.path / "good", "12");
         fs::create_directories(f.snapshot);
         fs::create_symlink(f.dir.path / "good", f.snapshot / "a");
       },
       {{"a", 2}},
       "publish conflict: destination file a is not a regular file"},
      {"destination is a directory",
       [](Fixture& f) {
         f.own();
         f.stage("a", "12");
         fs::create_directories(f.snapshot / "a");
       },
       {{"a", 2}},
       "publish conflict: destination file a is not a regular file"},
      {"staged file missing",
       [](Fixture& f) { f.stage("a", "12"); },
       {{"a", 2}, {"gone", 3}},
       "inspect publish source gone before publication: No such file or directory"},
      {"staged file of another size",
       [](Fixture& f) { f.stage("a", "123"); },
       {{"a", 2}},
       "publish source a is not an exact regular file"},
      {"staged link",
       [](Fixture& f) {
         // Again the target has the right size; only looking at the link itself reveals the
         // mismatch.
         test::write_text(f.dir.path / "elsewhere", "12");
         fs::create_directories(f.staging);
         fs::create_symlink(f.dir.path / "elsewhere", f.staging / "a");
       },
       {{"a", 2}},
       "publish source a is not an exact regular file"},
      {"dot-dot path",
       [](Fixture& f) { f.stage("a", "12"); },
       {{"a", 2}, {"../escape", 1}},
       "invalid published model file path: expected a canonical relative path"},
  };
  for (const auto& row : rows) {
    Fixture f;
    row.setup(f);
    // Some rows create the snapshot directory themselves, so the test is that its existence does
    // not change, not that it is absent.
    bool had_snapshot = fs::exists(f.snapshot);
    auto r = publish(f.repo, kNew, f.staging, row.plan);
    ASSERT_FALSE(r.ok()) << row.name;
    EXPECT_EQ(r.error(), row.error) << row.name;
    EXPECT_EQ(fs::exists(f.snapshot), had_snapshot) << row.name;
    // No row creates refs, so finding it would mean the publication had got as far as the ref.
    EXPECT_FALSE(fs::exists(f.repo / "refs")) << row.name;
    EXPECT_TRUE(fs::exists(f.staging)) << row.name;
  }
}

TEST(PublishPlannedFiles, AlreadyPublishedFilesStillMoveTheRef) {
  Fixture f;
  f.own();
  test::write_text(f.repo / "refs/main", kOldPlan);
  test::write_text(f.snapshot / "a", "12");
  test::write_text(f.snapshot / "b/c", "345");
  // Staging is empty: both files already sit in the snapshot at their planned sizes, 2 and 3
  // bytes, so missing sources are no error and only the ref has to move.
  fs::create_directories(f.staging);
  auto r = publish(f.repo, kNew, f.staging, {{"a", 2}, {"b/c", 3}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(test::slurp(f.repo / "refs/main"), kNew);
  EXPECT_FALSE(fs::exists(f.staging));
  // A link planted at the temporary ref's name is replaced, never written through.
  test::write_text(f.dir.path / "victim", "precious");
  fs::create_symlink(f.dir.path / "victim", f.repo / "refs" / ".main.gpuz-publish");
  // The first publication removed the staging directory, so the second needs a new one.
  fs::create_directories(f.staging);
  auto again = publish(f.repo, kNew, f.staging, {{"a", 2}});
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(test::slurp(f.dir.path / "victim"), "precious");
  // Renaming the planted link into place would leave refs/main itself a link.
  EXPECT_FALSE(fs::is_symlink(f.repo / "refs/main"));
  EXPECT_EQ(test::slurp(f.repo / "refs/main"), kNew);
}

// A child publishes 200 files and is killed at a random moment, 20 times over:
// refs/main is always absent, the old revision or exactly the new one, and
// publishing the same plan again completes.
TEST(PublishPlannedFiles, SurvivesKillAtAnyMoment) {
  // The fixed seed repeats the delays, though scheduling still varies where each kill lands.
  std::mt19937 rng(12345);
  constexpr int kFiles = 200;
  int killed_mid_way = 0;
  for (int round = 0; round < 20; ++round) {
    Fixture f;
    // Parity chooses whether an old revision exists and round % 4 chooses the timing, so four
    // consecutive rounds cover every combination.
    bool with_old = round % 2 == 0;
    f.own();
    if (with_old) {
      test::write_text(f.repo / "refs/main", kOldPlan);
      test::write_text(f.repo / "snapshots" / kOldPlan / "x", "old");
    }
    std::vector<PlannedFile> plan;
    for (int i = 0; i < kFiles; ++i) {
      std::string rel = fmt::format("d{}/f{:03}.bin", i % 7, i);
      std::string content = fmt::format("content of file {}", i);
      f.stage(rel, content);
      plan.push_back({rel, content.size()});
    }
    // The directory must exist to be watched, and the watch is set before the fork so that an
    // early event is queued, not lost.
    fs::create_directories(f.repo / "refs");
    int ino = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(ino, 0);
    ASSERT_GE(inotify_add_watch(ino, (f.repo / "refs").c_str(), IN_CREATE | IN_OPEN | IN_MOVED_TO), 0);

    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child leaves through _exit, since returning would run the rest of the test and its
    // destructors a second time.
    if (pid == 0) {
      // The checks and the commit, synchronously: a forked child has no pool threads.
      auto moves = prepare_publication(f.repo, kNew, f.staging, plan);
      if (moves) (void)commit_published_files(f.repo, kNew, *moves);
      ::_exit(moves ? 0 : 1);
    }
    // Half the rounds are timed from the first event in "refs" (the next ref being
    // written), half from the start (the file moves and syncs).
    if (round % 4 < 2) {
      struct pollfd p{ino, POLLIN, 0};
      ::poll(&p, 1, 5000);
      // Up to 300 microseconds after the event, against up to 20000 from the start in the other
      // branch, because writing the ref is short beside moving 200 files.
      std::uniform_int_distribution<int> d(0, 300);
      ::usleep(static_cast<useconds_t>(d(rng)));
    } else {
      std::uniform_int_distribution<int> d(0, 20000);
      ::usleep(static_cast<useconds_t>(d(rng)));
    }
    ::kill(pid, SIGKILL);
    // Waiting also guarantees that the child is gone before the repository is inspected.
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(ino);
    // A child that reached _exit before the signal does not count as killed.
    if (WIFSIGNALED(status)) ++killed_mid_way;

    std::error_code ec;
    if (fs::exists(f.repo / "refs/main", ec)) {
      std::string ref = test::slurp(f.repo / "refs/main");
      EXPECT_TRUE(ref == kNew || (with_old && ref == kOldPlan)) << "round " << round << ": " << ref;
    }
    // After a kill some files may be in the snapshot and the rest still in staging; the same plan
    // must accept both.
    auto r = publish(f.repo, kNew, f.staging, plan);
    ASSERT_TRUE(r.ok()) << "round " << round << ": " << r.error();
    EXPECT_EQ(test::slurp(f.repo / "refs/main"), kNew);
    // Steps of 37 sample files 0, 37, 74, 111, 148 and 185.
    for (int i = 0; i < kFiles; i += 37) {
      EXPECT_EQ(test::slurp(f.snapshot / plan[static_cast<std::size_t>(i)].rel_path), fmt::format("content of file {}", i));
    }
  }
  // The timing is random, but a run in which no child was ever caught mid-way
  // would prove nothing.
  EXPECT_GT(killed_mid_way, 0);
}
