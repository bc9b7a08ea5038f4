/*
 * Rebuilds the work list of an interrupted hub-layout move without changing anything on disk. The
 * request path is resolved and its place checked first, then each parent folder is searched for
 * hub repositories the probe did not report, and finally each expected repository is looked up
 * and, if still there, planned again. A repository that is gone becomes an AlreadyMoved entry if
 * it was selected, and one that is still there must give the plan the probe gave. The first
 * mismatch, I/O error or cancellation ends the whole call, so a caller never gets a partial list.
 */
#include "import/cleanup/residual.hpp"

#include "base/io_error.hpp"
#include "base/text/utf8.hpp"
#include "cache/repo_id.hpp"
#include "host/host_path_policy.hpp"
#include "import/probe.hpp"
#include "import/source.hpp"
#include "import/validate.hpp"

#include <fmt/format.h>

#include <map>
#include <set>

#include <sys/stat.h>

namespace gpuz::import {


namespace {

// Used for the refusals decided here; errors from the path validation, the tree walk, the planner
// and the cancel check are passed on unchanged.
ModuleError residual_failure(std::string text) { return ModuleError::failed(std::move(text)); }

// One selected unit is enough to choose the whole repository; a repository without units is never
// chosen.
bool selected_repository(const gpuz::import::ProbeRepository& repo, const std::set<std::string>& selected) {
  for (const auto& id : repo.unitIds) {
    if (selected.contains(id)) return true;
  }
  return false;
}

// Whether the fresh units are exactly the expected units of the repository.
bool same_units(const std::vector<gpuz::import::ProbeImportUnit>& fresh, const gpuz::import::ProbeRepository& repo,
                const std::vector<gpuz::import::ProbeImportUnit>& expected) {
  // The count catches a unit that vanished: with three ids expected and two fresh units, the loop
  // below would find both and see nothing wrong.
  if (fresh.size() != repo.unitIds.size()) return false;
  for (const auto& unit : fresh) {
    auto old = gpuz::import::find_import_unit(expected, unit.id);
    if (!old || !(*old == unit)) return false;
  }
  return true;
}

}  // namespace

Result<std::vector<ResidualMoveEntry>, ModuleError> reconcile_residual_move_source(
    const gpuz::import::ImportModelFolderPayload& request, const std::optional<Manifest>& manifest,
    const std::filesystem::path& manifest_path, const gpuz::import::CancelCheck& cancel) {
  const auto& expected = request.expected;
  // The folder the controller probed, still at its place.
  if (auto c = gpuz::import::validate_source_path(request.path); !c) return Err{std::move(c).error()};
  auto source = gpuz::import::canonical_path(request.path);
  if (!source) return Err{residual_failure(fmt::format("cannot resolve move source: {}", errno_text(source.error())))};
  // Both sides are canonical, so a link in the requested path that now leads elsewhere shows up
  // here as a different path.
  if (*source != expected.canonicalPath) return Err{residual_failure("move source no longer resolves to its preflight path")};

  // The primary cache and its filesystem.
  cache::CacheLayout layout = gpuz::import::resolve_node_cache_layout(manifest, manifest_path);
  auto primary = gpuz::import::canonical_path(layout.primary.hostPath);
  if (!primary) return Err{residual_failure(fmt::format("cannot resolve primary cache folder: {}", errno_text(primary.error())))};
  auto primary_st = gpuz::import::stat_path(*primary);
  if (!primary_st) return Err{residual_failure(fmt::format("cannot inspect primary cache: {}", errno_text(primary_st.error())))};
  const auto primary_device = static_cast<std::uint64_t>(primary_st->st_dev);

  // Still a folder an import may come from.
  gpuz::import::SourceOwnershipVerdict owner = gpuz::import::classify_source_ownership(layout, *source, *primary);
  // An external folder passes only if it is allowed, while a managed one is refused whatever the
  // allowed flag says.
  if ((owner.ownership == gpuz::import::SourceOwnership::External && !owner.allowed) ||
      owner.ownership == gpuz::import::SourceOwnership::Managed) {
    return Err{residual_failure("move source is outside the fixed browse scope and cache roots")};
  }

  // The repository directory names expected in each parent folder.
  std::map<std::string, std::set<std::string>> parents;
  for (const auto& repo : expected.repositories) {
    // Here the source is itself the repository, so its siblings lie outside the source and are not
    // this move's concern.
    if (repo.sourceRelativePath == ".") continue;
    std::filesystem::path path = std::filesystem::path(*source) / repo.sourceRelativePath;
    if (!path.has_parent_path()) return Err{residual_failure("repository source has no parent")};
    if (!path.has_filename()) return Err{residual_failure("repository source has no name")};
    // For example, hub/models--a--b and hub/models--c--d both go under the parent hub, which is
    // then listed once and checked against the two names.
    parents[path.parent_path().string()].insert(path.filename().string());
  }

  // Fewer repositories than probed, never others.
  for (const auto& [parent, names] : parents) {
    auto listing = gpuz::import::list_directory(parent);
    if (!listing) {
      // A parent that is gone holds nothing unexpected; the loop over the repositories below
      // decides whether their absence is acceptable.
      if (listing.error() == ENOENT) continue;
      return Err{residual_failure(fmt::format("cannot inspect residual move source: {}", errno_text(listing.error())))};
    }
    for (const auto& name : listing->names) {
      if (auto c = cancel(); !c) return Err{std::move(c).error()};
      // Entries that do not read as hub repository names are ignored, so a stray file beside the
      // repositories does not block the retry.
      if (!is_valid_utf8(name) || !gpuz::cache::repo_id_from_hub_dir(name)) continue;
      if (!names.contains(name)) {
        return Err{residual_failure(fmt::format("move source contains unexpected repository {}", name))};
      }
    }
  }

  // Each expected repository: moved, or still there exactly as probed.
  const std::set<std::string> selected(request.selectedUnitIds.begin(), request.selectedUnitIds.end());
  std::vector<ResidualMoveEntry> entries;
  for (const auto& repo : expected.repositories) {
    if (auto c = cancel(); !c) return Err{std::move(c).error()};
    const bool chosen = selected_repository(repo, selected);
    std::string path = repo.sourceRelativePath == "." ? *source : gpuz::import::join_path(*source, repo.sourceRelativePath);
    // The link itself is inspected, not its target, so a symbolic link now standing in the
    // repository's place is refused below as not a real directory.
    auto st = gpuz::import::lstat_path(path);
    if (!st) {
      if (st.error() != ENOENT) {
        return Err{residual_failure(fmt::format("cannot inspect residual repository {}: {}", repo.hfRepo, errno_text(st.error())))};
      }
      // The move takes selected repositories only, so it cannot explain why an unselected one is
      // missing.
      if (!chosen) {
        return Err{residual_failure(fmt::format("unselected repository {} is absent from the residual move source", repo.hfRepo))};
      }
      entries.push_back(AlreadyMoved{repo});
      continue;
    }
    if (!S_ISDIR(st->st_mode)) {
      return Err{residual_failure(fmt::format("residual repository {} is not a real directory", repo.hfRepo))};
    }
    auto dir = gpuz::import::canonical_path(path);
    if (!dir) {
      return Err{residual_failure(fmt::format("cannot resolve residual repository {}: {}", repo.hfRepo, errno_text(dir.error())))};
    }
    // The lstat above vouches only for the last path component; a link higher up could still lead
    // out of the source, which the canonical path reveals.
    if (!canonical_path_starts_with(*source, *dir)) {
      return Err{residual_failure(fmt::format("residual repository {} escaped the selected source", repo.hfRepo))};
    }
    auto walk = gpuz::import::summarize_source_tree(*dir, *source, primary_device, false, cancel);
    if (!walk) return Err{std::move(walk).error()};
    gpuz::import::RepositoryPlanInput in{repo.hfRepo,    repo.revision,     *dir, *source, *source, primary_device,
                               owner.ownership, walk->total_bytes, walk->absolute_link};
    auto plan = gpuz::import::plan_repository_import(in, cancel);
    if (!plan) return Err{std::move(plan).error()};
    // Unselected repositories are planned and compared as well, although they add no entry: a
    // change in one of them still refuses the retry.
    if (!(plan->repository == repo) || !same_units(plan->units, repo, expected.units)) {
      return Err{residual_failure(fmt::format("repository {} changed since the move preflight", repo.hfRepo))};
    }
    if (chosen) entries.push_back(ResidualImport{std::move(plan).value()});
  }
  return entries;
}

}  // namespace gpuz::import
