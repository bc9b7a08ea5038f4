#include "modules/staging/purge.hpp"

#include "base/text/utf8.hpp"
#include "cache/layout.hpp"
#include "cache/watch.hpp"
#include "fetch/model.hpp"

#include <cmath>

namespace gpuz::modules::staging {

namespace fs = std::filesystem;

namespace {

double gb_two_decimals(std::uint64_t bytes) {
  const double gb = static_cast<double>(bytes) / 1073741824.0;
  return std::round(gb * 100.0) / 100.0;  // half away from zero
}

}  // namespace

Result<RepositoryPurgeResult, std::string> purge_cached_repository(const fs::path& cache_root,
                                                                   std::string_view repo_id) {
  if (trim_unicode_space(repo_id).empty()) return Err{std::string("purge_repo_required: a repo id is required")};
  const fs::path hub = cache::hub_dir(cache_root);
  const std::string dir_name = cache::hub_repo_dir_name(repo_id);
  // Held to the end on every path: these removals are the worker's own.
  const cache::WatchSuppression suppression = cache::suppress_repo_watch(repo_id);
  std::uint64_t freed = 0;
  RepositoryPurgeResult result;

  auto staged = cache::remove_cached_repo(hub / fetch::kPlanStagingDir / dir_name, freed);
  if (!staged) return Err{std::move(staged).error()};
  result.staging_removed = *staged;

  const std::string leftover_prefix = dir_name + std::string(fetch::kPlanStagingDir);
  std::error_code ec;
  for (fs::directory_iterator it(hub, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(leftover_prefix)) continue;
    auto removed = cache::remove_cached_repo(hub / name, freed);
    if (!removed) return Err{std::move(removed).error()};
    result.staging_removed = result.staging_removed || *removed;
  }

  const fs::path repo_dir = hub / dir_name;
  // An incomplete repository without the worker's marker belongs to someone else
  // (another tool's download in progress): only the unowned-model audit may delete it.
  if (!cache::repo_snapshot_present(repo_dir) && cache::repo_is_owned(repo_dir)) {
    auto removed = cache::remove_cached_repo(repo_dir, freed);
    if (!removed) return Err{std::move(removed).error()};
    result.repository_removed = *removed;
  }
  result.freed_gb = gb_two_decimals(freed);
  return result;
}

}  // namespace gpuz::modules::staging
