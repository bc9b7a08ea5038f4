// Exact reads of origin files: a byte range the caller knows the size of, read
// with READ calls as large as the session allows. A file that ends early is an
// error, so a truncated or still-growing file is never taken for a complete one.
#pragma once

#include "cache/origin/nfs/session.hpp"

namespace gpuz::cache::nfs {

inline constexpr std::string_view kEndedEarly = "origin file ended before the planned size";

awaitable<Result<std::string, std::string>> read_origin_file_exact(OriginSession& s, const Handle& fh,
                                                                   std::uint64_t offset, std::uint64_t length);

}  // namespace gpuz::cache::nfs
