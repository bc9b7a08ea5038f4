/*
 * Exercises the checks that an import or deletion request must pass before it is acted on:
 * operation id, source path, agreement with the probed plan, selection, mode and slug. The
 * builders make a consistent hub request and a consistent raw request, and expect_rows applies one
 * change at a time to a fresh copy and compares the resulting message. Because a request reports a
 * single error, the expected text also shows which check comes first when several would fail.
 * Smaller validators are called directly where their limits matter.
 */
#include "import/validate.hpp"

#include <gtest/gtest.h>

#include <functional>

using namespace gpuz;
using namespace gpuz::import;

namespace {

const std::string kRevLower(40, 'a');
// Repeating one hex digit 64 times gives an id with the length and lower case that the checks
// demand, while tests can still name it by a single character.
std::string unit_id(char c) { return std::string(64, c); }

// Folds success and failure into one text. The display form carries the "bad payload: " prefix for
// most errors but not for path traversal, so the expected texts tell the two apart.
std::string outcome(const Check& c) { return c ? std::string("(passes)") : c.error().display(); }

// Every mode is available here, so a test that needs an unavailable mode has to switch it off
// itself.
ProbeImportUnit hub_unit(char id, const std::string& repo, std::uint64_t size) {
  ProbeImportUnit u;
  u.kind = UnitKind::Repository;
  u.id = unit_id(id);
  u.label = repo;
  u.size_bytes = size;
  u.modes = {ModeAvailability::yes(), ModeAvailability::yes(), ModeAvailability::yes()};
  u.hf_repo = repo;
  u.revision = kRevLower;
  return u;
}

// Two repositories: org/a with units 1 and 2, org/b with unit 3.
ProbeModelFolderResponse hub_plan() {
  ProbeModelFolderResponse r;
  r.kind = ModelFolderKind::HubCache;
  r.canonicalPath = "/data/hf";
  r.repoCount = 2;
  r.totalBytes = 30;
  ProbeModes all{ModeAvailability::yes(), ModeAvailability::yes(), ModeAvailability::yes()};
  // The numbers must agree for the plan to pass: units of 12 and 8 bytes make the 20 of org/a,
  // org/b has 10, and the total is 30 for two repositories. Each unit id is listed by exactly one
  // repository.
  r.repositories = {{"org/a", kRevLower, 20, "hub/models--org--a", {unit_id('1'), unit_id('2')}, true, all},
                    {"org/b", kRevLower, 10, "hub/models--org--b", {unit_id('3')}, true, all}};
  r.units = {hub_unit('1', "org/a", 12), hub_unit('2', "org/a", 8), hub_unit('3', "org/b", 10)};
  // The two units of org/a become quants, which makes selecting only part of a repository a
  // meaningful case; org/b stays one whole unit.
  r.units[0].kind = UnitKind::GgufQuant;
  r.units[1].kind = UnitKind::GgufQuant;
  r.modes = all;
  return r;
}

// A valid raw plan lists no repositories, yet counts one, and its total equals the size of its
// single unit. Link is unavailable here, so a request can be refused for its mode by changing
// nothing but the mode.
ProbeModelFolderResponse raw_plan() {
  ProbeModelFolderResponse r;
  r.kind = ModelFolderKind::RawWeights;
  r.canonicalPath = "/data/raw";
  r.repoCount = 1;
  r.totalBytes = 5;
  ProbeImportUnit u;
  u.kind = UnitKind::RawWeights;
  u.id = unit_id('9');
  u.label = "raw";
  u.size_bytes = 5;
  u.modes = {ModeAvailability::no("source files and primary cache are on different filesystems"),
             ModeAvailability::yes(), ModeAvailability::yes()};
  r.units = {u};
  r.modes = u.modes;
  return r;
}

ImportModelFolderPayload hub_import() {
  ImportModelFolderPayload p;
  p.operationId = "op-1";
  // Must equal canonicalPath of the plan character for character.
  p.path = "/data/hf";
  p.mode = ImportMode::Copy;
  p.expected = hub_plan();
  // Only one of the two units of org/a is selected. That is fine for a copy, but switching this
  // request to move makes it fail.
  p.selectedUnitIds = {unit_id('1')};
  return p;
}

ImportModelFolderPayload raw_import() {
  ImportModelFolderPayload p;
  p.operationId = "op-2";
  p.path = "/data/raw";
  p.mode = ImportMode::Copy;
  // Raw weights have no repository name to go by, so unlike the hub request this one needs a slug.
  p.slug = "raw";
  p.expected = raw_plan();
  p.selectedUnitIds = {unit_id('9')};
  return p;
}

struct Row {
  const char* what;
  std::function<void(ImportModelFolderPayload&)> change;
  std::string result;
};

// Calls base again for every row, so changes do not add up. A row should break just the rule it
// names, or else a check that runs earlier will answer in its place.
void expect_rows(const std::function<ImportModelFolderPayload()>& base, const std::vector<Row>& rows) {
  for (const auto& row : rows) {
    ImportModelFolderPayload p = base();
    row.change(p);
    EXPECT_EQ(outcome(validate_import_request(p)), row.result) << row.what;
  }
}

}  // namespace

TEST(ImportValidation, OperationIdsCountBytes) {
  std::string three_byte_chars;
  // 43 characters would fit the limit of 128, but their 129 bytes do not, although the message
  // speaks of characters. Removing three bytes drops exactly one euro sign and leaves 126.
  for (int i = 0; i < 43; ++i) three_byte_chars += "\xe2\x82\xac";  // 43 euro signs, 129 bytes
  const std::string refused = "bad payload: operationId must contain 1 to 128 characters";
  EXPECT_EQ(outcome(validate_operation_id(three_byte_chars)), refused);
  EXPECT_EQ(outcome(validate_operation_id(three_byte_chars.substr(3))), "(passes)");
  EXPECT_EQ(outcome(validate_operation_id(std::string(128, 'x'))), "(passes)");
  EXPECT_EQ(outcome(validate_operation_id(std::string(129, 'x'))), refused);
  EXPECT_EQ(outcome(validate_operation_id("   ")), refused);
  EXPECT_EQ(outcome(validate_operation_id("\xe3\x80\x80\t")), refused);  // ideographic space and a tab
  EXPECT_EQ(outcome(validate_operation_id("")), refused);
  // A leading blank is accepted as long as something else follows; only an entirely blank id
  // counts as missing.
  EXPECT_EQ(outcome(validate_operation_id(" op")), "(passes)");
}

TEST(ImportValidation, SourcePaths) {
  // Only a component that is exactly ".." counts as traversal, so "..data" passes. A path of
  // blanks is reported as missing, while a blank before the slash makes the path relative.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"   ", "bad payload: path is required"},
      {"", "bad payload: path is required"},
      {" /data", "bad payload: path must be absolute"},
      {"data/x", "bad payload: path must be absolute"},
      {"/data/../etc", "path traversal ('..') is not allowed"},
      {"/data/..", "path traversal ('..') is not allowed"},
      {"/data/./x", "(passes)"},
      {"/data/..data/x", "(passes)"},
      {"//data//x/", "(passes)"},
  };
  for (const auto& [path, result] : rows) EXPECT_EQ(outcome(validate_source_path(path)), result) << path;
  auto traversal = validate_source_path("/a/../b");
  ASSERT_FALSE(traversal);
  // Traversal has a different error kind, which is why its text lacks the "bad payload: " prefix.
  EXPECT_EQ(traversal.error().kind(), ModuleError::Kind::Failed);
}

TEST(ImportValidation, HubImportChecksInOrder) {
  const std::string bad = "bad payload: ";
  std::string u1 = unit_id('1'), u2 = unit_id('2'), u3 = unit_id('3');
  // Rows that break the repository plan, the unit ids, the selection or the match between units
  // and repositories each expect the general message of that group, so the row's name tells which
  // detail was broken.
  expect_rows(hub_import, {
      {"as probed", [](auto&) {}, "(passes)"},
      {"id checked before the path", [](auto& p) { p.operationId = ""; p.path = "x"; },
       bad + "operationId must contain 1 to 128 characters"},
      {"trailing slash", [](auto& p) { p.path = "/data/hf/"; },
       bad + "path must equal the canonical path returned by the preflight"},
      {"upper-case revision", [](auto& p) {
         // Revisions may be in upper case, unlike unit ids further down. Repositories and units
         // change together so that they still name the same revision.
         for (auto& r : p.expected.repositories) r.revision = std::string(40, 'A');
         for (auto& u : p.expected.units) u.revision = std::string(40, 'A');
       }, "(passes)"},
      {"64-digit revision", [](auto& p) {
         p.expected.repositories[1].revision = std::string(64, 'f');
         p.expected.units[2].revision = std::string(64, 'f');
       }, "(passes)"},
      {"short revision", [](auto& p) { p.expected.repositories[0].revision = std::string(39, 'a'); },
       bad + "expected Hugging Face repository plan is inconsistent"},
      {"count differs", [](auto& p) { p.expected.repoCount = 3; },
       bad + "expected Hugging Face repository plan is inconsistent"},
      {"total differs", [](auto& p) { p.expected.totalBytes = 31; },
       bad + "expected Hugging Face repository plan is inconsistent"},
      {"sizes overflow", [](auto& p) {
         // The largest 64-bit value plus 31 wraps round to 30, exactly the stated total. A sum
         // without an overflow check would therefore accept this plan.
         p.expected.repositories[0].sizeBytes = ~std::uint64_t{0};
         p.expected.repositories[1].sizeBytes = 31;
         p.expected.totalBytes = 30;
       }, bad + "expected Hugging Face repository plan is inconsistent"},
      {"blank repository", [](auto& p) { p.expected.repositories[0].hfRepo = " "; },
       bad + "expected Hugging Face repository plan is inconsistent"},
      {"escaping relative path", [](auto& p) { p.expected.repositories[0].sourceRelativePath = "../x"; },
       bad + "expected Hugging Face repository plan is inconsistent"},
      {"repository itself", [](auto& p) {
         // Dropping org/b also means dropping its unit and correcting the count to 1 and the total
         // to 20; otherwise the plan check would fail before "." could be shown to be a valid
         // relative path.
         p.expected.repositories.pop_back();
         p.expected.units.pop_back();
         p.expected.repoCount = 1;
         p.expected.totalBytes = 20;
         p.expected.repositories[0].sourceRelativePath = ".";
       }, "(passes)"},
      {"no units in a repository", [](auto& p) { p.expected.repositories[1].unitIds.clear(); },
       bad + "expected Hugging Face repository plan is inconsistent"},
      {"upper-case unit id", [](auto& p) {
         // The selected id no longer matches this unit either, yet the error is about the ids, so
         // their form is checked before the selection.
         p.expected.units[0].id = std::string(64, 'A');
       }, bad + "expected import unit ids must be unique lowercase sha256 digests"},
      {"unit of 2^53 bytes", [](auto& p) { p.expected.units[2].size_bytes = std::uint64_t{1} << 53; },
       bad + "expected import unit ids must be unique lowercase sha256 digests"},
      {"repeated unit id", [u1](auto& p) { p.expected.units[1].id = u1; },
       bad + "expected import unit ids must be unique lowercase sha256 digests"},
      {"nothing selected", [](auto& p) { p.selectedUnitIds.clear(); },
       bad + "selectedUnitIds must be a non-empty unique subset of the preflight units"},
      {"selected twice", [u1](auto& p) { p.selectedUnitIds = {u1, u1}; },
       bad + "selectedUnitIds must be a non-empty unique subset of the preflight units"},
      {"unknown selection", [](auto& p) { p.selectedUnitIds = {unit_id('7')}; },
       bad + "selectedUnitIds must be a non-empty unique subset of the preflight units"},
      {"mode's own reason", [](auto& p) {
         p.mode = ImportMode::Link;
         // The first unit is the selected one. Its own reason is passed on word for word after the
         // prefix.
         p.expected.units[0].modes.link = ModeAvailability::no("source files and primary cache are on different filesystems");
       }, bad + "source files and primary cache are on different filesystems"},
      {"mode without a reason", [](auto& p) {
         p.mode = ImportMode::Link;
         // With no reason to repeat, the message falls back to a general text that names the mode.
         p.expected.units[0].modes.link = {false, std::nullopt};
       }, bad + "selected import mode link is unavailable"},
      {"unselected unit's mode does not matter", [](auto& p) {
         p.mode = ImportMode::Link;
         // This is the second unit, which the request does not select, so its missing link mode
         // has no effect.
         p.expected.units[1].modes.link = {false, std::nullopt};
       }, "(passes)"},
      {"move of part of a repository", [](auto& p) { p.mode = ImportMode::Move; },
       bad + "move requires every import unit of repository org/a"},
      {"move of a whole repository", [u1, u2](auto& p) {
         p.mode = ImportMode::Move;
         // The ids are given in reverse to show that order does not matter. Move needs each
         // repository it touches to be complete, so leaving out org/b is allowed.
         p.selectedUnitIds = {u2, u1};
       }, "(passes)"},
      {"unit listed by no repository", [u3](auto& p) { p.expected.repositories[1].unitIds = {unit_id('8')}; },
       bad + "expected import units do not match their repositories"},
      {"unit listed twice", [u1, u3](auto& p) { p.expected.repositories[1].unitIds = {u3, u1}; },
       bad + "expected import units do not match their repositories"},
      {"unit of another repository", [](auto& p) { p.expected.units[2].hf_repo = "org/a"; },
       bad + "expected import units do not match their repositories"},
      {"raw unit in a hub plan", [](auto& p) { p.expected.units[2].kind = UnitKind::RawWeights; },
       bad + "expected import units do not match their repositories"},
      {"slug on a hub import", [](auto& p) { p.slug = "x"; },
       bad + "Hugging Face imports require their probed repository plan and no slug"},
      {"root hash on a hub import", [](auto& p) { p.expectedRootSha256 = std::string(64, 'a'); },
       bad + "Hugging Face imports require their probed repository plan and no slug"},
  });
}

TEST(ImportValidation, UnitCountLimits) {
  ImportModelFolderPayload p = hub_import();
  // The selected id is missing from the empty list too, but the count is checked first and decides
  // the message.
  p.expected.units.clear();
  EXPECT_EQ(outcome(validate_unit_selection(p.expected, p.selectedUnitIds, ImportMode::Copy)),
            "bad payload: expected import units must contain 1 to 2048 entries");
  // 2048 distinct units pass the count (and fail later, on the repositories); 2049 do not.
  for (int i = 0; i < 2049; ++i) {
    ProbeImportUnit u = hub_unit('0', "org/a", 1);
    char hex[65];
    // Padding to 64 lower-case hex digits gives every unit a distinct, well-formed id; 10, for
    // example, ends in "0a". The buffer has 65 bytes to hold the closing zero.
    std::snprintf(hex, sizeof hex, "%064x", i);
    u.id = hex;
    p.expected.units.push_back(u);
  }
  // The old selection is not among the new ids. Choosing the first unit keeps the selection valid,
  // also after the last unit is removed below.
  p.selectedUnitIds = {p.expected.units[0].id};
  EXPECT_EQ(outcome(validate_unit_selection(p.expected, p.selectedUnitIds, ImportMode::Copy)),
            "bad payload: expected import units must contain 1 to 2048 entries");
  // Brings the list to exactly 2048. The next message shows that count, ids and selection passed,
  // since no repository lists these generated ids.
  p.expected.units.pop_back();
  EXPECT_EQ(outcome(validate_unit_selection(p.expected, p.selectedUnitIds, ImportMode::Copy)),
            "bad payload: expected import units do not match their repositories");
}

TEST(ImportValidation, RawImportChecks) {
  const std::string bad = "bad payload: ";
  // The plan must have no repositories, one raw unit and a total equal to that unit's size. A slug
  // is refused if normalizing would change it: 65 letters would be cut to 64, while exactly 64
  // pass. The root hash may be absent, but when given it must be in lower case.
  expect_rows(raw_import, {
      {"as probed", [](auto&) {}, "(passes)"},
      {"total differs by one", [](auto& p) { p.expected.totalBytes = 6; },
       bad + "raw weights require one anonymous expected repository"},
      {"a repository listed", [](auto& p) {
         // The added entry fits the rest of the plan, with the same 5 bytes and the same unit id,
         // and is still refused because raw weights must stay anonymous.
         p.expected.repositories.push_back({"org/a", kRevLower, 5, ".", {unit_id('9')}, true, {}});
       }, bad + "raw weights require one anonymous expected repository"},
      {"repository unit", [](auto& p) { p.expected.units[0].kind = UnitKind::Repository; },
       bad + "raw weights require one anonymous expected repository"},
      {"mode's reason", [](auto& p) { p.mode = ImportMode::Link; },
       bad + "source files and primary cache are on different filesystems"},
      {"no slug", [](auto& p) { p.slug.reset(); }, bad + "slug is required for raw weights"},
      {"slug not normalized", [](auto& p) { p.slug = "My-Model"; },
       bad + "slug must already be normalized by the private model rule"},
      {"slug of 65 bytes", [](auto& p) { p.slug = std::string(65, 'a'); },
       bad + "slug must already be normalized by the private model rule"},
      {"slug of 64 bytes", [](auto& p) { p.slug = std::string(64, 'a'); }, "(passes)"},
      {"root hash lower case", [](auto& p) { p.expectedRootSha256 = std::string(64, 'e'); }, "(passes)"},
      {"root hash upper case", [](auto& p) { p.expectedRootSha256 = std::string(64, 'E'); },
       bad + "expectedRootSha256 must be a lowercase sha256 digest"},
  });
}

TEST(ImportValidation, DeletionChecks) {
  // One of the two units of org/a is enough here: unlike a move, a deletion does not need the
  // whole repository.
  DeleteModelFolderUnitsPayload p{"/data/hf", hub_plan(), {unit_id('1')}};
  EXPECT_EQ(outcome(validate_delete_request(p)), "(passes)");
  // A deletion has no mode: units whose every mode is unavailable may be deleted.
  auto none = p;
  none.expected.units[0].modes = {ModeAvailability::no("a"), ModeAvailability::no("b"), ModeAvailability::no("c")};
  EXPECT_EQ(outcome(validate_delete_request(none)), "(passes)");
  auto moved = p;
  // This names the same folder and passes the path rules, since "." is allowed, but the comparison
  // is on the text and does not resolve it.
  moved.path = "/data/hf/.";
  EXPECT_EQ(outcome(validate_delete_request(moved)),
            "bad payload: path must equal the canonical path returned by the cleanup probe");
  auto referenced = p;
  referenced.expected.sourceOwnership = SourceOwnership::Referenced;
  referenced.expected.totalBytes = 1;  // the ownership is checked before the plan
  EXPECT_EQ(outcome(validate_delete_request(referenced)), "bad payload: referenced cache sources are read-only");
  auto traversal = p;
  // The path also differs from the canonical one, so the traversal message shows that the path
  // rules run before that comparison.
  traversal.path = "/data/../hf";
  EXPECT_EQ(outcome(validate_delete_request(traversal)), "path traversal ('..') is not allowed");
}
