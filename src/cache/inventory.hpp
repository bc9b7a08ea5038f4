// The model inventory: one entry per repository of the primary and referenced
// cache roots, then, when allowed, the shared origin's models; at most 512 in all.
// Each scan replaces the process-wide state with its entries, their fingerprint
// and whether the limit cut the scan.
#pragma once

#include "base/json_record.hpp"
#include "base/poison.hpp"
#include "base/sync.hpp"
#include "cache/config.hpp"
#include "cache/origin/listing.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace gpuz::cache {

inline constexpr std::size_t kInventoryLimit = 512;
inline constexpr std::size_t kMaxQuantGroups = 32;
inline constexpr std::chrono::seconds kOriginInventoryMaxAge{60};

struct QuantGroup {
  std::string groupKey;
  std::string label;
  std::vector<std::string> files;
  std::uint64_t weightBytes = 0;
  std::string revision;
};

// The quantisation tag of a GGUF file's name, or its stem when it has none.
std::string quant_label(std::string_view relative_path);
std::vector<QuantGroup> group_gguf_quants(const std::filesystem::path& repo_dir);
json::Value quant_groups_to_json(const std::vector<QuantGroup>& groups);

// The parts of an entry that tell models apart: hfRepo (when a string), revision
// ("" unless a string), disk ("primary" unless a string), the string quants joined
// by "," and the compact text of privateMetadata ("" when absent).
struct InventoryKeyParts {
  std::optional<std::string> hf_repo;
  std::string revision;
  std::string disk = "primary";
  std::string quants;
  std::string private_metadata;
};
InventoryKeyParts inventory_key_parts(const json::Value& entry);

std::string inventory_fingerprint(const std::vector<json::Value>& entries);

struct ModelInventoryState {
  std::vector<json::Value> entries;
  std::string fingerprint;
  bool truncated = false;
};
PoisonMutex<ModelInventoryState>::Guard lock_inventory_state();

// A copy of the cached origin listing for `key`, cut to `limit`, when it is at
// most `max_age` old and was made with a limit at least as large (or is complete).
std::optional<std::vector<OriginListingEntry>> cached_origin_inventory(const std::string& key, std::size_t limit,
                                                                       Clock::duration max_age,
                                                                       Clock::time_point now = Clock::now());
void store_origin_inventory(const std::string& key, std::vector<OriginListingEntry> listing, std::size_t limit,
                            Clock::time_point now = Clock::now());
// Empties the cache (the staging module does after it changed the origin).
void clear_origin_inventory();

// The local part of a scan: the primary root, then the referenced roots as
// "extra". Sets `truncated` when the limit cut it.
std::vector<json::Value> scan_local_inventory(const CacheLayout& layout, std::size_t limit, bool& truncated);

// Scans and stores the result in the process-wide state. Never fails: an origin
// that cannot be listed is logged ("shared origin inventory unavailable") and
// costs only the shared entries.
awaitable<void> build_cache_inventory(const CacheLayout& layout, nfs::OriginTimings timings = {});

}  // namespace gpuz::cache
