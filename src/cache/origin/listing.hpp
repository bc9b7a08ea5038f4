// What the shared origin holds, whichever kind it is: reachability, one
// repository's description, and the list of its complete repositories.
#pragma once

#include "base/json_record.hpp"
#include "base/result.hpp"
#include "base/runtime.hpp"
#include "node/manifest.hpp"
#include "cache/origin/nfs/session.hpp"
#include "cache/private_metadata.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace gpuz::cache {

struct OriginModelDescription {
  std::string revision;
  std::vector<std::pair<std::string, std::uint64_t>> files;
  std::uint64_t total_bytes = 0;
};

struct OriginListingEntry {
  std::string repo_id;
  std::optional<std::string> revision;
  std::optional<json::Value> private_metadata;
  std::uint64_t size = 0;
};

// A hub entry "<repository dir>.staging-tmp" or "<repository dir>.staging-tmp-<revision>":
// a copy, link or seed in flight, never a repository of its own.
bool is_staging_dir_name(std::string_view name);

std::filesystem::path hub_repo_path(const std::filesystem::path& root, std::string_view repo_id);

awaitable<Result<void, std::string>> probe_origin(const SharedOrigin& origin, nfs::OriginTimings timings = {});
awaitable<Result<std::optional<OriginModelDescription>, std::string>> describe_origin_model(
    const SharedOrigin& origin, std::string_view repo_id, nfs::OriginTimings timings = {});
awaitable<Result<std::vector<OriginListingEntry>, std::string>> list_origin_models(const SharedOrigin& origin,
                                                                                   std::size_t limit,
                                                                                   nfs::OriginTimings timings = {});

// True when the metadata is coherent for the id and revision and every file of
// its manifest is among the snapshot files with the same size.
bool private_metadata_matches_snapshot(const cache::PrivateModelMetadata& m, std::string_view repo_id,
                                       std::string_view revision,
                                       const std::vector<std::pair<std::string, std::uint64_t>>& files);

}  // namespace gpuz::cache
