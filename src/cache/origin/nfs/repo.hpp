// The read-side origin operations over NFS: reachability, one repository's
// description, and the listing of complete repositories. Each opens its own
// session and closes it before it answers.
#pragma once

#include "cache/origin/listing.hpp"

namespace gpuz::cache::nfs {

awaitable<Result<void, std::string>> nfs_probe_origin(const SharedOriginNfs& origin, OriginTimings timings);
awaitable<Result<std::optional<OriginModelDescription>, std::string>> nfs_describe_origin_model(
    const SharedOriginNfs& origin, std::string_view repo_id, OriginTimings timings);
awaitable<Result<std::vector<OriginListingEntry>, std::string>> nfs_list_origin_models(const SharedOriginNfs& origin,
                                                                                       std::size_t limit,
                                                                                       OriginTimings timings);

}  // namespace gpuz::cache::nfs
