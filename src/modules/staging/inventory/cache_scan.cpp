/*
 * Gathers places where model caches may lie, drops those the host path policy refuses or the node
 * already knows, and describes the rest as JSON. scan_model_caches builds one job in which
 * cache_scan_candidates supplies the places and known_cache_roots the exclusions, and scan_caches
 * judges the candidates in turn. Paths are compared component by component, so both sides pass
 * through canonical_or_given before they meet. Candidate order matters, because the scan stops at
 * a fixed number of reported caches.
 */
#include "modules/staging/inventory/cache_scan.hpp"

#include "base/runtime.hpp"
#include "config.hpp"
#include "config/switches.hpp"
#include "host/host_path_policy.hpp"
#include "cache/config.hpp"
#include "cache/layout.hpp"
#include "cache/space.hpp"

#include <sys/stat.h>

namespace gpuz::modules::staging {

namespace fs = std::filesystem;

namespace {

// A path that cannot be resolved, for example because it does not exist, comes back as written, so
// a missing root still takes part in the comparisons.
fs::path canonical_or_given(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  return ec ? p : c;
}

bool policy_allows(const fs::path& p) {
  return host_path_policy_verdict(p.native()).kind == HostPathVerdict::Kind::Selectable;
}

bool is_dir_following_links(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

std::uint32_t owner_uid(const fs::path& p) {
  struct stat st;
  // stat follows links, so a linked folder gives its target's owner. A failed stat yields 0, which
  // is also root's uid.
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_uid;
}

}  // namespace

std::vector<fs::path> home_hub_candidates(const fs::path& home) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(home, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator() && out.size() < kMaxScannedHomes; it.increment(ec)) {
    if (ec) break;
    // Nothing is tested for existence here; scan_caches drops the homes without such a folder.
    out.push_back(it->path() / ".cache/huggingface");
  }
  return out;
}

bool hub_holds_models(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return false;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return false;
    if (cache::lossy_utf8(it->path().filename().native()).starts_with("models--")) return true;
  }
  return false;
}

bool path_list_contains(const std::vector<fs::path>& list, const fs::path& path) {
  for (const auto& p : list) {
    if (cache::same_components(p, path)) return true;
  }
  return false;
}

std::vector<fs::path> known_cache_roots(const fs::path& manifest_path) {
  const auto layout = cache::primary_cache_dir_for_manifest(manifest_path);
  std::vector<fs::path> roots{canonical_or_given(layout.primary.hostPath)};
  if (layout.shared_origin) {
    // An NFS origin has no host path to compare and adds no root.
    if (const auto* p = std::get_if<SharedOriginPath>(&*layout.shared_origin)) {
      roots.push_back(canonical_or_given(p->hostPath));
    }
  }
  for (const auto& r : layout.referenced) roots.push_back(canonical_or_given(r));
  return roots;
}

std::vector<fs::path> cache_scan_candidates() {
  std::vector<fs::path> out{"/root/.cache/huggingface", std::string(cache::kDefaultCacheHostPath)};
  for (auto& h : home_hub_candidates()) out.push_back(std::move(h));
  // "HF_HOME" as the cache layout reads it (a relative value under the working folder).
  if (auto v = gpuz::config::hf_home_setting()) out.emplace_back(*v);
  if (auto v = env_non_empty("HF_HUB_CACHE")) out.emplace_back(*v);
  return out;
}

Json scan_caches(const std::vector<fs::path>& candidates, const std::vector<fs::path>& known_roots) {
  Json caches = Json::array();
  std::vector<fs::path> seen;
  for (const auto& candidate : candidates) {
    if (caches.size() >= kMaxDiscoveredCaches) break;
    // The policy sees the resolved path, so a link from an allowed folder into a refused one is
    // refused.
    const fs::path place = canonical_or_given(candidate);
    if (!policy_allows(place) || !is_dir_following_links(place)) continue;
    // A place is either a cache root (it holds "hub") or a hub itself.
    fs::path root;
    if (hub_holds_models(cache::hub_dir(place))) {
      root = place;
    } else if (hub_holds_models(place) && place.has_parent_path() && place.parent_path() != place) {
      // The check of the place itself did not cover its parent, so the policy is asked again
      // below. For "/" parent_path() is "/" itself, which the condition above excludes.
      root = place.parent_path();
    } else {
      continue;
    }
    const fs::path canonical_root = canonical_or_given(root);
    if (!policy_allows(canonical_root) || path_list_contains(seen, canonical_root) ||
        path_list_contains(known_roots, canonical_root)) {
      continue;
    }
    // Seen whether reported or not: a root without complete repositories is not
    // examined again under another name.
    seen.push_back(canonical_root);
    const fs::path hub = cache::hub_dir(root);
    std::uint64_t complete = 0;
    for (const auto& name : cache::list_hub_repo_dirs(hub)) {
      if (cache::repo_snapshot_present(hub / name)) ++complete;
    }
    // Only reported caches count towards the limit tested at the top of the loop; a root without
    // complete repositories uses up no room.
    if (complete == 0) continue;
    Json entry = Json::object();
    entry["path"] = cache::lossy_utf8(canonical_root.native());
    entry["repoCount"] = complete;
    entry["totalGb"] = cache::gb_value(cache::bounded_dir_size(hub));
    entry["writable"] = cache::write_probe(canonical_root);
    entry["ownerUid"] = owner_uid(canonical_root);
    caches.push_back(std::move(entry));
  }
  Json reply = Json::object();
  reply["caches"] = std::move(caches);
  return reply;
}

awaitable<ModuleResult> scan_model_caches(const ModuleContext& ctx) {
  // The manifest path is copied into the job, which therefore holds no reference to ctx.
  auto job = [manifest_path = fs::path(ctx.config.paths.manifest_path)] {
    return scan_caches(cache_scan_candidates(), known_cache_roots(manifest_path));
  };
  Json reply = co_await blocking(std::move(job));
  co_return reply;
}

}  // namespace gpuz::modules::staging
