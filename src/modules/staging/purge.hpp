// Removal of what a stopped staging left in a cache: its staging folders, and the
// repository itself when it never became complete and the worker owns it.
#pragma once

#include "base/result.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace gpuz::modules::staging {

struct RepositoryPurgeResult {
  double freed_gb = 0;              // two decimals
  bool staging_removed = false;     // a staging leftover was removed
  bool repository_removed = false;  // the incomplete repository was removed
  bool removed_anything() const { return staging_removed || repository_removed; }
};

// Blocking file-system work: run it on the blocking pool. A repository with a
// complete snapshot is never removed, and neither is one without the worker's
// ownership marker: another tool may still be downloading it into a shared cache.
Result<RepositoryPurgeResult, std::string> purge_cached_repository(const std::filesystem::path& cache_root,
                                                                   std::string_view repo_id);

}  // namespace gpuz::modules::staging
