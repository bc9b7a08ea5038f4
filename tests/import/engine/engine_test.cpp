#include "import/engine/engine.hpp"

#include "base/files.hpp"
#include "cache/layout.hpp"
#include "cache/locks/target_lock.hpp"
#include "cache/private_metadata.hpp"
#include "cache/weights/verify.hpp"
#include "import/probe.hpp"
#include "import/records.hpp"
#include "modules/model_import.hpp"
#include "import/engine/hugging_face.hpp"
#include "import/engine/private.hpp"
#include "import/cleanup/residual.hpp"
#include "node/manifest.hpp"
#include "support/standins/hub_fixture.hpp"
#include "support/modules/module_harness.hpp"
#include "support/co_test.hpp"
#include "support/process/mount_ns.hpp"
#include "support/eventually.hpp"
#include "support/scoped.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace gpuz;
using namespace gpuz::modules;
namespace fs = std::filesystem;

namespace {

const std::string kRevA = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
const std::string kRevB = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";

std::string slurp_text(const fs::path& p) { return read_file(p).value(); }

// A node with its primary cache and a folder of models to import from, both in one
// temporary folder (so on one filesystem), driven through the real module.
class HubImport : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::canonical(dir_.path);
    primary_ = base_ / "cache";
    fs::create_directories(primary_ / "hub");
    manifest_ = base_ / "manifest.json";
    test::write_text(manifest_, R"({"schemaVersion":2,"image":"","dataRoot":"/data","cacheDisks":[{"hostPath":")" +
                                    primary_.string() + R"("}]})");
    env_.unset("GPUZ_ENGINE_RUNTIME");
    harness_.use_manifest(manifest_);
  }

  Json probe(const fs::path& folder) {
    auto r = harness_.command("cmd:probe_model_folder", Json{{"path", folder.string()}});
    EXPECT_TRUE(r.success) << r.error;
    return r.data;
  }

  // An import request for the probe reply: the units whose label is listed (all
  // when none is).
  Json request(const std::string& id, const Json& expected, const std::string& mode,
               std::vector<std::string> labels = {}) {
    Json selected = Json::array();
    for (const auto& unit : expected["units"]) {
      if (labels.empty() || std::find(labels.begin(), labels.end(), unit["label"].get<std::string>()) != labels.end()) {
        selected.push_back(unit["id"]);
      }
    }
    return Json{{"operationId", id}, {"path", expected["canonicalPath"]}, {"mode", mode},
                {"expected", expected},  {"selectedUnitIds", selected}};
  }

  CommandOutcome import(const Json& req) { return harness_.command("cmd:import_model_folder", req); }

  fs::path repo_in_cache(const std::string& id) { return primary_ / "hub" / test::hub_repo_dir(id); }

  test::TempDir dir_;
  test::EnvGuard env_;
  fs::path base_;
  fs::path primary_;
  fs::path manifest_;
  test::ModuleHarness harness_{std::make_shared<ModelImportModule>()};
};

const test::TreeFiles kGgufFiles = {
    {"config.json", "{\"model\":1}"},
    {"model-Q4_K_M.gguf", std::string(3000, 'q')},
    {"model-Q8_0.gguf", std::string(5000, 'e')},
};

}  // namespace

// A copy of one quantisation publishes its files (and the shared ones) as plain
// files into the cache, owned, with the controller told on the way; the same
// import again finds them in place.
TEST_F(HubImport, CopiesOneUnitAndFindsItThereTheSecondTime) {
  fs::path folder = base_ / "hf";
  test::make_hub_repo(folder / "hub", "org/gguf", kRevA, kGgufFiles);
  Json expected = probe(folder);
  auto r = import(request("op-1", expected, "copy", {"Q4_K_M"}));
  ASSERT_TRUE(r.success) << r.error;
  EXPECT_EQ(r.data["status"], "completed");
  ASSERT_EQ(r.data["published"].size(), 1u);
  EXPECT_EQ(r.data["published"][0]["outcome"], "published");
  EXPECT_EQ(r.data["published"][0]["sizeBytes"], 3000 + kGgufFiles[0].second.size());
  EXPECT_EQ(r.data["summary"], "org/gguf@" + kRevA + " \u2014 published");

  fs::path snapshot = repo_in_cache("org/gguf") / "snapshots" / kRevA;
  EXPECT_EQ(slurp_text(snapshot / "model-Q4_K_M.gguf"), kGgufFiles[1].second);
  EXPECT_EQ(slurp_text(snapshot / "config.json"), kGgufFiles[0].second);
  EXPECT_FALSE(fs::exists(snapshot / "model-Q8_0.gguf"));
  EXPECT_FALSE(fs::is_symlink(snapshot / "model-Q4_K_M.gguf"));
  EXPECT_EQ(slurp_text(repo_in_cache("org/gguf") / "refs" / "main"), kRevA);
  auto marker = nlohmann::json::parse(slurp_text(cache::repo_lock_path(repo_in_cache("org/gguf"))));
  EXPECT_EQ(marker["source"], "selected-folder-import");
  for (const auto& entry : fs::directory_iterator(primary_ / "hub")) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();
  }

  bool model_activity = false, models_event = false, cleared = false;
  for (const auto& m : harness_.events()) {
    if (m.type == "worker:activity" && m.payload["activity"].is_null()) {
      cleared = true;
      EXPECT_EQ(m.payload["operationId"], "op-1");
    } else if (m.type == "worker:activity") {
      model_activity = model_activity || m.payload["activity"]["kind"] == "model";
      EXPECT_FALSE(cleared) << "progress after the activity was cleared";
    } else if (m.type == "worker:models_event") {
      models_event = true;
      EXPECT_EQ(m.payload["reason"], "imported");
    }
  }
  EXPECT_TRUE(model_activity);
  EXPECT_TRUE(models_event);
  EXPECT_TRUE(cleared);

  auto again = import(request("op-2", expected, "copy", {"Q4_K_M"}));
  ASSERT_TRUE(again.success) << again.error;
  EXPECT_EQ(again.data["published"][0]["outcome"], "already_present");
  EXPECT_EQ(again.data["summary"], "org/gguf@" + kRevA + " \u2014 already present");

  // The other quantisation joins the same snapshot beside the first.
  auto second = import(request("op-3", expected, "copy", {"Q8_0"}));
  ASSERT_TRUE(second.success) << second.error;
  EXPECT_EQ(second.data["published"][0]["outcome"], "published");
  EXPECT_EQ(slurp_text(snapshot / "model-Q8_0.gguf"), kGgufFiles[2].second);
  EXPECT_EQ(slurp_text(snapshot / "model-Q4_K_M.gguf"), kGgufFiles[1].second);
}

// A run killed after publishing but before clearing its staging left the emptied
// staging directory and its identity beside the repository: the rerun that finds
// the files in place clears them, yet keeps a staging that still holds a partial
// copy of a file not selected this time.
TEST_F(HubImport, AFileInPlaceClearsTheStagingAKilledRunLeftBehind) {
  fs::path folder = base_ / "hf";
  test::make_hub_repo(folder / "hub", "org/gguf", kRevA, kGgufFiles);
  Json expected = probe(folder);
  ASSERT_TRUE(import(request("op-1", expected, "copy", {"Q4_K_M"})).success);
  const fs::path staging = primary_ / "hub" / (".models--org--gguf.gpuz-import-" + kRevA);
  const fs::path identity = primary_ / "hub" / (".models--org--gguf.gpuz-import-" + kRevA + ".identity");
  struct Case {
    const char* what;
    bool partial_file;
  };
  for (const Case& c : {Case{"emptied by the publication", false}, Case{"holding a partial copy", true}}) {
    SCOPED_TRACE(c.what);
    fs::create_directories(staging / "sub");
    test::write_text(identity, std::string(import::kSelectedFilesIdentity));
    if (c.partial_file) test::write_text(staging / "model-Q8_0.gguf", std::string(100, 'e'));
    auto again = import(request("op-2", expected, "copy", {"Q4_K_M"}));
    ASSERT_TRUE(again.success) << again.error;
    EXPECT_EQ(again.data["published"][0]["outcome"], "already_present");
    EXPECT_EQ(fs::exists(staging), c.partial_file);
    EXPECT_EQ(fs::exists(identity), c.partial_file);
  }
  // The kept partial copy is resumed by the import that selects its file.
  auto other = import(request("op-3", expected, "copy", {"Q8_0"}));
  ASSERT_TRUE(other.success) << other.error;
  EXPECT_EQ(slurp_text(repo_in_cache("org/gguf") / "snapshots" / kRevA / "model-Q8_0.gguf"), kGgufFiles[2].second);
  EXPECT_FALSE(fs::exists(staging));
  EXPECT_FALSE(fs::exists(identity));
}

TEST_F(HubImport, LinksShareTheSourceFiles) {
  fs::path folder = base_ / "hf";
  fs::path repo = test::make_hub_repo(folder, "org/linked", kRevA, kGgufFiles);
  Json expected = probe(repo);
  auto r = import(request("op-link", expected, "link"));
  ASSERT_TRUE(r.success) << r.error;
  EXPECT_EQ(r.data["status"], "completed");
  fs::path published = repo_in_cache("org/linked") / "snapshots" / kRevA / "model-Q8_0.gguf";
  struct stat st {};
  ASSERT_EQ(::lstat(published.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_GE(st.st_nlink, 2u);
  EXPECT_TRUE(fs::equivalent(published, fs::canonical(repo / "snapshots" / kRevA / "model-Q8_0.gguf")));
}

// A link across filesystems fails with the link's own text; nothing is copied.
TEST(SelectedFileStaging, NeverCopiesInPlaceOfALink) {
  test::TempDir here;
  fs::path other = fs::path("/dev/shm") / ("gpuz-link-" + std::to_string(::getpid()));
  fs::create_directories(other);
  struct stat a {}, b {};
  ASSERT_EQ(::stat(here.path.c_str(), &a), 0);
  ASSERT_EQ(::stat(other.c_str(), &b), 0);
  ASSERT_NE(a.st_dev, b.st_dev) << "the test needs /dev/shm on a filesystem of its own";
  test::write_text(other / "w.bin", "weights");
  gpuz::import::ModelImportOperation op{gpuz::import::ImportModelFolderPayload{}};
  auto reporter = gpuz::new_model_activity("node", OutboundSender(), "op", "org/x");
  auto r = gpuz::import::stage_selected_files({{"w.bin", other / "w.bin", 7}}, here.path / "staging", gpuz::import::ImportMode::Link, op,
                                     reporter);
  fs::remove_all(other);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "hardlink " + (other / "w.bin").string() + " without fallback: Invalid cross-device link");
  EXPECT_FALSE(fs::exists(here.path / "staging" / "w.bin"));
}

// A copy (or link) refused for want of room before a byte is staged takes away
// the staging it made, so the hub is left as the attempt found it; a staging an
// earlier attempt left keeps its bytes for the next. The hub of each row is a
// tmpfs of 4 MiB, below the room every writer must leave free.
TEST(SelectedFileStaging, ARefusalForRoomLeavesOnlyWhatAnEarlierAttemptStaged) {
  test::TempDir dir;
  const fs::path base = fs::canonical(dir.path);
  const fs::path hub = base / "hub";
  fs::create_directories(hub);
  test::write_text(base / "hf" / "w.bin", "weights that do not fit");
  test::write_raw_folder(base / "raw", {{"config.json", "{}"}, {"model.bin", "raw weights that do not fit"}});
  gpuz::import::ImportModelFolderPayload raw_payload;
  raw_payload.slug = "raw";
  auto op = std::make_shared<gpuz::import::ModelImportOperation>(raw_payload);
  auto reporter = gpuz::new_model_activity("node", OutboundSender(), "op", "gpuz/raw");
  auto content = gpuz::import::hash_private_model_files(base / "raw", *op, reporter);
  ASSERT_TRUE(content) << content.error().text();
  const std::string root = content->manifest.root_sha256;

  enum class Road { HubCopy, HubLink, PrivateCopy };
  struct Row {
    const char* name;
    Road road;
    bool earlier;  // an earlier attempt staged a prefix of the file
    std::string left;
  };
  const std::string hub_staging = ".models--org--x.gpuz-import-" + kRevA;
  const std::string private_staging = ".models--gpuz--raw.gpuz-import-" + root;
  const Row rows[] = {
      {"hub copy", Road::HubCopy, false, "[] staged: none"},
      {"hub copy resumed", Road::HubCopy, true,
       fmt::format("[{0} {0}.identity] staged: weig", hub_staging)},
      {"hub link", Road::HubLink, false, "[] staged: none"},
      {"private copy", Road::PrivateCopy, false, "[] staged: none"},
      {"private copy resumed", Road::PrivateCopy, true,
       fmt::format("[{0} {0}.identity] staged: raw ", private_staging)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::string got = test::in_private_mounts([&]() -> std::string {
      if (::mount("tmpfs", hub.c_str(), "tmpfs", 0, "size=4m") != 0) return "mount failed";
      const bool hub_road = row.road != Road::PrivateCopy;
      const fs::path destination = hub / (hub_road ? "models--org--x" : "models--gpuz--raw");
      const fs::path staging = gpuz::import::import_staging_path(destination, hub_road ? kRevA : root).value();
      const fs::path staged_file = hub_road ? staging / "w.bin" : staging / "snapshots" / root / "model.bin";
      if (row.earlier) {
        test::write_text(staged_file, hub_road ? "weig" : "raw ");
        test::write_text(gpuz::import::staging_identity_path(staging).value(),
                         hub_road ? std::string(gpuz::import::kSelectedFilesIdentity) : root);
      }
      gpuz::import::ImportStep<void> r;
      if (hub_road) {
        const auto mode = row.road == Road::HubCopy ? gpuz::import::ImportMode::Copy : gpuz::import::ImportMode::Link;
        r = gpuz::import::stage_selected_files({{"w.bin", base / "hf" / "w.bin", 23}}, staging, mode, *op, reporter);
      } else {
        gpuz::import::PrivateMaterialisation m;
        m.staging = staging;
        m.destination = destination;
        m.repo_id = "gpuz/raw";
        m.revision = root;
        m.node_id = "node";
        m.mode = gpuz::import::ImportMode::Copy;
        m.metadata = gpuz::cache::PrivateModelMetadata{1, "gpuz/raw", content->manifest, content->architecture};
        m.source_root = content->source_root;
        m.files = content->files;
        m.total_size = content->manifest.total_size;
        m.reporter = reporter;
        m.op = op;
        r = gpuz::import::materialise_private_model(m);
      }
      if (r) return "not refused";
      if (!r.error().text().starts_with("not enough usable disk space on ")) return r.error().text();
      std::vector<std::string> names;
      for (const auto& e : fs::directory_iterator(hub)) names.push_back(e.path().filename().string());
      std::sort(names.begin(), names.end());
      auto staged = read_file(staged_file);
      return fmt::format("[{}] staged: {}", fmt::join(names, " "), staged ? *staged : "none");
    });
    EXPECT_EQ(got, row.left);
  }
}

// Every refusal of the destination comes before anything is staged.
TEST_F(HubImport, RefusesAConflictingDestinationBeforeStaging) {
  fs::path folder = base_ / "hf";
  fs::path repo = test::make_hub_repo(folder, "org/conflict", kRevA, kGgufFiles);
  Json expected = probe(repo);
  fs::path dest = repo_in_cache("org/conflict");
  fs::path in_snapshot = dest / "snapshots" / kRevA / "config.json";
  struct Row {
    const char* name;
    std::function<void()> make;
    std::string reason;
  };
  const Row rows[] = {
      {"not owned", [&] { test::write_text(in_snapshot, kGgufFiles[0].second); },
       "refusing to write into a model cache not owned by GPU Zorvane"},
      {"another size", [&] {
         test::write_text(in_snapshot, "{}");
         test::write_text(cache::repo_lock_path(dest), "{}");
       }, "org/conflict has 2 bytes at config.json, expected " + std::to_string(kGgufFiles[0].second.size())},
      {"a link", [&] {
         fs::create_directories(in_snapshot.parent_path());
         fs::create_symlink(repo / "snapshots" / kRevA / "config.json", in_snapshot);
         test::write_text(cache::repo_lock_path(dest), "{}");
       }, "org/conflict has a non-regular destination entry at config.json"},
      {"another revision", [&] {
         test::write_text(dest / "refs" / "main", kRevB);
         test::write_text(cache::repo_lock_path(dest), "{}");
       }, "org/conflict holds revision " + kRevB + ", expected " + kRevA},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(dest);
    fs::remove(cache::repo_lock_path(dest));
    row.make();
    auto r = import(request("op-c" + std::to_string(n++), expected, "copy"));
    ASSERT_TRUE(r.success) << r.error;
    EXPECT_EQ(r.data["status"], "failed");
    ASSERT_EQ(r.data["failed"].size(), 1u);
    EXPECT_EQ(r.data["failed"][0]["reason"], row.reason);
    EXPECT_EQ(r.data["summary"], "org/conflict \u2014 failed: " + row.reason);
    EXPECT_FALSE(fs::exists(primary_ / "hub" / (".models--org--conflict.gpuz-import-" + kRevA)));
  }
}

// A move carries whole repositories; one that cannot be moved is a failed entry,
// and the retry moves what is left and proves what already went.
TEST_F(HubImport, AMoveRetryReconcilesWhatWasAlreadyMoved) {
  fs::path folder = base_ / "hf";
  test::make_hub_repo(folder / "hub", "org/first", kRevA, {{"a.safetensors", "first weights"}});
  test::make_hub_repo(folder / "hub", "org/second", kRevB, {{"b.safetensors", "second weights!"}});
  Json expected = probe(folder);
  // Someone else's download stands where the first repository goes.
  test::write_text(repo_in_cache("org/first") / "blobs" / "partial", "x");
  auto first = import(request("op-m1", expected, "move"));
  ASSERT_TRUE(first.success) << first.error;
  EXPECT_EQ(first.data["status"], "partial");
  ASSERT_EQ(first.data["failed"].size(), 1u);
  EXPECT_EQ(first.data["failed"][0]["reason"], "org/first is not owned by GPU Zorvane");
  EXPECT_EQ(first.data["published"][0]["hfRepo"], "org/second");
  EXPECT_FALSE(fs::exists(folder / "hub" / "models--org--second"));
  EXPECT_TRUE(cache::repo_snapshot_present(repo_in_cache("org/second")));
  auto marker = nlohmann::json::parse(slurp_text(cache::repo_lock_path(repo_in_cache("org/second"))));
  EXPECT_EQ(marker["source"], "import");

  fs::remove_all(repo_in_cache("org/first"));
  auto retry = import(request("op-m2", expected, "move"));
  ASSERT_TRUE(retry.success) << retry.error;
  EXPECT_EQ(retry.data["status"], "completed");
  ASSERT_EQ(retry.data["published"].size(), 2u);
  EXPECT_EQ(retry.data["published"][0]["hfRepo"], "org/first");
  EXPECT_EQ(retry.data["published"][0]["outcome"], "published");
  EXPECT_EQ(retry.data["published"][1]["hfRepo"], "org/second");
  EXPECT_EQ(retry.data["published"][1]["outcome"], "already_present");
  EXPECT_EQ(slurp_text(repo_in_cache("org/first") / "snapshots" / kRevA / "a.safetensors"), "first weights");

  auto third = import(request("op-m3", expected, "move"));
  ASSERT_TRUE(third.success) << third.error;
  for (const auto& p : third.data["published"]) EXPECT_EQ(p["outcome"], "already_present");
}

// A move of one repository folder consumes the folder; the retry can only prove
// the repository in the cache.
TEST_F(HubImport, AConsumedMoveSourceIsVerifiedInTheCache) {
  fs::path repo = test::make_hub_repo(base_ / "hf", "org/whole", kRevA, {{"w.safetensors", "weights"}});
  Json expected = probe(repo);
  auto moved = import(request("op-w1", expected, "move"));
  ASSERT_TRUE(moved.success) << moved.error;
  EXPECT_EQ(moved.data["published"][0]["outcome"], "published");
  EXPECT_FALSE(fs::exists(repo));
  auto retry = import(request("op-w2", expected, "move"));
  ASSERT_TRUE(retry.success) << retry.error;
  EXPECT_EQ(retry.data["published"][0]["outcome"], "already_present");
  EXPECT_EQ(retry.data["summary"], "org/whole@" + kRevA + " \u2014 already present");

  fs::remove_all(repo_in_cache("org/whole"));
  auto gone = import(request("op-w3", expected, "move"));
  ASSERT_TRUE(gone.success) << gone.error;
  EXPECT_EQ(gone.data["status"], "failed");
  EXPECT_EQ(gone.data["failed"][0]["reason"], "destination is absent after the source was consumed");
}

TEST_F(HubImport, RefusesAFolderThatChangedOrWent) {
  fs::path repo = test::make_hub_repo(base_ / "hf", "org/changing", kRevA, kGgufFiles);
  Json expected = probe(repo);
  test::add_linked_file(repo, kRevA, "extra.json", "{}");
  auto changed = import(request("op-x1", expected, "copy"));
  EXPECT_FALSE(changed.success);
  EXPECT_EQ(changed.error, "model import source changed since the preflight; probe the folder again");
  EXPECT_FALSE(fs::exists(repo_in_cache("org/changing")));

  fs::remove_all(base_ / "hf");
  auto gone = import(request("op-x2", expected, "copy"));
  EXPECT_EQ(gone.error, "model import source no longer exists");

  fs::path raw = base_ / "raw";
  test::write_raw_folder(raw, {{"w.safetensors", "raw"}});
  Json raw_expected = probe(raw);
  test::write_text(raw / "added.json", "{}");
  Json raw_request = request("op-x3", raw_expected, "copy");
  raw_request["slug"] = raw_expected["suggestedSlug"];
  auto private_import = import(raw_request);
  EXPECT_EQ(private_import.error, "model import source changed since the preflight; probe the folder again");
  EXPECT_FALSE(fs::exists(repo_in_cache("gpuz/" + raw_expected["suggestedSlug"].get<std::string>())));
}

// A repository another writer holds keeps the import waiting; cancelling it ends
// the wait at once.
TEST_F(HubImport, CancellingWhileTheTargetIsLockedEndsTheImport) {
  fs::path repo = test::make_hub_repo(base_ / "hf", "org/locked", kRevA, kGgufFiles);
  Json expected = probe(repo);
  auto lock = gpuz::cache::acquire_model_target_lock({"org/locked", gpuz::cache::ModelTargetKind::Primary});
  ASSERT_TRUE(lock);
  auto held = block_on(lock->lock());
  CommandOutcome outcome;
  std::thread importer([&] { outcome = import(request("op-l", expected, "copy")); });
  // The cancel finds the operation once it is registered, and answers once it ended.
  CommandOutcome cancel;
  for (int i = 0; i < 500; ++i) {
    cancel = harness_.command("cmd:cancel_model_import", Json{{"operationId", "op-l"}});
    if (cancel.success && cancel.data["stopped"] == true) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  importer.join();
  EXPECT_EQ(cancel.data, (Json{{"operationId", "op-l"}, {"stopped", true}}));
  // Cancelled before the wait, the import ends cancelled; cancelled in the wait,
  // the repository reports the cancellation as its failure, and with no repository
  // after it that is the import's answer.
  if (outcome.success) {
    EXPECT_EQ(outcome.data["status"], "failed");
    EXPECT_EQ(outcome.data["failed"][0]["reason"], "Model folder import cancelled by the operator");
  } else {
    EXPECT_EQ(outcome.error, "Model folder import cancelled by the operator");
  }
  EXPECT_FALSE(fs::exists(repo_in_cache("org/locked")));
}

// What a move retry may find in the source: fewer repositories than probed,
// exactly as probed, never others.
TEST_F(HubImport, ReconcilesOnlyASubsetOfTheProbedRepositories) {
  fs::path folder = base_ / "hf";
  test::make_hub_repo(folder / "hub", "org/one", kRevA, {{"a.bin", "1"}});
  test::make_hub_repo(folder / "hub", "org/two", kRevB, {{"b.bin", "22"}});
  Json expected_json = probe(folder);
  auto read = gpuz::import::read_import_payload(request("op-r", expected_json, "move", {"org/one"}));
  ASSERT_TRUE(read) << read.error();
  const gpuz::import::ImportModelFolderPayload req = *read;
  auto manifest = read_node_manifest(manifest_);
  ASSERT_TRUE(manifest);
  auto reconcile = [&] {
    auto r = gpuz::import::reconcile_residual_move_source(req, *manifest, manifest_, gpuz::import::never_cancelled());
    return r ? std::string("ok ") + std::to_string(r->size()) : r.error().display();
  };
  fs::path one = folder / "hub" / "models--org--one";
  fs::path two = folder / "hub" / "models--org--two";
  EXPECT_EQ(reconcile(), "ok 1");
  fs::rename(one, base_ / "aside");
  EXPECT_EQ(reconcile(), "ok 1");  // moved already: to be verified
  fs::create_symlink(base_ / "aside", one);
  EXPECT_EQ(reconcile(), "residual repository org/one is not a real directory");
  fs::remove(one);
  fs::rename(base_ / "aside", one);
  test::make_hub_repo(folder / "hub", "org/new", kRevA, {{"n.bin", "n"}});
  EXPECT_EQ(reconcile(), "move source contains unexpected repository models--org--new");
  fs::remove_all(folder / "hub" / "models--org--new");
  test::write_text(folder / "hub" / "notes.txt", "not a repository");
  EXPECT_EQ(reconcile(), "ok 1");
  test::add_linked_file(one, kRevA, "more.bin", "more");
  EXPECT_EQ(reconcile(), "repository org/one changed since the move preflight");
  fs::remove_all(one);
  fs::remove_all(two);
  EXPECT_EQ(reconcile(), "unselected repository org/two is absent from the residual move source");
}

// A move that died after renaming a repository into its staging directory and
// before publishing it left the repository there: its retry publishes it rather
// than reporting it absent.
TEST_F(HubImport, AMoveRetryPublishesARepositoryLeftInItsStaging) {
  fs::path repo = test::make_hub_repo(base_ / "hf", "org/stranded", kRevA, {{"w.safetensors", "stranded"}});
  Json expected = probe(repo);
  fs::path staged = primary_ / "hub" / (".models--org--stranded.gpuz-import-" + kRevA);
  fs::rename(repo, staged);
  auto retry = import(request("op-s1", expected, "move"));
  ASSERT_TRUE(retry.success) << retry.error;
  EXPECT_EQ(retry.data["status"], "completed") << retry.data.dump();
  EXPECT_EQ(retry.data["published"][0]["outcome"], "published");
  EXPECT_FALSE(fs::exists(staged));
  EXPECT_EQ(slurp_text(repo_in_cache("org/stranded") / "snapshots" / kRevA / "w.safetensors"), "stranded");
  EXPECT_TRUE(cache::repo_is_owned(repo_in_cache("org/stranded")));
}

namespace {

// A raw folder imported through the module as a private model.
class PrivateFolderImport : public HubImport {
 protected:
  Json raw_request(const std::string& id, const Json& expected, const std::string& mode) {
    Json r = request(id, expected, mode);
    r["slug"] = expected["suggestedSlug"];
    return r;
  }
  // The content proofs sent so far: (name, rootSha256) of each, with the whole
  // activity for the keys it must not carry.
  std::vector<Json> proofs() {
    std::vector<Json> out;
    for (const auto& m : harness_.events()) {
      if (m.type != "worker:activity" || !m.payload["activity"].is_object()) continue;
      if (m.payload["activity"].value("detail", "") == "private model content proof ready") {
        out.push_back(m.payload["activity"]);
      }
    }
    return out;
  }
};

const test::TreeFiles kRawFiles = {
    {"config.json", R"({"text_config": {"num_attention_heads": 40, "num_key_value_heads": "8"}})"},
    {"model-00001-of-00002.safetensors", std::string(5000, 'a')},
    {"model-00002-of-00002.safetensors", std::string(7000, 'b')},
};

}  // namespace

// A copy publishes "gpuz/{slug}" at the folder's root hash after telling the
// controller that hash; a retry finds it, a retry with another proof is refused,
// and the slug holding it refuses other content.
TEST_F(PrivateFolderImport, CopiesARawFolderAfterItsContentProof) {
  fs::path raw = base_ / "raw";
  test::write_raw_folder(raw, kRawFiles);
  Json expected = probe(raw);
  const std::string slug = expected["suggestedSlug"];
  const std::string handle = "gpuz/" + slug;
  auto r = import(raw_request("op-p1", expected, "copy"));
  ASSERT_TRUE(r.success) << r.error;
  ASSERT_EQ(r.data["published"].size(), 1u) << r.data.dump();
  const std::string root = r.data["published"][0]["revision"];
  EXPECT_EQ(r.data["published"][0], (Json{{"hfRepo", handle}, {"revision", root}, {"sizeBytes", 12000 + kRawFiles[0].second.size()},
                                         {"outcome", "published"}}));
  EXPECT_EQ(r.data["summary"], handle + "@" + root + " \u2014 published");
  auto sent = proofs();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["kind"], "model");
  EXPECT_EQ(sent[0]["name"], handle);
  EXPECT_EQ(sent[0]["rootSha256"], root);
  EXPECT_FALSE(sent[0].contains("totalBytes"));
  EXPECT_FALSE(sent[0].contains("transferredBytes"));
  auto meta = gpuz::cache::read_private_model_metadata(repo_in_cache(handle), handle, root);
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->architecture.numAttentionHeads, 40u);
  EXPECT_EQ(meta->architecture.numKeyValueHeads, 8u);
  EXPECT_TRUE(fs::exists(raw / "config.json"));

  Json again = raw_request("op-p2", expected, "copy");
  again["expectedRootSha256"] = root;
  auto present = import(again);
  ASSERT_TRUE(present.success) << present.error;
  EXPECT_EQ(present.data["published"][0]["outcome"], "already_present");

  const std::string wrong(64, 'f');
  Json mismatched = raw_request("op-p3", expected, "copy");
  mismatched["expectedRootSha256"] = wrong;
  auto refused = import(mismatched);
  EXPECT_FALSE(refused.success);
  EXPECT_EQ(refused.error, "private model content root is " + root + ", expected persisted proof " + wrong);

  test::write_text(raw / "model-00002-of-00002.safetensors", std::string(7000, 'c'));
  Json changed = probe(raw);
  auto conflict = import(raw_request("op-p4", changed, "copy"));
  ASSERT_TRUE(conflict.success) << conflict.error;
  EXPECT_EQ(conflict.data["status"], "failed");
  const std::string reason = conflict.data["failed"][0]["reason"];
  EXPECT_TRUE(reason.starts_with(handle + " holds revision " + root + ", expected ")) << reason;
  EXPECT_TRUE(reason.ends_with(". Choose a new slug, or delete the existing model and import it again")) << reason;
}

// Empty files are common in model folders (a package's "__init__.py"): a copy by
// either engine stages them like any other file and publishes the model complete,
// and so does the retry that finds the staging an earlier attempt left without
// them.
TEST_F(PrivateFolderImport, ACopyByEitherEngineTakesEmptyFiles) {
  const std::string weights(5000, 'w');
  const test::TreeFiles files = {
      {"__init__.py", ""}, {"model.safetensors", weights}, {"pkg/__init__.py", ""}, {"config.json", "{}"}};
  struct Row {
    const char* name;
    bool hub;
    bool leftover;  // an earlier attempt's staging holds the weights but no empty file
  };
  const Row rows[] = {{"hub repository", true, false},
                      {"hub repository over a failed attempt", true, true},
                      {"raw folder", false, false},
                      {"raw folder over a failed attempt", false, true}};
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string id = fmt::format("op-empty-{}", n++);
    fs::path folder = base_ / id;
    Json expected;
    std::string repo_id;
    std::string revision;
    if (row.hub) {
      repo_id = "org/" + id;
      revision = kRevA;
      expected = probe(test::make_hub_repo(folder, repo_id, revision, files));
    } else {
      test::write_raw_folder(folder, files);
      expected = probe(folder);
      repo_id = "gpuz/" + expected["suggestedSlug"].get<std::string>();
      std::vector<cache::weights::ManifestFile> listed;
      for (const auto& [path, content] : files) listed.push_back({path, test::sha256_hex(content), content.size()});
      std::sort(listed.begin(), listed.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
      revision = cache::weights::manifest_root_sha256(listed);
    }
    const fs::path destination = repo_in_cache(repo_id);
    const fs::path staging = import::import_staging_path(destination, revision).value();
    if (row.leftover) {
      const fs::path staged = row.hub ? staging : staging / "snapshots" / revision;
      test::write_text(staged / "model.safetensors", weights);
      test::write_text(import::staging_identity_path(staging).value(),
                       row.hub ? std::string(import::kSelectedFilesIdentity) : revision);
      if (row.hub) {
        ASSERT_TRUE(import::write_selected_import_marker(destination, repo_id, revision, "node-1"));
      }
    }
    auto r = import(row.hub ? request(id, expected, "copy") : raw_request(id, expected, "copy"));
    ASSERT_TRUE(r.success) << r.error;
    EXPECT_EQ(r.data["status"], "completed") << r.data.dump();
    ASSERT_EQ(r.data["published"].size(), 1u) << r.data.dump();
    EXPECT_EQ(r.data["published"][0]["revision"], revision);
    const fs::path snapshot = destination / "snapshots" / revision;
    for (const auto& [path, content] : files) {
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(snapshot / path))) << path;
      EXPECT_EQ(slurp_text(snapshot / path), content) << path;
    }
    EXPECT_FALSE(fs::exists(staging));
    EXPECT_FALSE(fs::exists(import::staging_identity_path(staging).value()));
    if (!row.hub) {
      // The record reads back only when every file it lists is there at its size,
      // and the proof of the content stands.
      EXPECT_TRUE(gpuz::cache::read_private_model_metadata(destination, repo_id, revision));
      Json again = raw_request(id + "-again", expected, "copy");
      again["expectedRootSha256"] = revision;
      auto present = import(again);
      ASSERT_TRUE(present.success) << present.error;
      EXPECT_EQ(present.data["published"][0]["outcome"], "already_present") << present.data.dump();
    }
  }
}

// A move consumes the folder; its retry proves the model present with the proof
// the controller kept, and without it asks the operator to look.
TEST_F(PrivateFolderImport, AMovedFolderIsProvedOnlyWithItsPersistedRoot) {
  fs::path raw = base_ / "raw";
  test::write_raw_folder(raw, kRawFiles);
  Json expected = probe(raw);
  const std::string handle = "gpuz/" + expected["suggestedSlug"].get<std::string>();
  auto moved = import(raw_request("op-m1", expected, "move"));
  ASSERT_TRUE(moved.success) << moved.error;
  ASSERT_EQ(moved.data["published"].size(), 1u) << moved.data.dump();
  EXPECT_EQ(moved.data["published"][0]["outcome"], "published");
  const std::string root = moved.data["published"][0]["revision"];
  EXPECT_FALSE(fs::exists(raw));

  Json with_proof = raw_request("op-m2", expected, "move");
  with_proof["expectedRootSha256"] = root;
  auto proved = import(with_proof);
  ASSERT_TRUE(proved.success) << proved.error;
  EXPECT_EQ(proved.data["published"], (Json::array({Json{{"hfRepo", handle}, {"revision", root},
                                                         {"sizeBytes", expected["totalBytes"]},
                                                         {"outcome", "already_present"}}})));

  auto unproved = import(raw_request("op-m3", expected, "move"));
  ASSERT_TRUE(unproved.success) << unproved.error;
  EXPECT_EQ(unproved.data["status"], "failed");
  EXPECT_EQ(unproved.data["failed"], (Json::array({Json{{"hfRepo", handle},
                                                        {"reason", "source was consumed but the expected rootSha256 proof "
                                                                   "was not persisted; verify the destination manually "
                                                                   "before retrying"}}})));
}

// A move that dies at its publication leaves the folder inside a hidden staging
// directory of the hub, named by the root hash only the controller's proof gives.
// The retry without the proof cannot publish it, so it says where the files are;
// the retry with the proof publishes them.
TEST_F(PrivateFolderImport, AMoveKilledAtItsPublicationNamesWhereTheFilesAre) {
  fs::path raw = base_ / "raw";
  test::write_raw_folder(raw, kRawFiles);
  Json expected = probe(raw);
  const std::string handle = "gpuz/" + expected["suggestedSlug"].get<std::string>();
  {
    // Everything of the move up to its publication, then nothing more: the process
    // is gone at that moment.
    import::ImportModelFolderPayload killed;
    killed.operationId = "op-killed";
    killed.slug = expected["suggestedSlug"].get<std::string>();
    auto op = std::make_shared<import::ModelImportOperation>(killed);
    auto reporter = gpuz::new_model_activity("node-1", OutboundSender{}, "op-killed", handle);
    auto content = import::hash_private_model_files(raw, *op, reporter);
    ASSERT_TRUE(content) << content.error().text();
    import::PrivateMaterialisation m;
    m.destination = repo_in_cache(handle);
    m.staging = import::import_staging_path(m.destination, content->manifest.root_sha256).value();
    m.repo_id = handle;
    m.revision = content->manifest.root_sha256;
    m.node_id = "node-1";
    m.mode = import::ImportMode::Move;
    m.metadata = gpuz::cache::PrivateModelMetadata{1, handle, content->manifest, content->architecture};
    m.source_root = content->source_root;
    m.files = content->files;
    m.total_size = content->manifest.total_size;
    m.reporter = reporter;
    m.op = op;
    struct Killed {};
    m.before_publication = [] { throw Killed{}; };
    EXPECT_THROW((void)import::materialise_private_model(m), Killed);
  }
  ASSERT_FALSE(fs::exists(raw));
  EXPECT_FALSE(fs::exists(repo_in_cache(handle)));
  std::string root;
  for (const auto& e : fs::directory_iterator(primary_ / "hub")) {
    const std::string name = e.path().filename().string();
    if (e.is_directory() && name.starts_with(".models--gpuz--")) root = name.substr(name.rfind('-') + 1);
  }
  ASSERT_EQ(root.size(), 64u);
  const fs::path held = primary_ / "hub" / (".models--gpuz--" + expected["suggestedSlug"].get<std::string>() +
                                            ".gpuz-import-" + root) / "snapshots" / root;
  EXPECT_EQ(slurp_text(held / kRawFiles[1].first), kRawFiles[1].second);

  auto unproved = import(raw_request("op-k1", expected, "move"));
  ASSERT_TRUE(unproved.success) << unproved.error;
  EXPECT_EQ(unproved.data["status"], "failed");
  EXPECT_EQ(unproved.data["failed"],
            (Json::array({Json{{"hfRepo", handle},
                               {"reason", "source was consumed but the expected rootSha256 proof was not persisted; "
                                          "verify the destination manually before retrying; the moved folder's files "
                                          "are in " + held.string()}}})));
  EXPECT_EQ(slurp_text(held / kRawFiles[1].first), kRawFiles[1].second);

  Json with_proof = raw_request("op-k2", expected, "move");
  with_proof["expectedRootSha256"] = root;
  auto proved = import(with_proof);
  ASSERT_TRUE(proved.success) << proved.error;
  EXPECT_EQ(proved.data["status"], "completed") << proved.data.dump();
  EXPECT_EQ(proved.data["published"][0]["outcome"], "published");
  EXPECT_EQ(slurp_text(repo_in_cache(handle) / "snapshots" / root / kRawFiles[1].first), kRawFiles[1].second);
  EXPECT_FALSE(fs::exists(held));
}

namespace {

// Regular files below a directory, at any depth.
std::size_t regular_files_below(const fs::path& dir) {
  std::size_t n = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir)) n += e.is_regular_file() ? 1 : 0;
  return n;
}

}  // namespace

// A folder whose model the node could never prove (more files than a manifest may
// list, or paths so long that the records listing them would pass their size
// limit) is refused by name when probed, rather than offered in every mode, and
// its import is refused before anything reaches the cache.
TEST_F(PrivateFolderImport, AFolderPastALimitIsRefusedUpFront) {
  struct Row {
    const char* name;
    std::size_t files;
    std::size_t path_levels;  // directories of 250 bytes above the files
    std::string refusal;
  };
  const Row rows[] = {
      {"past the file limit", gpuz::cache::weights::kManifestMaxFiles + 1 - kRawFiles.size(), 0,
       "raw model folder refused: 100001 files exceed the limit of 100000 files per model; split it into smaller "
       "folders and import each"},
      {"paths past the records' size limit", 9000, 15,
       "raw model folder refused: its file list needs a verification marker of more than the limit of 67108864 "
       "bytes; split it into smaller folders and import each"},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::path raw = base_ / fmt::format("raw-{}", n++);
    test::write_raw_folder(raw, kRawFiles);
    Json expected = probe(raw);
    const std::string handle = "gpuz/" + expected["suggestedSlug"].get<std::string>();
    fs::path shards = raw / "shards";
    for (std::size_t i = 0; i < row.path_levels; ++i) shards /= std::string(250, static_cast<char>('a' + i));
    fs::create_directories(shards);
    ASSERT_NO_FATAL_FAILURE(
        test::write_empty_files(shards, 0, row.files, row.path_levels ? std::string(190, 's') : std::string("s")));
    auto probed = harness_.command("cmd:probe_model_folder", Json{{"path", raw.string()}});
    EXPECT_FALSE(probed.success);
    EXPECT_EQ(probed.error, row.refusal);
    auto moved = import(raw_request(fmt::format("op-many-{}", n), expected, "move"));
    EXPECT_FALSE(moved.success) << moved.data.dump();
    EXPECT_EQ(moved.error, row.refusal);
    EXPECT_EQ(regular_files_below(raw), row.files + kRawFiles.size());
    EXPECT_FALSE(fs::exists(repo_in_cache(handle)));
    EXPECT_FALSE(fs::exists(gpuz::cache::weights::verification_marker_path(repo_in_cache(handle))));
  }
}

namespace {

// A deletion that stops, once, between its checks of the folder and its first
// removal, until the test lets it go on.
struct DeletionGate {
  std::atomic<bool> armed{true};
  std::atomic<bool> reached{false};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
};

// The real module and engine, whose deletions stop at a gate.
class ImportAndDeletion : public PrivateFolderImport {
 protected:
  void SetUp() override {
    PrivateFolderImport::SetUp();
    gated_.use_manifest(manifest_);
  }
  void TearDown() override {
    // A deletion still held must not outlive the test.
    if (!released_) gate_->release.set_value();
  }

  void let_deletion_go() {
    released_ = true;
    gate_->release.set_value();
  }

  CommandOutcome delete_folder(const Json& expected) {
    Json payload{{"path", expected["canonicalPath"]},
                 {"expected", expected},
                 {"selectedUnitIds", Json::array({expected["units"][0]["id"]})}};
    return gated_.command("cmd:delete_model_folder_units", payload);
  }

  std::shared_ptr<DeletionGate> gate_ = std::make_shared<DeletionGate>();
  bool released_ = false;
  std::shared_ptr<ModelImportModule> module_ = std::make_shared<ModelImportModule>(
      gpuz::import::default_import_engine(), [gate = gate_] {
        if (!gate->armed.exchange(false)) return;
        gate->reached = true;
        gate->released.wait();
      });
  test::ModuleHarness gated_{module_};
};

const test::TreeFiles kFiveFiles = {
    {"config.json", R"({"num_attention_heads": 8})"}, {"model-00001-of-00003.safetensors", std::string(4000, 'a')},
    {"model-00002-of-00003.safetensors", std::string(4000, 'b')},
    {"model-00003-of-00003.safetensors", std::string(4000, 'c')}, {"tokenizer.json", "{}"},
};

}  // namespace

// A folder is never deleted and moved into the cache at once. While its deletion
// runs, a move import of it is refused and the deletion ends as it would alone;
// while its move import runs (held at the cache lock here), a deletion of it is
// refused before it looks at the folder, and the repository the import publishes
// keeps every file, also after a deletion that comes once the import has ended.
TEST_F(ImportAndDeletion, ADeletionAndAMoveOfOneFolderNeverRunTogether) {
  fs::path raw = base_ / "raw";
  test::write_raw_folder(raw, kFiveFiles);
  Json expected = probe(raw);
  const std::string handle = "gpuz/" + expected["suggestedSlug"].get<std::string>();
  const std::string folder = expected["canonicalPath"];

  CommandOutcome deletion;
  std::thread deleter([&] { deletion = delete_folder(expected); });
  ASSERT_TRUE(test::eventually([&] { return gate_->reached.load(); }));
  auto during_deletion = gated_.command("cmd:import_model_folder", raw_request("op-d", expected, "move"));
  EXPECT_FALSE(during_deletion.success) << during_deletion.data.dump();
  EXPECT_EQ(during_deletion.error,
            "model folder " + folder + " is being deleted; import it again once the deletion has ended");
  EXPECT_FALSE(fs::exists(repo_in_cache(handle)));
  let_deletion_go();
  deleter.join();
  ASSERT_TRUE(deletion.success) << deletion.error;
  EXPECT_EQ(deletion.data["deletedUnitIds"], Json::array({expected["units"][0]["id"]}));
  EXPECT_FALSE(fs::exists(raw));

  test::write_raw_folder(raw, kFiveFiles);
  expected = probe(raw);
  auto lock = gpuz::cache::acquire_model_target_lock({handle, gpuz::cache::ModelTargetKind::Primary});
  ASSERT_TRUE(lock);
  std::optional<gpuz::cache::ModelTargetGuard> held(block_on(lock->lock()));
  CommandOutcome moved;
  std::thread importer([&] { moved = gated_.command("cmd:import_model_folder", raw_request("op-m", expected, "move")); });
  ASSERT_TRUE(test::eventually([&] { return module_->operations()->state.lock()->operations.contains("op-m"); }));
  auto during_import = delete_folder(expected);
  EXPECT_FALSE(during_import.success) << during_import.data.dump();
  EXPECT_EQ(during_import.error, "model folder " + folder +
                                     " is being imported by operation op-m; delete its units once the import has ended");
  EXPECT_EQ(regular_files_below(raw), kFiveFiles.size());
  held.reset();
  importer.join();
  ASSERT_TRUE(moved.success) << moved.error;
  ASSERT_EQ(moved.data["published"].size(), 1u) << moved.data.dump();
  EXPECT_EQ(moved.data["published"][0]["outcome"], "published");
  const std::string root = moved.data["published"][0]["revision"];
  const fs::path snapshot = repo_in_cache(handle) / "snapshots" / root;
  EXPECT_EQ(regular_files_below(snapshot), kFiveFiles.size());

  // The folder has gone into the cache: a deletion now finds it absent and
  // removes nothing.
  auto after = delete_folder(expected);
  ASSERT_TRUE(after.success) << after.error;
  EXPECT_EQ(after.data["alreadyAbsentUnitIds"], Json::array({expected["units"][0]["id"]}));
  EXPECT_EQ(regular_files_below(snapshot), kFiveFiles.size());
  EXPECT_TRUE(gpuz::cache::read_private_model_metadata(repo_in_cache(handle), handle, root));
  EXPECT_TRUE(gpuz::cache::weights::marker_is_current(
      repo_in_cache(handle), snapshot, gpuz::cache::read_private_model_metadata(repo_in_cache(handle), handle, root)->manifest));
}
