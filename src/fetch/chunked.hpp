// The entry point of every HTTP file fetch of a model staging: a large file is
// fetched as several byte ranges in parallel into a preallocated destination, with
// per-part progress in the resume sidecar and the SHA-256 computed while the parts
// arrive; a small file, a budget without room, and a source that ignores byte
// ranges take one stream instead.
#pragma once

#include "fetch/peer/client.hpp"
#include "fetch/sidecar.hpp"
#include "fetch/stage_operation.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

namespace gpuz::fetch {

struct PartPlanConfig {
  std::uint64_t min_parallel_size = 64ull << 20;  // smaller files are one part
  std::uint64_t min_part_size = 16ull << 20;      // parts are at least this on average
  std::uint64_t target_part_size = 64ull << 20;
  std::uint64_t resume_rewind = 8ull << 20;       // refetched of every unfinished part on resume
};

inline constexpr std::uint64_t kMaxParts = 4096;

// How often the sidecar is saved, and how often the digest looks for new bytes.
struct RangedTiming {
  std::chrono::milliseconds sidecar_interval{2000};
  std::chrono::milliseconds hash_poll{150};
};

// 1 to 4096 parts for `size` bytes over `connections`.
std::uint64_t plan_part_count(std::uint64_t size, std::uint64_t connections, const PartPlanConfig& config = {});
// `count` contiguous ranges from 0 to `size`; the first size % count are a byte longer.
std::vector<PartRange> plan_part_ranges(std::uint64_t size, std::uint64_t count);
// Bytes already present: a valid sidecar's done sum with the resume's rewind of
// every unfinished part taken off, else the partial length (at most `size`).
std::uint64_t resumed_partial_bytes(const std::filesystem::path& destination, std::uint64_t size,
                                    std::uint64_t rewind = PartPlanConfig{}.resume_rewind);

awaitable<DownloadResult> download_ranged_parts(const DownloadSource& source, const DownloadTarget& target,
                                                std::shared_ptr<ConnectionBudget> budget,
                                                const TransferObserver& observer, const PartPlanConfig& config = {},
                                                const RangedTiming& timing = {});

}  // namespace gpuz::fetch
