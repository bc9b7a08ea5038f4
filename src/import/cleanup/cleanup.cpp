/*
 * Deletes selected units of a probed model folder once the disk is shown to still match the probe
 * result sent with the request. For hub caches, cleanup_model_folder_units checks ownership, holds
 * the source by descriptor and turns each expected repository into a CleanupEntry, all before the
 * first removal. The entries then drive the deletion: a repository goes as one tree, or loses
 * single files plus the blobs no remaining link uses. delete_raw_model_folder instead probes the
 * folder again and compares the whole response. Removals go through held descriptors and recorded
 * file identities, so a path that changes meanwhile yields an error. Nothing is rolled back: a
 * failure midway leaves earlier removals done.
 */
#include "import/cleanup/cleanup.hpp"

#include "base/io_error.hpp"
#include "host/host_path_policy.hpp"
#include "import/held_files.hpp"
#include "import/probe.hpp"
#include "import/source.hpp"
#include "import/tree.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <tuple>
#include <unordered_map>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace gpuz::import {


namespace {

ModuleError cleanup_failure(std::string text) { return ModuleError::failed(std::move(text)); }

std::vector<std::string> sorted_cleanup_ids(std::vector<std::string> ids) {
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Deep enough for every tree a probe accepts (16 levels) and what a hub
// repository adds around its snapshot.
constexpr unsigned kCleanupRemovalDepth = 64;

// `path` relative to `root` ("" for the root itself), or none when it lies elsewhere.
std::optional<std::string> cleanup_relative(const std::string& root, const std::string& path) {
  // With root "/m/hub", the path "/m/hub/models--a--b" gives "models--a--b", and "/m/hub" itself
  // gives "".
  if (path == root) return std::string();
  if (!canonical_path_starts_with(root, path)) return std::nullopt;
  std::string_view rest(path);
  // Dropping "/m" from "/m/x" leaves "/x", so leading slashes are stripped as well; an absolute
  // result would be looked up from the file system root instead of below a held descriptor. For
  // root "/" the prefix already takes the slash.
  rest.remove_prefix(root.size());
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  return std::string(rest);
}

// "a/b/c" as ("a/b", "c"); ("", "c") for one component.
std::pair<std::string, std::string> split_last(std::string_view relative) {
  // "/data" splits into ("", "data"), so a caller with an absolute path has to read an empty
  // parent as "/". A trailing slash gives an empty last part.
  auto cut = relative.rfind('/');
  if (cut == std::string_view::npos) return {std::string(), std::string(relative)};
  return {std::string(relative.substr(0, cut)), std::string(relative.substr(cut + 1))};
}

// A directory and its parent, opened by an absolute canonical path with no level
// followed when it is a link.
struct HeldDirectory {
  // Kept open because a directory is removed by its name in its parent, not through its own
  // descriptor.
  UniqueFd parent;
  UniqueFd dir;
  std::string name;
  // Read from the open descriptor, and compared later to tell whether a name or path still leads
  // to this same directory.
  gpuz::import::FileIdentity identity;
};

// Errors come back as plain errno values, so callers can tell a changed path (ELOOP, ENOTDIR) from
// other failures and word the message themselves.
Result<HeldDirectory, int> hold_directory(const std::string& absolute) {
  auto [parent_path, name] = split_last(absolute);
  // "/" splits into two empty parts. It has no name in a parent to remove it by, so it is refused.
  if (name.empty()) return Err{EINVAL};
  auto parent = gpuz::import::open_directory_without_links(parent_path.empty() ? "/" : parent_path);
  if (!parent) return Err{parent.error()};
  auto dir = gpuz::import::open_directory_below(parent->get(), name);
  if (!dir) return Err{dir.error()};
  struct stat st {};
  if (::fstat(dir->get(), &st) != 0) return Err{errno};
  return HeldDirectory{std::move(parent).value(), std::move(dir).value(), name, gpuz::import::FileIdentity::of(st)};
}

// Whether `name` in `parent` and the path itself both still are the held inode.
bool still_names(int parent, const std::string& name, const std::string& path, const gpuz::import::FileIdentity& identity) {
  // Both lookups are needed. The first shows that a removal by name in the held parent would hit
  // the held inode; the second fails when an ancestor was renamed or replaced, which the held
  // parent alone would not reveal. A failed lookup counts as no.
  struct stat at {};
  if (::fstatat(parent, name.c_str(), &at, AT_SYMLINK_NOFOLLOW) != 0 || !identity.matches(at)) return false;
  auto now = gpuz::import::lstat_path(path);
  return now && identity.matches(*now);
}

// Removes `start` (relative to `root`, a held directory) and its parents while
// they are empty, up to (never including) `stop`, through descriptors below
// `root` only. `shown` is the root's path, for messages.
Result<void, ModuleError> remove_empty_parents_below(int root, const std::string& shown, std::string start,
                                                     const std::string& stop) {
  // From "snapshots/r1/a/b" with stop "snapshots/r1", the rounds remove b, then a, and end when
  // `start` equals `stop`. The bound only limits the climb; reaching it is not an error.
  for (unsigned level = 0; level <= kCleanupRemovalDepth; ++level) {
    // The added "/" keeps "snapshots/r10" from passing as a child of "snapshots/r1". An empty
    // `stop` lets the climb go on until `start` is empty too, which leaves the root itself in
    // place.
    if (start == stop || !(stop.empty() || start.starts_with(stop + "/"))) return {};
    auto [parent_rel, name] = split_last(start);
    auto parent = gpuz::import::open_directory_below(root, parent_rel);
    int e = 0;
    if (!parent) {
      e = parent.error();
    } else if (::unlinkat(parent->get(), name.c_str(), AT_REMOVEDIR) != 0) {
      e = errno;
    }
    // A directory that still has entries is the normal end of the climb, and POSIX lets rmdir
    // report it with either code. No listing is needed first: the kernel refuses to remove a
    // directory in use.
    if (e == ENOTEMPTY || e == EEXIST) return {};
    // ENOENT means this level is already gone, so the climb goes on with its parent.
    if (e != 0 && e != ENOENT) {
      return Err{cleanup_failure(
          fmt::format("cannot remove empty cleanup directory {}: {}", gpuz::import::join_path(shown, start), errno_text(e)))};
    }
    start = parent_rel;
  }
  return {};
}

// The configured cache layout together with the resolved path of its primary folder. Ownership is
// judged from both, and the device number used in verification is read from `root`.
struct CleanupPrimary {
  cache::CacheLayout layout;
  std::string root;  // canonical
};

// A primary folder that cannot be resolved is an error for whatever reason, ENOENT included, so no
// cleanup is authorised without one.
Result<CleanupPrimary, ModuleError> resolve_cleanup_primary(const std::optional<Manifest>& manifest,
                                                            const std::filesystem::path& manifest_path) {
  cache::CacheLayout layout = gpuz::import::resolve_node_cache_layout(manifest, manifest_path);
  auto root = gpuz::import::canonical_path(layout.primary.hostPath);
  if (!root) {
    return Err{cleanup_failure(fmt::format("cannot resolve primary cache folder: {}", errno_text(root.error())))};
  }
  return CleanupPrimary{std::move(layout), std::move(root).value()};
}

// Whether a symbolic link below `directory` is one `wanted` accepts (given the
// link's path and its canonical target). Links that cannot be resolved are
// skipped: they lead nowhere a removal could break.
using SnapshotLinkTest = std::function<bool(const std::string& link, const std::string& target)>;
// Searches depth first and stops at the first accepted link. Types come from lstat, so a link to a
// directory is tested as a link and never entered, which keeps the walk inside `directory` and
// free of cycles.
Result<bool, ModuleError> find_snapshot_link(const std::string& directory, const SnapshotLinkTest& wanted,
                                             unsigned depth) {
  // Too deep is an error and not "no link found": callers take false as leave to delete.
  if (depth > gpuz::import::kMaxWalkDepth) {
    return Err{cleanup_failure(fmt::format("snapshot tree exceeds the maximum depth of {}", gpuz::import::kMaxWalkDepth))};
  }
  auto listing = gpuz::import::list_directory(directory);
  if (!listing) {
    // A directory that no longer exists holds no links, so it cannot keep anything in use.
    if (listing.error() == ENOENT) return false;
    return Err{cleanup_failure(fmt::format("cannot inspect snapshot references: {}", errno_text(listing.error())))};
  }
  for (const auto& name : listing->names) {
    auto st = listing->dir.lstat_entry(name);
    if (!st) return Err{cleanup_failure(fmt::format("cannot inspect snapshot reference: {}", errno_text(st.error())))};
    std::string path = gpuz::import::join_path(directory, name);
    if (S_ISLNK(st->st_mode)) {
      auto target = gpuz::import::canonical_path(path);
      // The link's own path is passed along with the target because
      // no_links_into_removed_repositories has to recognise links that are about to go.
      if (target && wanted(path, *target)) return true;
    } else if (S_ISDIR(st->st_mode)) {
      auto inner = find_snapshot_link(path, wanted, depth + 1);
      // An error and a hit both end the search; only a clean "no" moves on to the next name.
      if (!inner || *inner) return inner;
    }
  }
  return false;
}

// Directories nested to any accepted depth still count as empty. Anything else, even a dangling
// link, makes the answer false. Unlike in find_snapshot_link, a missing directory is an error
// here.
Result<bool, ModuleError> snapshot_tree_empty(const std::string& directory, unsigned depth) {
  if (depth > gpuz::import::kMaxWalkDepth) {
    return Err{cleanup_failure(fmt::format("snapshot tree exceeds the maximum depth of {}", gpuz::import::kMaxWalkDepth))};
  }
  auto listing = gpuz::import::list_directory(directory);
  if (!listing) {
    return Err{cleanup_failure(fmt::format("cannot inspect residual active snapshot: {}", errno_text(listing.error())))};
  }
  for (const auto& name : listing->names) {
    auto st = listing->dir.lstat_entry(name);
    if (!st) {
      return Err{cleanup_failure(fmt::format("cannot inspect residual active snapshot: {}", errno_text(st.error())))};
    }
    if (!S_ISDIR(st->st_mode)) return false;
    auto inner = snapshot_tree_empty(gpuz::import::join_path(directory, name), depth + 1);
    if (!inner || !*inner) return inner;
  }
  return true;
}

// A hub cache may not have gained a repository beside the probed ones: the
// controller's reply would not show what the operator is deleting around.
Result<void, ModuleError> no_new_cleanup_repositories(const std::string& source,
                                                      const gpuz::import::ProbeModelFolderResponse& expected) {
  // Grouping by parent lists each folder once: "hub/models--a--b" and "hub/models--c--d" both fall
  // under the source's "hub" with two known names.
  std::map<std::string, std::set<std::string>> parents;
  for (const auto& repo : expected.repositories) {
    // Here the source is the repository itself, so its siblings lie outside the selected folder
    // and are not looked at.
    if (repo.sourceRelativePath == ".") continue;
    std::filesystem::path path = std::filesystem::path(source) / repo.sourceRelativePath;
    if (!path.has_parent_path()) return Err{cleanup_failure("cleanup repository has no parent")};
    if (!path.has_filename()) return Err{cleanup_failure("cleanup repository has no name")};
    parents[path.parent_path().string()].insert(path.filename().string());
  }
  for (const auto& [parent, names] : parents) {
    auto listing = gpuz::import::list_directory(parent);
    if (!listing) {
      // A missing parent cannot have gained anything. Whether its repositories were allowed to
      // vanish is decided in verify_cleanup_repository.
      if (listing.error() == ENOENT) continue;
      return Err{cleanup_failure(
          fmt::format("cannot inspect cleanup repository parent: {}", errno_text(listing.error())))};
    }
    for (const auto& name : listing->names) {
      // Only gains are refused here, and only under the repository prefix; other new entries
      // beside the repositories do not stop the cleanup.
      if (name.starts_with("models--") && !names.contains(name)) {
        return Err{cleanup_failure("cleanup source contains a new repository since the probe")};
      }
    }
  }
  return {};
}

// What the verification of each repository shares. The references and pointers are borrowed, so
// the payload, the selection, the resolved source and the held source must all outlive it.
struct CleanupContext {
  const gpuz::import::ProbeModelFolderResponse& expected;
  const std::set<std::string>& selected;
  const std::string& source;
  std::uint64_t primary_device = 0;
  gpuz::import::SourceOwnership ownership = gpuz::import::SourceOwnership::External;
  // By unit id, pointing into the expected response's own unit list.
  std::unordered_map<std::string, const gpuz::import::ProbeImportUnit*> units;
  const HeldDirectory* held_source = nullptr;
};

// One weight file anywhere in the plan is enough. The verification uses this to tell leftover
// shared files from a unit that is really new.
bool snapshot_holds_weights(const gpuz::import::RepositoryImportPlan& plan) {
  return std::any_of(plan.files.begin(), plan.files.end(),
                     [](const gpuz::import::SnapshotFile& f) { return gpuz::import::is_weight_file(f.relative_path); });
}

// Proves one expected repository still holds what was probed (less what earlier
// deletions took) and says which of its selected units are there and which gone.
Result<CleanupEntry, ModuleError> verify_cleanup_repository(const CleanupContext& c, const gpuz::import::ProbeRepository& repo) {
  CleanupEntry entry;
  entry.repository = repo;
  std::vector<std::string> chosen;
  for (const auto& id : repo.unitIds) {
    if (c.selected.contains(id)) chosen.push_back(id);
  }
  // A repository without units passes as fully chosen (0 of 0), but its `present` list stays
  // empty, so it is never removed.
  const bool all_chosen = chosen.size() == repo.unitIds.size();
  // Without full listing the directory may hold more than the units account for, so even a
  // complete selection then goes file by file.
  entry.whole_repository = all_chosen && repo.rootFullyListed;

  std::string path = repo.sourceRelativePath == "." ? c.source : gpuz::import::join_path(c.source, repo.sourceRelativePath);
  auto st = gpuz::import::lstat_path(path);
  // This is an lstat, so a link put in the repository's place is seen as a link and fails the
  // directory test below.
  if (!st) {
    if (st.error() != ENOENT) {
      return Err{cleanup_failure(
          fmt::format("cannot inspect cleanup repository {}: {}", repo.hfRepo, errno_text(st.error())))};
    }
    // A vanished repository can be an earlier deletion only if each of its units was selected;
    // otherwise something the request meant to keep is gone.
    if (!all_chosen) {
      return Err{cleanup_failure(
          fmt::format("repository {} disappeared while unselected units were expected to remain", repo.hfRepo))};
    }
    // `directory` and `plan` stay unset, which makes the link scans and the removal pass over this
    // entry.
    entry.absent = sorted_cleanup_ids(std::move(chosen));
    return entry;
  }
  if (!S_ISDIR(st->st_mode)) {
    return Err{cleanup_failure(fmt::format("cleanup repository {} is not a real directory", repo.hfRepo))};
  }
  auto dir = gpuz::import::canonical_path(path);
  if (!dir) {
    return Err{cleanup_failure(
        fmt::format("cannot resolve cleanup repository {}: {}", repo.hfRepo, errno_text(dir.error())))};
  }
  // The last component is a real directory by now, but a link at a level between the source and
  // the repository could still lead outside.
  if (!canonical_path_starts_with(c.source, *dir)) {
    return Err{cleanup_failure(fmt::format("cleanup repository {} escaped the selected source", repo.hfRepo))};
  }
  entry.directory = *dir;
  // Held from here on: the removals act on this directory and nothing a path
  // names later.
  {
    auto rel = cleanup_relative(c.source, *dir);
    if (!rel) return Err{cleanup_failure(fmt::format("cleanup repository {} escaped the selected source", repo.hfRepo))};
    std::string parent_rel = ".";
    // These defaults serve a repository that is the source itself: it is opened by name from the
    // source's held parent. Otherwise "hub/models--a--b" becomes parent "hub" and name
    // "models--a--b", opened from the source's own descriptor.
    std::string name = c.held_source->name;
    int parent_of = c.held_source->parent.get();
    if (!rel->empty()) {
      std::tie(parent_rel, name) = split_last(*rel);
      parent_of = c.held_source->dir.get();
    }
    auto cannot = [&](int e) {
      return Err{cleanup_failure(fmt::format("cannot resolve cleanup repository {}: {}", repo.hfRepo, errno_text(e)))};
    };
    auto parent = gpuz::import::open_directory_below(parent_of, parent_rel);
    if (!parent) return cannot(parent.error());
    auto held = gpuz::import::open_directory_below(parent->get(), name);
    if (!held) return cannot(held.error());
    struct stat held_st {};
    if (::fstat(held->get(), &held_st) != 0) return cannot(errno);
    // Ties the two views together: the directory opened through descriptors must be the inode the
    // path named in the first lookup.
    if (!gpuz::import::FileIdentity::of(*st).matches(held_st)) {
      return Err{cleanup_failure(fmt::format("cleanup repository {} escaped the selected source", repo.hfRepo))};
    }
    // Both descriptors stay open with the entry until removal. Single files are reached through
    // the first, while the second and the name are needed to delete the directory as a whole.
    entry.held = std::make_shared<UniqueFd>(std::move(held).value());
    entry.held_parent = std::make_shared<UniqueFd>(std::move(parent).value());
    entry.held_name = name;
    entry.identity = gpuz::import::FileIdentity::of(held_st);
  }

  auto found = gpuz::import::describe_hub_repository(*dir);
  if (!found) return Err{std::move(found).error()};
  // The revision matters as much as the name, since it selects the snapshot directory the units'
  // files are removed from.
  if (found->repo_id != repo.hfRepo || found->revision != repo.revision) {
    return Err{cleanup_failure(fmt::format("repository {} changed identity since the cleanup probe", repo.hfRepo))};
  }
  const gpuz::import::CancelCheck never = gpuz::import::never_cancelled();
  auto walk = gpuz::import::summarize_source_tree(*dir, c.source, c.primary_device, false, never);
  if (!walk) return Err{std::move(walk).error()};
  // Earlier deletions shrink a repository; only growth is new content.
  if (walk->total_bytes > repo.sizeBytes) {
    return Err{cleanup_failure(fmt::format("repository {} contains new content since the cleanup probe", repo.hfRepo))};
  }
  gpuz::import::RepositoryPlanInput in{repo.hfRepo, repo.revision,      *dir,          c.source,
                             c.source,    c.primary_device,   c.ownership,   walk->total_bytes,
                             walk->absolute_link};
  auto plan = gpuz::import::plan_repository_import(in, never);
  if (!plan) {
    // An earlier deletion of every unit of a repository that is not fully listed
    // leaves its snapshot directory without files, which no longer plans.
    if (all_chosen && !repo.rootFullyListed) {
      // If this check itself fails, its error is dropped and the planner's error is reported, as
      // that is the reason the repository could not be verified.
      auto empty = snapshot_tree_holds_no_files(gpuz::import::join_path(gpuz::import::join_path(*dir, "snapshots"), repo.revision));
      if (empty && *empty) {
        // `directory` is already set, so the emptied repository is still scanned for links that
        // keep other repositories or blobs in use.
        entry.absent = sorted_cleanup_ids(std::move(chosen));
        return entry;
      }
    }
    return Err{std::move(plan).error()};
  }

  if (plan->repository.rootFullyListed != repo.rootFullyListed) {
    return Err{cleanup_failure(fmt::format("repository {} root coverage changed since the cleanup probe", repo.hfRepo))};
  }
  const std::set<std::string> expected_ids(repo.unitIds.begin(), repo.unitIds.end());
  // Decides whether a leftover unit of shared files is plausible. A unit of any other kind rules
  // that out, as does an id missing from the lookup.
  const bool only_quant_units = std::all_of(repo.unitIds.begin(), repo.unitIds.end(), [&](const std::string& id) {
    auto u = c.units.find(id);
    return u != c.units.end() && u->second->kind == gpuz::import::UnitKind::GgufQuant;
  });
  for (const auto& unit : plan->units) {
    if (expected_ids.contains(unit.id)) continue;
    // Deleting every quantisation leaves the shared files, which plan as a
    // repository unit of their own.
    if (all_chosen && only_quant_units && !snapshot_holds_weights(*plan)) continue;
    return Err{cleanup_failure(fmt::format("repository {} contains a new unit since the cleanup probe", repo.hfRepo))};
  }
  for (const auto& id : repo.unitIds) {
    auto known = c.units.find(id);
    // This is a contradiction inside the request's own expected response, not a change on disk.
    if (known == c.units.end()) return Err{cleanup_failure("cleanup repository references an absent expected unit")};
    auto now = std::find_if(plan->units.begin(), plan->units.end(),
                            [&](const gpuz::import::ProbeImportUnit& u) { return u.id == id; });
    const bool is_selected = c.selected.contains(id);
    // A unit that no longer plans was deleted earlier if it is selected. If it is not selected,
    // the request counted on it staying, so the cleanup stops.
    if (now == plan->units.end()) {
      if (!is_selected) {
        return Err{cleanup_failure(fmt::format("unselected cleanup unit {} disappeared since the probe", id))};
      }
      entry.absent.push_back(id);
      continue;
    }
    // The whole unit is compared, not just its id, and unselected units are held to the same test.
    if (!(*now == *known->second)) return Err{cleanup_failure(fmt::format("cleanup unit {} changed since the probe", id))};
    if (is_selected) entry.present.push_back(id);
  }
  // cleanup_file_indices runs a binary search over `present`, so it has to be sorted before the
  // entry is used.
  std::sort(entry.present.begin(), entry.present.end());
  std::sort(entry.absent.begin(), entry.absent.end());
  entry.plan = std::move(plan).value();
  return entry;
}

// `whole_repository` alone says only how a removal would be done. With no present units nothing is
// removed, and such a repository's links still count as staying.
bool removed_whole(const CleanupEntry& e) { return e.whole_repository && e.directory && !e.present.empty(); }

std::string cleanup_snapshot_dir(const CleanupEntry& e) {
  // Valid only for an entry that has a plan.
  return gpuz::import::join_path(gpuz::import::join_path(e.plan->repository_dir, "snapshots"), e.repository.revision);
}

// The plan's file indices of the entry's present units (their groups' own files),
// ascending and without repeats.
std::vector<std::size_t> cleanup_file_indices(const CleanupEntry& e) {
  std::vector<std::size_t> indices;
  // Entries that were absent or already emptied carry no plan and so have no files to remove.
  if (!e.plan) return indices;
  for (const auto& planned : e.plan->planned) {
    if (std::binary_search(e.present.begin(), e.present.end(), planned.id)) {
      indices.insert(indices.end(), planned.group_files.begin(), planned.group_files.end());
    }
  }
  std::sort(indices.begin(), indices.end());
  // Groups with files {0, 2} and {2, 5} give 0, 2, 5. A repeated index would make the removal look
  // for a file it has just deleted and fail.
  indices.erase(std::unique(indices.begin(), indices.end()), indices.end());
  return indices;
}

// A repository removed whole takes its blobs with it. When a link that stays in
// another repository leads into it (the probe accepts links anywhere inside the
// folder), that repository would be left with dangling links and its files lost:
// refuse before anything goes. Links this deletion removes itself do not count.
Result<void, ModuleError> no_links_into_removed_repositories(const std::vector<CleanupEntry>& entries) {
  for (const auto& removed : entries) {
    if (!removed_whole(removed)) continue;
    const std::string& root = *removed.directory;
    for (const auto& other : entries) {
      // Repositories that are gone have no links left, and those removed whole take theirs along,
      // so neither can end up dangling.
      if (&other == &removed || !other.directory || removed_whole(other)) continue;
      // Paths of the links this cleanup deletes itself. They are matched as strings against the
      // paths the walk builds, so both must spell the repository directory the same way.
      std::set<std::string> going;
      if (other.plan && !other.present.empty()) {
        for (std::size_t i : cleanup_file_indices(other)) {
          if (i < other.plan->files.size()) {
            going.insert(gpuz::import::join_path(cleanup_snapshot_dir(other), other.plan->files[i].relative_path));
          }
        }
      }
      auto stays_inside = [&](const std::string& link, const std::string& target) {
        // A link in repository B to a blob of A blocks the removal of A, unless that very link
        // belongs to a selected unit of B.
        return canonical_path_starts_with(root, target) && !going.contains(link);
      };
      auto linked = find_snapshot_link(*other.directory, stays_inside, 0);
      if (!linked) return Err{std::move(linked).error()};
      if (*linked) {
        return Err{cleanup_failure(fmt::format("repository {} holds files that repository {} links to; delete that one first",
                                               removed.repository.hfRepo, other.repository.hfRepo))};
      }
    }
  }
  return {};
}

// Whether any probed repository still links to the blob: its own other
// snapshots, and other repositories, whose links the probe accepts anywhere
// inside the folder. The probe's walk of a repository is 16 levels deep at most,
// so the same depth covers every link it let through.
Result<bool, ModuleError> blob_linked_anywhere(const std::vector<CleanupEntry>& entries, const std::string& blob) {
  // Covers the blob's own repository too, since it is one of the entries. The scan starts at each
  // repository's directory, not just its snapshots.
  for (const auto& e : entries) {
    if (!e.directory) continue;
    auto linked = blob_still_referenced(*e.directory, blob, 0);
    // An error is passed on like a hit, so a scan that could not finish never makes a blob look
    // unused.
    if (!linked || *linked) return linked;
  }
  return false;
}

// The repository directory must still be where and what the verification held.
Result<void, ModuleError> repository_still_held(const CleanupEntry& entry) {
  // An entry without a held directory is refused as changed, so the removals that follow can use
  // its descriptors without testing them.
  if (!entry.directory || !entry.held || !entry.held_parent ||
      !still_names(entry.held_parent->get(), entry.held_name, *entry.directory, entry.identity)) {
    return Err{cleanup_failure(fmt::format("cleanup repository {} changed after reconciliation", entry.repository.hfRepo))};
  }
  return {};
}

// Removes the files of the entry's present units one by one, each checked against
// the plan first, and the blobs only they used. Every look and removal goes
// through the held repository directory, one level at a time without following a
// link, so a directory swapped for a link inside the repository is refused.
Result<void, ModuleError> remove_cleanup_unit_files(const CleanupEntry& entry, const std::vector<CleanupEntry>& entries) {
  // Needs an entry with present units: these are recorded only together with a plan, which is
  // dereferenced here.
  const gpuz::import::RepositoryImportPlan& plan = *entry.plan;
  const std::vector<std::size_t> indices = cleanup_file_indices(entry);
  // Units reported as present but without files would otherwise be listed as deleted with nothing
  // removed.
  if (indices.empty()) {
    return Err{cleanup_failure(
        fmt::format("repository {} has no selected files left to remove", entry.repository.hfRepo))};
  }
  if (auto r = repository_still_held(entry); !r) return r;
  const int repo = entry.held->get();
  const std::string& repo_path = *entry.directory;
  // The relative forms are for lookups below the held descriptor; the absolute ones serve link
  // resolution, comparison with the plan and messages.
  const std::string snapshot_rel = "snapshots/" + entry.repository.revision;
  const std::string snapshot = cleanup_snapshot_dir(entry);
  const std::string blobs = gpuz::import::join_path(plan.repository_dir, "blobs");
  for (std::size_t index : indices) {
    if (index >= plan.files.size()) return Err{cleanup_failure("cleanup unit references an absent file")};
    const gpuz::import::SnapshotFile& file = plan.files[index];
    const std::string path = gpuz::import::join_path(snapshot, file.relative_path);
    // For "sub/x.gguf" in revision r1 this gives "snapshots/r1/sub" and "x.gguf".
    const auto [dir_rel, leaf] = split_last(snapshot_rel + "/" + file.relative_path);
    auto dir = gpuz::import::open_directory_below(repo, dir_rel);
    if (!dir) {
      // These codes mean that a level of the path is now a link or not a directory, which is
      // reported as a change and not as an I/O failure.
      if (dir.error() == ELOOP || dir.error() == ENOTDIR) {
        return Err{cleanup_failure(fmt::format("cleanup entry {} changed after reconciliation", path))};
      }
      return Err{cleanup_failure(fmt::format("cannot inspect cleanup entry {}: {}", path, errno_text(dir.error())))};
    }
    struct stat own {};
    // `own` describes the entry itself and `target_st` the file it leads to. For a link they
    // differ: the first guards the removal of the link, the second that of the blob.
    if (::fstatat(dir->get(), leaf.c_str(), &own, AT_SYMLINK_NOFOLLOW) != 0) {
      return Err{cleanup_failure(fmt::format("cannot inspect cleanup entry {}: {}", path, errno_text(errno)))};
    }
    // Has to happen before the entry is unlinked, because afterwards nothing tells which blob it
    // led to.
    auto target = gpuz::import::canonical_path(path);
    if (!target) {
      return Err{cleanup_failure(fmt::format("cannot resolve cleanup entry {}: {}", path, errno_text(target.error())))};
    }
    auto target_st = gpuz::import::stat_path(*target);
    if (!target_st) {
      return Err{cleanup_failure(
          fmt::format("cannot inspect cleanup entry target {}: {}", *target, errno_text(target_st.error())))};
    }
    const bool is_link = S_ISLNK(own.st_mode);
    // The entry must still lead to the planned path, and to a regular file of the planned size.
    // The inode is compared only where the plan recorded one. An entry that is no link must also
    // be the very file the path resolved to.
    if (*target != file.source_path || !S_ISREG(target_st->st_mode) ||
        static_cast<std::uint64_t>(target_st->st_size) != file.size ||
        (file.identity.recorded() && !file.identity.matches(*target_st)) ||
        (!is_link && !gpuz::import::FileIdentity::of(own).matches(*target_st))) {
      return Err{cleanup_failure(fmt::format("cleanup entry {} changed after reconciliation", path))};
    }
    // The entry itself (a link goes as a link), and only if it is still what was
    // looked at.
    if (auto u = gpuz::import::unlink_checked_at(dir->get(), leaf, gpuz::import::FileIdentity::of(own)); !u) {
      if (u.error() == ESTALE || u.error() == EISDIR) {
        return Err{cleanup_failure(fmt::format("cleanup entry {} changed after reconciliation", path))};
      }
      return Err{cleanup_failure(fmt::format("cannot remove cleanup entry {}: {}", path, errno_text(u.error())))};
    }
    // Empties "snapshots/r1/sub" upwards but keeps "snapshots/r1" itself. A repeated request
    // recognises that empty snapshot and reports the units as already absent.
    if (auto r = remove_empty_parents_below(repo, repo_path, dir_rel, snapshot_rel); !r) return r;
    // A plain file was its own content and is gone by now. A link that leads outside this
    // repository's "blobs" leaves its target alone.
    if (!is_link || !canonical_path_starts_with(blobs, *target) || *target == blobs) continue;
    // Runs after the link was removed, so that link no longer counts. A blob shared by two
    // selected files stays after the first and goes with the second.
    auto linked = blob_linked_anywhere(entries, *target);
    if (!linked) return Err{std::move(linked).error()};
    if (*linked) continue;
    auto blob_rel = cleanup_relative(repo_path, *target);
    if (!blob_rel) continue;
    const auto [blob_dir_rel, blob_leaf] = split_last(*blob_rel);
    auto blob_dir = gpuz::import::open_directory_below(repo, blob_dir_rel);
    int e = 0;
    if (!blob_dir) {
      e = blob_dir.error();
    } else if (auto u = gpuz::import::unlink_checked_at(blob_dir->get(), blob_leaf, gpuz::import::FileIdentity::of(*target_st)); !u) {
      e = u.error();
    }
    // The blob is already gone, which is the wanted result.
    if (e == ENOENT) continue;
    if (e == ESTALE || e == EISDIR || e == ELOOP || e == ENOTDIR) {
      return Err{cleanup_failure(fmt::format("cleanup blob {} changed after reconciliation", *target))};
    }
    if (e != 0) {
      return Err{cleanup_failure(fmt::format("cannot remove unreferenced cleanup blob {}: {}", *target, errno_text(e)))};
    }
    // Clears emptied subfolders inside "blobs" and leaves "blobs" itself.
    if (auto r = remove_empty_parents_below(repo, repo_path, blob_dir_rel, "blobs"); !r) return r;
  }
  return {};
}

}  // namespace

// For a source that no longer exists: its path cannot be resolved again, so the path recorded by
// the probe is classified against the current cache configuration.
Result<void, ModuleError> absent_source_still_authorised(const std::optional<Manifest>& manifest,
                                                         const std::filesystem::path& manifest_path,
                                                         const gpuz::import::ProbeModelFolderResponse& expected) {
  auto primary = resolve_cleanup_primary(manifest, manifest_path);
  if (!primary) return Err{std::move(primary).error()};
  gpuz::import::SourceOwnershipVerdict owner = gpuz::import::classify_source_ownership(primary->layout, expected.canonicalPath, primary->root);
  // Matching the probe is not enough for a Referenced source, which is refused even if it was
  // Referenced before.
  if (!owner.allowed || owner.ownership != expected.sourceOwnership || owner.ownership == gpuz::import::SourceOwnership::Referenced) {
    return Err{cleanup_failure("absent cleanup source is no longer authorized by its probed roots")};
  }
  return {};
}

Result<void, ModuleError> remove_empty_cleanup_parents(const std::string& start, const std::string& stop) {
  auto rel = cleanup_relative(stop, start);
  // A `start` equal to `stop` or outside it leaves nothing to remove and counts as success.
  if (!rel || rel->empty()) return {};
  auto root = gpuz::import::open_directory_without_links(stop);
  if (!root) {
    return Err{cleanup_failure(fmt::format("cannot remove empty cleanup directory {}: {}", start, errno_text(root.error())))};
  }
  // `start` is now relative to `stop`, so the empty stop means the folder `stop` itself, which is
  // kept.
  return remove_empty_parents_below(root->get(), stop, *rel, "");
}

// `blob` must be a canonical path, because it is compared for equality with resolved link targets.
// `depth` is the level the walk starts counting from.
Result<bool, ModuleError> blob_still_referenced(const std::string& directory, const std::string& blob, unsigned depth) {
  return find_snapshot_link(
      directory, [&](const std::string&, const std::string& target) { return target == blob; }, depth);
}

Result<bool, ModuleError> snapshot_tree_holds_no_files(const std::string& directory) {
  return snapshot_tree_empty(directory, 0);
}

Result<gpuz::import::DeleteModelFolderUnitsReply, ModuleError> cleanup_model_folder_units(
    const std::optional<Manifest>& manifest, const std::filesystem::path& manifest_path,
    const gpuz::import::DeleteModelFolderUnitsPayload& payload, const std::set<std::string>& selected,
    const BeforeRemoval& before_removal) {
  const auto& expected = payload.expected;
  gpuz::import::DeleteModelFolderUnitsReply reply;

  auto source = gpuz::import::canonical_path(payload.path);
  if (!source) {
    // Only ENOENT counts as a deleted source. A permission or I/O error says nothing about whether
    // the units are gone.
    if (source.error() != ENOENT) {
      return Err{cleanup_failure(fmt::format("cannot resolve cleanup source: {}", errno_text(source.error())))};
    }
    if (auto r = absent_source_still_authorised(manifest, manifest_path, expected); !r) return Err{std::move(r).error()};
    // Comparing counts stands for "every unit is selected", which relies on `selected` holding
    // only ids of the expected units.
    if (selected.size() != expected.units.size()) {
      return Err{cleanup_failure("cleanup source disappeared while unselected units were expected to remain")};
    }
    // The folder is gone with everything in it; the ids in the order they were asked for.
    reply.alreadyAbsentUnitIds = payload.selectedUnitIds;
    return reply;
  }
  if (*source != expected.canonicalPath) return Err{cleanup_failure("cleanup source no longer resolves to its probed path")};

  auto primary = resolve_cleanup_primary(manifest, manifest_path);
  if (!primary) return Err{std::move(primary).error()};
  // Its device number goes into the context, for the tree walk and the planner.
  auto primary_st = gpuz::import::stat_path(primary->root);
  if (!primary_st) {
    return Err{cleanup_failure(fmt::format("cannot inspect primary cache: {}", errno_text(primary_st.error())))};
  }
  gpuz::import::SourceOwnershipVerdict owner = gpuz::import::classify_source_ownership(primary->layout, *source, primary->root);
  if (!owner.allowed || owner.ownership != expected.sourceOwnership) {
    return Err{cleanup_failure("cleanup source ownership or authorized roots changed since the probe")};
  }
  // Checked apart from the comparison above, since a source that was Referenced at probe time
  // passes that one.
  if (owner.ownership == gpuz::import::SourceOwnership::Referenced) return Err{cleanup_failure("referenced cache sources are read-only")};

  if (auto r = no_new_cleanup_repositories(*source, expected); !r) return Err{std::move(r).error()};

  // The source is held from here on; nothing below acts on it by path again.
  auto held_source = hold_directory(*source);
  if (!held_source) {
    if (held_source.error() == ELOOP || held_source.error() == ENOTDIR) {
      return Err{cleanup_failure("cleanup source no longer resolves to its probed path")};
    }
    return Err{cleanup_failure(fmt::format("cannot resolve cleanup source: {}", errno_text(held_source.error())))};
  }
  // Keeps a pointer to the held source, which lives until this function returns and so covers the
  // whole verification.
  CleanupContext context{expected, selected, *source, static_cast<std::uint64_t>(primary_st->st_dev), owner.ownership, {},
                         &*held_source};
  for (const auto& unit : expected.units) context.units.emplace(unit.id, &unit);
  std::vector<CleanupEntry> entries;
  // All repositories are verified before anything is removed, so a mismatch in the last one still
  // leaves the disk as it was.
  for (const auto& repo : expected.repositories) {
    auto entry = verify_cleanup_repository(context, repo);
    if (!entry) return Err{std::move(entry).error()};
    entries.push_back(std::move(entry).value());
  }
  if (auto r = no_links_into_removed_repositories(entries); !r) return Err{std::move(r).error()};

  // Called at most once, after the checks that can refuse the request as a whole and before the
  // first removal. A source that is already gone returns earlier without it.
  if (before_removal) before_removal();

  for (const auto& entry : entries) {
    reply.alreadyAbsentUnitIds.insert(reply.alreadyAbsentUnitIds.end(), entry.absent.begin(), entry.absent.end());
  }
  // Repositories that lose single files go first: a link of theirs into a
  // repository removed whole must still resolve when it is checked and removed.
  std::vector<const CleanupEntry*> order;
  // Entries with nothing present land in neither pass. The pointers stay valid because `entries`
  // no longer grows.
  for (const auto& entry : entries) {
    if (!entry.present.empty() && !entry.whole_repository) order.push_back(&entry);
  }
  for (const auto& entry : entries) {
    if (!entry.present.empty() && entry.whole_repository) order.push_back(&entry);
  }
  for (const CleanupEntry* e : order) {
    const CleanupEntry& entry = *e;
    if (entry.whole_repository) {
      if (!entry.directory) {
        return Err{cleanup_failure(
            fmt::format("cleanup repository {} disappeared after reconciliation", entry.repository.hfRepo))};
      }
      // Repeated right before the removal, since the callback and earlier removals have taken time
      // since the verification.
      if (auto r = repository_still_held(entry); !r) return Err{std::move(r).error()};
      // The identity is passed along so the removal can itself notice a replaced directory,
      // reported as ESTALE.
      if (auto r = gpuz::import::remove_tree_at(entry.held_parent->get(), entry.held_name, kCleanupRemovalDepth, &entry.identity);
          !r) {
        if (r.error() == ESTALE) {
          return Err{cleanup_failure(
              fmt::format("cleanup repository {} changed after reconciliation", entry.repository.hfRepo))};
        }
        return Err{cleanup_failure(fmt::format("cannot remove fully listed repository {}: {}", entry.repository.hfRepo,
                                               errno_text(r.error())))};
      }
    } else if (auto r = remove_cleanup_unit_files(entry, entries); !r) {
      return Err{std::move(r).error()};
    }
    // Recorded only after the entry's removal succeeded. The reply is returned only if all entries
    // succeed, so an error does not list what was already deleted.
    reply.deletedUnitIds.insert(reply.deletedUnitIds.end(), entry.present.begin(), entry.present.end());
  }
  // Both lists come out sorted by id, unlike the reply for a vanished source, which keeps the
  // order of the request.
  std::sort(reply.deletedUnitIds.begin(), reply.deletedUnitIds.end());
  std::sort(reply.alreadyAbsentUnitIds.begin(), reply.alreadyAbsentUnitIds.end());
  return reply;
}

Result<gpuz::import::DeleteModelFolderUnitsReply, ModuleError> delete_raw_model_folder(
    const std::optional<Manifest>& manifest, const std::filesystem::path& manifest_path,
    const gpuz::import::DeleteModelFolderUnitsPayload& payload, const BeforeRemoval& before_removal) {
  // The expected response must hold at least one unit, because front() on an empty vector is
  // undefined. Its first unit stands for the whole folder in the reply.
  const std::string& unit = payload.expected.units.front().id;
  gpuz::import::DeleteModelFolderUnitsReply reply;
  // An lstat, so a dangling link at this path is not taken for an absent folder.
  auto st = gpuz::import::lstat_path(payload.path);
  if (!st) {
    if (st.error() != ENOENT) {
      return Err{cleanup_failure(fmt::format("cannot inspect cleanup source: {}", errno_text(st.error())))};
    }
    if (auto r = absent_source_still_authorised(manifest, manifest_path, payload.expected); !r) {
      return Err{std::move(r).error()};
    }
    reply.alreadyAbsentUnitIds.push_back(unit);
    return reply;
  }
  // The folder is held before the fresh probe looks at it: what is removed is
  // the directory that probe saw, through descriptors, and only while the path
  // still names it. Its canonical path had no link at probe time; a link at any
  // level now means it changed.
  auto held = hold_directory(payload.expected.canonicalPath);
  if (!held) {
    // ENOENT is a change here and not an absence: the requested path existed a moment ago, while
    // the probed one no longer does.
    if (held.error() == ELOOP || held.error() == ENOTDIR || held.error() == ENOENT) {
      return Err{cleanup_failure("model-folder cleanup source changed since the probe")};
    }
    return Err{cleanup_failure(fmt::format("cannot inspect cleanup source: {}", errno_text(held.error())))};
  }
  auto fresh = gpuz::import::probe_model_folder(payload.path, manifest, manifest_path, gpuz::import::never_cancelled());
  if (!fresh) return Err{std::move(fresh).error()};
  // Here the callback runs before the final comparison, so the request can still be refused after
  // it, and a folder replaced in the meantime is noticed.
  if (before_removal) before_removal();
  // The full fresh response must equal the expected one, and the probed path must still lead to
  // the held folder. A requested path spelled differently is tested too; as the test does not
  // follow a final link, a link to the folder fails it.
  if (!(fresh->response == payload.expected) ||
      !still_names(held->parent.get(), held->name, payload.expected.canonicalPath, held->identity) ||
      (payload.path != payload.expected.canonicalPath &&
       !still_names(held->parent.get(), held->name, payload.path, held->identity))) {
    return Err{cleanup_failure("model-folder cleanup source changed since the probe")};
  }
  // On an error other than ESTALE part of the tree may already be gone, and no unit is reported as
  // deleted.
  if (auto r = gpuz::import::remove_tree_at(held->parent.get(), held->name, kCleanupRemovalDepth, &held->identity); !r) {
    if (r.error() == ESTALE) return Err{cleanup_failure("model-folder cleanup source changed since the probe")};
    return Err{cleanup_failure(fmt::format("cannot remove raw model source: {}", errno_text(r.error())))};
  }
  reply.deletedUnitIds.push_back(unit);
  return reply;
}

}  // namespace gpuz::import
