/*
 * Chains small checks into one verdict for an import and one for a deletion, stopping at the first
 * error. Both paths compare the request's path with the echoed one, then check the plan, then the
 * unit selection; an import adds the operation id in front and the slug rule at the end. Plans
 * come in two shapes, told apart by their kind: raw weights have one unit and no repositories,
 * while other plans list repositories that must account for every unit. No state is kept between
 * calls.
 */
#include "import/validate.hpp"

#include "base/text/utf8.hpp"
#include "cache/weights/manifest.hpp"
#include "import/source.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <unordered_set>

namespace gpuz::import {

namespace {

Check bad(std::string text) { return Err{ModuleError::bad_payload(std::move(text))}; }

bool is_hex_digit(char c, bool upper_too) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (upper_too && c >= 'A' && c <= 'F');
}

bool is_blank(std::string_view s) { return trim_unicode_space(s).empty(); }

// Adds the sizes with an overflow check, so that a sum wrapping past 64 bits cannot pass for a
// small totalBytes.
bool expected_plan_consistent(const ProbeModelFolderResponse& e) {
  if (e.repositories.empty() || e.repoCount != e.repositories.size()) return false;
  std::uint64_t sum = 0;
  for (const auto& r : e.repositories) {
    if (__builtin_add_overflow(sum, r.sizeBytes, &sum)) return false;
  }
  if (sum != e.totalBytes) return false;
  for (const auto& r : e.repositories) {
    if (is_blank(r.hfRepo) || !is_revision_text(r.revision) || r.sizeBytes >= kSafeSizeLimit || r.unitIds.empty()) {
      return false;
    }
    // A path of "." is accepted here and is not handed to validate_relative_path; any other text
    // has to pass it.
    if (r.sourceRelativePath != "." && !cache::weights::validate_relative_path(r.sourceRelativePath, "repository source path")) {
      return false;
    }
  }
  return true;
}

// Expects unit ids already known to be unique, which validate_unit_selection checks first. Both
// counts equal to n mean that no id is repeated within or across repositories; with each one also
// found among the n units, every unit belongs to exactly one repository. For units a and b, the
// lists {a} and {a, b} give 2 distinct ids but a total of 3 and are refused.
bool units_match_repositories(const ProbeModelFolderResponse& e) {
  const std::size_t n = e.units.size();
  std::set<std::string_view> listed;
  std::size_t total = 0;
  for (const auto& r : e.repositories) {
    for (const auto& id : r.unitIds) listed.insert(id);
    total += r.unitIds.size();
  }
  if (listed.size() != n || total != n) return false;
  for (const auto& id : listed) {
    if (!std::any_of(e.units.begin(), e.units.end(), [&](const ProbeImportUnit& u) { return u.id == id; })) return false;
  }
  for (const auto& r : e.repositories) {
    // The unit must also agree with the repository that lists it on name and revision. The linear
    // searches stay bounded because the caller has already limited the number of units.
    for (const auto& id : r.unitIds) {
      auto it = std::find_if(e.units.begin(), e.units.end(), [&](const ProbeImportUnit& u) { return u.id == id; });
      if (it == e.units.end() || it->kind == UnitKind::RawWeights || it->hf_repo != r.hfRepo ||
          it->revision != r.revision) {
        return false;
      }
    }
  }
  return true;
}

}  // namespace

bool is_lowercase_sha256(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) { return is_hex_digit(c, false); });
}

bool is_revision_text(std::string_view s) {
  return (s.size() == 40 || s.size() == 64) &&
         std::all_of(s.begin(), s.end(), [](char c) { return is_hex_digit(c, true); });
}

Check validate_operation_id(std::string_view id) {
  if (id.size() > kMaxOperationIdBytes || is_blank(id)) return bad("operationId must contain 1 to 128 characters");
  return {};
}

Check validate_source_path(std::string_view path) {
  if (is_blank(path)) return bad("path is required");
  if (path.front() != '/') return bad("path must be absolute");
  std::size_t start = 0;
  // Compares whole components, so "/a/../b" is refused while "/a/..b" passes. For the last
  // component end is the path's size, which moves start past it and ends the loop.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") {
      return Err{ModuleError::failed("path traversal ('..') is not allowed")};
    }
    start = end + 1;
  }
  return {};
}

Check validate_expected_plan(const ProbeModelFolderResponse& e) {
  if (e.kind == ModelFolderKind::RawWeights) {
    // The size test has to come before the reads of units[0], which would be out of bounds on an
    // empty list.
    bool ok = e.repoCount == 1 && e.repositories.empty() && e.units.size() == 1 &&
              e.units[0].kind == UnitKind::RawWeights && e.units[0].size_bytes == e.totalBytes;
    if (!ok) return bad("raw weights require one anonymous expected repository");
    return {};
  }
  if (!expected_plan_consistent(e)) return bad("expected Hugging Face repository plan is inconsistent");
  return {};
}

// Runs from the units to the selection to the mode, each step relying on the one before: the id
// set must be sound before the selection is tested against it, and the chosen set before the modes
// are read.
Check validate_unit_selection(const ProbeModelFolderResponse& e, const std::vector<std::string>& selected,
                              std::optional<ImportMode> mode) {
  const std::size_t n = e.units.size();
  if (n < 1 || n > kMaxImportUnits) return bad("expected import units must contain 1 to 2048 entries");

  std::unordered_set<std::string_view> ids;
  for (const auto& u : e.units) {
    // insert reports false for an id seen before, which is how a duplicate is found.
    if (!ids.insert(u.id).second || !is_lowercase_sha256(u.id) || u.size_bytes >= kSafeSizeLimit) {
      return bad("expected import unit ids must be unique lowercase sha256 digests");
    }
  }

  std::unordered_set<std::string_view> chosen;
  // An empty selection fails at once. After that an id fails when it is repeated or is not among
  // the units.
  bool selection_ok = !selected.empty();
  for (const auto& id : selected) {
    if (!selection_ok) break;
    selection_ok = chosen.insert(id).second && ids.contains(id);
  }
  if (!selection_ok) return bad("selectedUnitIds must be a non-empty unique subset of the preflight units");

  if (mode) {
    for (const auto& u : e.units) {
      // Only chosen units have to offer the mode; one left out may have it unavailable without
      // harm to the request.
      if (!chosen.contains(u.id)) continue;
      const ModeAvailability& m = u.modes.of(*mode);
      if (!m.available) {
        return bad(m.reason ? *m.reason : fmt::format("selected import mode {} is unavailable", import_mode_name(*mode)));
      }
    }
    // A move takes a repository whole or not at all. With units a and b, choosing only a makes any
    // true and all false, which is refused; choosing neither leaves the repository alone.
    if (*mode == ImportMode::Move) {
      for (const auto& r : e.repositories) {
        bool any = std::any_of(r.unitIds.begin(), r.unitIds.end(), [&](const auto& id) { return chosen.contains(id); });
        bool all = std::all_of(r.unitIds.begin(), r.unitIds.end(), [&](const auto& id) { return chosen.contains(id); });
        if (any && !all) return bad(fmt::format("move requires every import unit of repository {}", r.hfRepo));
      }
    }
  }

  // Raw weights have no repositories to compare the units with.
  if (e.kind == ModelFolderKind::RawWeights) return {};
  if (!units_match_repositories(e)) return bad("expected import units do not match their repositories");
  return {};
}

Check validate_slug_and_root(const ImportModelFolderPayload& p) {
  if (p.expected.kind == ModelFolderKind::RawWeights) {
    if (!p.slug) return bad("slug is required for raw weights");
    // The slug must come out of the normalizing rule unchanged: "My Model" would become "my-model"
    // and is refused, "my-model" is accepted. An empty slug would become "model", so it is refused
    // too.
    if (p.slug->size() > kMaxSlugBytes || normalize_model_slug(*p.slug) != *p.slug) {
      return bad("slug must already be normalized by the private model rule");
    }
    if (p.expectedRootSha256 && !is_lowercase_sha256(*p.expectedRootSha256)) {
      return bad("expectedRootSha256 must be a lowercase sha256 digest");
    }
    return {};
  }
  if (p.slug || p.expectedRootSha256) return bad("Hugging Face imports require their probed repository plan and no slug");
  return {};
}

Check validate_import_request(const ImportModelFolderPayload& p) {
  if (auto c = validate_operation_id(p.operationId); !c) return c;
  if (auto c = validate_source_path(p.path); !c) return c;
  // An exact text comparison: "/data/m/" does not match a probed "/data/m", nor does a link that
  // leads there.
  if (p.path != p.expected.canonicalPath) return bad("path must equal the canonical path returned by the preflight");
  if (auto c = validate_expected_plan(p.expected); !c) return c;
  if (auto c = validate_unit_selection(p.expected, p.selectedUnitIds, p.mode); !c) return c;
  return validate_slug_and_root(p);
}

Check validate_delete_request(const DeleteModelFolderUnitsPayload& p) {
  if (auto c = validate_source_path(p.path); !c) return c;
  if (p.path != p.expected.canonicalPath) return bad("path must equal the canonical path returned by the cleanup probe");
  // Ownership is taken from the echoed reply and settles the matter before the plan or the
  // selection is looked at.
  if (p.expected.sourceOwnership == SourceOwnership::Referenced) return bad("referenced cache sources are read-only");
  if (auto c = validate_expected_plan(p.expected); !c) return c;
  // Without a mode, both the availability test and the whole-repository rule are skipped, so a
  // deletion may name only some of a repository's units.
  return validate_unit_selection(p.expected, p.selectedUnitIds, std::nullopt);
}

}  // namespace gpuz::import
