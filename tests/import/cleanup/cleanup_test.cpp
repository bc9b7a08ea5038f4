#include "import/cleanup/cleanup.hpp"

#include "base/files.hpp"
#include "import/probe.hpp"
#include "import/records.hpp"
#include "modules/model_import.hpp"
#include "support/standins/hub_fixture.hpp"
#include "support/modules/module_harness.hpp"
#include "support/scoped.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>

using namespace gpuz;
namespace fs = std::filesystem;

namespace {

const std::string kCleanRevA = "1111111111111111111111111111111111111111";
const std::string kCleanRevB = "2222222222222222222222222222222222222222";

// Every path below `root` (links not followed) with what it is: a link's text, a
// file's content, or "dir". Two equal listings mean nothing was touched.
std::map<std::string, std::string> tree_listing(const fs::path& root) {
  std::map<std::string, std::string> out;
  if (!fs::exists(fs::symlink_status(root))) return out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path& p = it->path();
    // Lexically: resolving would key a link by its target.
    std::string rel = p.lexically_relative(root).string();
    if (fs::is_symlink(fs::symlink_status(p))) {
      out[rel] = "-> " + fs::read_symlink(p).string();
    } else if (fs::is_directory(p)) {
      out[rel] = "dir";
    } else {
      out[rel] = read_file(p).value();
    }
  }
  return out;
}

// A node whose manifest names one primary cache, and folders to delete from, all
// in one temporary folder.
class UnitCleanup : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::canonical(dir_.path);
    primary_ = base_ / "cache";
    fs::create_directories(primary_ / "hub");
    manifest_path_ = base_ / "manifest.json";
    write_manifest("");
    env_.unset("GPUZ_ENGINE_RUNTIME");
  }

  // `extra_disk` adds a cache disk (JSON object text) after the primary one.
  void write_manifest(const std::string& extra_disk) {
    test::write_text(manifest_path_, R"({"schemaVersion":2,"image":"","dataRoot":"/data","cacheDisks":[{"hostPath":")" +
                                         primary_.string() + "\"}" + (extra_disk.empty() ? "" : "," + extra_disk) +
                                         "]}");
  }

  std::optional<Manifest> manifest() {
    auto m = read_node_manifest(manifest_path_);
    if (!m) return std::nullopt;
    return std::move(m).value();
  }

  gpuz::import::ProbeModelFolderResponse probe(const fs::path& folder) {
    auto p = gpuz::import::probe_model_folder(folder.string(), manifest(), manifest_path_, gpuz::import::never_cancelled());
    EXPECT_TRUE(p) << p.error().display();
    return p ? p->response : gpuz::import::ProbeModelFolderResponse{};
  }

  // The ids of the units whose label is listed (every unit when none is).
  static std::vector<std::string> ids(const gpuz::import::ProbeModelFolderResponse& r, const std::vector<std::string>& labels = {}) {
    std::vector<std::string> out;
    for (const auto& u : r.units) {
      if (labels.empty() || std::find(labels.begin(), labels.end(), u.label) != labels.end()) out.push_back(u.id);
    }
    return out;
  }

  Result<gpuz::import::DeleteModelFolderUnitsReply, ModuleError> cleanup(const gpuz::import::ProbeModelFolderResponse& expected,
                                                               const std::vector<std::string>& selected,
                                                               const gpuz::import::BeforeRemoval& hook = {}) {
    gpuz::import::DeleteModelFolderUnitsPayload payload{expected.canonicalPath, expected, selected};
    const std::set<std::string> set(selected.begin(), selected.end());
    return gpuz::import::cleanup_model_folder_units(manifest(), manifest_path_, payload, set, hook);
  }

  static std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  }

  test::TempDir dir_;
  test::EnvGuard env_;
  fs::path base_;
  fs::path primary_;
  fs::path manifest_path_;
};

const test::TreeFiles kTwoQuants = {
    {"config.json", "{\"arch\":1}"},
    {"mmproj-f16.gguf", "projector"},
    {"m-Q4_0.gguf", "q4 weights"},
    {"q8/m-Q8_0-00001-of-00002.gguf", "q8 first shard"},
    // Same bytes as the Q4 file: one blob that both groups link to.
    {"q8/m-Q8_0-00002-of-00002.gguf", "q4 weights"},
};

}  // namespace

// Deleting one of two quantisations removes its links, the blobs only it used and
// the folder it leaves empty; the shared files, the other group and the blob both
// groups use stay. The same deletion again removes nothing and lists it as
// already absent; deleting the other one then takes the repository whole.
TEST_F(UnitCleanup, DeletesOneQuantisationThenTheRest) {
  fs::path folder = base_ / "hf";
  fs::path repo = test::make_hub_repo(folder / "hub", "org/gguf", kCleanRevA, kTwoQuants);
  fs::path snap = repo / "snapshots" / kCleanRevA;
  auto expected = probe(folder);
  ASSERT_EQ(expected.units.size(), 2u);
  ASSERT_TRUE(expected.repositories[0].rootFullyListed);
  const auto q4 = ids(expected, {"Q4_0"});
  const auto q8 = ids(expected, {"Q8_0"});

  auto first = cleanup(expected, q8);
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(first->deletedUnitIds, q8);
  EXPECT_TRUE(first->alreadyAbsentUnitIds.empty());
  EXPECT_FALSE(fs::exists(fs::symlink_status(snap / "q8")));
  EXPECT_FALSE(fs::exists(repo / "blobs" / test::sha256_hex("q8 first shard")));
  for (const auto& [rel, content] : kTwoQuants) {
    if (rel.starts_with("q8/")) continue;
    EXPECT_TRUE(fs::is_symlink(snap / rel)) << rel;
    EXPECT_EQ(read_file(snap / rel).value(), content) << rel;
  }
  // The Q8 group's second shard used the Q4 file's blob: it stays for Q4.
  EXPECT_TRUE(fs::exists(repo / "blobs" / test::sha256_hex("q4 weights")));

  const auto after_first = tree_listing(folder);
  auto repeat = cleanup(expected, q8);
  ASSERT_TRUE(repeat) << repeat.error().display();
  EXPECT_TRUE(repeat->deletedUnitIds.empty());
  EXPECT_EQ(repeat->alreadyAbsentUnitIds, q8);
  EXPECT_EQ(tree_listing(folder), after_first);

  auto rest = cleanup(expected, ids(expected));
  ASSERT_TRUE(rest) << rest.error().display();
  EXPECT_EQ(rest->deletedUnitIds, q4);
  EXPECT_EQ(rest->alreadyAbsentUnitIds, q8);
  EXPECT_FALSE(fs::exists(repo));
  EXPECT_TRUE(fs::is_directory(folder / "hub"));
}

// A repository that holds more than its listed revision loses only the listed
// snapshot's files: the other revision and the blob it shares stay, and a repeat
// finds the emptied snapshot and lists the unit as already absent.
TEST_F(UnitCleanup, KeepsWhatARepositoryHoldsBeyondItsListedRevision) {
  fs::path folder = base_ / "hf";
  fs::path repo = test::make_hub_repo(folder / "hub", "org/two-revs", kCleanRevA,
                                      {{"config.json", "{}"}, {"w.safetensors", "shared weights"}, {"a.txt", "only a"}});
  test::add_linked_file(repo, kCleanRevB, "w.safetensors", "shared weights");
  auto expected = probe(folder);
  ASSERT_FALSE(expected.repositories[0].rootFullyListed);
  const auto all = ids(expected);

  auto r = cleanup(expected, all);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->deletedUnitIds, all);
  EXPECT_TRUE(fs::is_directory(repo / "snapshots" / kCleanRevA));
  EXPECT_TRUE(fs::is_empty(repo / "snapshots" / kCleanRevA));
  EXPECT_EQ(read_file(repo / "snapshots" / kCleanRevB / "w.safetensors").value(), "shared weights");
  EXPECT_FALSE(fs::exists(repo / "blobs" / test::sha256_hex("only a")));
  EXPECT_TRUE(fs::exists(repo / "refs" / "main"));

  const auto before = tree_listing(folder);
  auto repeat = cleanup(expected, all);
  ASSERT_TRUE(repeat) << repeat.error().display();
  EXPECT_TRUE(repeat->deletedUnitIds.empty());
  EXPECT_EQ(repeat->alreadyAbsentUnitIds, all);
  EXPECT_EQ(tree_listing(folder), before);
}

// Deleting every quantisation of a repository that is not fully listed leaves its
// shared files, which plan as a unit of their own; a repeat accepts that unit and
// lists the quantisations as already absent.
TEST_F(UnitCleanup, RepeatsAfterEveryQuantisationOfAPartlyListedRepository) {
  fs::path folder = base_ / "hf";
  fs::path repo = test::make_hub_repo(folder / "hub", "org/gguf", kCleanRevA, kTwoQuants);
  test::write_text(repo / "blobs" / "stray", "not linked");
  auto expected = probe(folder);
  ASSERT_FALSE(expected.repositories[0].rootFullyListed);
  const auto all = ids(expected);
  auto r = cleanup(expected, all);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->deletedUnitIds, sorted(all));
  EXPECT_TRUE(fs::exists(repo / "snapshots" / kCleanRevA / "config.json"));
  EXPECT_TRUE(fs::exists(repo / "snapshots" / kCleanRevA / "mmproj-f16.gguf"));
  EXPECT_TRUE(fs::exists(repo / "blobs" / "stray"));

  auto repeat = cleanup(expected, all);
  ASSERT_TRUE(repeat) << repeat.error().display();
  EXPECT_TRUE(repeat->deletedUnitIds.empty());
  EXPECT_EQ(repeat->alreadyAbsentUnitIds, sorted(all));
}

// Any change to the folder since the probe is refused before anything is removed.
TEST_F(UnitCleanup, RefusesAChangedFolderWithNothingRemoved) {
  struct Row {
    std::string name;
    std::function<void(const fs::path& folder, const fs::path& repo)> change;
    std::vector<std::string> labels;  // selected
    std::string error;
  };
  const std::string snap_rel = "snapshots/" + kCleanRevA;
  const std::vector<Row> rows = {
      {"a new repository beside the probed one, unselected",
       [](const fs::path& folder, const fs::path&) {
         test::make_hub_repo(folder / "hub", "org/new", kCleanRevA, {{"config.json", "{}"}});
       },
       {"Q8_0"},
       "cleanup source contains a new repository since the probe"},
      {"a grown file",
       [&](const fs::path&, const fs::path& repo) {
         test::add_linked_file(repo, kCleanRevA, "m-Q4_0.gguf", "q4 weights, longer now");
       },
       {"Q8_0"},
       "repository org/gguf contains new content since the cleanup probe"},
      {"a new quantisation",
       [&](const fs::path&, const fs::path& repo) {
         fs::remove(repo / "blobs" / test::sha256_hex("q8 first shard"));
         test::add_linked_file(repo, kCleanRevA, "q8/m-Q8_0-00001-of-00002.gguf", "q");
         test::add_linked_file(repo, kCleanRevA, "m-Q2_K.gguf", "2");
       },
       {"Q8_0"},
       "repository org/gguf contains a new unit since the cleanup probe"},
      {"an unselected unit gone",
       [&](const fs::path&, const fs::path& repo) { fs::remove(repo / snap_rel / "m-Q4_0.gguf"); },
       {"Q8_0"},
       "unselected cleanup unit {q4} disappeared since the probe"},
      {"a shorter file",
       [&](const fs::path&, const fs::path& repo) {
         fs::remove(repo / "blobs" / test::sha256_hex("q8 first shard"));
         test::add_linked_file(repo, kCleanRevA, "q8/m-Q8_0-00001-of-00002.gguf", "q8 short");
       },
       {"Q8_0"},
       "cleanup unit {q8} changed since the probe"},
      {"another identity",
       [&](const fs::path&, const fs::path& repo) { test::write_text(repo / "refs" / "main", kCleanRevB); },
       {"Q8_0"},
       "repository org/gguf changed identity since the cleanup probe"},
      {"a repository replaced by a link",
       [&](const fs::path& folder, const fs::path& repo) {
         fs::rename(repo, folder / "elsewhere");
         fs::create_directory_symlink(folder / "elsewhere", repo);
       },
       {"Q8_0"},
       "cleanup repository org/gguf is not a real directory"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::path folder = base_ / "changed";
    fs::remove_all(folder);
    fs::path repo = test::make_hub_repo(folder / "hub", "org/gguf", kCleanRevA, kTwoQuants);
    auto expected = probe(folder);
    row.change(folder, repo);
    const auto before = tree_listing(folder);
    auto r = cleanup(expected, ids(expected, row.labels));
    ASSERT_FALSE(r);
    std::string error = row.error;
    for (const auto& [token, label] : {std::pair{"{q4}", "Q4_0"}, std::pair{"{q8}", "Q8_0"}}) {
      if (auto at = error.find(token); at != std::string::npos) error.replace(at, 4, ids(expected, {label}).front());
    }
    EXPECT_EQ(r.error().display(), error);
    EXPECT_EQ(tree_listing(folder), before);
  }
}

// A file that changes after the verification and before its removal stops the
// deletion there, with that file left in place.
TEST_F(UnitCleanup, StopsAtAFileChangedAfterVerification) {
  fs::path folder = base_ / "hf";
  fs::path repo = test::make_hub_repo(folder / "hub", "org/gguf", kCleanRevA, kTwoQuants);
  auto expected = probe(folder);
  const fs::path shard = repo / "snapshots" / kCleanRevA / "q8" / "m-Q8_0-00001-of-00002.gguf";
  auto r = cleanup(expected, ids(expected, {"Q8_0"}), [&] {
    fs::remove(shard);
    test::write_text(shard, "a plain file now, not the probed blob");
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "cleanup entry " + shard.string() + " changed after reconciliation");
  EXPECT_TRUE(fs::exists(shard));
  EXPECT_TRUE(fs::exists(repo / "blobs" / test::sha256_hex("q8 first shard")));
}

// A probed folder removed whole: with every unit selected they are all already
// absent, in the order asked; with any unit left out, the deletion is refused.
TEST_F(UnitCleanup, AnswersForAFolderRemovedWhole) {
  fs::path folder = base_ / "hf";
  test::make_hub_repo(folder / "hub", "org/gguf", kCleanRevA, kTwoQuants);
  test::make_hub_repo(folder / "hub", "org/plain", kCleanRevA, {{"w.safetensors", "w"}});
  auto expected = probe(folder);
  ASSERT_EQ(expected.units.size(), 3u);
  fs::remove_all(folder);
  auto all = ids(expected);
  std::reverse(all.begin(), all.end());
  auto r = cleanup(expected, all);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->alreadyAbsentUnitIds, all);
  EXPECT_TRUE(r->deletedUnitIds.empty());
  auto some = cleanup(expected, ids(expected, {"Q8_0"}));
  ASSERT_FALSE(some);
  EXPECT_EQ(some.error().display(), "cleanup source disappeared while unselected units were expected to remain");
}

// A hub cache keeps the repositories that were not selected, and one repository
// removed since the probe counts as deleted already when all its units are chosen.
TEST_F(UnitCleanup, DeletesOneRepositoryOfAHubCache) {
  fs::path folder = base_ / "hf";
  fs::path gguf = test::make_hub_repo(folder, "org/gguf", kCleanRevA, kTwoQuants);
  fs::path plain = test::make_hub_repo(folder, "org/plain", kCleanRevA, {{"w.safetensors", "w"}});
  auto expected = probe(folder);
  const auto before_gguf = tree_listing(gguf);
  auto r = cleanup(expected, ids(expected, {"org/plain"}));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->deletedUnitIds, ids(expected, {"org/plain"}));
  EXPECT_FALSE(fs::exists(plain));
  EXPECT_EQ(tree_listing(gguf), before_gguf);

  auto again = cleanup(expected, ids(expected, {"org/plain", "Q4_0"}));
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(again->deletedUnitIds, ids(expected, {"Q4_0"}));
  EXPECT_EQ(again->alreadyAbsentUnitIds, ids(expected, {"org/plain"}));
}

// A blob another repository's snapshot links to stays when the unit that used it
// goes, and the repository holding it is not removed whole while the other stays.
TEST_F(UnitCleanup, KeepsBlobsAnotherRepositoryLinksTo) {
  fs::path folder = base_ / "hf";
  fs::path owner = test::make_hub_repo(folder, "org/owner", kCleanRevA, kTwoQuants);
  fs::path borrower = test::make_hub_repo(folder, "org/borrower", kCleanRevA, {{"config.json", "{}"}});
  const std::string q8_blob = test::sha256_hex("q8 first shard");
  fs::create_symlink("../../../models--org--owner/blobs/" + q8_blob,
                     borrower / "snapshots" / kCleanRevA / "borrowed.safetensors");
  auto expected = probe(folder);
  ASSERT_EQ(expected.repositories.size(), 2u);

  const auto before = tree_listing(folder);
  auto whole = cleanup(expected, ids(expected, {"Q4_0", "Q8_0"}));
  ASSERT_FALSE(whole);
  EXPECT_EQ(whole.error().display(),
            "repository org/owner holds files that repository org/borrower links to; delete that one first");
  EXPECT_EQ(tree_listing(folder), before);

  auto one = cleanup(expected, ids(expected, {"Q8_0"}));
  ASSERT_TRUE(one) << one.error().display();
  EXPECT_FALSE(fs::exists(fs::symlink_status(owner / "snapshots" / kCleanRevA / "q8")));
  EXPECT_EQ(read_file(borrower / "snapshots" / kCleanRevA / "borrowed.safetensors").value(), "q8 first shard");
}

// Both repositories chosen whole: nothing that stays links into either, so both go.
TEST_F(UnitCleanup, RemovesLinkedRepositoriesTogether) {
  fs::path folder = base_ / "hf";
  fs::path owner = test::make_hub_repo(folder, "org/owner", kCleanRevA, {{"w.safetensors", "owned"}});
  fs::path user = test::make_hub_repo(folder, "org/user", kCleanRevA, {{"config.json", "{}"}});
  fs::create_symlink("../../../models--org--owner/blobs/" + test::sha256_hex("owned"),
                     user / "snapshots" / kCleanRevA / "w.safetensors");
  // The linking repository is not fully listed, so it goes file by file.
  auto expected = probe(folder);
  auto r = cleanup(expected, ids(expected));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_FALSE(fs::exists(owner));
  EXPECT_TRUE(fs::is_empty(user / "snapshots" / kCleanRevA));
}

// A folder that lies in a read-only cache root now is refused, whatever the probe
// said, and so is one whose removal would leave nothing the probe allowed.
TEST_F(UnitCleanup, RefusesASourceThatBecameReadOnly) {
  fs::path folder = base_ / "shelf" / "hf";
  test::make_hub_repo(folder, "org/plain", kCleanRevA, {{"w.safetensors", "w"}});
  auto expected = probe(folder);
  ASSERT_EQ(expected.sourceOwnership, gpuz::import::SourceOwnership::External);
  write_manifest(R"({"hostPath":")" + (base_ / "shelf").string() + R"(","readOnly":true})");
  const auto before = tree_listing(folder);
  auto r = cleanup(expected, ids(expected));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "cleanup source ownership or authorized roots changed since the probe");
  EXPECT_EQ(tree_listing(folder), before);

  fs::remove_all(folder);
  auto gone = cleanup(expected, ids(expected));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().display(), "absent cleanup source is no longer authorized by its probed roots");
}

// Empty directories go up to the stop directory, never past it or the first one
// that still holds something.
TEST_F(UnitCleanup, RemovesEmptyParentsUpToTheStop) {
  fs::path top = base_ / "top";
  fs::create_directories(top / "keep" / "a" / "b" / "c");
  test::write_text(top / "keep" / "file", "x");
  auto r = gpuz::import::remove_empty_cleanup_parents((top / "keep" / "a" / "b" / "c").string(), top.string());
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_FALSE(fs::exists(top / "keep" / "a"));
  EXPECT_TRUE(fs::exists(top / "keep" / "file"));
  fs::create_directories(top / "empty");
  ASSERT_TRUE(gpuz::import::remove_empty_cleanup_parents((top / "empty").string(), (top / "empty").string()));
  EXPECT_TRUE(fs::exists(top / "empty"));
  ASSERT_TRUE(gpuz::import::remove_empty_cleanup_parents((top / "empty").string(), top.string()));
  EXPECT_FALSE(fs::exists(top / "empty"));
  EXPECT_TRUE(fs::exists(top));

  // A reference is found at any depth up to 16 levels, and a deeper tree fails.
  fs::path snaps = base_ / "snaps";
  fs::path deep = snaps;
  for (int i = 0; i < 17; ++i) deep /= "d";
  fs::create_directories(deep);
  test::write_text(base_ / "blob", "b");
  fs::create_symlink(base_ / "blob", deep / "link");
  auto found = gpuz::import::blob_still_referenced(snaps.string(), (base_ / "blob").string(), 0);
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().display(), "snapshot tree exceeds the maximum depth of 16");
  fs::rename(deep / "link", deep.parent_path() / "link");
  fs::remove(deep);
  auto shallower = gpuz::import::blob_still_referenced(snaps.string(), (base_ / "blob").string(), 0);
  ASSERT_TRUE(shallower) << shallower.error().display();
  EXPECT_TRUE(*shallower);
  auto missing = gpuz::import::blob_still_referenced((base_ / "none").string(), (base_ / "blob").string(), 0);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
}

namespace {

// The deletion command through the module, for raw folders.
class UnitCleanupCommand : public UnitCleanup {
 protected:
  void SetUp() override {
    UnitCleanup::SetUp();
    harness_.use_manifest(manifest_path_);
  }

  CommandOutcome remove(const gpuz::import::ProbeModelFolderResponse& expected, const std::vector<std::string>& selected) {
    Json ids = Json::array();
    for (const auto& id : selected) ids.push_back(id);
    Json payload{{"path", expected.canonicalPath},
                 {"expected", Json::parse(gpuz::import::to_json(expected).dump())},
                 {"selectedUnitIds", ids}};
    return harness_.command("cmd:delete_model_folder_units", payload);
  }

  test::ModuleHarness harness_{std::make_shared<modules::ModelImportModule>()};
};

}  // namespace

// A raw folder exactly as probed is removed; a repeat lists its unit as already
// absent; a folder that changed since its probe stays untouched.
TEST_F(UnitCleanupCommand, DeletesARawFolderOnlyAsProbed) {
  fs::path folder = base_ / "raw-model";
  test::write_raw_folder(folder, {{"config.json", "{}"}, {"model.safetensors", "weights"}});
  auto expected = probe(folder);
  const std::string unit = expected.units.at(0).id;

  test::write_text(folder / "model.safetensors", "weights, grown");
  auto changed = remove(expected, {unit});
  EXPECT_EQ(changed.error, "model-folder cleanup source changed since the probe");
  EXPECT_TRUE(fs::exists(folder / "model.safetensors"));

  test::write_text(folder / "model.safetensors", "weights");
  auto removed = remove(expected, {unit});
  ASSERT_TRUE(removed.success) << removed.error;
  EXPECT_EQ(removed.data, (Json{{"deletedUnitIds", Json::array({unit})}, {"alreadyAbsentUnitIds", Json::array()}}));
  EXPECT_FALSE(fs::exists(folder));

  auto repeat = remove(expected, {unit});
  ASSERT_TRUE(repeat.success) << repeat.error;
  EXPECT_EQ(repeat.data, (Json{{"deletedUnitIds", Json::array()}, {"alreadyAbsentUnitIds", Json::array({unit})}}));
}

// The hub kinds through the command: checked payloads, sorted lists.
TEST_F(UnitCleanupCommand, DeletesHubUnitsThroughTheCommand) {
  fs::path folder = base_ / "hf";
  test::make_hub_repo(folder / "hub", "org/gguf", kCleanRevA, kTwoQuants);
  auto expected = probe(folder);
  auto wrong_path = harness_.command(
      "cmd:delete_model_folder_units",
      Json{{"path", folder.string() + "/"}, {"expected", Json::parse(gpuz::import::to_json(expected).dump())},
           {"selectedUnitIds", Json::array({expected.units[0].id})}});
  EXPECT_EQ(wrong_path.error, "bad payload: path must equal the canonical path returned by the cleanup probe");
  auto r = remove(expected, ids(expected, {"Q8_0"}));
  ASSERT_TRUE(r.success) << r.error;
  EXPECT_EQ(r.data["deletedUnitIds"], Json(ids(expected, {"Q8_0"})));
  EXPECT_EQ(r.data["alreadyAbsentUnitIds"], Json::array());
}
