/*
 * Classifies what stands at a repository's final place and removes the source of a move whose
 * content is already there. The classification runs from cheap checks to costly ones and stops at
 * the first that fails: existence, ownership, completeness, revision, then size. A mismatch comes
 * back as a conflict value, which a caller can turn into one failed entry, while an error means
 * the tree could not be measured. No lock is taken here.
 */
#include "import/engine/destination.hpp"

#include "base/files.hpp"
#include "base/io_error.hpp"
#include "cache/layout.hpp"
#include "cache/private_metadata.hpp"
#include "cache/weights/verify.hpp"
#include "import/held_files.hpp"
#include "import/tree.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <limits>

#include <sys/stat.h>

namespace gpuz::import {

namespace fs = std::filesystem;

ImportStep<std::uint64_t> destination_tree_size(const fs::path& dir, unsigned depth) {
  // The top directory is depth 0, so a directory at depth 16 is still measured and one at depth 17
  // is refused. This also bounds the recursion.
  if (depth > kMaxDestinationDepth) return Err{ModelImportError::refused("destination tree is too deep to verify")};
  auto listing = gpuz::import::list_directory(dir.string());
  if (!listing) return Err{ModelImportError::io(fmt::format("read import destination: {}", errno_text(listing.error())))};
  std::uint64_t total = 0;
  for (const auto& name : listing->names) {
    auto st = listing->dir.lstat_entry(name);
    if (!st) return Err{ModelImportError::io(fmt::format("inspect import destination: {}", errno_text(st.error())))};
    std::uint64_t add = 0;
    if (S_ISREG(st->st_mode)) {
      add = static_cast<std::uint64_t>(st->st_size);
    } else if (S_ISDIR(st->st_mode)) {
      auto below = destination_tree_size(dir / name, depth + 1);
      if (!below) return below;
      add = *below;
    } else {
      continue;  // links and special files hold no content of the repository
    }
    // Compared by subtraction because total + add could wrap. With total 10 below the maximum, an
    // add of 10 passes and 11 is refused.
    if (add > std::numeric_limits<std::uint64_t>::max() - total) {
      return Err{ModelImportError::refused("destination size overflow")};
    }
    total += add;
  }
  return total;
}

ImportStep<DestinationState> check_import_destination(const fs::path& destination,
                                                      const gpuz::import::ProbeRepository& planned, bool private_model) {
  const std::string& repo = planned.hfRepo;
  if (!path_exists(destination)) return DestinationState{DestinationAbsent{}};
  if (!cache::repo_is_owned(destination)) {
    return DestinationState{DestinationConflict{fmt::format("{} is not owned by GPU Zorvane", repo)}};
  }
  if (!cache::repo_snapshot_present(destination)) {
    return DestinationState{DestinationConflict{fmt::format("{} is present but incomplete", repo)}};
  }
  // A revision that cannot be resolved becomes the word "unknown", so it ends in the mismatch
  // conflict below rather than in an error.
  std::string found = cache::resolve_repo_revision(destination).value_or("unknown");
  if (found != planned.revision) {
    std::string_view suffix =
        private_model ? ". Choose a new slug, or delete the existing model and import it again" : "";
    return DestinationState{
        DestinationConflict{fmt::format("{} holds revision {}, expected {}{}", repo, found, planned.revision, suffix)}};
  }
  std::uint64_t size = 0;
  if (private_model) {
    auto meta = gpuz::cache::read_private_model_metadata(destination, repo, found);
    if (!meta) {
      return DestinationState{DestinationConflict{fmt::format("{} has absent or incoherent private metadata", repo)}};
    }
    // The verification marker stands beside the repository directory, as every
    // marker of the cache does, and describes the snapshot's files.
    fs::path snapshot = destination / "snapshots" / found;
    // The short circuit matters: the manifest's paths are validated before marker_is_current is
    // given that manifest, and a failed check spares the ones after it.
    bool proved = cache::weights::validate_manifest_paths(meta->manifest.files).ok() &&
                  cache::weights::manifest_is_consistent(meta->manifest) &&
                  cache::weights::marker_is_current(destination, snapshot, meta->manifest);
    if (!proved) {
      return DestinationState{DestinationConflict{fmt::format("{} has no current manifest verification proof", repo)}};
    }
    size = meta->manifest.total_size;
  } else {
    // Measures the whole repository directory, not just the snapshot. A snapshot entry that links
    // to its blob adds nothing, so the blob's bytes count once.
    auto measured = destination_tree_size(destination, 0);
    if (!measured) return Err{std::move(measured).error()};
    size = *measured;
  }
  if (size == planned.sizeBytes) return DestinationState{DestinationAlreadyPresent{size}};
  return DestinationState{DestinationConflict{
      fmt::format("{} has an unexpected volume: {} bytes, expected {}", repo, size, planned.sizeBytes)}};
}

ImportStep<void> remove_source_after_idempotent_move(const fs::path& source, const ModelImportOperation& op) {
  if (op.cancelled()) return Err{ModelImportError::cancelled()};
  // A source that is already gone counts as success, so this step can be repeated after an
  // interrupted attempt.
  if (!path_exists(source)) return {};
  // Removed through its parent's descriptor, no level followed when it is a link:
  // a parent swapped for a link since the probe cannot turn this into the
  // removal of another directory.
  auto parent = gpuz::import::open_directory_without_links(source.parent_path().string());
  if (!parent) {
    return Err{ModelImportError::io(
        fmt::format("remove source after idempotent move: {}: {}", source.parent_path().string(), errno_text(parent.error())))};
  }
  // ENOENT means the entry vanished after the existence check above, which is the state wanted
  // here.
  if (auto r = gpuz::import::remove_tree_at(parent->get(), source.filename().string(), 64); !r && r.error() != ENOENT) {
    return Err{ModelImportError::io(fmt::format("remove source after idempotent move: {}", errno_text(r.error())))};
  }
  return {};
}

}  // namespace gpuz::import
