// What the probe, the import and the deletion share about a source folder: the
// node's cache layout as they see it, who owns a source path, the slug rule of
// private models and the sums of byte counts that reach the controller.
#pragma once

#include "base/result.hpp"
#include "cache/config.hpp"
#include "import/records.hpp"
#include "module.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace gpuz::import {

// Byte counts sent to the controller stay below 2^53, the largest integer every
// JSON reader keeps exactly.
inline constexpr std::uint64_t kSafeSizeLimit = std::uint64_t{1} << 53;
inline constexpr std::size_t kMaxSlugBytes = 64;

// a + b: "source size overflow" past 64 bits, "source size exceeds the protocol's
// safe integer range" at 2^53 or more.
Result<std::uint64_t, ModuleError> add_source_size(std::uint64_t a, std::uint64_t b);

// The private-model slug for a folder path or a name: the last component, lower
// case, runs of anything but [a-z0-9_.] as one "-", runs of "." as one, trimmed of
// "-._" and cut to 64 bytes; "model" when nothing is left.
std::string normalize_model_slug(std::string_view text);

// The layout the node would use, without creating anything: the worker local state
// beside the manifest path gives the remembered models folder (none when it cannot
// be read). Blocks on the file system.
cache::CacheLayout resolve_node_cache_layout(const std::optional<Manifest>& manifest,
                                             const std::filesystem::path& manifest_path);

struct SourceOwnershipVerdict {
  SourceOwnership ownership = SourceOwnership::External;
  // Whether the worker may read the folder at all; false only for an external folder
  // the host path policy does not allow.
  bool allowed = true;
};

// Where a canonical source path lies: inside a read-only root or the mounted shared
// origin (referenced), inside the primary root `primary` (managed), or elsewhere
// (external, allowed as the host path policy says). Never fails; a root that cannot
// be resolved matches nothing. Blocks on the file system.
SourceOwnershipVerdict classify_source_ownership(const cache::CacheLayout& layout, std::string_view path,
                                                 std::string_view primary);

}  // namespace gpuz::import
