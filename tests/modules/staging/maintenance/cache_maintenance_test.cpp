// Cache maintenance on real hub trees: the unowned-model audit, the three local
// deletions with their refusals, quantisation-group deletion with refs repair and
// blob accounting, the origin deletion on a mounted path, the workload census on
// both runtimes, and "cmd:evict_stale" with the controller answering the advice.
#include "modules/staging/maintenance/deletions.hpp"
#include "modules/staging/maintenance/eviction.hpp"
#include "modules/staging/maintenance/unowned_audit.hpp"

#include "base/task.hpp"
#include "connection/dispatch.hpp"
#include "workloads/image_use.hpp"
#include "cache/events.hpp"
#include "support/standins/hub_fixture.hpp"
#include "cache/layout.hpp"
#include "workloads/process/supervision.hpp"
#include "cache/weights/verify.hpp"
#include "support/docker/fake_docker_client.hpp"
#include "support/modules/module_fixture.hpp"
#include "support/scoped.hpp"
#include "support/standins/scripted_unix_server.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

namespace gpuz::modules::staging {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Two to the power of 30. The sizes called sizeGb and freedGb in the replies are counted in this
// unit, as the expected values below show.
constexpr std::uint64_t kGiB = 1073741824;
const std::string kRevA(40, 'a');
const std::string kRevB(40, 'b');

// A blob of `bytes` (sparse) named after `tag`, linked from the snapshot of `rev`.
void add_sparse_file(const fs::path& repo, const std::string& rev, const std::string& rel, std::uint64_t bytes,
                     const std::string& tag) {
  // The blob's name comes from the tag and not from its content. Two calls with the same tag
  // therefore link to one shared blob, which the tests on blob accounting rely on.
  const std::string sha = test::sha256_hex(tag);
  const fs::path blob = repo / "blobs" / sha;
  // A blob that already exists keeps its size, and the bytes argument of the later call has no
  // effect.
  if (!fs::exists(blob)) {
    test::write_text(blob, "");
    // Growing an empty file leaves a hole, so a blob reports gigabytes while using next to no disk
    // space.
    fs::resize_file(blob, bytes);
  }
  const fs::path link = repo / "snapshots" / rev / rel;
  fs::create_directories(link.parent_path());
  // Two steps lead from snapshots/<revision> to the repository, and each slash in the relative
  // name adds one more. For q4/x.gguf the link starts with ../../../blobs/.
  std::string up = "../../";
  for (char c : rel)
    if (c == '/') up += "../";
  fs::create_symlink(up + "blobs/" + sha, link);
}

void set_mtime(const fs::path& p, std::int64_t secs) {
  // Access and modification time both get whole seconds. On a repository folder this has to come
  // after its files are added, because creating an entry directly inside the folder sets its
  // modification time again.
  struct timeval tv[2] = {{secs, 0}, {secs, 0}};
  ::utimes(p.c_str(), tv);
}

void clear_process_table() {
  // The table is shared by the whole process, so an entry left by one test would count as a
  // running workload in the next. Its mutex has to be held for any access.
  std::lock_guard lk(workloads::process_workload_table().m);
  workloads::process_workload_table().entries.clear();
}

// A running process workload whose arguments are `args`.
void add_running_workload(std::vector<std::string> args) {
  workloads::ProcessWorkload w;
  w.child = std::make_shared<workloads::EngineChild>(999999);
  w.spawn.program = "/usr/bin/engine";
  w.spawn.args = std::move(args);
  std::lock_guard lk(workloads::process_workload_table().m);
  // The key is fixed, so a second call replaces the earlier workload instead of adding another
  // one.
  workloads::process_workload_table().entries["process-test"] = std::move(w);
}

// Each test gets a cache with an empty hub, a manifest and an empty workload table, on the process
// runtime. Tests add repositories with add_repo(), run one command through run(), then check the
// files on disk, the reply, and the messages that sent_types() collects.
class CacheMaintenance : public ::testing::Test {
 protected:
  void SetUp() override {
    // With this value the check for models in use reads the process table filled by
    // add_running_workload(). The Docker tests remove it again to reach the container engine.
    env_.set("GPUZ_ENGINE_RUNTIME", "process");
    clear_process_table();
    cache_ = dir_.path / "cache";
    hub_ = cache_ / "hub";
    fs::create_directories(hub_);
    write_manifest(false);
    ModuleContext c = *fx_.ctx;
    c.config.paths.manifest_path = dir_.path / "manifest.json";
    c.config.paths.runtime_dir = dir_.path / "run";
    ctx_ = std::make_shared<const ModuleContext>(std::move(c));
  }
  void TearDown() override { clear_process_table(); }

  void write_manifest(bool allow_unmanaged, const std::string& origin = "") {
    // The optional parts are appended after cacheDisks, each with its own leading comma, and the
    // closing brace is added when the file is written. Any combination of the two options is
    // therefore valid JSON.
    std::string m = R"({"schemaVersion":2,"image":"","dataRoot":"/data","cacheDisks":[{"hostPath":")" +
                    cache_.string() + R"("}])";
    if (allow_unmanaged) m += R"(,"eviction":{"allowUnmanaged":true})";
    if (!origin.empty()) m += R"(,"sharedOrigin":{"kind":"path","hostPath":")" + origin + R"("})";
    test::write_text(dir_.path / "manifest.json", m + "}");
  }

  // A repository with one sparse weight file of `gib` GiB and the given markers.
  fs::path add_repo(const std::string& id, bool owned, std::uint64_t gib = 1, bool with_revision = true) {
    // Ownership and verification are files beside the repository folder and not inside it.
    // Removing the folder does not remove them, so the deletion tests check each one separately.
    const fs::path repo = hub_ / cache::hub_repo_dir_name(id);
    if (with_revision) test::write_text(repo / "refs" / "main", kRevA);
    // The id doubles as the tag, so every repository has a blob of its own. The snapshot folder is
    // made even when with_revision is false; only the ref is missing then.
    add_sparse_file(repo, kRevA, "model.safetensors", gib * kGiB, id);
    if (owned) test::write_text(cache::repo_lock_path(repo), "{}");
    test::write_text(cache::weights::verification_marker_path(repo), "ok");
    return repo;
  }

  ModuleResult run(awaitable<ModuleResult> command) { return block_on(std::move(command)); }

  // The types of the messages the controller received so far.
  std::vector<std::string> sent_types() {
    std::vector<std::string> out;
    // Empties the queue, so a second call returns only what arrived in between. The payload of the
    // latest models event is kept in last_models_event_ and survives later calls that find
    // nothing.
    while (auto m = fx_.rx().try_receive()) {
      out.push_back(m->type);
      if (m->type == "worker:models_event") last_models_event_ = m->payload;
    }
    return out;
  }

  test::EnvGuard env_;
  test::TempDir dir_;
  test::ContextFixture fx_;
  std::shared_ptr<const ModuleContext> ctx_;
  fs::path cache_, hub_;
  Json last_models_event_;
};

std::string failure_of(const ModuleResult& r) {
  // An unexpected success becomes text as well, so comparing it with the expected refusal fails
  // and shows the reply.
  if (r) return "success: " + r->dump();
  return r.error().text();
}

TEST_F(CacheMaintenance, AuditListsUnownedAndBrokenPrivateRepositoriesInNameOrder) {
  // The repositories are added out of alphabetical order, so the sorted result cannot come from
  // the order of creation.
  add_repo("zeta/unowned", false, 2);
  add_repo("gpuz/broken", true, 1, false);  // owned, but no revision: its identity cannot be checked
  add_repo("org/owned", true);
  add_repo("alpha/plain", false, 1);
  const fs::path elsewhere = dir_.path / "elsewhere";
  fs::create_directories(elsewhere);
  // A link with a valid repository name must not be listed, even though it leads to a folder.
  fs::create_directory_symlink(elsewhere, hub_ / "models--link--repo");
  fs::create_directories(hub_ / "models--");  // no repository id
  // Set last, after the tree is complete. The reply gives milliseconds, so 1700000000 seconds
  // appear as 1700000000000.
  set_mtime(hub_ / "models--alpha--plain", 1700000000);

  const auto r = run(list_unowned_models(*ctx_));
  ASSERT_TRUE(r) << failure_of(r);
  const Json& models = (*r)["models"];
  ASSERT_EQ(models.size(), 3u) << r->dump();
  EXPECT_EQ(models[0]["hfRepo"], "alpha/plain");
  EXPECT_EQ(models[1]["hfRepo"], "gpuz/broken");
  EXPECT_EQ(models[2]["hfRepo"], "zeta/unowned");
  // Comparing the dumped text also fixes the order of the keys and the form of the numbers, such
  // as 1.0 for one GiB.
  EXPECT_EQ(models[0].dump(), Json({{"hfRepo", "alpha/plain"},
                                    {"revision", kRevA},
                                    {"path", (hub_ / "models--alpha--plain").string()},
                                    {"sizeGb", 1.0},
                                    {"lastModifiedAt", 1700000000000},
                                    {"reason", "unowned"}})
                                  .dump());
  EXPECT_TRUE(models[1]["revision"].is_null());
  EXPECT_EQ(models[1]["reason"], "private_identity_invalid");
  EXPECT_EQ(models[2]["sizeGb"], 2.0);
  // The listed sizes are 1, 1 and 2. The owned org/owned has a GiB too but is not part of the sum.
  EXPECT_EQ((*r)["totalGb"], 4.0);
}

TEST_F(CacheMaintenance, AuditOfAMissingHubIsEmpty) {
  // A hub that does not exist is not an error but an empty listing with a total of 0.0.
  fs::remove_all(hub_);
  const auto r = run(list_unowned_models(*ctx_));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->dump(), R"({"models":[],"totalGb":0.0})");
}

TEST_F(CacheMaintenance, DeleteUnownedRefusesWhatIsNotAnUnusedUnownedRepository) {
  const fs::path owned = add_repo("org/owned", true);
  const fs::path used = add_repo("org/used", false);
  const fs::path plain = add_repo("org/plain", false);
  // The alias leads to a repository that could be deleted, so following the link would remove
  // org/plain. The command has to judge the selected entry itself.
  fs::create_directory_symlink(plain, hub_ / "models--org--alias");
  fs::create_directories(hub_ / "models--");
  // Has a proper model folder name but lies next to the cache, so only its location can be the
  // reason for the refusal.
  const fs::path outside = dir_.path / "models--org--outside";
  fs::create_directories(outside);
  add_running_workload({"--model", "org/used"});
  struct Row {
    Json payload;
    std::string expect;
  };
  // A missing path or one that is not text gets the bare message, while a blank text gets one with
  // a code in front. The string holding the NUL is built with an explicit length, because the
  // usual constructor would stop at that character. Cut off there, the path would name org/plain,
  // which can be deleted.
  const std::vector<Row> rows = {
      {Json::object(), "path is required"},
      {Json{{"path", 7}}, "path is required"},
      {Json{{"path", "  "}}, "unowned_path_required: path is required"},
      {Json{{"path", (hub_ / "models--org--gone").string()}}, "unowned_path_unavailable: No such file or directory"},
      {Json{{"path", (hub_ / "models--org--alias").string()}},
       "unowned_path_not_directory: selected path is not a model directory"},
      {Json{{"path", (plain / "snapshots").string()}},
       "unowned_path_outside_primary: selected path is not in the primary hub"},
      {Json{{"path", outside.string()}}, "unowned_path_outside_primary: selected path is not in the primary hub"},
      {Json{{"path", (hub_ / "models--").string()}},
       "unowned_path_not_model: selected directory is not a models--* entry"},
      {Json{{"path", owned.string()}}, "unowned_model_owned: model has a .gpuz.lock marker"},
      {Json{{"path", used.string()}}, "unowned_model_in_use: model is referenced by a running workload"},
      {Json{{"path", plain.string() + std::string("\0/x", 3)}}, "path must not contain a NUL character"},
  };
  for (const auto& row : rows) {
    const auto r = run(delete_unowned_model(row.payload, *ctx_));
    EXPECT_EQ(failure_of(r), row.expect) << row.payload.dump();
  }
  // Checked after all rows together: no refusal may have removed part of a tree, and none may have
  // sent a message.
  EXPECT_TRUE(fs::exists(owned / "blobs"));
  EXPECT_TRUE(fs::exists(used / "blobs"));
  EXPECT_TRUE(fs::exists(plain / "blobs"));
  EXPECT_TRUE(sent_types().empty());
}

TEST_F(CacheMaintenance, DeleteUnownedByPathRemovesTreeAndMarkersThenPublishes) {
  const fs::path repo = add_repo("org/stray", false, 3);
  // The inventory is taken while the repository is still there, so the deletion has a known entry
  // to report as removed. One models event is expected for the two calls together.
  block_on(cache::refresh_model_inventory(cache::primary_cache_dir_for_manifest(ctx_->config.paths.manifest_path)));
  // The path takes a detour through the parent folder. It is accepted because it resolves into the
  // hub, and the reply carries the resolved path and not the text that was sent.
  const auto r = run(delete_unowned_model(Json{{"path", (hub_ / ".." / "hub" / "models--org--stray").string()}}, *ctx_));
  ASSERT_TRUE(r) << failure_of(r);
  EXPECT_EQ(r->dump(), Json({{"path", fs::canonical(hub_).string() + "/models--org--stray"}, {"freedGb", 3.0}}).dump());
  EXPECT_FALSE(fs::exists(repo));
  EXPECT_FALSE(fs::exists(cache::weights::verification_marker_path(repo)));
  ASSERT_EQ(sent_types(), std::vector<std::string>{"worker:models_event"});
  EXPECT_EQ(last_models_event_["reason"], "removed");
}

// An ownership marker normally blocks this command, as org/owned shows in the refusal table. Here
// the private repository has no revision, the audit lists it as invalid, and so the deletion goes
// ahead and takes the marker with it.
TEST_F(CacheMaintenance, BrokenPrivateModelIsDeletableByPath) {
  const fs::path repo = add_repo("gpuz/broken", true, 1, false);
  const auto r = run(delete_unowned_model(Json{{"path", repo.string()}}, *ctx_));
  ASSERT_TRUE(r) << failure_of(r);
  EXPECT_FALSE(fs::exists(repo));
  EXPECT_FALSE(fs::exists(cache::repo_lock_path(repo)));
}

TEST_F(CacheMaintenance, DeleteCachedModelRefusalsAndMissingRepository) {
  add_repo("org/unowned", false);
  const fs::path used = add_repo("org/used", true);
  // A plain file stands where the repository folder would be, which is a different refusal from a
  // repository that is missing.
  test::write_text(hub_ / "models--org--file", "not a directory");
  // The model is named inside a KEY=value argument, and that must count as a use just like a
  // separate argument does.
  add_running_workload({"MODEL=org/used"});
  const fs::path idle = add_repo("org/idle", true);
  // The length 10 covers the eight characters of org/idle, the NUL and the x. Without an explicit
  // length the string would end at the NUL and the row would ask for a valid deletion.
  const std::vector<std::pair<Json, std::string>> rows = {
      {Json::object(), "repoId is required"},
      // The text before the NUL names a repository the lock and checks never saw.
      {Json{{"repoId", std::string("org/idle\0x", 10)}}, "repoId must not contain a NUL character"},
      {Json{{"repoId", " "}}, "cached_repo_required: a repo id is required"},
      {Json{{"repoId", "org/file"}}, "cached_path_not_directory: not a model directory"},
      {Json{{"repoId", "org/unowned"}}, "cached_model_unowned: model has no .gpuz.lock marker; use the unowned-model audit"},
      {Json{{"repoId", "org/used"}}, "cached_model_in_use: model is referenced by a running workload"},
  };
  for (const auto& [payload, expect] : rows) EXPECT_EQ(failure_of(run(delete_cached_model(payload, *ctx_))), expect) << payload;
  EXPECT_TRUE(fs::exists(used / "blobs"));
  // This repository is owned and unused, so it would have gone if the text before the NUL had been
  // taken as the id.
  EXPECT_TRUE(fs::exists(idle / "blobs"));
  EXPECT_TRUE(fs::exists(cache::repo_lock_path(idle)));
  EXPECT_TRUE(sent_types().empty());

  // Not on disk: a stray ownership marker goes and nothing else happens.
  const fs::path gone = hub_ / "models--org--gone";
  // No repository folder is created, only the marker beside the place where it would be. The
  // command answers with that path and 0.0 instead of failing.
  test::write_text(cache::repo_lock_path(gone), "{}");
  const auto r = run(delete_cached_model(Json{{"repoId", "org/gone"}}, *ctx_));
  ASSERT_TRUE(r) << failure_of(r);
  EXPECT_EQ(r->dump(), Json({{"path", gone.string()}, {"freedGb", 0.0}}).dump());
  EXPECT_FALSE(fs::exists(cache::repo_lock_path(gone)));
}

TEST_F(CacheMaintenance, DeleteCachedModelKeepsTheVerificationMarker) {
  const fs::path repo = add_repo("org/staged", true, 2);
  const auto r = run(delete_cached_model(Json{{"repoId", "org/staged"}}, *ctx_));
  ASSERT_TRUE(r) << failure_of(r);
  EXPECT_EQ((*r)["freedGb"], 2.0);
  EXPECT_FALSE(fs::exists(repo));
  EXPECT_FALSE(fs::exists(cache::repo_lock_path(repo)));
  // Differs from the deletion of an unowned model, which removes this marker together with the
  // tree.
  EXPECT_TRUE(fs::exists(cache::weights::verification_marker_path(repo)));
}

// A repository whose status cannot be read (here: the hub is closed to the user
// the deletion runs as) may still be there; it must not count as missing.
TEST_F(CacheMaintenance, UnreadableRepositoryIsNotTakenForMissing) {
  const fs::path repo = add_repo("org/hidden", true);
  // Takes away the right to look up names in the hub. Root passes permission checks regardless of
  // the mode, so the lookup has to be made by a process with another user id.
  fs::permissions(hub_, fs::perms::none);
  // The identity is changed in a child, because a process that gives up root in all three ids
  // cannot return to it and the remaining tests would run as nobody.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child reports through its exit code, as its own assertions would not reach the parent. It
  // leaves with _exit, so the fixture's destructors do not run twice and remove the temporary
  // folder under the parent. The group is changed before the user, since the right to change
  // groups is lost with the user id.
  if (pid == 0) {
    // As nobody, which cannot look into a mode-000 hub.
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(3);
    struct stat st {};
    // Confirms the starting point first. If the status could be read, or failed for another
    // reason, the result below would say nothing about unreadable repositories.
    if (::lstat(repo.c_str(), &st) == 0 || errno != EACCES) ::_exit(4);
    auto r = cached_repo_state(repo, "cached_delete_failed");
    // The state must be an error that carries the caller's code and the system's text, not an
    // answer that the repository is absent.
    const bool refused = !r && r.error().starts_with("cached_delete_failed: Permission denied");
    ::_exit(refused ? 0 : 5);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Opened again before the checks, so that the tree can be inspected and cleaned up whatever the
  // child reported.
  fs::permissions(hub_, fs::perms::owner_all);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "3: cannot become nobody, 4: lstat not refused, 5: taken for missing";
  EXPECT_TRUE(fs::exists(repo / "blobs"));
  EXPECT_TRUE(fs::exists(cache::repo_lock_path(repo)));
}

// One repository with two quantisation groups in the snapshots the row asks for.
struct GroupRow {
  const char* what;
  bool a_keeps_a_file;  // kRevA holds a Q8 file besides the group
  bool has_b;           // a second snapshot kRevB with the group and a config file
  // The expected content of refs/main after the deletion; an empty text means that the file itself
  // must be gone.
  std::string expect_ref;  // "" : removed
};

TEST_F(CacheMaintenance, GroupDeletionRemovesFilesBlobsEmptySnapshotsAndRepairsRefs) {
  // The rows cover the three possible fates of the ref. It goes when no snapshot is left, stays
  // when the snapshot it names still holds a file, and moves to the surviving snapshot when its
  // own was emptied.
  const std::vector<GroupRow> rows = {
      {"only snapshot emptied: it and refs/main go", false, false, ""},
      {"named snapshot keeps other files: refs stay", true, false, kRevA},
      {"named snapshot emptied: refs name the other one", false, true, kRevB},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const fs::path repo = hub_ / "models--org--gguf";
    fs::remove_all(repo);
    std::vector<std::string> revs = {kRevA};
    if (row.has_b) revs.push_back(kRevB);
    // Both snapshots link to the same two blobs through equal tags. A blob may go only after the
    // links in every snapshot are removed, which the row with kRevB puts to the test.
    for (const auto& rev : revs) {
      add_sparse_file(repo, rev, "q4/model-Q4_K_M-00001-of-00002.gguf", kGiB, "q4a");
      add_sparse_file(repo, rev, "q4/model-Q4_K_M-00002-of-00002.gguf", kGiB, "q4b");
    }
    if (row.a_keeps_a_file) add_sparse_file(repo, kRevA, "model-Q8_0.gguf", kGiB, "q8");
    // Ten bytes that do not belong to the group keep the second snapshot from becoming empty.
    if (row.has_b) add_sparse_file(repo, kRevB, "config.json", 10, "config");
    test::write_text(repo / "refs" / "main", kRevA);
    test::write_text(cache::repo_lock_path(repo), "{}");

    // The key names only the second shard and differs from the file in letter case. Both shards
    // must go all the same, so the group covers the whole set and its match ignores case.
    const auto r = run(delete_cached_model_files(
        Json{{"repoId", "org/gguf"}, {"groupKey", "Q4/Model-Q4_K_M-00002-of-00002.gguf"}}, *ctx_));
    ASSERT_TRUE(r) << failure_of(r);
    // Both shard blobs go once no snapshot links to them any more.
    EXPECT_NEAR((*r)["freedGb"].get<double>(), 2.0, 0.001);
    EXPECT_FALSE(fs::exists(repo / "blobs" / test::sha256_hex("q4a")));
    EXPECT_FALSE(fs::exists(repo / "blobs" / test::sha256_hex("q4b")));
    // A snapshot folder is removed exactly when the group was all it held, so here its survival
    // depends on the Q8 file alone.
    EXPECT_EQ(fs::exists(repo / "snapshots" / kRevA), row.a_keeps_a_file);
    EXPECT_EQ(fs::exists(repo / "blobs" / test::sha256_hex("q8")), row.a_keeps_a_file);
    if (row.expect_ref.empty()) {
      EXPECT_FALSE(fs::exists(repo / "refs" / "main"));
    } else {
      EXPECT_EQ(test::slurp(repo / "refs" / "main"), row.expect_ref);
    }
    // Even in the first row, where no snapshot is left, the repository folder itself stays.
    EXPECT_TRUE(fs::exists(repo));
  }
}

TEST_F(CacheMaintenance, GroupDeletionKeepsBlobsStillLinkedAndFilesOutsideTheRepository) {
  const fs::path repo = hub_ / "models--org--gguf";
  add_sparse_file(repo, kRevA, "model-Q4.gguf", kGiB, "shared");
  add_sparse_file(repo, kRevA, "copy/keep.bin", kGiB, "shared");  // same blob, not in the group
  test::write_text(repo / "refs" / "main", kRevA);
  test::write_text(cache::repo_lock_path(repo), "{}");
  // A directory link out of the snapshot, and a snapshot that is itself a link.
  const fs::path outside = dir_.path / "outside";
  // The file outside has the same name as the group that is deleted. Following either of the two
  // links would find a match and remove it.
  test::write_text(outside / "model-Q4.gguf", "precious");
  fs::create_directory_symlink(outside, repo / "snapshots" / kRevA / "escape");
  fs::create_directory_symlink(outside, repo / "snapshots" / kRevB);

  const auto r = run(delete_cached_model_files(Json{{"repoId", "org/gguf"}, {"groupKey", "model-Q4.gguf"}}, *ctx_));
  ASSERT_TRUE(r) << failure_of(r);
  // Only a link was removed and its blob stays, so almost nothing is freed although the file was
  // listed with one GiB.
  EXPECT_LT((*r)["freedGb"].get<double>(), 0.01);
  // Asks about the link itself. The blob still exists, so a link that was left behind would be
  // found here.
  EXPECT_FALSE(fs::is_symlink(repo / "snapshots" / kRevA / "model-Q4.gguf"));
  EXPECT_TRUE(fs::exists(repo / "blobs" / test::sha256_hex("shared")));
  EXPECT_EQ(test::slurp(outside / "model-Q4.gguf"), "precious");
  EXPECT_TRUE(fs::is_symlink(repo / "snapshots" / kRevB));
  // The file under copy keeps the snapshot from being emptied, so the ref still names it.
  EXPECT_EQ(test::slurp(repo / "refs" / "main"), kRevA);
  // The same group reached through the directory link inside the snapshot.
  const auto again =
      run(delete_cached_model_files(Json{{"repoId", "org/gguf"}, {"groupKey", "escape/model-Q4.gguf"}}, *ctx_));
  ASSERT_TRUE(again) << failure_of(again);
  EXPECT_EQ((*again)["freedGb"], 0.0);
  EXPECT_EQ(test::slurp(outside / "model-Q4.gguf"), "precious");
}

TEST_F(CacheMaintenance, GroupDeletionRefusals) {
  add_repo("org/staged", true);
  // A missing field gets the bare message, and a field that is present but blank gets one with a
  // code. The same split applies to repoId and to groupKey.
  const std::vector<std::pair<Json, std::string>> rows = {
      {Json{{"groupKey", "x"}}, "repoId is required"},
      {Json{{"repoId", "org/staged"}}, "groupKey is required"},
      {Json{{"repoId", "org/staged"}, {"groupKey", " "}}, "group_key_required: a GGUF quant group key is required"},
      {Json{{"repoId", ""}, {"groupKey", "x"}}, "cached_repo_required: a repo id is required"},
  };
  for (const auto& [payload, expect] : rows)
    EXPECT_EQ(failure_of(run(delete_cached_model_files(payload, *ctx_))), expect) << payload;
  // A repository that is not there: success, nothing touched.
  const auto r = run(delete_cached_model_files(Json{{"repoId", "org/none"}, {"groupKey", "x.gguf"}}, *ctx_));
  ASSERT_TRUE(r) << failure_of(r);
  EXPECT_EQ((*r)["freedGb"], 0.0);
}

TEST_F(CacheMaintenance, OriginDeletionOnAMountedPath) {
  // A blank id gets the bare message here, unlike in the local deletions. It is also checked
  // before the origin, as the manifest has none at this point.
  EXPECT_EQ(failure_of(run(delete_origin_model(Json{{"repoId", "  "}}, *ctx_))), "repoId is required");
  EXPECT_EQ(failure_of(run(delete_origin_model(Json{{"repoId", "org/m"}}, *ctx_))),
            "No shared origin is configured on this node.");
  const fs::path origin = dir_.path / "origin";
  // The context holds only the manifest's path. Rewriting the file is enough for the next command
  // to see the origin, without building a new context.
  write_manifest(false, origin.string());
  const fs::path repo = cache::hub_dir(origin) / "models--org--m";
  test::write_text(repo / "refs" / "main", kRevA);
  test::write_text(cache::repo_lock_path(repo), "{}");
  auto r = run(delete_origin_model(Json{{"repoId", "org/m"}}, *ctx_));
  ASSERT_TRUE(r) << failure_of(r);
  EXPECT_EQ(r->dump(), Json({{"deleted", true}, {"origin", origin.string()}}).dump());
  EXPECT_FALSE(fs::exists(repo));
  EXPECT_FALSE(fs::exists(cache::repo_lock_path(repo)));
  // Not held: "deleted" false, a stray marker still goes.
  test::write_text(cache::repo_lock_path(repo), "{}");
  r = run(delete_origin_model(Json{{"repoId", "org/m"}}, *ctx_));
  ASSERT_TRUE(r) << failure_of(r);
  EXPECT_EQ((*r)["deleted"], false);
  EXPECT_FALSE(fs::exists(cache::repo_lock_path(repo)));
  // Removing a model from the origin leaves the local inventory as it was, and no event is
  // expected.
  EXPECT_TRUE(sent_types().empty());
}

// On a Docker node the census comes from the engine: no engine, or an engine that
// cannot list its containers, stops every local deletion before anything goes.
TEST_F(CacheMaintenance, DockerCensusFailuresStopEveryLocalDeletion) {
  // Without the variable the census is taken from the container engine and no longer from the
  // process table.
  env_.unset("GPUZ_ENGINE_RUNTIME");
  const fs::path unowned = add_repo("org/unowned", false);
  const fs::path owned = add_repo("org/owned", true);
  // The ping is answered properly so that the connection is made, and any other request fails. The
  // error then comes from listing the containers and not from connecting.
  test::ScriptedUnixServer engine([](const std::string& line, test::ScriptedConnection& conn) {
    if (line.starts_with("GET /_ping ")) {
      conn.send(test::http_answer(200, "OK", "OK", {"Api-Version: 1.45"}));
      return;
    }
    conn.send(test::http_answer(500, "Internal Server Error", R"({"message":"engine is broken"})",
                                {"Content-Type: application/json"}));
  });
  struct Case {
    std::string docker_host;
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {"unix://" + (dir_.path / "no-engine.sock").string(), "docker socket unavailable: "},
      {"unix://" + engine.path(),
       "workload census unavailable, nothing deleted: cannot list running containers: engine is broken"},
  };
  for (const auto& c : cases) {
    // Set anew for each case and picked up by the commands that follow, so the address is looked
    // up per call.
    env_.set("DOCKER_HOST", c.docker_host);
    const auto a = run(delete_unowned_model(Json{{"path", unowned.string()}}, *ctx_));
    const auto b = run(delete_cached_model(Json{{"repoId", "org/owned"}}, *ctx_));
    const auto d = run(delete_cached_model_files(Json{{"repoId", "org/owned"}, {"groupKey", "x.gguf"}}, *ctx_));
    const auto e = run(evict_stale(Json{{"modelsOlderThanDays", 1}}, *ctx_));
    // All four commands need the census before they may remove anything. Each must return the same
    // failure, even the eviction, whose repositories were only just created.
    for (const auto* r : {&a, &b, &d, &e}) {
      ASSERT_FALSE(*r) << c.docker_host;
      EXPECT_TRUE(r->error().text().starts_with(c.prefix)) << r->error().text();
    }
  }
  EXPECT_TRUE(fs::exists(unowned / "blobs"));
  EXPECT_TRUE(fs::exists(owned / "blobs"));
}

TEST(StaleEviction, DayCountsAndCutoffs) {
  // Only positive whole numbers count, and they are cut to 32 bits: 4294967296 is 2 to the power
  // of 32 and becomes 0, which means no count, while 4294967303 becomes 7. A negative number is
  // refused before any such cut.
  const std::vector<std::pair<Json, std::optional<std::uint32_t>>> rows = {
      {Json::object(), std::nullopt},
      {Json{{"d", 0}}, std::nullopt},
      {Json{{"d", -3}}, std::nullopt},
      {Json{{"d", 1.5}}, std::nullopt},
      {Json{{"d", "7"}}, std::nullopt},
      {Json{{"d", 7}}, 7u},
      {Json{{"d", 4294967296ull}}, std::nullopt},  // low 32 bits are 0
      {Json{{"d", 4294967303ull}}, 7u},
  };
  for (const auto& [payload, expect] : rows) EXPECT_EQ(stale_day_count(payload, "d"), expect) << payload;
  EXPECT_EQ(stale_cutoff(1000000, 1), 1000000 - 86400);
  // Five seconds above the smallest value there is no room to subtract 86400, so the result stops
  // at the minimum instead of overflowing.
  EXPECT_EQ(stale_cutoff(std::numeric_limits<std::int64_t>::min() + 5, 1), std::numeric_limits<std::int64_t>::min());
}

// The controller's part of the advice exchange: the first request it sees is
// answered with `allowed` (none: never answered).
awaitable<void> answer_advice(OutboundReceiver& rx, std::optional<Json> allowed, Json& seen) {
  // Gives up after about five seconds of polling, so a request that is not sent ends in failed
  // checks and not in a hang.
  for (int i = 0; i < 1000; ++i) {
    if (auto m = rx.try_receive()) {
      // Messages of other types are taken from the queue and dropped.
      if (m->type != "worker:eviction_advice_request") continue;
      // Recorded before the choice to answer, so a test can inspect the request in the case
      // without an answer too.
      seen = m->payload;
      // The request's own id is sent back, since that is what ties the answer to the eviction
      // waiting for it.
      if (allowed) complete_eviction_advice(Json{{"requestId", m->payload["requestId"]}, {"allowed", *allowed}});
      co_return;
    }
    co_await sleep_for(5ms);
  }
}

TEST_F(CacheMaintenance, EvictStaleModelsAsTheControllerAllows) {
  // The clock is fixed, so the ages below are exact and do not depend on when the test runs.
  const std::int64_t now = 1800000000;
  const std::int64_t month_ago = now - 30 * 86400;
  struct Row {
    const char* what;
    std::optional<Json> allowed;
    bool old_removed;
  };
  // In the second row the repository holds kRevA while the answer allows kRevB, so a revision in
  // the answer narrows it to that one. The first row gives no revision, and the name alone is
  // enough.
  const std::vector<Row> rows = {
      {"a name in another letter case still matches", Json::array({Json{{"hfRepo", "ORG/Old"}}}), true},
      {"another revision does not", Json::array({Json{{"hfRepo", "org/old"}, {"revision", kRevB}}}), false},
      {"no answer removes nothing", std::nullopt, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const fs::path old_repo = add_repo("org/old", true, 1);
    const fs::path at_cutoff = add_repo("org/edge", true, 1);
    const fs::path unowned = add_repo("org/stray", false, 1);
    const fs::path used = add_repo("org/used", true, 1);
    set_mtime(old_repo, month_ago);
    // Exactly seven days old, which is equal to the cutoff and not before it. This repository must
    // not be offered.
    set_mtime(at_cutoff, now - 7 * 86400);
    set_mtime(unowned, month_ago);
    set_mtime(used, month_ago);
    // The listing's measure follows the snapshot links, so the blob counts twice.
    const std::uint64_t old_bytes = cache::tree_size_bytes(old_repo);
    clear_process_table();
    // The workload refers to the model by its folder in the hub and not by its id, and this form
    // must protect it as well.
    add_running_workload({"--model", "/cache/hub/models--org--used"});
    StaleOptions opts;
    opts.now_secs = [now] { return now; };
    // The row without an answer has to wait out the whole limit, so it gets a short one. The
    // answered rows finish as soon as the reply arrives.
    opts.advice_wait = row.allowed ? 10s : 200ms;
    Json seen;
    const Json payload = {{"modelsOlderThanDays", 7}, {"imagesOlderThanDays", 0}};
    // The lambda is a coroutine that uses its captures after it has been suspended. It is kept in
    // a named variable so that they live until block_on returns.
    auto work = [&]() -> awaitable<ModuleResult> {
      // Started before the eviction, which waits for the advice inside its own call. The join
      // afterwards makes sure that seen is no longer being written when it is read.
      auto answering = spawn("controller", answer_advice(fx_.rx(), row.allowed, seen));
      auto r = co_await evict_stale(payload, *ctx_, opts);
      co_await answering.join();
      co_return r;
    };
    const auto r = block_on(work());
    ASSERT_TRUE(r) << failure_of(r);
    // Only the owned, unused repository older than the cutoff is offered.
    ASSERT_EQ(seen["candidates"].size(), 1u) << seen.dump();
    EXPECT_EQ(seen["candidates"][0]["hfRepo"], "org/old");
    EXPECT_EQ(seen["candidates"][0]["lastUsedAt"], month_ago);
    EXPECT_EQ(seen["candidates"][0]["sizeGb"], static_cast<double>(old_bytes) / kGiB);
    // With a single candidate the amount asked for equals that candidate's size.
    EXPECT_EQ(seen["neededGb"], static_cast<double>(old_bytes) / kGiB);
    EXPECT_EQ(seen["diskId"], cache_.string());
    EXPECT_EQ(fs::exists(old_repo), !row.old_removed);
    EXPECT_EQ((*r)["removed"], row.old_removed ? 1 : 0);
    // The freed amount uses the same measure as the listing, so it equals old_bytes and not the
    // size of the blob alone.
    EXPECT_EQ((*r)["freedBytes"], row.old_removed ? old_bytes : 0);
    EXPECT_TRUE(fs::exists(at_cutoff) && fs::exists(unowned) && fs::exists(used));
    if (row.old_removed) {
      EXPECT_FALSE(fs::exists(cache::repo_lock_path(old_repo)));
      EXPECT_FALSE(fs::exists(cache::weights::verification_marker_path(old_repo)));
      // Called for its side effect: draining the queue stores the payload that the next line
      // checks.
      sent_types();
      EXPECT_EQ(last_models_event_["reason"], "evicted");
    }
    // The next row builds the same four repositories again. Their links must be gone by then,
    // because creating a link that exists throws, and the queue is emptied as well.
    for (const auto& d : {old_repo, at_cutoff, unowned, used}) {
      fs::remove_all(d);
      fs::remove(cache::repo_lock_path(d));
    }
    sent_types();
  }
}

TEST_F(CacheMaintenance, UnmanagedRepositoriesAreCandidatesOnlyWhenAllowed) {
  // The switch in the manifest is the difference from the test above, where the unowned org/stray
  // was old enough but was not offered.
  write_manifest(true);
  const fs::path unowned = add_repo("org/stray", false, 1);
  set_mtime(unowned, 1000);
  StaleOptions opts;
  opts.now_secs = [] { return std::int64_t{1800000000}; };
  Json seen;
  const Json allowed = Json::array({Json{{"hfRepo", "org/stray"}}});
  const Json payload = {{"modelsOlderThanDays", 1}};
  auto work = [&]() -> awaitable<ModuleResult> {
    auto answering = spawn("controller", answer_advice(fx_.rx(), allowed, seen));
    auto r = co_await evict_stale(payload, *ctx_, opts);
    co_await answering.join();
    co_return r;
  };
  const auto r = block_on(work());
  ASSERT_TRUE(r) << failure_of(r);
  EXPECT_EQ((*r)["removed"], 1);
  // The request says that the repository is not owned, so the controller can tell it apart when it
  // decides.
  EXPECT_EQ(seen["candidates"][0]["owned"], false);
  EXPECT_FALSE(fs::exists(unowned));
}

TEST_F(CacheMaintenance, NothingToDoWithoutDayCounts) {
  env_.unset("GPUZ_ENGINE_RUNTIME");
  // No engine listens at this address. A command that took the census first would fail, so success
  // shows that it returns before asking.
  env_.set("DOCKER_HOST", "unix://" + (dir_.path / "none.sock").string());
  for (const auto& payload : {Json::object(), Json{{"modelsOlderThanDays", 0}, {"imagesOlderThanDays", 0}}}) {
    const auto r = run(evict_stale(payload, *ctx_));
    ASSERT_TRUE(r) << failure_of(r);
    EXPECT_EQ(r->dump(), R"({"removed":0,"freedBytes":0})");
  }
  // Images on a process-runtime node: no effect, no engine asked.
  env_.set("GPUZ_ENGINE_RUNTIME", "process");
  // The engine address still leads nowhere, so on this runtime the image count must be passed over
  // without a connection.
  EXPECT_TRUE(run(evict_stale(Json{{"imagesOlderThanDays", 3}}, *ctx_)));
  EXPECT_TRUE(sent_types().empty());
}

TEST_F(CacheMaintenance, ImageSweepRemovesOnlyUnusedOldTaggedImages) {
  const std::int64_t now = 1800000000;
  test::FakeDockerClient docker;
  auto image = [](std::string id, std::vector<std::string> tags, std::int64_t created, std::int64_t size) {
    DockerImage i;
    i.id = std::move(id);
    i.repo_tags = std::move(tags);
    i.created = created;
    i.size = size;
    return i;
  };
  // Each image tests one rule against a limit of seven days. Old and negative go; touched,
  // stopped, byid, untagged and new are each kept for the reason in their name. Stuck is tried but
  // its removal does not succeed. Old also carries a placeholder tag, which must not be used as
  // its name.
  docker.images = {
      image("sha256:old", {"<none>:<none>", "eng/old:1"}, now - 100 * 86400, 500),
      image("sha256:touched", {"eng/touched:1"}, now - 100 * 86400, 600),
      image("sha256:stopped", {"eng/stopped:1"}, now - 100 * 86400, 700),
      image("sha256:byid", {"eng/byid:1"}, now - 100 * 86400, 800),
      image("sha256:untagged", {"<none>:<none>"}, now - 100 * 86400, 900),
      image("sha256:new", {"eng/new:1"}, now - 86400, 1000),
      image("sha256:stuck", {"eng/stuck:1"}, now - 100 * 86400, 1100),
      image("sha256:negative", {"eng/neg:1"}, now - 100 * 86400, -5),
  };
  // The stuck image is left out of this list on purpose, and it is the one whose removal is
  // requested but not counted below.
  for (const char* name : {"eng/old:1", "eng/touched:1", "eng/stopped:1", "eng/byid:1", "eng/new:1", "eng/neg:1"})
    docker.image_inspections[name] = Json::object();
  DockerContainer::Fields stopped;
  stopped.id = "c1";
  stopped.state = "exited";
  stopped.image = "eng/stopped:1";
  // This container's image text matches no tag, so only the image id connects it to an image. Both
  // containers have exited, which shows that stopped containers protect their images too.
  DockerContainer::Fields by_id;
  by_id.id = "c2";
  by_id.state = "exited";
  by_id.image = "something-else";
  by_id.image_id = "sha256:byid";
  docker.containers = {stopped, by_id};
  // The touched image was asked for yesterday; the old one's marker is old too.
  touch_image_use_marker(ctx_->config.paths.runtime_dir, "eng/touched:1");
  set_mtime(image_use_marker_path(ctx_->config.paths.runtime_dir, "eng/touched:1"), now - 86400);
  touch_image_use_marker(ctx_->config.paths.runtime_dir, "eng/old:1");
  set_mtime(image_use_marker_path(ctx_->config.paths.runtime_dir, "eng/old:1"), now - 30 * 86400);

  StaleOptions opts;
  opts.now_secs = [now] { return now; };
  const auto totals = block_on(sweep_unused_engine_images(docker, *ctx_, 7, opts));
  // Old and negative are counted. Their sizes are 500 and -5, and the negative one adds nothing,
  // so the sum stays 500 instead of 495.
  EXPECT_EQ(totals.removed, 2u);
  EXPECT_EQ(totals.freed_bytes, 500u);
  const auto calls = docker.seen();
  std::vector<std::string> removals;
  for (const auto& c : calls)
    if (c.starts_with("remove image ")) removals.push_back(c);
  // Three removals are requested, in the order of the image list, and a failure in the middle does
  // not stop the one after it.
  EXPECT_EQ(removals, (std::vector<std::string>{"remove image eng/old:1", "remove image eng/stuck:1",
                                                "remove image eng/neg:1"}));
  // The containers are listed once for the whole sweep and not again for each image.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "list all"), 1);
  // An image's use marker goes with the image, while the marker of an image that is kept stays.
  EXPECT_FALSE(fs::exists(image_use_marker_path(ctx_->config.paths.runtime_dir, "eng/old:1")));
  EXPECT_TRUE(fs::exists(image_use_marker_path(ctx_->config.paths.runtime_dir, "eng/touched:1")));
  // Two images were removed, but one event covers the whole sweep.
  EXPECT_EQ(sent_types(), std::vector<std::string>{"worker:images_event"});
}

}  // namespace
}  // namespace gpuz::modules::staging
