// The probe of a host folder the operator picked: what it is (a hub cache, one hub
// repository directory, or a folder of raw weights), who owns it, every repository
// with its plan, every importable unit with its id, size and possible modes, and
// for raw weights a suggested slug. The probe only reads, and an unchanged folder
// always gives the same reply, ids included: the import and the deletion probe
// again and compare with the reply the controller echoes back.
#pragma once

#include "base/result.hpp"
#include "import/plan.hpp"
#include "import/record_limits.hpp"
#include "import/records.hpp"
#include "import/tree.hpp"
#include "module.hpp"
#include "node/manifest.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gpuz::import {

inline constexpr std::size_t kMaxHubRepositories = 512;
inline constexpr std::size_t kMaxProbeUnits = 2048;

struct ModelFolderProbe {
  ProbeModelFolderResponse response;
  std::string canonical_path;
  std::vector<RepositoryImportPlan> plans;  // one per repository, in `response.repositories` order
};

struct SourceTreeSummary {
  std::uint64_t total_bytes = 0;
  std::uint64_t file_count = 0;  // saturating
  bool all_on_primary_filesystem = true;
  bool absolute_link = false;
};

// A hub repository directory as its name and refs describe it.
struct HubRepositoryEntry {
  std::string repo_id;
  std::string revision;
  std::string dir;
};

// The repository id the directory's "models--" name gives and the revision its refs
// name ("main" first).
Result<HubRepositoryEntry, ModuleError> describe_hub_repository(const std::string& dir);

// A cancellation check that never fails, for callers that cannot be cancelled.
CancelCheck never_cancelled();

// Walks `root` (a canonical directory) to 16 levels: regular files and links to
// regular files inside `link_boundary`; link targets count towards the total only
// with `count_link_targets`. Anything else fails the walk. With `records`, every
// file is counted against the limits of a private model's records, and the walk
// stops at the file that passes one.
Result<SourceTreeSummary, ModuleError> summarize_source_tree(const std::string& root, const std::string& link_boundary,
                                                             std::uint64_t primary_device, bool count_link_targets,
                                                             const CancelCheck& cancel,
                                                             PrivateRecordLimits* records = nullptr);

// Probes `requested` (a path as the operator typed it). `manifest_path` locates the
// worker local state beside the manifest; `manifest` is the node manifest when it
// could be read. Blocks on the file system: callers run it on the blocking pool.
Result<ModelFolderProbe, ModuleError> probe_model_folder(std::string_view requested,
                                                         const std::optional<Manifest>& manifest,
                                                         const std::filesystem::path& manifest_path,
                                                         const CancelCheck& cancel);

}  // namespace gpuz::import
