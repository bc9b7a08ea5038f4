// Whether this node reaches its shared model origin, how fast it reads from it
// and whether the origin holds a given model. Every probe looks afresh: nothing
// of it is cached, and the reachability cache of the origin listing is untouched.
#pragma once

#include "module.hpp"
#include "cache/origin/nfs/session.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>

namespace gpuz::modules::staging {

inline constexpr std::uint64_t kMeasureBytes = 8388608;     // 8 MiB
inline constexpr std::size_t kMeasureReadBuffer = 1048576;  // 1 MiB

// Megabytes (10^6 bytes) per second to two decimals; the elapsed time counts as
// at least a microsecond.
double read_rate_mbps(std::uint64_t bytes, std::chrono::nanoseconds elapsed);

// The read rate of a mounted-path origin's largest blob; none when there is none
// or a read fails.
std::optional<double> measure_path_origin(const std::filesystem::path& origin_root);
// The same over an NFS session of its own.
awaitable<std::optional<double>> measure_nfs_origin(const SharedOriginNfs& origin, cache::nfs::OriginTimings timings);

// "cmd:probe_origin".
awaitable<ModuleResult> probe_origin_command(const Json& payload, const ModuleContext& ctx,
                                             cache::nfs::OriginTimings timings = {});

}  // namespace gpuz::modules::staging
