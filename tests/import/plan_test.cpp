/*
 * Builds Hugging Face hub repositories in a temporary folder and checks the import plan made from
 * them: the units offered, the files and sizes of a unit, and whether link, move and copy stay
 * available. The first two tests need no folder and pin down the unit id and the quantisation
 * label. The rest share a fixture, where the usual path is repo() to write the tree, input() to
 * describe it, then plan() for a tree that must be accepted or failure() for one that must be
 * refused. Changes to a tree go between repo() and the planning call, because the plan reflects
 * the disk at that moment. Reasons and errors are compared as whole strings, so rewording one in
 * the planner breaks a test.
 */
#include "import/plan.hpp"

#include "cache/inventory.hpp"
#include "import/source.hpp"
#include "support/standins/hub_fixture.hpp"
#include "support/controller/openssl_unit_id.hpp"
#include "support/scoped.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include <sys/stat.h>

using namespace gpuz;
using namespace gpuz::import;
namespace fs = std::filesystem;

namespace {

// Forty hex digits, the length of a git commit hash. It names the snapshot directory and goes into
// the unit ids, so the expected ids below must be built from the same constant.
const std::string kPlanRev = "0123456789abcdef0123456789abcdef01234567";

// stat follows symlinks, so the number belongs to the filesystem of the link's target. The struct
// starts zeroed, which makes the result 0 when the path cannot be read.
std::uint64_t device_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_dev;
}

// A temporary probed folder holding a hub directory.
class RepositoryPlan : public ::testing::Test {
 protected:
  // The temporary directory may itself lie behind a symlink. Resolving it first keeps the full
  // paths expected in errors and source_path equal to those the planner reports.
  void SetUp() override { base_ = fs::canonical(dir_.path); }

  // Repositories go below "hub", which is why the relative paths expected from a plan start with
  // "hub/".
  fs::path repo(const std::string& id, const test::TreeFiles& files) {
    return test::make_hub_repo(base_ / "hub", id, kPlanRev, files);
  }

  // The braces fill the fields by position, so this list must follow the order of
  // RepositoryPlanInput. The device is that of the folder holding the repository, so these tests
  // stay on one filesystem. 123 is a made-up repository size that differs from the snapshot's own
  // total, which lets a test tell the two apart.
  RepositoryPlanInput input(const fs::path& repo_dir, const std::string& id,
                            SourceOwnership ownership = SourceOwnership::External) {
    return {id, kPlanRev, repo_dir.string(), base_.string(), base_.string(), device_of(base_), ownership, 123, false};
  }

  // A failed plan is recorded with its error text but does not stop the test; the caller gets an
  // empty plan. Tests that index units should therefore assert their count first, as an empty plan
  // has no element 0.
  RepositoryImportPlan plan(const RepositoryPlanInput& in) {
    auto p = plan_repository_import(in, [] { return Result<void, ModuleError>{}; });
    EXPECT_TRUE(p) << (p ? "" : p.error().display());
    return p ? std::move(p).value() : RepositoryImportPlan{};
  }

  // A plan that succeeds by mistake comes back as "(planned)", so the comparison with the expected
  // error fails readably instead of asking a success for its error.
  std::string failure(const RepositoryPlanInput& in) {
    auto p = plan_repository_import(in, [] { return Result<void, ModuleError>{}; });
    return p ? std::string("(planned)") : p.error().display();
  }

  // GoogleTest creates a new fixture object for each test, so repositories written by one test are
  // not seen by another.
  test::TempDir dir_;
  fs::path base_;
};

// Keeps the order of the plan, so comparing the result checks the sorting of units as well as
// their names.
std::vector<std::string> labels(const RepositoryImportPlan& p) {
  std::vector<std::string> out;
  for (const auto& u : p.units) out.push_back(u.label);
  return out;
}

// planned runs parallel to units, and its files are indices into the plan's common file list, so
// one file can belong to several units without being repeated. The index is not checked here: the
// unit must exist.
std::vector<std::string> unit_files(const RepositoryImportPlan& p, std::size_t unit) {
  std::vector<std::string> out;
  for (std::size_t i : p.planned[unit].files) out.push_back(p.files[i].relative_path);
  return out;
}

}  // namespace

// The expected ids come from a separate helper rather than from stored constants, so a change in
// how the four texts are tagged or joined shows up as a mismatch.
TEST(ImportUnitId, MatchesOpensslOverTheDomainTaggedTexts) {
  // The 300-character path matters because 300 does not fit in one byte (1 * 256 + 44); an
  // encoding that kept just the low byte of the length would pass the shorter rows and fail this
  // one.
  const std::vector<std::vector<std::string>> rows = {
      {"repository", "org/name", kPlanRev, ""},
      {"gguf_quant", "org/name", kPlanRev, "model-q4_k_m.gguf"},
      {"raw_weights", "/data/My Model 7B", "", ""},
      {"raw_weights", std::string(300, 'x'), "", ""},  // a length with two bytes
  };
  for (const auto& t : rows) {
    std::string id = import_unit_id(t[0], t[1], t[2], t[3]);
    EXPECT_EQ(id, test::openssl_unit_id(t)) << t[0] << " " << t[1];
    EXPECT_EQ(id.size(), 64u);
  }
  // Joined without borders, both calls give the same characters: "org/name" + rev equals "org/nam"
  // + "e" + rev. The ids must still differ, so the boundaries between the texts have to be part of
  // what is hashed.
  EXPECT_NE(import_unit_id("repository", "org/name", kPlanRev, ""), import_unit_id("repository", "org/nam", "e" + kPlanRev, ""));
}

// The directory, extension and shard numbering do not count towards the label. In
// "model-Q8_0_f16.gguf" the right-most match wins, giving "f16", while "x-f16x" has no separator
// after "f16" and falls back to the whole stem.
TEST(ImportQuantLabel, RightMostQuantisationBetweenSeparators) {
  struct Row {
    std::string path;
    std::string ours;
    std::string inventory;  // the inventory's own rule, which differs on some names
  };
  const std::vector<Row> rows = {
      {"model-Q4_K_M.gguf", "Q4_K_M", "Q4_K_M"},
      {"Llama-3-8B.f16.gguf", "f16", "f16"},
      {"model-Q4_K_M-00001-of-00002.gguf", "Q4_K_M", "Q4_K_M"},
      {"model-IQ2_XXS.gguf", "IQ2_XXS", "IQ2_XXS"},
      {"model.gguf", "model", "model"},
      {"sub/dir/bf16-Q4_K.gguf", "Q4_K", "Q4_K"},
      {"x-MXFP4.gguf", "MXFP4", "MXFP4"},
      {"x-f16x.gguf", "x-f16x", "x-f16x"},
      {"weights.Gguf", "weights", "weights.Gguf"},
      {"model-Q8_0_f16.gguf", "f16", "Q8_0_f16"},
      {"model-TQ1_0.GGUF", "TQ1_0", "TQ1_0"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(quant_label(row.path), row.ours) << row.path;
    // The second rule is pinned beside the first so that the two cannot drift unnoticed. They part
    // on "weights.Gguf", where the inventory keeps the mixed-case extension, and on "Q8_0_f16",
    // which it takes whole.
    EXPECT_EQ(cache::quant_label(row.path), row.inventory) << row.path;
  }
}

TEST_F(RepositoryPlan, SafetensorsRepositoryIsOneUnit) {
  fs::path r = repo("org/name", {{"config.json", "{}"}, {"tokenizer.json", "tok"}, {"model.safetensors", "weights!"}});
  auto p = plan(input(r, "org/name"));
  ASSERT_EQ(p.units.size(), 1u);
  const auto& u = p.units[0];
  EXPECT_EQ(u.kind, UnitKind::Repository);
  EXPECT_EQ(u.id, import_unit_id("repository", "org/name", kPlanRev, ""));
  EXPECT_EQ(u.label, "org/name");
  // The bytes of "{}", "tok" and "weights!", 13 in all, taken from the snapshot's files.
  EXPECT_EQ(u.size_bytes, 2u + 3u + 8u);
  // The files were given with the tokenizer before the model; the plan lists them sorted by path.
  EXPECT_EQ(unit_files(p, 0), (std::vector<std::string>{"config.json", "model.safetensors", "tokenizer.json"}));
  EXPECT_EQ(p.repository.sourceRelativePath, "hub/models--org--name");
  EXPECT_EQ(p.repository.sizeBytes, 123u);  // the caller's walk, not the snapshot
  EXPECT_TRUE(p.repository.rootFullyListed);
  EXPECT_EQ(p.repository.modes, (ProbeModes{ModeAvailability::yes(), ModeAvailability::yes(), ModeAvailability::yes()}));
  EXPECT_EQ(p.repository.unitIds, std::vector<std::string>{u.id});
  // Link targets are the blobs themselves.
  EXPECT_EQ(p.files[0].source_path, (r / "blobs" / test::sha256_hex("{}")).string());
}

TEST_F(RepositoryPlan, GgufQuantisationsShareTheOtherFiles) {
  // The heavier quantisation is written first, so the expected order Q4_K_M, Q8_0 shows that units
  // are sorted by weight and not by creation.
  fs::path r = repo("org/q", {{"model-Q8_0.gguf", std::string(20, '8')},
                              {"model-Q4_K_M.gguf", std::string(10, '4')},
                              {"mmproj-f16.gguf", "proj"},
                              {"config.json", "cfg"}});
  auto p = plan(input(r, "org/q"));
  ASSERT_EQ(p.units.size(), 2u);
  EXPECT_EQ(labels(p), (std::vector<std::string>{"Q4_K_M", "Q8_0"}));
  const auto& small = p.units[0];
  EXPECT_EQ(small.kind, UnitKind::GgufQuant);
  // The key is the path in lower case while the label keeps its spelling, and the id is built from
  // the key.
  EXPECT_EQ(small.group_key, "model-q4_k_m.gguf");
  EXPECT_EQ(small.id, import_unit_id("gguf_quant", "org/q", kPlanRev, "model-q4_k_m.gguf"));
  EXPECT_EQ(small.weight_bytes, 10u);
  // "proj" and "cfg" make 4 + 3 = 7 shared bytes, and 10 + 7 = 17 is the unit's size. The mmproj
  // file counts as shared although it is a .gguf file with "f16" in its name.
  EXPECT_EQ(small.shared_bytes, 7u);
  EXPECT_EQ(small.size_bytes, 17u);
  EXPECT_EQ(small.shard_count, 1u);
  EXPECT_EQ(unit_files(p, 0), (std::vector<std::string>{"config.json", "mmproj-f16.gguf", "model-Q4_K_M.gguf"}));
  EXPECT_EQ(unit_files(p, 1), (std::vector<std::string>{"config.json", "mmproj-f16.gguf", "model-Q8_0.gguf"}));
  EXPECT_EQ(p.repository.unitIds, (std::vector<std::string>{small.id, p.units[1].id}));
}

TEST_F(RepositoryPlan, ShardsFormOneGroupAndEqualLabelsTakeTheirPaths) {
  // Both Q5_0 files would be labelled "Q5_0", so each takes its path without the extension
  // instead. Q4_K_M is unique and keeps the short form.
  auto shards = test::gguf_shard_names("Model-Q4_K_M", 2);
  fs::path r = repo("org/s", {{shards[0], "aaaa"}, {shards[1], "bb"}, {"a/model-Q5_0.gguf", "x"}, {"b/model-Q5_0.gguf", "y"}});
  auto p = plan(input(r, "org/s"));
  ASSERT_EQ(p.units.size(), 3u);
  // Equal weights sort by label; the shards weigh most.
  EXPECT_EQ(labels(p), (std::vector<std::string>{"a/model-Q5_0", "b/model-Q5_0", "Q4_K_M"}));
  // The shard numbers are dropped and the case is folded, which brings both shards under one key;
  // their weights add up to 4 + 2 = 6.
  EXPECT_EQ(p.units[2].group_key, "model-q4_k_m.gguf");
  EXPECT_EQ(p.units[2].shard_count, 2u);
  EXPECT_EQ(p.units[2].weight_bytes, 6u);
  EXPECT_EQ(p.planned[2].group_files.size(), 2u);
}

// Each row spoils one thing in an otherwise complete repository. Moving would take the unlisted
// content along, so it is refused with the row's reason, while link and copy stay on offer.
TEST_F(RepositoryPlan, NotFullyListedReasons) {
  struct Row {
    const char* what;
    std::function<void(const fs::path&)> change;
    std::string reason;
  };
  const std::vector<Row> rows = {
      {"second revision", [](const fs::path& r) { fs::create_directories(r / "snapshots" / std::string(40, 'f')); },
       "repository contains another snapshot revision that is not listed"},
      {"mixed formats", [](const fs::path& r) { test::add_linked_file(r, kPlanRev, "model.safetensors", "st"); },
       "repository contains weights in another format that are not listed"},
      {"stray blob", [](const fs::path& r) { test::write_text(r / "blobs" / "stray", "zz"); },
       "repository contains cached model blobs that are not referenced by the listed snapshot"},
      {"extra root directory", [](const fs::path& r) { fs::create_directories(r / ".no_exist"); },
       "repository contains cache content that is not represented by the listed revision"},
      {"root file", [](const fs::path& r) { test::write_text(r / "README", "x"); },
       "repository contains cache content that is not represented by the listed revision"},
      {"another ref", [](const fs::path& r) { fs::create_directories(r / "refs" / "pr"); },
       "repository contains cache content that is not represented by the listed revision"},
  };
  int n = 0;
  for (const auto& row : rows) {
    // A new id per row gives a new directory, so the damage done by one row cannot cause the
    // result of the next.
    std::string id = "org/r" + std::to_string(n++);
    fs::path r = repo(id, {{"model-Q4_0.gguf", "w"}, {"config.json", "c"}});
    row.change(r);
    auto p = plan(input(r, id));
    EXPECT_FALSE(p.repository.rootFullyListed) << row.what;
    EXPECT_EQ(p.repository.modes.move, ModeAvailability::no(row.reason)) << row.what;
    EXPECT_TRUE(p.repository.modes.link.available) << row.what;
    EXPECT_TRUE(p.repository.modes.copy.available) << row.what;
    // Units repeat the repository's refusal, so a caller looking at a single unit sees the same
    // reason.
    for (const auto& u : p.units) EXPECT_EQ(u.modes.move, ModeAvailability::no(row.reason)) << row.what;
  }
}

TEST_F(RepositoryPlan, MixedFormatsOfferOnlyTheGgufUnits) {
  fs::path r = repo("org/mix", {{"model-Q4_0.gguf", "w"}, {"model.safetensors", "st"}, {"config.json", "c"}});
  auto p = plan(input(r, "org/mix"));
  ASSERT_EQ(p.units.size(), 1u);
  // The safetensors file is left out altogether and does not count as a shared file either. The
  // refusal to move that it causes is checked in the "mixed formats" row above.
  EXPECT_EQ(unit_files(p, 0), (std::vector<std::string>{"config.json", "model-Q4_0.gguf"}));
}

TEST_F(RepositoryPlan, ReferencedSourcesNeverMove) {
  fs::path r = repo("org/ro", {{"config.json", "c"}});
  // Two reasons against moving now hold at once. The one about ownership must be reported, so it
  // takes precedence over the listing.
  fs::create_directories(r / "snapshots" / std::string(40, 'e'));  // also not fully listed
  auto p = plan(input(r, "org/ro", SourceOwnership::Referenced));
  EXPECT_EQ(p.repository.modes.move, ModeAvailability::no("referenced cache sources are read-only"));
}

TEST_F(RepositoryPlan, AbsoluteLinksStopTheMove) {
  fs::path r = repo("org/abs", {{"config.json", "c"}});
  // The blob is named by the hash of its content and linked from the snapshot, so it is not a
  // stray one. The repository stays fully listed, and the absolute link is the sole ground for the
  // refusal: after a rename it would still point to the old place.
  fs::path blob = r / "blobs" / test::sha256_hex("abs");
  test::write_text(blob, "abs");
  fs::create_symlink(blob, r / "snapshots" / kPlanRev / "abs.json");
  auto p = plan(input(r, "org/abs"));
  EXPECT_TRUE(p.repository.rootFullyListed);
  EXPECT_EQ(p.repository.modes.move,
            ModeAvailability::no("source cannot be renamed safely because it contains an absolute symlink"));
  // The probe's own walk can find one too (outside the snapshot).
  fs::path clean = repo("org/clean", {{"config.json", "c"}});
  auto in = input(clean, "org/clean");
  // The tree on disk has no absolute link here, so the flag alone must be enough to stop the move.
  in.walk_found_absolute_link = true;
  EXPECT_FALSE(plan(in).repository.modes.move.available);
}

// The snapshot holds a plain file instead of a link, so the file's source is its own path in the
// snapshot and no blobs directory is needed.
TEST_F(RepositoryPlan, WorksWithoutBlobs) {
  fs::path r = base_ / "hub" / "models--org--plain";
  test::write_text(r / "refs" / "main", kPlanRev);
  test::write_text(r / "snapshots" / kPlanRev / "config.json", "c");
  auto p = plan(input(r, "org/plain"));
  EXPECT_TRUE(p.repository.rootFullyListed);
  EXPECT_EQ(p.files[0].source_path, (r / "snapshots" / kPlanRev / "config.json").string());
}

TEST_F(RepositoryPlan, LinksBetweenRepositoriesStayInsideTheFolder) {
  fs::path other = repo("org/other", {{"shared.bin", "shared"}});
  fs::path r = repo("org/me", {{"config.json", "c"}});
  fs::path into_other = r / "snapshots" / kPlanRev / "shared.bin";
  // The three steps up lead from the revision directory through "snapshots" and the repository to
  // the hub folder. The target leaves this repository but not the selected folder, which costs the
  // move and not the whole plan.
  fs::create_symlink("../../../models--org--other/blobs/" + test::sha256_hex("shared"), into_other);
  auto p = plan(input(r, "org/me"));
  EXPECT_FALSE(p.repository.rootFullyListed);
  EXPECT_EQ(p.repository.modes.move, ModeAvailability::no("repository links to model content outside its own root"));

  // A separate temporary directory lies outside base_, and a link into it fails the whole plan.
  // The error names the link, not its target.
  test::TempDir outside;
  test::write_text(outside.path / "x.bin", "x");
  fs::path escaping = r / "snapshots" / kPlanRev / "x.bin";
  fs::create_symlink(outside.path / "x.bin", escaping);
  EXPECT_EQ(failure(input(r, "org/me")), "symlink " + escaping.string() + " escapes the selected source folder");
  (void)other;
}

TEST_F(RepositoryPlan, RefusesWhatCannotBeImported) {
  // Built by hand because the snapshot directory itself has to be a symlink. Its target holds a
  // valid file, so the refusal is about the link and not about missing content.
  fs::path linked = base_ / "hub" / "models--org--linked";
  test::write_text(linked / "refs" / "main", kPlanRev);
  fs::create_directories(base_ / "elsewhere");
  test::write_text(base_ / "elsewhere" / "config.json", "c");
  fs::create_directories(linked / "snapshots");
  fs::create_directory_symlink(base_ / "elsewhere", linked / "snapshots" / kPlanRev);
  EXPECT_EQ(failure(input(linked, "org/linked")),
            "active snapshot " + (linked / "snapshots" / kPlanRev).string() + " is not a real directory");

  fs::path empty = repo("org/empty", {});
  // A directory inside the snapshot does not count as content; at least one regular file is
  // required.
  fs::create_directories(empty / "snapshots" / kPlanRev / "only-dirs");
  EXPECT_EQ(failure(input(empty, "org/empty")), "repository org/empty active snapshot contains no regular files");

  fs::path dirlink = repo("org/dirlink", {{"config.json", "c"}});
  // The target lies inside the selected folder, so this link passes the escape check and is
  // refused for pointing to a directory.
  fs::create_directory_symlink(base_ / "elsewhere", dirlink / "snapshots" / kPlanRev / "sub");
  EXPECT_EQ(failure(input(dirlink, "org/dirlink")),
            "symlink " + (dirlink / "snapshots" / kPlanRev / "sub").string() + " does not target a regular file");

  // A named pipe is neither file, directory nor symlink. It has to be refused by its type, as
  // opening one for reading can block until a writer appears.
  fs::path fifo = repo("org/fifo", {{"config.json", "c"}});
  ::mkfifo((fifo / "snapshots" / kPlanRev / "pipe").c_str(), 0600);
  EXPECT_EQ(failure(input(fifo, "org/fifo")),
            "unsupported snapshot entry " + (fifo / "snapshots" / kPlanRev / "pipe").string());

  fs::path escaped = repo("org/escaped", {{"config.json", "c"}});
  auto in = input(escaped, "org/escaped");
  // The repository is intact; just the base it must lie under is moved to a sibling folder.
  in.listing_base = (base_ / "elsewhere").string();
  EXPECT_EQ(failure(in), "repository escaped the selected source folder");
}

// The limit is checked on both sides: a file below 16 nested directories is planned, and one more
// directory refuses the whole tree rather than cutting it short.
TEST_F(RepositoryPlan, WalksSixteenLevelsBelowTheSnapshot) {
  std::string sixteen;
  for (int i = 0; i < 16; ++i) sixteen += "d/";
  fs::path deep = repo("org/deep", {{sixteen + "f.json", "c"}});
  auto p = plan(input(deep, "org/deep"));
  ASSERT_EQ(p.files.size(), 1u);
  EXPECT_EQ(p.files[0].relative_path, sixteen + "f.json");

  fs::path deeper = repo("org/deeper", {{sixteen + "d/f.json", "c"}});
  EXPECT_EQ(failure(input(deeper, "org/deeper")), "source tree exceeds the maximum depth of 16");
}

TEST_F(RepositoryPlan, CancellationEndsThePlanWithTheCallersError) {
  fs::path r = repo("org/c", {{"config.json", "c"}});
  // This callback fails from its first call on, unlike the one in the fixture's helpers. Its error
  // must come back unchanged, so the caller can recognise its own cancellation.
  auto p = plan_repository_import(input(r, "org/c"), [] {
    return Result<void, ModuleError>(Err{ModuleError::failed("model import cancelled")});
  });
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().display(), "model import cancelled");
}
