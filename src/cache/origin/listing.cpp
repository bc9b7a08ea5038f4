/*
 * Answers questions about a shared origin by choosing the route for its kind: an NFS origin goes
 * to the nfs coroutines, a mounted path to synchronous functions run through blocking. The three
 * origin calls share that shape, and their timings count only on the NFS route. The other helpers
 * recognise staging folders, build repository paths and check private metadata against a
 * snapshot's file list.
 */
#include "cache/origin/listing.hpp"

#include "cache/layout.hpp"
#include "cache/origin/local.hpp"
#include "cache/origin/nfs/repo.hpp"

namespace gpuz::cache {

// "x.staging-tmp" and "x.staging-tmp-abc" match, while "x.staging-tmpfoo" does not: the marker
// must end the name or be followed by a dash.
bool is_staging_dir_name(std::string_view name) {
  return name.ends_with(".staging-tmp") || name.find(".staging-tmp-") != std::string_view::npos;
}

std::filesystem::path hub_repo_path(const std::filesystem::path& root, std::string_view repo_id) {
  return hub_dir(root) / hub_repo_dir_name(repo_id);
}

bool private_metadata_matches_snapshot(const cache::PrivateModelMetadata& m, std::string_view repo_id,
                                       std::string_view revision,
                                       const std::vector<std::pair<std::string, std::uint64_t>>& files) {
  if (!cache::private_metadata_is_coherent(m, repo_id, revision)) return false;
  // The check runs one way: extra snapshot files are ignored, but a manifest file of 10 bytes that
  // the snapshot lists with 9 fails the whole match.
  for (const auto& want : m.manifest.files) {
    bool found = false;
    for (const auto& have : files) {
      if (have.first == want.path && have.second == want.size) {
        found = true;
        break;
      }
    }
    if (!found) return false;
  }
  return true;
}

awaitable<Result<void, std::string>> probe_origin(const SharedOrigin& origin, nfs::OriginTimings timings) {
  if (auto* nfs_origin = std::get_if<SharedOriginNfs>(&origin)) {
    co_return co_await nfs::nfs_probe_origin(*nfs_origin, timings);
  }
  // std::get throws std::bad_variant_access for any other alternative, so a new kind of origin
  // needs its own branch here and in the two functions below.
  std::filesystem::path host = std::get<SharedOriginPath>(origin).hostPath;
  auto job = [host] { return probe_path_origin(host); };
  co_return co_await blocking(std::move(job));
}

awaitable<Result<std::optional<OriginModelDescription>, std::string>> describe_origin_model(
    const SharedOrigin& origin, std::string_view repo_id, nfs::OriginTimings timings) {
  if (auto* nfs_origin = std::get_if<SharedOriginNfs>(&origin)) {
    co_return co_await nfs::nfs_describe_origin_model(*nfs_origin, repo_id, timings);
  }
  std::filesystem::path host = std::get<SharedOriginPath>(origin).hostPath;
  // The job owns copies of the path and the id, because repo_id is only a view and the job runs
  // outside this coroutine.
  auto job = [host, id = std::string(repo_id)] { return describe_path_origin_model(host, id); };
  co_return co_await blocking(std::move(job));
}

awaitable<Result<std::vector<OriginListingEntry>, std::string>> list_origin_models(const SharedOrigin& origin,
                                                                                   std::size_t limit,
                                                                                   nfs::OriginTimings timings) {
  if (auto* nfs_origin = std::get_if<SharedOriginNfs>(&origin)) {
    co_return co_await nfs::nfs_list_origin_models(*nfs_origin, limit, timings);
  }
  std::filesystem::path host = std::get<SharedOriginPath>(origin).hostPath;
  auto job = [host, limit] { return list_path_origin_models(host, limit); };
  co_return co_await blocking(std::move(job));
}

}  // namespace gpuz::cache
