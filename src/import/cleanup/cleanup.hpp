// Deleting what the operator imported from a probed folder. For a hub cache or
// one hub repository the deletion first proves, over every probed repository, that
// the folder still holds exactly what the probe reply says (and refuses without
// touching anything when it does not); only then does it remove the files of the
// selected units, the blobs no snapshot links to any more and the directories left
// empty. A raw-weights folder is probed again and removed whole. Everything here
// blocks on the file system: callers run it on the blocking pool.
#pragma once

#include "base/files.hpp"
#include "import/held_files.hpp"
#include "import/plan.hpp"
#include "import/records.hpp"
#include "module.hpp"
#include "node/manifest.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace gpuz::import {

// What the verification found for one expected repository.
struct CleanupEntry {
  gpuz::import::ProbeRepository repository;
  std::optional<std::string> directory;  // canonical; none when the repository is gone
  std::optional<gpuz::import::RepositoryImportPlan> plan;
  std::vector<std::string> present;  // selected units the current plan still has, sorted
  std::vector<std::string> absent;   // selected units already gone, sorted
  bool whole_repository = false;     // every unit selected and the root fully listed
  // The repository directory as verified, held open from then on with its parent
  // and its name there: every removal acts through these, never through a path
  // resolved again, so a directory swapped for a link meanwhile is refused.
  std::shared_ptr<UniqueFd> held;
  std::shared_ptr<UniqueFd> held_parent;
  std::string held_name;
  gpuz::import::FileIdentity identity;
};

// Called between the verification and the first removal (tests change the folder
// there).
using BeforeRemoval = std::function<void()>;

// Deletes the selected units of a hub-kind folder. `manifest_path` locates the
// worker local state beside the manifest; `selected` holds the payload's ids.
Result<gpuz::import::DeleteModelFolderUnitsReply, ModuleError> cleanup_model_folder_units(
    const std::optional<Manifest>& manifest, const std::filesystem::path& manifest_path,
    const gpuz::import::DeleteModelFolderUnitsPayload& payload, const std::set<std::string>& selected,
    const BeforeRemoval& before_removal = {});

// Deletes a probed raw-weights folder: reports its unit already absent when the
// folder is gone and its probed roots still cover it, removes it when a fresh
// probe gives exactly the expected reply, refuses otherwise. The folder is held
// open from before that probe and removed through descriptors, only while its
// path still names it. `before_removal` runs between the probe and that check.
Result<gpuz::import::DeleteModelFolderUnitsReply, ModuleError> delete_raw_model_folder(
    const std::optional<Manifest>& manifest, const std::filesystem::path& manifest_path,
    const gpuz::import::DeleteModelFolderUnitsPayload& payload, const BeforeRemoval& before_removal = {});

// Whether a source that no longer exists still lies where the probe found it: an
// allowed place of the same ownership, and not a read-only cache.
Result<void, ModuleError> absent_source_still_authorised(const std::optional<Manifest>& manifest,
                                                         const std::filesystem::path& manifest_path,
                                                         const gpuz::import::ProbeModelFolderResponse& expected);

// Removes `start` and its parents while they are empty, up to (never including)
// `stop`; a directory that is not empty ends it without error.
Result<void, ModuleError> remove_empty_cleanup_parents(const std::string& start, const std::string& stop);

// Whether a symbolic link below `directory` (16 levels) resolves to `blob` (a
// canonical path). A missing directory holds none.
Result<bool, ModuleError> blob_still_referenced(const std::string& directory, const std::string& blob, unsigned depth);

// Whether a snapshot tree holds directories only. A missing directory is a failure.
Result<bool, ModuleError> snapshot_tree_holds_no_files(const std::string& directory);

}  // namespace gpuz::import
