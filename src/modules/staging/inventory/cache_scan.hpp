// Finding model caches in the hub layout that the host holds outside the node's
// own cache configuration: a few well-known places, the users' home folders and
// the two hub environment settings, each checked against the host path policy.
#pragma once

#include "module.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace gpuz::modules::staging {

inline constexpr std::size_t kMaxScannedHomes = 64;
inline constexpr std::size_t kMaxDiscoveredCaches = 32;

// "<entry>/.cache/huggingface" for the first 64 readable entries of `home`, in
// directory order; none when `home` cannot be listed.
std::vector<std::filesystem::path> home_hub_candidates(const std::filesystem::path& home = "/home");
// The directory can be listed and one of its entries is named "models--...".
bool hub_holds_models(const std::filesystem::path& dir);
// The path equals one of the list's, component by component as written.
bool path_list_contains(const std::vector<std::filesystem::path>& list, const std::filesystem::path& path);

// The node's own roots (primary, a mounted-path origin, the referenced roots),
// each canonical where it resolves.
std::vector<std::filesystem::path> known_cache_roots(const std::filesystem::path& manifest_path);
// The fixed places, the home folders, then "HF_HOME" and "HF_HUB_CACHE".
std::vector<std::filesystem::path> cache_scan_candidates();

// The reply {"caches": [...]} for the candidates in order; synchronous file work.
Json scan_caches(const std::vector<std::filesystem::path>& candidates,
                 const std::vector<std::filesystem::path>& known_roots);

// "cmd:scan_model_caches".
awaitable<ModuleResult> scan_model_caches(const ModuleContext& ctx);

}  // namespace gpuz::modules::staging
