// The node's model cache configuration, resolved afresh by every caller from the
// node manifest's cache disks and shared origin, three environment settings and the
// local models folder the worker local state remembers. Resolution never fails:
// unreadable or unsuitable values fall back.
#pragma once

#include "base/io_error.hpp"
#include "base/result.hpp"
#include "node/manifest.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gpuz::cache {

inline constexpr std::string_view kDefaultCacheHostPath = "/var/lib/gpu-zorvane/hf-cache";
inline constexpr std::string_view kDefaultContainerPath = "/root/.cache/huggingface";
inline constexpr std::string_view kDefaultRootLabel = "models-local";

struct CacheRoot {
  std::optional<double> budgetGb;
  std::string hostPath;
  std::string containerPath;
  std::optional<std::string> label;
  bool is_default_download = false;
  bool readOnly = false;
  bool operator==(const CacheRoot&) const = default;
};

struct CacheLayout {
  CacheRoot primary;
  std::vector<CacheRoot> roots;
  std::vector<std::string> referenced;  // read-only roots not at the primary's location
  EvictionPolicy eviction;
  std::optional<SharedOrigin> shared_origin;
  bool shared_origin_inventory = true;
};

// Both paths canonical when both resolve; otherwise their components compared as
// written (repeated separators, a trailing one and "." ignored; ".." kept).
bool same_location(const std::filesystem::path& a, const std::filesystem::path& b);
// The components as written compared, nothing resolved.
bool same_components(const std::filesystem::path& a, const std::filesystem::path& b);

// A "path" origin's hostPath; an "nfs" origin as "nfs://host/export[/subpath]",
// slashes trimmed from export and subpath.
std::string shared_origin_display(const SharedOrigin& origin);

CacheLayout resolve_cache_layout(const std::optional<Manifest>& manifest,
                                 const std::optional<std::string>& local_models_path, bool create);

// The local models path of the state beside the manifest path, under the worker
// state lock ("worker state lock poisoned" when it is unusable).
Result<std::optional<std::string>, IoError> load_worker_state_at(const std::filesystem::path& manifest_path);
Result<std::optional<std::string>, IoError> load_worker_state_default();

// With the remembered local models path (a read failure counts as none) and the
// create flag set.
CacheLayout resolve_default_cache_layout(const std::optional<Manifest>& manifest);

// The node's layout from the manifest at `manifest_path` (unreadable counts as no
// manifest) and the remembered local models path. Never fails.
CacheLayout primary_cache_dir_for_manifest(const std::filesystem::path& manifest_path);

}  // namespace gpuz::cache
