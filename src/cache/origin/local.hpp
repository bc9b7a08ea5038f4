// The shared origin as a directory already mounted on the host. Synchronous file
// system work: async callers run it on the blocking pool.
#pragma once

#include "cache/origin/listing.hpp"

#include <system_error>

namespace gpuz::cache {

Result<void, std::string> probe_path_origin(const std::filesystem::path& host_path);
Result<std::optional<OriginModelDescription>, std::string> describe_path_origin_model(
    const std::filesystem::path& host_path, std::string_view repo_id);
// Every file below the snapshot directory (links followed; a directory already
// on the current walk is not entered again), path relative with "/".
Result<std::vector<std::pair<std::string, std::uint64_t>>, std::error_code> list_local_snapshot_files(
    const std::filesystem::path& root);
// A repository folder `name` of the hub folder `hub` read as a model: its id,
// revision, private metadata (a "gpuz/" repository needs both) and size; none for a
// staging folder, a folder without a snapshot or one that is not a model.
std::optional<OriginListingEntry> read_local_hub_repo(const std::filesystem::path& hub, const std::string& name);

std::vector<OriginListingEntry> list_path_origin_models(const std::filesystem::path& host_path, std::size_t limit);

}  // namespace gpuz::cache
