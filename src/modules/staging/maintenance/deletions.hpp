// Deleting models from the node's caches on the controller's word: an unowned
// repository by its path, a staged one by its id, one GGUF quantisation group of a
// staged repository, or a repository of the shared origin. No local deletion
// removes a model a running workload still names, and each one leaves the model
// inventory and the cache status republished.
#pragma once

#include "base/json_record.hpp"
#include "base/task.hpp"
#include "cache/config.hpp"
#include "cache/origin/nfs/session.hpp"
#include "module.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace gpuz::modules::staging {

// "cmd:delete_unowned_model" {"path"}.
awaitable<ModuleResult> delete_unowned_model(Json payload, const ModuleContext& ctx);
// "cmd:delete_cached_model" {"repoId"}.
awaitable<ModuleResult> delete_cached_model(Json payload, const ModuleContext& ctx);
// "cmd:delete_cached_model_files" {"repoId", "groupKey"}.
awaitable<ModuleResult> delete_cached_model_files(Json payload, const ModuleContext& ctx);
// "cmd:delete_origin_model" {"repoId"}.
awaitable<ModuleResult> delete_origin_model(Json payload, const ModuleContext& ctx,
                                            cache::nfs::OriginTimings timings = {});

// The snapshot directory (links followed) with the newest modification time, the
// later one in listing order on a tie; none when there is none.
std::optional<std::string> newest_snapshot_dir(const std::filesystem::path& repo_dir);

enum class CachedState { Missing, Present };

// Blocking: the directory checks of the two deletions by id. Only "not found"
// counts as missing; any other failure to read the status fails "{failure_code}:
// {reason}", since the repository may well still be there.
Result<CachedState, std::string> cached_repo_state(const std::filesystem::path& dir, std::string_view failure_code);

struct GroupDeletion {
  std::uint64_t freed = 0;
  std::optional<std::string> error;  // the full failure text
};

// Blocking: removes the files of one quantisation group from every snapshot of the
// repository, then the directories they leave empty, and repairs "refs/main".
// Only entries inside the repository go: a snapshot that is, or holds, a link to a
// directory elsewhere keeps what it points at. A removed link's blob goes with it
// once no remaining snapshot file links to it.
GroupDeletion delete_quant_group(const std::filesystem::path& repo_dir, std::string_view group_key);

// The cache status and readiness of the layout, stored for the heartbeat.
awaitable<void> republish_cache_status(const cache::CacheLayout& layout);

}  // namespace gpuz::modules::staging
