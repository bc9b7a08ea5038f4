/*
 * Checks three steps of guarding an embedded database during an app update: deciding whether to
 * snapshot it, copying its directory, and recovering when the update is rolled back. The plan
 * tests are a table of manifests and running images, each with the decision and text expected. The
 * snapshot and rollback tests use real directories in a temporary folder and tell them apart by
 * short marker texts in PG_VERSION. Docker is a fake that records its calls, and health verdicts
 * are scripted, so the tests can check the order of container commands, the number of probes and
 * which directory ended up where.
 */
#include "workloads/hostapp/database.hpp"

#include "support/docker/fake_docker.hpp"
#include "support/scoped.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>

namespace gpuz::workloads::appcontainer {
namespace {

namespace fs = std::filesystem;
using test::FakeDocker;

// Creates missing parent directories first, so a test can name a nested path directly. The stream
// is a temporary that closes at the end of its statement, so the text is on disk before the code
// under test looks for it. An existing file is replaced.
void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

ContainerInspection existing(const std::string& image) {
  ContainerInspection c;
  c.present = true;
  c.running = true;
  c.status = "running";
  c.image = image;
  return c;
}

// Each row changes one condition around a snapshot: container present, image changed, apply mode,
// external database, and where the database directory lies. The same directory tree serves all
// rows, since planning is expected to produce only a decision.
TEST(DatabasePlan, Rules) {
  test::TempDir tmp;
  const std::string root = (tmp.path / "data").string();
  const std::string with_db = root + "/pg";
  write_file(fs::path(with_db) / "PG_VERSION", "16\n");
  fs::create_directories(root + "/empty");
  // Looks like a real database but lies outside the data root. Its path starts with the same
  // characters as the root, so a plain string prefix test would accept "data2/pg" as being under
  // "data". PG_VERSION is written so that the row cannot be skipped merely for having no database.
  fs::create_directories(tmp.path / "data2" / "pg");
  write_file(tmp.path / "data2" / "pg" / "PG_VERSION", "16\n");

  using K = DatabasePlan::Kind;
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::map<std::string, std::string> secrets;
    ApplyMode mode;
    std::string running_image;
    // When false, the row's running_image is not used and a default-constructed inspection stands
    // for the absent container.
    bool present;
    K kind;
    std::string detail;  // pgdata or reason
  };
  // The braces are a placeholder for the refused path, filled in by the rows below. Because the
  // text is built at run time, those rows wrap it in fmt::runtime. The root appears with exactly
  // one trailing slash.
  const std::string outside = "the embedded database {} is not under the bind-mounted data root " + root +
                              "/: the host cannot copy it";
  // The image is compared with the manifest's "img:2": Apply with "img:2" running plans nothing,
  // with "img:1" running it plans a snapshot, while UpdateWithSnapshot takes one even for the same
  // image. A blank DATABASE_URL counts as unset, but one given as a secret counts as external
  // although its file does not exist. The dot-dot row resolves to the real database in root/pg and
  // is still refused, so the path is judged as written.
  const Case cases[] = {
      {"no container", {{"GPUZ_PGDATA", with_db}}, {}, ApplyMode::UpdateWithSnapshot, "img:2", false, K::None, ""},
      {"apply with the same image", {{"GPUZ_PGDATA", with_db}}, {}, ApplyMode::Apply, "img:2", true, K::None, ""},
      {"update with the same image", {{"GPUZ_PGDATA", with_db}}, {}, ApplyMode::UpdateWithSnapshot, "img:2", true,
       K::Snapshot, with_db},
      {"apply with a new image", {{"GPUZ_PGDATA", with_db}}, {}, ApplyMode::Apply, "img:1", true, K::Snapshot, with_db},
      {"data root from the env", {{"GPUZ_DATA_ROOT", " " + root + " "}}, {}, ApplyMode::Apply, "img:1", true, K::Skip,
       "no database yet in " + root + "/pgdata"},
      {"external database", {{"DATABASE_URL", "postgres://x"}, {"GPUZ_PGDATA", with_db}}, {}, ApplyMode::Apply,
       "img:1", true, K::Skip, "an external database is configured (DATABASE_URL): its backups are its operator's"},
      {"blank external database", {{"DATABASE_URL", "  "}, {"GPUZ_PGDATA", with_db}}, {}, ApplyMode::Apply, "img:1",
       true, K::Snapshot, with_db},
      {"external database as a secret", {{"GPUZ_PGDATA", with_db}}, {{"DATABASE_URL", "/nonexistent"}},
       ApplyMode::Apply, "img:1", true, K::Skip,
       "an external database is configured (DATABASE_URL): its backups are its operator's"},
      {"no database yet", {{"GPUZ_PGDATA", root + "/empty"}}, {}, ApplyMode::Apply, "img:1", true, K::Skip,
       "no database yet in " + root + "/empty"},
      {"relative", {{"GPUZ_PGDATA", "data/pg"}}, {}, ApplyMode::Apply, "img:1", true, K::Skip,
       fmt::format(fmt::runtime(outside), "data/pg")},
      {"dot-dot", {{"GPUZ_PGDATA", root + "/../data/pg"}}, {}, ApplyMode::Apply, "img:1", true, K::Skip,
       fmt::format(fmt::runtime(outside), root + "/../data/pg")},
      {"sibling with a common prefix", {{"GPUZ_PGDATA", root + "2/pg"}}, {}, ApplyMode::Apply, "img:1", true, K::Skip,
       fmt::format(fmt::runtime(outside), root + "2/pg")},
      {"default location", {}, {}, ApplyMode::Apply, "img:1", true, K::Skip,
       fmt::format(fmt::runtime(outside), "/var/lib/gpu-zorvane/pgdata")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Manifest m;
    m.image = "img:2";
    // The trailing slash checks that the root is normalised: rows name paths under the root
    // without it, and the messages must not show a double slash.
    m.dataRoot = root + "/";
    m.env = c.env;
    m.secretsRef = c.secrets;
    ContainerInspection current = c.present ? existing(c.running_image) : ContainerInspection{};
    auto plan = plan_database(m, current, c.mode);
    EXPECT_EQ(plan.kind, c.kind);
    // The detail column has two meanings: the database path for a snapshot, otherwise the reason.
    // For a plan of kind None it is empty, so that plan must carry no reason.
    EXPECT_EQ(plan.kind == K::Snapshot ? plan.pgdata : plan.reason, c.detail);
  }
}

// Leftovers exist under both the final and the partial name. The new snapshot must replace the old
// one completely: a copy merged into it would leave the file "stale" behind.
TEST(DatabaseSnapshot, ReplacesALeftoverSnapshot) {
  test::TempDir tmp;
  const std::string pgdata = (tmp.path / "pg").string();
  write_file(tmp.path / "pg" / "PG_VERSION", "16\n");
  write_file(tmp.path / "pg" / "base" / "1", "new rows");
  write_file(tmp.path / "pg.pre-update" / "stale", "old");
  write_file(tmp.path / "pg.pre-update.partial" / "half", "x");
  auto r = take_database_snapshot(pgdata);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->snapshot, pgdata + ".pre-update");
  EXPECT_EQ(test::slurp(tmp.path / "pg.pre-update" / "base" / "1"), "new rows");
  EXPECT_FALSE(fs::exists(tmp.path / "pg.pre-update" / "stale"));
  EXPECT_FALSE(fs::exists(tmp.path / "pg.pre-update.partial"));
}

TEST(DatabaseSnapshot, FailedCopyKeepsTheEarlierSnapshotAndNoPartial) {
  test::TempDir tmp;
  const std::string pgdata = (tmp.path / "pg").string();
  write_file(tmp.path / "pg" / "PG_VERSION", "16\n");
  // Version 15 marks the earlier snapshot, against 16 in the live database, so the last check can
  // tell whether the failed copy touched it.
  write_file(tmp.path / "pg.pre-update" / "PG_VERSION", "15\n");
  // A copy that writes part of its target and then fails.
  const auto cp = tmp.path / "cp";
  // The script takes its fourth argument as the copy's target, so it depends on the argument order
  // used by the snapshot code. It leaves a half-written directory for the cleanup to remove. The
  // blanks around "disk full" must be trimmed from the reported error.
  write_file(cp, "#!/bin/sh\nmkdir -p \"$4\" && echo part > \"$4/half\"\necho '  disk full  ' >&2\nexit 1\n");
  // A file written through a stream has no execute permission, and without it the script could not
  // be started.
  fs::permissions(cp, fs::perms::owner_all);
  auto r = take_database_snapshot(pgdata, cp.string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "copy of " + pgdata + " failed: disk full");
  EXPECT_FALSE(fs::exists(tmp.path / "pg.pre-update.partial"));
  EXPECT_EQ(test::slurp(tmp.path / "pg.pre-update" / "PG_VERSION"), "15\n");

  // A program that cannot be started gives a different error from one that ran and failed. Only
  // the prefix is compared, because the rest is the reason for the failed start.
  auto missing = take_database_snapshot(pgdata, (tmp.path / "no-cp").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().rfind("cannot run cp: ", 0), 0u) << missing.error();
}

TEST(DatabaseRecoveryNote, Text) {
  // An empty result adds nothing, not even a line break, so the note can be appended
  // unconditionally. In the second check the initialiser gives the text first and the outcome
  // second, while the note prints them the other way round.
  EXPECT_EQ(recovery_note({}), "");
  EXPECT_EQ(recovery_note({"it ran", "snapshot_restored"}), "\ndatabase recovery: snapshot_restored \u2014 it ran");
}

// Starts each test in the state after a failed update: a migrated database in place and the
// snapshot taken before it alongside. The marker in PG_VERSION follows a directory when it is
// moved, which shows what was restored and what was set aside.
class Rollback : public ::testing::Test {
 protected:
  void SetUp() override {
    pgdata = (tmp.path / "pg").string();
    write_file(tmp.path / "pg" / "PG_VERSION", "migrated");
    write_file(tmp.path / "pg.pre-update" / "PG_VERSION", "snapshot");
    snapshot = SnapshotRecord{pgdata, pgdata + ".pre-update"};
  }
  // A probe that gives the scripted verdicts in turn and counts its calls.
  HealthProbe scripted(std::vector<HealthVerdict> verdicts) {
    // The verdicts are copied into the closure, but the counter is reached through the fixture, so
    // the probe must not outlive the test.
    return [this, verdicts](const Manifest&, const std::string&) {
      // The last verdict repeats once the list is used up: with two verdicts, calls 1, 2 and 3
      // give entries 0, 1 and 1. An empty list makes size() - 1 wrap around, and at() then throws.
      return verdicts.at(std::min(probes++, verdicts.size() - 1));
    };
  }
  test::TempDir tmp;
  std::string pgdata;
  SnapshotRecord snapshot;
  std::size_t probes = 0;
  FakeDocker docker{"exit 0"};
  Manifest m;
};

// With no snapshot there is nothing to choose between, so the old container is renamed back and
// started without a probe. The failing verdict is scripted to show that it is not consulted.
TEST_F(Rollback, WithoutSnapshotOnlyPutsBack) {
  auto r = rollback_app_update(docker.cli(), "app", "app-old", true, true, std::nullopt, m, scripted({{true, "x"}}));
  EXPECT_EQ(r.text, "");
  EXPECT_EQ(r.outcome, "");
  EXPECT_EQ(probes, 0u);
  EXPECT_EQ(docker.calls(), (std::vector<std::vector<std::string>>{{"rename", "app-old", "app"}, {"start", "app"}}));
  EXPECT_EQ(test::slurp(tmp.path / "pg" / "PG_VERSION"), "migrated");
}

// The fifth argument is false here, meaning the previous container was not running. It must not be
// started just to test the database, so both the probe count and the list of start calls stay
// empty.
TEST_F(Rollback, StoppedPreviousStaysStopped) {
  auto r = rollback_app_update(docker.cli(), "app", "app-old", true, false, snapshot, m, scripted({{true, "x"}}));
  EXPECT_EQ(r.outcome, "previous_container_stopped");
  EXPECT_EQ(r.text, "the previous container is back, stopped as it was; the snapshot stays at " + snapshot.snapshot);
  EXPECT_TRUE(docker.calls_of({"start"}).empty());
  EXPECT_EQ(probes, 0u);
  EXPECT_EQ(test::slurp(tmp.path / "pg.pre-update" / "PG_VERSION"), "snapshot");
}

// The first probe passes, so the database keeps the writes made since the snapshot and no restore
// takes place.
TEST_F(Rollback, PreviousImageServesTheMigratedDatabase) {
  auto r = rollback_app_update(docker.cli(), "app", "app-old", true, true, snapshot, m, scripted({{false, "HTTP 200"}}));
  EXPECT_EQ(r.outcome, "previous_image_on_migrated_database");
  EXPECT_EQ(r.text, "the previous image serves the migrated database (HTTP 200); the snapshot stays at " +
                        snapshot.snapshot + ", unused");
  EXPECT_EQ(test::slurp(tmp.path / "pg" / "PG_VERSION"), "migrated");
}

TEST_F(Rollback, SnapshotRestoredAndEarlierSetAsideKept) {
  // An earlier rollback's migrated database is still set aside: it is not deleted.
  write_file(tmp.path / "pg.after-failed-update" / "PG_VERSION", "earlier");
  // The first verdict fails the previous image on the migrated data and triggers the restore; the
  // second accepts it on the snapshot.
  auto r = rollback_app_update(docker.cli(), "app", "app-old", true, true, snapshot, m,
                               scripted({{true, "HTTP 500"}, {false, "HTTP 200"}}));
  EXPECT_EQ(r.outcome, "snapshot_restored");
  EXPECT_EQ(test::slurp(tmp.path / "pg" / "PG_VERSION"), "snapshot");
  EXPECT_EQ(test::slurp(tmp.path / "pg.after-failed-update" / "PG_VERSION"), "earlier");
  // The migrated database went beside it, under a name of its own that the text gives.
  const std::string prefix = "the previous image failed on the migrated database (HTTP 500); the snapshot was restored "
                             "and it serves (HTTP 200) \u2014 writes since the snapshot are lost, the migrated database "
                             "is kept at ";
  ASSERT_EQ(r.text.rfind(prefix, 0), 0u) << r.text;
  // The path is the end of the message, so everything after the prefix is the directory name. Text
  // added behind it would break this step.
  const std::string aside = r.text.substr(prefix.size());
  EXPECT_EQ(aside.rfind(pgdata + ".after-failed-update.", 0), 0u) << aside;
  EXPECT_EQ(test::slurp(fs::path(aside) / "PG_VERSION"), "migrated");
  // The snapshot is moved into place rather than copied, so its old path is gone.
  EXPECT_FALSE(fs::exists(snapshot.snapshot));
  // The rename happens once. The second probe needs the container started on other data, hence the
  // extra stop and start.
  EXPECT_EQ(docker.calls(), (std::vector<std::vector<std::string>>{
                                {"rename", "app-old", "app"}, {"start", "app"}, {"stop", "app"}, {"start", "app"}}));
}

// Both probes fail. The set-aside name is free here, so the migrated database gets it without the
// extra suffix seen in the test above.
TEST_F(Rollback, FailsOnBoth) {
  auto r = rollback_app_update(docker.cli(), "app", "app-old", true, true, snapshot, m,
                               scripted({{true, "HTTP 500"}, {true, "timed out"}}));
  EXPECT_EQ(r.outcome, "rollback_failed");
  EXPECT_EQ(r.text, "the previous image fails on the migrated database (HTTP 500) and on the restored snapshot (timed "
                    "out); the migrated database is kept at " +
                        pgdata + ".after-failed-update");
  EXPECT_EQ(test::slurp(tmp.path / "pg.after-failed-update" / "PG_VERSION"), "migrated");
}

TEST_F(Rollback, SnapshotThatCannotBeMovedPutsTheDatabaseBack) {
  // The record still names the snapshot, but its directory is gone, which makes the move fail
  // after the first probe has already called for a restore.
  fs::remove_all(snapshot.snapshot);
  auto r = rollback_app_update(docker.cli(), "app", "app-old", true, true, snapshot, m, scripted({{true, "HTTP 500"}}));
  EXPECT_EQ(r.outcome, "rollback_failed");
  EXPECT_EQ(r.text.rfind("the previous image fails on the migrated database (HTTP 500) and the snapshot at " +
                             snapshot.snapshot + " could not be restored: cannot move the snapshot into place: ",
                         0),
            0u)
      << r.text;
  EXPECT_EQ(test::slurp(tmp.path / "pg" / "PG_VERSION"), "migrated");
  // With no snapshot in place there is nothing new to test, so no second probe follows.
  EXPECT_EQ(probes, 1u);
}

}  // namespace
}  // namespace gpuz::workloads::appcontainer
