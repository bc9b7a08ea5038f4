// The appcontainer module in-process, against a manifest in a temporary folder
// and a stand-in "docker": its refusals in their order, the manifest patch with
// the local models folder that follows it, the prefetch and its image-use marker,
// and the apply and update paths.
#include "modules/appcontainer.hpp"

#include "base/files.hpp"
#include "workloads/image_use.hpp"
#include "node/local_state.hpp"
#include "support/standins/hub_fixture.hpp"
#include "cache/inventory.hpp"
#include "cache/layout.hpp"
#include "modules/module_list.hpp"
#include "support/docker/fake_docker.hpp"
#include "support/co_test.hpp"
#include "support/modules/module_fixture.hpp"
#include "support/scoped.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <stdexcept>

namespace gpuz::modules {
namespace {

namespace fs = std::filesystem;
using test::FakeDocker;

// Every container but the names an apply sets aside ("-old", "-failed") looks
// present, running and healthy to the stand-in, and every command succeeds, so an
// apply passes its health gate through the engine's check.
const char* kHealthyDocker = R"SH(
case "$1" in
  image) [ -f "$d/present" ] || exit 1 ;;
  pull) [ -f "$d/pull-fails" ] && { echo ' denied ' >&2; exit 1; }; touch "$d/present" ;;
  inspect) case "$2" in *-old|*-failed) exit 1 ;; esac
           echo '[{"State":{"Status":"running","Running":true,"Health":{"Status":"healthy"}},"Config":{"Image":"img:1"}}]' ;;
esac
)SH";

// The module runs against a context whose manifest and runtime paths lie in a temporary folder,
// with docker replaced by the script above. No manifest exists until a test calls
// `write_manifest`, so a test can start from a node that has none.
class AppContainerCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // A value left over from the caller's environment could turn the commands into refusals, as
    // "Process" does at the end of RefusalsInTheirOrder.
    env.unset("GPUZ_ENGINE_RUNTIME");
    env.set("GPUZ_CACHE_HOST_PATH", (tmp.path / "cache-host").string());
    env.set("HF_HOME", (tmp.path / "hf-home").string());
    manifest_path = tmp.path / "etc" / "manifest.json";
    fs::create_directories(manifest_path.parent_path());
    // The fixture's context is const here, so a copy gets the test's paths and is frozen again as
    // a shared const object.
    ModuleContext c = *fixture.ctx;
    c.config.paths.manifest_path = manifest_path;
    c.config.paths.runtime_dir = tmp.path / "run";
    ctx = std::make_shared<const ModuleContext>(std::move(c));
    workloads::appcontainer::ApplyOptions options;
    options.cli = docker.cli();
    module = std::make_shared<AppContainerModule>(options);
  }

  // Writes over whatever manifest is at the path, so a test may call it again to replace one
  // without an image or a broken one. The ASSERT returns from this helper alone: after a failure
  // the calling test goes on.
  void write_manifest(const std::string& image) {
    Manifest m;
    m.image = image;
    m.containerName = "app";
    m.gpus = std::string("none");
    m.dataRoot = (tmp.path / "data").string();
    disk = tmp.path / "disk";
    // The folder has to exist, because an apply refuses a cache disk whose path is missing. `disk`
    // stays empty until this helper has run.
    fs::create_directories(disk);
    m.cacheDisks = {CacheDisk{disk.string()}};
    // An apply also fails on a secret file it cannot read, so the file named in `secretsRef` is
    // really written.
    std::ofstream(tmp.path / "key") << "k";
    m.secretsRef = {{"API_KEY", (tmp.path / "key").string()}};
    ASSERT_TRUE(persist_node_manifest(m, manifest_path));
  }

  // Drives the command's coroutine to its end on the test's thread. `ctx` is a member, so it
  // outlives the call it is passed to by reference.
  ModuleResult run(std::string_view command, Json payload = Json::object()) {
    return block_on(module->handle(command, std::move(payload), *ctx));
  }
  // The status call goes through `blocking`, not straight from the test's thread. Capturing `this`
  // holds because `block_on` waits for the job before returning.
  ModuleStatus status() {
    auto job = [this] { return module->status(*ctx); };
    return block_on(blocking(std::move(job)));
  }
  // A success is turned into text as well, so a command that unexpectedly succeeds fails the
  // comparison with its whole answer visible, such as `(success) {"ok":true}`.
  static std::string failure(const ModuleResult& r) { return r ? "(success) " + r->dump() : r.error().display(); }

  test::EnvGuard env;
  test::TempDir tmp;
  // Two files in its folder steer it: `present` makes the image check succeed, `pull-fails` makes
  // a pull fail. `present` is one flag for all references, so after one successful pull any image
  // counts as present.
  FakeDocker docker{kHealthyDocker};
  test::ContextFixture fixture;
  std::shared_ptr<const ModuleContext> ctx;
  std::shared_ptr<AppContainerModule> module;
  fs::path manifest_path;
  fs::path disk;
};

// Three stages follow one another on the same module: a node without an application, one with it,
// and one in process runtime. The manifest written in one stage stays for the next.
TEST_F(AppContainerCommands, RefusalsInTheirOrder) {
  struct Case {
    const char* name;
    std::string command;
    Json payload;
    std::string error;  // as the controller reads it
  };
  const std::string no_app = "no app container in manifest (this node runs GPU workloads only)";
  const std::vector<Case> without_app = {
      {"apply", "cmd:host_apply", Json::object(), no_app},
      {"prefetch checks the manifest first", "cmd:host_prefetch", Json::object(), no_app},
      // The worker's own update run, refused here because this process holds no
      // node lock.
      {"update is the worker's own", "cmd:host_update", Json::object(),
       "self-update is refused until this worker owns the kernel singleton lock"},
      {"manifest without patch", "cmd:host_manifest", Json::object(), "cmd:host_manifest requires a 'patch' object"},
      {"foreign command", "cmd:host_status_x", Json::object(),
       "capability unavailable: appcontainer owns no command cmd:host_status_x"},
  };
  // No manifest at all, then one without an image: both are nodes without an application.
  for (const char* image : {"", " "}) {
    SCOPED_TRACE(std::string("image '") + image + "'");
    // The manifest written in the second round stays on disk, so the round that needs none has to
    // come first.
    if (*image) write_manifest(image);
    EXPECT_EQ(status().detail, "inert (no app container in manifest)");
    EXPECT_TRUE(status().available);
    for (const auto& c : without_app) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(failure(run(c.command, c.payload)), c.error);
    }
  }

  // Replaces the manifest without an image, which moves the node from "inert" to "configured" with
  // no new module: the state is read from disk at each status call.
  write_manifest("img:1");
  EXPECT_EQ(status().detail, "app container configured");
  // These payloads are malformed in content, not merely absent. A patch of 3 therefore gets
  // another text than the missing patch in the table above.
  const std::vector<Case> with_app = {
      {"snapshotDatabase as text", "cmd:host_update", Json{{"snapshotDatabase", "yes"}},
       "bad payload: cmd:host_update snapshotDatabase must be a boolean, not \"yes\""},
      {"snapshotDatabase as number", "cmd:host_update", Json{{"snapshotDatabase", 1}},
       "bad payload: cmd:host_update snapshotDatabase must be a boolean, not 1"},
      {"prefetch without image", "cmd:host_prefetch", Json::object(), "bad payload: cmd:host_prefetch requires an image"},
      {"prefetch with empty image", "cmd:host_prefetch", Json{{"image", ""}},
       "bad payload: cmd:host_prefetch requires an image"},
      {"prefetch with image not text", "cmd:host_prefetch", Json{{"image", 7}},
       "bad payload: cmd:host_prefetch requires an image"},
      {"prefetch of an option", "cmd:host_prefetch", Json{{"image", "--output=/etc/x"}},
       "bad payload: cmd:host_prefetch image must not begin with '-'"},
      {"patch not an object", "cmd:host_manifest", Json{{"patch", 3}}, "patch must be a JSON object"},
  };
  for (const auto& c : with_app) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failure(run(c.command, c.payload)), c.error);
  }
  // Covers both tables: none of the refusals so far got as far as a docker command, not even an
  // image check.
  EXPECT_TRUE(docker.calls().empty()) << docker.record();

  // A process-runtime node refuses all four before anything else.
  env.set("GPUZ_ENGINE_RUNTIME", "Process");
  // The module and its context were built before the variable was set, so this also shows that the
  // runtime is looked up at call time.
  const auto st = status();
  EXPECT_FALSE(st.available);
  EXPECT_EQ(st.detail, "host application controls unavailable in process runtime");
  // The payload carries both an image and a patch object, so the prefetch and the manifest command
  // cannot be refused here for a missing field.
  for (const char* command : {"cmd:host_apply", "cmd:host_update", "cmd:host_prefetch", "cmd:host_manifest"}) {
    SCOPED_TRACE(command);
    EXPECT_EQ(failure(run(command, Json{{"image", "img:2"}, {"patch", Json::object()}})),
              "capability unavailable: host application and self-update unavailable in process runtime");
  }
  EXPECT_TRUE(docker.calls().empty());
}

// Goes from no manifest through a broken one to a valid one, then follows two files: the manifest,
// and the worker state beside it that records the models folder.
TEST_F(AppContainerCommands, ManifestPatchPersistsAndSettlesTheLocalModelsFolder) {
  const std::string missing = failure(run("cmd:host_manifest", Json{{"patch", Json::object()}}));
  EXPECT_EQ(missing, "no manifest to patch at " + manifest_path.string() +
                         " (No such file or directory); it is written locally at install");

  ASSERT_TRUE(write_file_atomic(manifest_path, "{not json", 0600));
  const std::string unreadable = failure(run("cmd:host_manifest", Json{{"patch", Json::object()}}));
  // The parser's own message stands between the parentheses, so the test compares the beginning
  // and the closing advice and leaves the middle open.
  EXPECT_EQ(unreadable.rfind("manifest is unreadable at " + manifest_path.string() + " (", 0), 0u) << unreadable;
  EXPECT_NE(unreadable.find("); regenerate it explicitly with: gpuz install --reset-manifest"), std::string::npos)
      << unreadable;

  write_manifest("img:1");
  const std::string before = test::slurp(manifest_path);
  EXPECT_EQ(failure(run("cmd:host_manifest", Json{{"patch", Json{{"secretsRef", Json{{"X", "/x"}}}}}})),
            "secretsRef cannot be modified via patch");
  // Compared byte for byte: a refused patch must not even rewrite the file in another formatting.
  EXPECT_EQ(test::slurp(manifest_path), before);

  // A model on the cache disk: the answer waits for the inventory to list it.
  const std::string rev = "0123456789abcdef0123456789abcdef01234567";
  // Laid out as a hub cache: `refs/main` holds the 40-digit revision, and the weights file is
  // added under that same revision.
  const fs::path repo = cache::hub_dir(disk) / cache::hub_repo_dir_name("org/patched");
  test::write_text(repo / "refs" / "main", rev);
  test::add_linked_file(repo, rev, "w.bin", "weights");
  const Json patch = {{"env", {{"GPUZ_PORT", "9000"}}}};
  auto first = run("cmd:host_manifest", Json{{"patch", patch}});
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ((*first)["ok"], true);
  // Read back from disk, so the patch is proven by the stored file; the answer is then compared
  // with the public view of that file.
  auto now = load_node_manifest(manifest_path);
  ASSERT_TRUE(now);
  EXPECT_EQ(now->env.at("GPUZ_PORT"), "9000");
  EXPECT_EQ((*first)["manifest"].dump(), manifest_public_view(*now).dump());
  const fs::path state = worker_state_path(manifest_path);
  auto saved = load_worker_state(state);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->localModelsPath, disk.string());
  EXPECT_EQ(test::mode_of(state), 0600u);
  {
    // The inner scope ends the hold on the inventory state before the next command runs.
    auto inventory = cache::lock_inventory_state();
    bool listed = false;
    for (const auto& e : inventory->entries) listed = listed || e["hfRepo"] == "org/patched";
    EXPECT_TRUE(listed) << inventory->entries.size();
  }

  // The same patch again: the manifest is written anew, the state file is left alone.
  struct stat state_before {}, manifest_before {};
  // Inode and modification time together tell the ways of writing apart: a rename brings a new
  // inode, while a write in place keeps the inode and changes the time. The state file must show
  // neither.
  ASSERT_EQ(::stat(state.c_str(), &state_before), 0);
  ASSERT_EQ(::stat(manifest_path.c_str(), &manifest_before), 0);
  auto second = run("cmd:host_manifest", Json{{"patch", patch}});
  ASSERT_TRUE(second) << second.error().display();
  struct stat state_after {}, manifest_after {};
  ASSERT_EQ(::stat(state.c_str(), &state_after), 0);
  ASSERT_EQ(::stat(manifest_path.c_str(), &manifest_after), 0);
  // The replacement exists beside the old file until the rename, so the two cannot share an inode
  // number.
  EXPECT_NE(manifest_after.st_ino, manifest_before.st_ino) << "replaced by a rename";
  EXPECT_EQ(state_after.st_ino, state_before.st_ino);
  EXPECT_EQ(state_after.st_mtim.tv_nsec, state_before.st_mtim.tv_nsec);
  EXPECT_EQ(state_after.st_mtim.tv_sec, state_before.st_mtim.tv_sec);

  // A state file that lost its owner-only mode is written again.
  ASSERT_EQ(::chmod(state.c_str(), 0644), 0);
  // The patch changes nothing in the state's content, so the wrong mode alone has to cause the new
  // write.
  ASSERT_TRUE(run("cmd:host_manifest", Json{{"patch", patch}}));
  EXPECT_EQ(test::mode_of(state), 0600u);

  // A state that cannot be written: the manifest stays written, the answer says so.
  fs::remove(state);
  // A folder that is not empty cannot be replaced by renaming a file onto it, which makes the save
  // fail whatever rights the test runs with. The old file is removed first because a folder cannot
  // be created over it.
  fs::create_directories(state / "in-the-way");
  // Port 9001 differs from the 9000 already stored, so the reload below can tell that this patch
  // was persisted.
  const std::string unsaved = failure(run("cmd:host_manifest", Json{{"patch", Json{{"env", {{"GPUZ_PORT", "9001"}}}}}}));
  EXPECT_EQ(unsaved.rfind("manifest persisted but local worker state could not save models path: ", 0), 0u) << unsaved;
  EXPECT_EQ(load_node_manifest(manifest_path)->env.at("GPUZ_PORT"), "9001");
}

TEST_F(AppContainerCommands, PrefetchPullsOnceAndMarksTheImage) {
  write_manifest("img:1");
  // With neither `present` nor a working pull, the image check fails, the pull is tried and it
  // prints " denied "; the expected text shows the blanks trimmed.
  std::ofstream(docker.dir() / "pull-fails");
  EXPECT_EQ(failure(run("cmd:host_prefetch", Json{{"image", "reg/app:7"}})),
            "prefetch of reg/app:7 failed: docker pull failed: denied");
  fs::remove(docker.dir() / "pull-fails");

  auto pulled = run("cmd:host_prefetch", Json{{"image", "reg/app:7"}});
  ASSERT_TRUE(pulled) << pulled.error().display();
  // Compared as text, so the order of the keys counts too.
  EXPECT_EQ(pulled->dump(), R"({"ok":true,"image":"reg/app:7","pulled":true})");
  // The marker's name: FNV-1a of the reference with the system's own multiplier.
  std::uint64_t h = 0xcbf29ce484222325ull;
  // `unsigned char` keeps bytes above 0x7f from being sign-extended before the XOR, and the
  // product wraps at 64 bits. The name is padded to 16 hex digits.
  for (unsigned char c : std::string("reg/app:7")) h = (h ^ c) * 0x1000000001b3ull;
  const fs::path marker = tmp.path / "run" / "image-use" / fmt::format("{:016x}", h);
  EXPECT_EQ(image_use_marker_path(tmp.path / "run", "reg/app:7"), marker);
  EXPECT_EQ(test::slurp(marker), "reg/app:7");

  auto present = run("cmd:host_prefetch", Json{{"image", "reg/app:7"}});
  ASSERT_TRUE(present) << present.error().display();
  EXPECT_EQ(present->dump(), R"({"ok":true,"image":"reg/app:7","pulled":false})");
  // The failed pull and the successful one; the third prefetch found the image present and added
  // none.
  EXPECT_EQ(docker.calls_of({"pull"}).size(), 2u);
}

TEST_F(AppContainerCommands, ApplyAndUpdateRunTheApply) {
  write_manifest("img:1");
  // Set by hand instead of through a pull, so that the record of pulls stays empty for the check
  // below.
  std::ofstream(docker.dir() / "present");
  auto applied = run("cmd:host_apply");
  ASSERT_TRUE(applied) << applied.error().display();
  EXPECT_EQ((*applied)["note"], "docker healthcheck: healthy");
  EXPECT_TRUE(docker.calls_of({"pull"}).empty()) << "present images are not pulled by an apply";

  // An update pulls even a present image, then applies with or without the snapshot.
  auto m = load_node_manifest(manifest_path);
  ASSERT_TRUE(m);
  const fs::path pg = fs::path(m->dataRoot) / "pg";
  fs::create_directories(pg);
  std::ofstream(pg / "PG_VERSION") << "16";
  // Names the database folder explicitly; the snapshot expected below is this path with
  // `.pre-update` appended.
  m->env["GPUZ_PGDATA"] = pg.string();
  ASSERT_TRUE(persist_node_manifest(*m, manifest_path));
  auto without = run("cmd:host_update", Json{{"snapshotDatabase", false}});
  ASSERT_TRUE(without) << without.error().display();
  EXPECT_EQ((*without)["database"].dump(), R"({"skipped":"the release adds no migration to this database"})");
  // A null is not refused as "yes" and 1 are, and it does not act like false: the snapshot is
  // taken.
  auto with = run("cmd:host_update", Json{{"snapshotDatabase", nullptr}});
  ASSERT_TRUE(with) << with.error().display();
  EXPECT_EQ((*with)["database"].dump(), R"({"snapshot":")" + pg.string() + R"(.pre-update"})");
  // One for each of the two updates, although `present` was there all along; the apply before them
  // added none.
  EXPECT_EQ(docker.calls_of({"pull", "img:1"}).size(), 2u);

  // A failing pull ends the update before any container is touched.
  std::ofstream(docker.dir() / "pull-fails");
  // Counted beforehand because the earlier apply and updates may have created containers; what
  // matters is that the number does not grow. `present` still exists, so a local image does not
  // rescue an update whose pull fails.
  const auto creates = docker.calls_of({"create"}).size();
  EXPECT_EQ(failure(run("cmd:host_update")), "docker pull failed: denied");
  EXPECT_EQ(docker.calls_of({"create"}).size(), creates);
}

// Whatever the command, its blocking job answers Failed with its failure text, and
// with "apply task panicked: {}" when it ends by throwing instead of returning.
CO_TEST(AppContainerJob, AFailureTextOrAnAbnormalEndAnswersFailed) {
  // The return types are spelled out because the bodies differ from `Result`: one returns plain
  // Json, one an `Err`, and the throwing ones return nothing to deduce from.
  auto succeeds = []() -> Result<Json, std::string> { return Json{{"ok", true}}; };
  auto refuses = []() -> Result<Json, std::string> { return Err{std::string("docker pull failed: denied")}; };
  auto throws = []() -> Result<Json, std::string> { throw std::runtime_error("bad_alloc in the copy"); };
  // An int has no `what()`, so the answer falls back to "unknown cause".
  auto throws_other = []() -> Result<Json, std::string> { throw 7; };
  ModuleResult ok = co_await run_appcontainer_job<Json>(succeeds);
  // The plain ASSERT macros leave with `return`, which a coroutine does not allow, hence the CO_
  // variants.
  CO_ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->dump(), R"({"ok":true})");
  ModuleResult refused = co_await run_appcontainer_job<Json>(refuses);
  CO_ASSERT_TRUE(!refused.ok());
  EXPECT_EQ(refused.error().kind(), ModuleError::Kind::Failed);
  EXPECT_EQ(refused.error().text(), "docker pull failed: denied");
  ModuleResult thrown = co_await run_appcontainer_job<Json>(throws);
  CO_ASSERT_TRUE(!thrown.ok());
  EXPECT_EQ(thrown.error().kind(), ModuleError::Kind::Failed);
  EXPECT_EQ(thrown.error().text(), "apply task panicked: bad_alloc in the copy");
  ModuleResult other = co_await run_appcontainer_job<Json>(throws_other);
  CO_ASSERT_TRUE(!other.ok());
  EXPECT_EQ(other.error().text(), "apply task panicked: unknown cause");
}

TEST(AppContainerModuleSlot, AfterHostWithItsFourCommands) {
  auto registry = build_module_registry();
  const Module* m = registry->find("cmd:host_apply");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->name(), "appcontainer");
  // Pointer equality: the other commands must lead to the very same module object, not merely to
  // one of the same name.
  for (const char* c : {"cmd:host_update", "cmd:host_prefetch", "cmd:host_manifest"}) EXPECT_EQ(registry->find(c), m);
  std::vector<std::string_view> names;
  for (const auto& module : registry->modules()) names.push_back(module->name());
  const auto host = std::find(names.begin(), names.end(), "host");
  ASSERT_NE(host, names.end());
  // Between host and appcontainer stand only the modules the fixed order puts there.
  const auto app = std::find(names.begin(), names.end(), "appcontainer");
  ASSERT_NE(app, names.end());
  // Guards the loop below: were appcontainer placed before host, the iterator would run past the
  // end without meeting `app`. If the two are neighbours, the loop has nothing to check and
  // passes.
  ASSERT_LT(host, app);
  for (auto it = host + 1; it != app; ++it) EXPECT_TRUE(*it == "model_import" || *it == "registry") << *it;
}

}  // namespace
}  // namespace gpuz::modules
