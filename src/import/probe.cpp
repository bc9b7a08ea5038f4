/*
 * Turns a folder named by the operator into a probe response: its kind, its importable units,
 * their sizes and the import modes each may use. The entry point resolves the folder, checks it
 * against the primary cache, then takes it as one hub repository, a hub cache or raw weights, in
 * that order. Both hub forms are walked and planned one repository at a time; raw weights become a
 * single unit. A shared tree walk supplies sizes and the facts that decide link and move. The
 * first failure or cancellation ends the probe, and no partial response is returned.
 */
#include "import/probe.hpp"

#include "base/io_error.hpp"
#include "base/text/utf8.hpp"
#include "cache/layout.hpp"
#include "cache/repo_id.hpp"
#include "cache/weights/manifest.hpp"
#include "host/host_path_policy.hpp"
#include "import/source.hpp"
#include "import/validate.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <limits>

#include <fcntl.h>
#include <unistd.h>

namespace gpuz::import {

namespace {

ModuleError probe_failure(std::string text) { return ModuleError::failed(std::move(text)); }

// Names starting with this decide how a folder is classified as well as which hub entries are
// listed, so both tests must keep using the same prefix.
constexpr std::string_view kRepoPrefix = "models--";

// At most `limit` bytes of a UTF-8 text, cut at a character boundary, with "..."
// when something was cut.
std::string shortened_for_message(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  // The text is longer than `limit` here, so `text[cut]` is in range. With a limit of 200 and a
  // three-byte character at bytes 199 to 201, byte 200 is a continuation byte, so the cut moves
  // back to 199 and the whole character is dropped. The dots come on top of the limit.
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "...";
}

// One recursive pass over a directory tree that gathers its findings in `summary`. It keeps
// references to the caller's boundary and cancel check, so both must outlive it. Once a walk has
// failed, the summary covers only the entries seen until then and must not be used.
struct TreeWalk {
  std::string root;
  const std::string& link_boundary;
  std::uint64_t primary_device;
  // True makes a link count with its target's size, as for raw folders, where each listed name
  // stands for content. False counts the link as a file but adds no bytes, as for hub
  // repositories, whose snapshot links lead to blobs the same walk meets as regular files.
  bool count_link_targets;
  const CancelCheck& cancel;
  // Null when no record limits apply, as in the hub walks; otherwise it must outlive the walk.
  PrivateRecordLimits* records;
  SourceTreeSummary summary;

  // Visits one directory and recurses into its subdirectories before going on to the next name.
  // `dir_path` serves messages and path-based calls, while `rel_dir` is the path below the root,
  // empty for the root itself. Each entry is inspected through the open descriptor of its parent.
  Result<void, ModuleError> walk(const DirHandle& dir, const std::string& dir_path, const std::string& rel_dir,
                                 unsigned depth) {
    // The root has depth 0, so a directory at exactly the maximum depth is still read and the one
    // below it is refused. This also bounds the recursion and the number of directory handles held
    // open at once.
    if (depth > kMaxWalkDepth) {
      return Err{probe_failure(fmt::format("source tree exceeds the maximum depth of {}", kMaxWalkDepth))};
    }
    // Sorted names make the outcome repeatable: an unchanged tree with several bad entries reports
    // the same one each time.
    auto names = dir.sorted_names();
    if (!names) return Err{probe_failure(fmt::format("cannot read {}: {}", dir_path, errno_text(names.error())))};
    std::string rel;
    for (const auto& name : *names) {
      if (auto c = cancel(); !c) return c;
      rel.assign(rel_dir);
      if (!rel.empty()) rel.push_back('/');
      rel.append(name);
      std::string path = join_path(dir_path, name);
      // Checked before the name can reach a message or a record, which is why this error doesn't
      // say which entry it was.
      if (!is_valid_utf8(name)) return Err{probe_failure("source contains a non-UTF-8 path")};
      if (auto v = cache::weights::validate_relative_path(rel, "source path"); !v) return Err{probe_failure(v.error())};
      // The walk itself goes by descriptors, but reading, copying, linking or
      // deleting such an entry by its path fails: say which one, rather than
      // letting the import stumble on it later.
      if (path.size() >= PATH_MAX) {
        return Err{probe_failure(fmt::format(
            "source entry {} is longer than the system path limit of {} bytes; move the folder to a shorter path or "
            "flatten it",
            shortened_for_message(rel, 200), PATH_MAX))};
      }
      // The entry itself is inspected, not what it points to, so a link reaches `add_link` and its
      // boundary check. Following it here would make a link to a directory look like a directory
      // to descend into.
      auto st = dir.lstat_entry(name);
      if (!st) return Err{probe_failure(fmt::format("cannot inspect {}: {}", path, errno_text(st.error())))};
      if (S_ISDIR(st->st_mode)) {
        auto child = DirHandle::open(dir.fd(), name, true);
        if (!child) return Err{probe_failure(fmt::format("cannot read {}: {}", path, errno_text(child.error())))};
        if (auto r = walk(*child, path, rel, depth + 1); !r) return r;
      } else if (S_ISREG(st->st_mode)) {
        if (auto r = add_file(static_cast<std::uint64_t>(st->st_size), st->st_dev, rel); !r) return r;
      } else if (S_ISLNK(st->st_mode)) {
        if (auto r = add_link(dir, name, path, rel); !r) return r;
      } else {
        // Sockets, pipes and device nodes end up here and fail the whole walk instead of being
        // skipped.
        return Err{probe_failure(fmt::format("unsupported source entry {}", path))};
      }
    }
    return {};
  }

  // Adds one file's size to the totals, either a regular file or, when link targets are counted, a
  // link under its own relative path. A single file on another device clears
  // `all_on_primary_filesystem` for the whole tree, and nothing sets it again.
  Result<void, ModuleError> add_file(std::uint64_t size, dev_t device, const std::string& rel) {
    auto sum = add_source_size(summary.total_bytes, size);
    if (!sum) return Err{std::move(sum).error()};
    summary.total_bytes = *sum;
    // The count stops at its maximum instead of wrapping to 0, which `probe_raw` would read as an
    // empty folder.
    if (summary.file_count != std::numeric_limits<std::uint64_t>::max()) ++summary.file_count;
    if (static_cast<std::uint64_t>(device) != primary_device) summary.all_on_primary_filesystem = false;
    if (records != nullptr) {
      if (auto r = records->add(rel, size); !r) {
        return Err{probe_failure(fmt::format("raw model folder refused: {}", r.error()))};
      }
    }
    return {};
  }

  // Accepts a link only if it resolves to a regular file inside `link_boundary`. Dangling links,
  // links to directories and links leading out of the boundary fail the walk.
  Result<void, ModuleError> add_link(const DirHandle& dir, const std::string& name, const std::string& path,
                                     const std::string& rel) {
    char text[PATH_MAX];
    // `readlinkat` writes no terminating NUL and may cut the text short. Neither matters, because
    // only the first byte is looked at.
    ssize_t n = ::readlinkat(dir.fd(), name.c_str(), text, sizeof text);
    // A link whose text cannot be read is taken as absolute: it cannot be shown to
    // survive a rename of the folder.
    if (n < 0 || (n > 0 && text[0] == '/')) summary.absolute_link = true;
    // Resolving the full path follows every link in the chain, so the boundary test sees the final
    // target. A link that points inside the folder at a second link leading out is refused too.
    auto target = canonical_path(path);
    if (!target) return Err{probe_failure(fmt::format("cannot resolve symlink {}: {}", path, errno_text(target.error())))};
    if (!canonical_path_starts_with(link_boundary, *target)) {
      return Err{probe_failure(fmt::format("symlink {} escapes the selected source folder", path))};
    }
    auto st = stat_path(*target);
    if (!st) return Err{probe_failure(fmt::format("cannot inspect symlink target {}: {}", path, errno_text(st.error())))};
    if (!S_ISREG(st->st_mode)) return Err{probe_failure(fmt::format("symlink {} does not target a regular file", path))};
    // For a 4 GiB blob with one snapshot link in a hub repository, skipping this branch gives 4
    // GiB and two files; taking it would give 8 GiB. The device check is still needed on the other
    // path, since the target may lie outside the tree being walked.
    if (count_link_targets) return add_file(static_cast<std::uint64_t>(st->st_size), st->st_dev, rel);
    if (summary.file_count != std::numeric_limits<std::uint64_t>::max()) ++summary.file_count;
    if (static_cast<std::uint64_t>(st->st_dev) != primary_device) summary.all_on_primary_filesystem = false;
    return {};
  }
};

// Whether a directory directly holds an entry named like a hub repository. A
// symbolic link to a directory is refused: the import would read through it.
Result<bool, ModuleError> hub_dir_has_repositories(const std::string& dir, const CancelCheck& cancel) {
  auto st = lstat_path(dir);
  if (!st) {
    // A missing directory is an ordinary answer, since most probed folders need not have a `hub`
    // below them. Other errors stop the probe, so an unreadable hub isn't mistaken for raw
    // weights.
    if (st.error() == ENOENT) return false;
    return Err{probe_failure(fmt::format("cannot inspect {}: {}", dir, errno_text(st.error())))};
  }
  if (S_ISDIR(st->st_mode)) {
    auto listing = list_directory(dir);
    if (!listing) return Err{probe_failure(fmt::format("cannot read {}: {}", dir, errno_text(listing.error())))};
    for (const auto& name : listing->names) {
      if (auto c = cancel(); !c) return Err{std::move(c).error()};
      if (!is_valid_utf8(name)) return Err{probe_failure("source contains a non-UTF-8 path")};
      // The first match settles the answer, so names after it are not checked here;
      // `list_hub_repositories` goes through the full listing again.
      if (name.starts_with(kRepoPrefix)) return true;
    }
    return false;
  }
  if (S_ISLNK(st->st_mode)) {
    auto target = stat_path(dir);
    // A link that can't be followed holds no repositories and counts as none; if the folder is
    // then taken as raw weights, the tree walk refuses that link.
    if (!target) return false;
    if (S_ISDIR(target->st_mode)) {
      return Err{probe_failure(fmt::format("symlinked directory {} is not allowed in an import source", dir))};
    }
  }
  return false;
}

// Collects the complete repositories directly below a hub, ordered by repository id. Incomplete
// ones are left out, but a hub with none complete is an error, so a successful result has at least
// one entry.
Result<std::vector<HubRepositoryEntry>, ModuleError> list_hub_repositories(const std::string& hub,
                                                                           const CancelCheck& cancel) {
  auto listing = list_directory(hub);
  if (!listing) return Err{probe_failure(fmt::format("cannot read {}: {}", hub, errno_text(listing.error())))};
  std::vector<std::string> candidates;
  for (const auto& name : listing->names) {
    if (auto c = cancel(); !c) return Err{std::move(c).error()};
    if (!is_valid_utf8(name)) return Err{probe_failure("source contains a non-UTF-8 path")};
    if (!name.starts_with(kRepoPrefix)) continue;
    std::string path = join_path(hub, name);
    auto st = listing->dir.lstat_entry(name);
    if (!st) return Err{probe_failure(fmt::format("cannot inspect {}: {}", path, errno_text(st.error())))};
    if (S_ISLNK(st->st_mode)) return Err{probe_failure(fmt::format("repository directory {} cannot be a symlink", path))};
    candidates.push_back(std::move(path));
  }
  std::sort(candidates.begin(), candidates.end());
  // The limit applies to every matching name, before incomplete repositories are dropped, which
  // bounds the number of snapshot checks that follow.
  if (candidates.size() > kMaxHubRepositories) {
    return Err{probe_failure(fmt::format("source contains more than {} Hugging Face repositories", kMaxHubRepositories))};
  }
  std::erase_if(candidates, [](const std::string& c) { return !cache::repo_snapshot_present(c); });
  if (candidates.empty()) return Err{probe_failure("Hugging Face cache contains no complete repositories")};
  std::vector<HubRepositoryEntry> entries;
  for (const auto& c : candidates) {
    auto e = describe_hub_repository(c);
    if (!e) return Err{std::move(e).error()};
    entries.push_back(std::move(e).value());
  }
  // Ids don't sort like directory names. `models--a--z` comes before `models--a.b--c`, but as ids
  // `a.b/c` comes before `a/z`, because '.' sorts before '/'.
  std::sort(entries.begin(), entries.end(),
            [](const HubRepositoryEntry& a, const HubRepositoryEntry& b) { return a.repo_id < b.repo_id; });
  return entries;
}

// Walks and plans each repository in turn, appending to the response and to `probe.plans` in the
// same order, so one index finds a repository in both. Used for a single repository as well as a
// whole hub cache.
Result<void, ModuleError> probe_hub(ModelFolderProbe& probe, const std::vector<HubRepositoryEntry>& entries,
                                    std::uint64_t primary_device, const CancelCheck& cancel) {
  auto& r = probe.response;
  const std::string& folder = probe.canonical_path;
  for (const auto& e : entries) {
    // The boundary is the probed folder, not the repository, so a link may lead to another place
    // within the folder the operator chose.
    auto walk = summarize_source_tree(e.dir, folder, primary_device, false, cancel);
    if (!walk) return Err{std::move(walk).error()};
    auto total = add_source_size(r.totalBytes, walk->total_bytes);
    if (!total) return Err{std::move(total).error()};
    r.totalBytes = *total;
    // Filled by position: `folder` is given twice, first as the base for relative paths and then
    // as the link boundary. Reordering the fields of `RepositoryPlanInput` could still compile and
    // swap meanings.
    RepositoryPlanInput in{e.repo_id, e.revision,          e.dir,       folder, folder, primary_device,
                           r.sourceOwnership, walk->total_bytes, walk->absolute_link};
    auto plan = plan_repository_import(in, cancel);
    if (!plan) return Err{std::move(plan).error()};
    // The response takes copies first, because the plan is moved into `probe.plans` just below and
    // must not be read after that.
    r.repositories.push_back(plan->repository);
    r.units.insert(r.units.end(), plan->units.begin(), plan->units.end());
    probe.plans.push_back(std::move(plan).value());
    if (r.units.size() > kMaxProbeUnits) {
      return Err{probe_failure(fmt::format("source contains more than {} importable units", kMaxProbeUnits))};
    }
  }
  // Linking is judged per unit, moving per repository, since a move takes the whole directory. One
  // unit or repository without a mode withdraws it from the response as a whole, while the others
  // keep it in their own modes.
  bool link = std::all_of(r.units.begin(), r.units.end(), [](const ProbeImportUnit& u) { return u.modes.link.available; });
  bool move = std::all_of(r.repositories.begin(), r.repositories.end(),
                          [](const ProbeRepository& p) { return p.modes.move.available; });
  r.modes.link = link ? ModeAvailability::yes() : ModeAvailability::no("at least one selected source file is on another filesystem");
  r.modes.move = move ? ModeAvailability::yes() : ModeAvailability::no("at least one repository cannot be moved safely");
  r.modes.copy = ModeAvailability::yes();
  r.repoCount = r.repositories.size();
  return {};
}

// Offers the whole folder as one unit, after checking that the records an import would write for
// it stay within their limits. It adds no repository and no plan, though `repoCount` is set to 1.
Result<void, ModuleError> probe_raw(ModelFolderProbe& probe, std::uint64_t primary_device, const CancelCheck& cancel) {
  auto& r = probe.response;
  const std::string& folder = probe.canonical_path;
  // The records the import would write for the folder list every file and are read
  // back only within fixed limits: a folder past one is refused as the walk passes
  // it, rather than offered for an import that could never be proven. The slug is
  // the operator's choice, so it is counted at its widest; the node that writes the
  // marker is the import's own check.
  auto records = PrivateRecordLimits::begin(fmt::format("gpuz/{}", std::string(kMaxSlugBytes, 'x')), "");
  if (!records) return Err{probe_failure(std::move(records).error())};
  auto walk = summarize_source_tree(folder, folder, primary_device, true, cancel, &*records);
  if (!walk) return Err{std::move(walk).error()};
  // Links are counted too, so this is reached by a folder that is empty or holds nothing but
  // directories.
  if (walk->file_count == 0) return Err{probe_failure("raw model folder contains no regular files")};
  // Its manifest, and so its verification marker and private record, would list
  // every file: past the limit the cache reads them within, the import could never
  // be proven.
  if (walk->file_count > cache::weights::kManifestMaxFiles) {
    return Err{probe_failure(fmt::format("raw model folder refused: {}; split it into smaller folders and import each",
                                         cache::weights::manifest_file_limit_text(walk->file_count)))};
  }
  std::string slug = normalize_model_slug(folder);

  ProbeModes modes;
  modes.link = walk->all_on_primary_filesystem
                   ? ModeAvailability::yes()
                   : ModeAvailability::no("source files and primary cache are on different filesystems");
  if (r.sourceOwnership == SourceOwnership::Referenced) {
    modes.move = ModeAvailability::no("referenced cache sources are read-only");
  } else {
    auto st = stat_path(folder);
    // A failed stat counts as a different device: move is withheld and the probe goes on with the
    // other modes.
    bool same_device = st && static_cast<std::uint64_t>(st->st_dev) == primary_device;
    // After a rename, an absolute link into the folder would still name the old location, so one
    // such link is enough to rule out a move.
    modes.move = same_device && !walk->absolute_link
                     ? ModeAvailability::yes()
                     : ModeAvailability::no("source cannot be renamed safely (different filesystem or absolute symlink)");
  }
  modes.copy = ModeAvailability::yes();

  ProbeImportUnit unit;
  unit.kind = UnitKind::RawWeights;
  // The id depends on the canonical path alone, so probing the same folder again gives the same id
  // even if its files have changed.
  unit.id = import_unit_id("raw_weights", folder, "", "");
  unit.label = slug;
  unit.size_bytes = walk->total_bytes;
  unit.modes = modes;
  r.kind = ModelFolderKind::RawWeights;
  r.repoCount = 1;
  r.totalBytes = walk->total_bytes;
  r.suggestedSlug = slug;
  r.units.push_back(std::move(unit));
  r.modes = modes;
  return {};
}

}  // namespace

// Derives the repository id from the directory's name and the revision from its contents. `dir` is
// kept in the entry as given, so callers pass the path they want later steps to use.
Result<HubRepositoryEntry, ModuleError> describe_hub_repository(const std::string& dir) {
  std::string_view name = last_component(dir);
  if (name.empty() || !is_valid_utf8(name)) return Err{probe_failure("repository path is not valid UTF-8")};
  auto id = cache::repo_id_from_hub_dir(name);
  if (!id) return Err{probe_failure("invalid Hugging Face repository directory")};
  auto revision = cache::resolve_repo_revision(dir);
  if (!revision) return Err{probe_failure(fmt::format("repository {} has no valid revision", *id))};
  return HubRepositoryEntry{*id, *revision, dir};
}

CancelCheck never_cancelled() {
  return []() -> Result<void, ModuleError> { return {}; };
}

Result<SourceTreeSummary, ModuleError> summarize_source_tree(const std::string& root, const std::string& link_boundary,
                                                             std::uint64_t primary_device, bool count_link_targets,
                                                             const CancelCheck& cancel, PrivateRecordLimits* records) {
  // The walk borrows the boundary, the cancel check and the records from this call's arguments, so
  // it must not outlive the call; the summary is returned by value.
  TreeWalk walk{root, link_boundary, primary_device, count_link_targets, cancel, records, {}};
  auto dir = DirHandle::open(AT_FDCWD, root, false);
  if (!dir) return Err{probe_failure(fmt::format("cannot read {}: {}", root, errno_text(dir.error())))};
  if (auto r = walk.walk(*dir, root, "", 0); !r) return Err{std::move(r).error()};
  return walk.summary;
}

// The steps depend on their order: ownership and containment are judged on resolved paths, and the
// primary cache's device must be known before any tree is walked. Nothing below the folder is
// listed until those checks have passed.
Result<ModelFolderProbe, ModuleError> probe_model_folder(std::string_view requested,
                                                         const std::optional<Manifest>& manifest,
                                                         const std::filesystem::path& manifest_path,
                                                         const CancelCheck& cancel) {
  // 1-2. The folder as the operator named it, resolved.
  if (auto c = validate_source_path(requested); !c) return Err{std::move(c).error()};
  if (auto c = cancel(); !c) return Err{std::move(c).error()};
  auto folder = canonical_path(std::string(requested));
  if (!folder) return Err{probe_failure(fmt::format("cannot resolve source folder: {}", errno_text(folder.error())))};
  auto folder_st = stat_path(*folder);
  if (!folder_st || !S_ISDIR(folder_st->st_mode)) return Err{probe_failure("source path is not a directory")};
  // Tested again on the resolved path, since links can lead from a valid name to one that isn't
  // UTF-8.
  if (!is_valid_utf8(*folder)) return Err{probe_failure("source path is not valid UTF-8")};

  // 3-5. The primary cache, which the folder may neither be, contain, nor lie in the hub of.
  cache::CacheLayout layout = resolve_node_cache_layout(manifest, manifest_path);
  auto primary = canonical_path(layout.primary.hostPath);
  if (!primary) {
    return Err{probe_failure(fmt::format("cannot resolve primary cache folder {}: {}", layout.primary.hostPath,
                                         errno_text(primary.error())))};
  }
  auto primary_st = stat_path(*primary);
  if (!primary_st || !S_ISDIR(primary_st->st_mode)) return Err{probe_failure("primary cache path is not a directory")};
  // The first argument is the outer path. With the primary cache at `/data/cache`, the sources
  // `/data` and `/data/cache` are both refused here, while `/data/cache/hub/models--a--b` is
  // caught by the next test.
  if (canonical_path_starts_with(*folder, *primary)) {
    return Err{probe_failure("source folder cannot be the primary cache or contain it")};
  }
  if (canonical_path_starts_with(join_path(*primary, "hub"), *folder)) {
    return Err{probe_failure("source folder is already inside the managed primary hub")};
  }

  // Who owns the folder, and whether it lies where an import may come from.
  SourceOwnershipVerdict owner = classify_source_ownership(layout, *folder, *primary);
  // Only external folders need the `allowed` verdict; other kinds of ownership pass whatever it
  // says.
  if (owner.ownership == SourceOwnership::External && !owner.allowed) {
    return Err{probe_failure("source folder is outside the fixed browse scope and cache roots")};
  }

  // Every later same-filesystem test compares with the primary cache's device.
  auto device_st = stat_path(*primary);
  if (!device_st) return Err{probe_failure(fmt::format("cannot inspect primary cache: {}", errno_text(device_st.error())))};
  const auto primary_device = static_cast<std::uint64_t>(device_st->st_dev);

  ModelFolderProbe probe;
  probe.canonical_path = *folder;
  probe.response.canonicalPath = *folder;
  probe.response.sourceOwnership = owner.ownership;

  // What the folder is: a hub cache, one hub repository or raw weights.
  std::string_view own_name = last_component(*folder);
  // The folder's own name is tested before its contents. A folder named like a repository but
  // incomplete is refused and isn't offered as raw weights instead.
  if (is_valid_utf8(own_name) && own_name.starts_with(kRepoPrefix)) {
    if (!cache::repo_snapshot_present(*folder)) return Err{probe_failure("selected Hugging Face repository is incomplete")};
    auto entry = describe_hub_repository(*folder);
    if (!entry) return Err{std::move(entry).error()};
    probe.response.kind = ModelFolderKind::HubRepository;
    if (auto r = probe_hub(probe, {std::move(entry).value()}, primary_device, cancel); !r) return Err{std::move(r).error()};
    return probe;
  }
  std::optional<std::string> hub;
  std::string nested = join_path(*folder, "hub");
  auto nested_has = hub_dir_has_repositories(nested, cancel);
  if (!nested_has) return Err{std::move(nested_has).error()};
  // A nested `hub` with repositories wins over repositories directly in the folder, and only one
  // of the two is listed. Once either is found, a later failure ends the probe without falling
  // back to raw weights.
  if (*nested_has) {
    hub = nested;
  } else {
    auto own_has = hub_dir_has_repositories(*folder, cancel);
    if (!own_has) return Err{std::move(own_has).error()};
    if (*own_has) hub = *folder;
  }
  if (hub) {
    auto entries = list_hub_repositories(*hub, cancel);
    if (!entries) return Err{std::move(entries).error()};
    probe.response.kind = ModelFolderKind::HubCache;
    if (auto r = probe_hub(probe, *entries, primary_device, cancel); !r) return Err{std::move(r).error()};
    return probe;
  }
  if (auto r = probe_raw(probe, primary_device, cancel); !r) return Err{std::move(r).error()};
  return probe;
}

}  // namespace gpuz::import
