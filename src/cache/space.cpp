/*
 * Measures how much of a cache's file system may still be used, and tests whether a cache folder
 * can be read and written. Usable space is what is available less a fixed floor and the bytes
 * already reserved. The models cache checks build on that figure and turn a failure into a message
 * for the operator.
 */
#include "cache/space.hpp"

#include "node/manifest.hpp"
#include "cache/config.hpp"
#include "cache/locks/disk_reservation.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cmath>

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace gpuz::cache {

namespace fs = std::filesystem;

// Units of 2^30 bytes, rounded to two decimals: 1610612736 bytes give 1.5.
double gb_value(std::uint64_t bytes) {
  double gb = static_cast<double>(bytes) / 1073741824.0;
  return std::round(gb * 100.0) / 100.0;
}

// Each subtraction stops at zero, because unsigned values would wrap to a huge figure. With 300
// bytes above the floor, 200 reserved leave 100 and 400 reserved leave 0.
std::uint64_t usable_from_figures(std::uint64_t available, std::uint64_t reserved) {
  std::uint64_t u = available > kCacheFloorBytes ? available - kCacheFloorBytes : 0;
  return u > reserved ? u - reserved : 0;
}

std::optional<std::uint64_t> usable_cache_bytes(const fs::path& path) {
  auto key = cache::disk_reservation_key(path);
  if (!key) return std::nullopt;
  auto available = cache::usable_disk_bytes(key->path);
  if (!available) return std::nullopt;
  // Reservations are looked up by device, so caches on one device share them.
  return usable_from_figures(*available, cache::reserved_disk_bytes(key->device));
}

// Reservations are not counted here, and space that cannot be measured is not reported as
// critical.
bool cache_is_critical(const fs::path& path) {
  auto available = cache::usable_disk_bytes(path);
  return available && *available < kCacheFloorBytes;
}

Result<void, std::string> check_models_cache_usable(const fs::path& primary) {
  std::error_code ec;
  if (!fs::exists(primary, ec)) {
    return Err{fmt::format("Models cache \"{}\" does not exist. Configure a cache folder on the controller.",
                           primary.string())};
  }
  // Opening the iterator is the whole readability test; no entry is visited.
  fs::directory_iterator it(primary, ec);
  if (ec) return Err{fmt::format("Models cache \"{}\" is not readable by the worker.", primary.string())};
  // Space that cannot be determined is refused just like none.
  auto usable = usable_cache_bytes(primary);
  if (!usable || *usable == 0) {
    return Err{fmt::format("Models cache \"{}\" has no usable space. GPU Zorvane keeps 100 MiB free for the OS.",
                           primary.string())};
  }
  return {};
}

Result<void, std::string> ensure_models_cache_usable(const fs::path& manifest_path) {
  auto manifest = read_node_manifest(manifest_path);
  // A manifest that cannot be read is not an error here: the layout is then resolved without one.
  std::optional<Manifest> m;
  if (manifest) m = std::move(manifest).value();
  CacheLayout layout = resolve_default_cache_layout(m);
  return check_models_cache_usable(layout.primary.hostPath);
}

bool write_probe(const fs::path& dir) {
  fs::path probe = dir / kWriteProbeName;
  // The directory may be named by an operator or shared with other hosts: a link
  // planted at the probe's name must not make the worker create or truncate a file
  // elsewhere, and a file already there is left as it is.
  int fd = ::open(probe.c_str(), O_CREAT | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  ::close(fd);
  ::unlink(probe.c_str());
  return true;
}

RootAccess root_access_flags(const fs::path& path) {
  RootAccess a;
  std::error_code ec;
  if (!fs::exists(path, ec)) return a;
  a.exists = true;
  fs::directory_iterator it(path, ec);
  // A path that is not a directory exists but is not readable in this sense, as the iterator fails
  // to open.
  a.readable = !ec;
  a.writable = write_probe(path);
  return a;
}

std::optional<FsCapacity> fs_capacity_gb(const fs::path& path) {
  struct statvfs sv;
  if (::statvfs(path.c_str(), &sv) != 0) return std::nullopt;
  // statvfs counts blocks in units of f_frsize; f_bsize stands in where that is reported as 0.
  std::uint64_t unit = sv.f_frsize != 0 ? sv.f_frsize : sv.f_bsize;
  return FsCapacity{gb_value(cache::saturating_product(sv.f_blocks, unit)),
                    gb_value(cache::saturating_product(sv.f_bavail, unit))};
}

}  // namespace gpuz::cache
