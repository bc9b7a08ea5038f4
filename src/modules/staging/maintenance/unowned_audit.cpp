/*
 * Lists the repository folders of a hub as JSON and reports each one that has no ownership marker
 * or whose "gpuz/" identity does not hold, with its revision, path, size and modification time.
 * The command finds the hub from the manifest path and runs the whole walk on the blocking pool,
 * because it reads and sizes directories. Nothing is deleted here.
 */
#include "modules/staging/maintenance/unowned_audit.hpp"

#include "base/runtime.hpp"
#include "cache/config.hpp"
#include "cache/layout.hpp"
#include "cache/space.hpp"
#include "cache/private_metadata.hpp"
#include "cache/repo_id.hpp"

#include <algorithm>
#include <limits>

#include <sys/stat.h>

namespace gpuz::modules::staging {

namespace fs = std::filesystem;

std::int64_t modified_epoch_millis(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  if (st.st_mtim.tv_sec < 0 || st.st_mtim.tv_nsec < 0 || st.st_mtim.tv_nsec >= 1000000000) return 0;
  const auto secs = static_cast<std::int64_t>(st.st_mtim.tv_sec);
  // Leaves room for the milliseconds added below, so neither the product nor the sum can overflow.
  // For example, 1700000000 s and 250000000 ns give 1700000000250.
  if (secs > std::numeric_limits<std::int64_t>::max() / 1000 - 1) return 0;
  return secs * 1000 + st.st_mtim.tv_nsec / 1000000;
}

bool is_broken_private_model(const fs::path& repo_dir, std::string_view repo_id) {
  if (!repo_id.starts_with("gpuz/")) return false;
  const auto revision = cache::resolve_repo_revision(repo_dir);
  if (!revision) return true;
  return !cache::read_private_model_metadata(repo_dir, repo_id, *revision);
}

json::Value audit_unowned_models(const fs::path& hub) {
  std::vector<std::string> names = cache::list_hub_repo_dirs(hub);
  // Sorted so that repeated audits of an unchanged hub answer in the same order.
  std::sort(names.begin(), names.end());
  json::Value models = json::Value::array();
  std::uint64_t total = 0;
  for (const auto& name : names) {
    const fs::path dir = hub / name;
    struct stat st {};
    // A link named like a repository is not one.
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    const auto id = cache::repo_id_from_hub_dir(name);
    if (!id) continue;
    const bool broken = is_broken_private_model(dir, *id);
    // A marker does not excuse a broken private model, so an owned one is still listed.
    if (cache::repo_is_owned(dir) && !broken) continue;
    const std::uint64_t size = cache::bounded_dir_size(dir);
    // The sum sticks at the maximum instead of wrapping to a small total.
    total = size > std::numeric_limits<std::uint64_t>::max() - total ? std::numeric_limits<std::uint64_t>::max()
                                                                      : total + size;
    json::Value entry = json::Value::object();
    entry["hfRepo"] = *id;
    const auto revision = cache::resolve_repo_revision(dir);
    entry["revision"] = revision ? json::Value(*revision) : json::Value(nullptr);
    entry["path"] = cache::lossy_utf8(dir.native());
    entry["sizeGb"] = cache::gb_value(size);
    entry["lastModifiedAt"] = modified_epoch_millis(dir);
    // A repository that is both unowned and broken is reported as broken.
    entry["reason"] = broken ? "private_identity_invalid" : "unowned";
    models.push_back(std::move(entry));
  }
  json::Value reply = json::Value::object();
  reply["models"] = std::move(models);
  reply["totalGb"] = cache::gb_value(total);
  return reply;
}

awaitable<ModuleResult> list_unowned_models(const ModuleContext& ctx) {
  auto audit = [manifest = ctx.config.paths.manifest_path] {
    const cache::CacheLayout layout = cache::primary_cache_dir_for_manifest(manifest);
    return audit_unowned_models(cache::hub_dir(layout.primary.hostPath));
  };
  co_return ModuleResult(co_await blocking(std::move(audit)));
}

}  // namespace gpuz::modules::staging
