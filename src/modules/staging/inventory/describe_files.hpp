// The weights manifest of one model revision in the node's primary cache, for the
// controller: every file of the snapshot with its path, SHA-256 and size. Only a
// complete, exact revision strictly inside the primary hub is described; the walk
// keeps to the repository, and an unchanged snapshot proven by its verification
// marker is answered without reading file contents.
#pragma once

#include "module.hpp"
#include "cache/weights/manifest.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace gpuz::modules::staging {

inline constexpr std::uint32_t kSnapshotMaxDepth = 64;
// The same limit the verification marker and a private record are read within.
inline constexpr std::size_t kSnapshotMaxFiles = cache::weights::kManifestMaxFiles;
inline constexpr std::uint64_t kProtocolMaxBytes = 9007199254740991;  // 2^53 - 1

struct SnapshotFile {
  std::string path;  // relative to the snapshot directory, "/"-joined
  std::filesystem::path target;
  std::uint64_t size = 0;
};

// Two non-empty segments of [A-Za-z0-9._-], neither "." nor "..".
bool is_safe_repo_id(std::string_view id);
// Exactly 40 or 64 hexadecimal digits of either case.
bool is_exact_revision(std::string_view revision);

// Every transferable file of the snapshot, depth first in name-byte order.
Result<std::vector<SnapshotFile>, std::string> list_snapshot_files(const std::filesystem::path& repo_dir,
                                                                   const std::filesystem::path& snapshot_dir);

// Called with each file's target between its first inspection and its hashing.
using BeforeHash = std::function<void(const std::filesystem::path&)>;

// The manifest from the marker when it still proves the listing; else every file
// hashed and the marker recorded.
Result<cache::weights::WeightsManifest, std::string> build_model_description(const std::filesystem::path& repo_dir,
                                                                      const std::filesystem::path& snapshot_dir,
                                                                      const std::string& node_id,
                                                                      const BeforeHash& before_hash = {});

// "cmd:describe_model_files".
awaitable<ModuleResult> describe_model_files(const Json& payload, const ModuleContext& ctx,
                                             BeforeHash before_hash = {});

}  // namespace gpuz::modules::staging
