/*
 * Builds small repository trees in temporary folders and checks what the import code makes of
 * them. The first test feeds each tree to check_import_destination and compares the verdict,
 * flattened to text by describe, with an expected string. The others cover the helpers for a
 * tree's size and its depth limit, and for removing a move's source once its destination is
 * already in place. Each case works in its own temporary folder, so no state passes between them.
 */
#include "import/engine/destination.hpp"

#include "cache/layout.hpp"
#include "support/standins/hub_fixture.hpp"
#include "support/scoped.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

using namespace gpuz;
using namespace gpuz::import;
namespace fs = std::filesystem;

namespace {

const std::string kDestRev = "1111111111111111111111111111111111111111";
// Same length as kDestRev, so a tree at this revision still measures 44 bytes with "abcd" and
// differs from the plan by revision alone.
const std::string kDestOtherRev = "2222222222222222222222222222222222222222";

gpuz::import::ProbeRepository planned_repo(std::uint64_t size) {
  gpuz::import::ProbeRepository p;
  p.hfRepo = "org/name";
  p.revision = kDestRev;
  p.sizeBytes = size;
  return p;
}

// Folds the error and all verdicts into one string, so a row can check the kind, size and wording
// in a single comparison, and an unexpected error shows its text in the failure.
std::string describe(const ImportStep<DestinationState>& s) {
  if (!s) return "error: " + s.error().text();
  if (std::holds_alternative<DestinationAbsent>(*s)) return "absent";
  if (auto* p = std::get_if<DestinationAlreadyPresent>(&*s)) return "present " + std::to_string(p->size_bytes);
  return "conflict: " + std::get<DestinationConflict>(*s).text;
}

}  // namespace

// What an import finds at a repository's place decides whether it writes, takes
// the repository as already imported, or records a conflict for the operator.
TEST(ImportDestination, ClassifiesWhatStandsAtTheDestination) {
  struct Row {
    const char* name;
    std::function<void(const fs::path&)> make;
    // The same tree can change verdict with this flag: kDestRev with "abcd" is "present 44" for a
    // hub repository but a conflict for a private one, which also needs its metadata.
    bool private_model;
    std::string expected;
  };
  // Ownership is shown by the lock file alone; an empty JSON object is enough here, and its two
  // bytes are not part of the measured size.
  auto owned = [](const fs::path& d) { test::write_text(cache::repo_lock_path(d), "{}"); };
  auto complete = [&](const fs::path& d, const std::string& rev, const std::string& content) {
    test::write_text(d / "refs" / "main", rev);
    test::write_text(d / "snapshots" / rev / "w.bin", content);
    owned(d);
  };
  // refs/main (40 bytes) and the file make the measured size.
  const Row rows[] = {
      {"nothing there", [](const fs::path&) {}, false, "absent"},
      {"not owned", [&](const fs::path& d) { test::write_text(d / "refs" / "main", kDestRev); }, false,
       "conflict: org/name is not owned by GPU Zorvane"},
      {"unreadable revision", [&](const fs::path& d) {
         test::write_text(d / "refs" / "main", "not-a-revision");
         owned(d);
       }, false, "conflict: org/name is present but incomplete"},
      {"other revision, hub", [&](const fs::path& d) { complete(d, kDestOtherRev, "abcd"); }, false,
       "conflict: org/name holds revision " + kDestOtherRev + ", expected " + kDestRev},
      {"other revision, private", [&](const fs::path& d) { complete(d, kDestOtherRev, "abcd"); }, true,
       "conflict: org/name holds revision " + kDestOtherRev + ", expected " + kDestRev +
           ". Choose a new slug, or delete the existing model and import it again"},
      {"planned size", [&](const fs::path& d) { complete(d, kDestRev, "abcd"); }, false, "present 44"},
      {"one byte more", [&](const fs::path& d) { complete(d, kDestRev, "abcde"); }, false,
       "conflict: org/name has an unexpected volume: 45 bytes, expected 44"},
      {"links count nothing", [&](const fs::path& d) {
         complete(d, kDestRev, "abcd");
         // Following the link would count the four bytes of w.bin twice and give 48 instead of 44.
         fs::create_symlink(d / "snapshots" / kDestRev / "w.bin", d / "snapshots" / kDestRev / "link.bin");
       }, false, "present 44"},
      {"private without metadata", [&](const fs::path& d) { complete(d, kDestRev, "abcd"); }, true,
       "conflict: org/name has absent or incoherent private metadata"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    test::TempDir dir;
    fs::path dest = dir.path / "hub" / "models--org--name";
    row.make(dest);
    // The plan is 44 bytes: 40 for the revision in refs/main plus 4 for "abcd", so "abcde"
    // measures 45 and conflicts.
    EXPECT_EQ(describe(check_import_destination(dest, planned_repo(44), row.private_model)), row.expected);
  }
}

// Sixteen levels below the top are measured; a seventeenth is refused.
TEST(ImportDestination, MeasuresSixteenLevelsAndNoMore) {
  test::TempDir dir;
  fs::path deep = dir.path / "top";
  for (int i = 0; i < 16; ++i) deep /= "d";
  test::write_text(deep / "f", "12345");
  auto size = destination_tree_size(dir.path / "top");
  ASSERT_TRUE(size);
  EXPECT_EQ(*size, 5u);
  // An empty directory adds no bytes, so the refusal comes from depth alone.
  fs::create_directories(deep / "one-more");
  auto too_deep = destination_tree_size(dir.path / "top");
  ASSERT_FALSE(too_deep);
  EXPECT_EQ(too_deep.error().text(), "destination tree is too deep to verify");
}

TEST(ImportDestination, AnIdempotentMoveConsumesItsSource) {
  test::TempDir dir;
  ModelImportOperation op{gpuz::import::ImportModelFolderPayload{}};
  fs::path source = dir.path / "models--org--name";
  test::write_text(source / "snapshots" / "x", "1");
  ASSERT_TRUE(remove_source_after_idempotent_move(source, op));
  EXPECT_FALSE(fs::exists(source));
  // The source is already gone, and that counts as success, so a retry can repeat the call.
  EXPECT_TRUE(remove_source_after_idempotent_move(source, op));
  test::write_text(source / "x", "1");
  // Cancelled last because all three calls share op; the source is rebuilt first so the final
  // check can show that a cancelled call leaves it in place.
  request_import_cancel(op);
  auto r = remove_source_after_idempotent_move(source, op);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ModelImportError::Kind::Cancelled);
  EXPECT_TRUE(fs::exists(source / "x"));
}
