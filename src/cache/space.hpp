// How many bytes a model cache may still take, and whether a cache directory is
// usable at all. The last 100 MiB of every cache filesystem are never counted, and
// neither is what running imports and stagings have reserved there.
#pragma once

#include "base/result.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace gpuz::cache {

inline constexpr std::uint64_t kCacheFloorBytes = 104857600;  // 100 MiB
inline constexpr std::string_view kWriteProbeName = ".gpuz-write-probe";

// Bytes / 2^30 to two decimals, halves away from zero.
double gb_value(std::uint64_t bytes);

// available - floor - reserved, each step stopping at 0.
std::uint64_t usable_from_figures(std::uint64_t available, std::uint64_t reserved);

// None when the path's filesystem cannot be identified or measured.
std::optional<std::uint64_t> usable_cache_bytes(const std::filesystem::path& path);
// Measurable and below the floor.
bool cache_is_critical(const std::filesystem::path& path);

// Fails with the first of: the primary cache does not exist, cannot be listed, or
// has no usable space.
Result<void, std::string> ensure_models_cache_usable(const std::filesystem::path& manifest_path);
// The same checks on a given primary path.
Result<void, std::string> check_models_cache_usable(const std::filesystem::path& primary);

// True when ".gpuz-write-probe" could be created in the directory. The probe is
// made fresh (never through a link, never truncating what stands there) and
// removed again.
bool write_probe(const std::filesystem::path& dir);

struct RootAccess {
  bool exists = false;
  bool readable = false;
  bool writable = false;
};
RootAccess root_access_flags(const std::filesystem::path& path);

struct FsCapacity {
  double total_gb = 0;
  double free_gb = 0;
};
std::optional<FsCapacity> fs_capacity_gb(const std::filesystem::path& path);

}  // namespace gpuz::cache
