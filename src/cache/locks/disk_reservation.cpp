/*
 * Keeps running totals of the bytes writers have yet to write, one total per device, and weighs
 * new requests against them. A request resolves its path to an existing ancestor, reads the free
 * space there and is admitted under the registry's mutex, which adds it to the device total. The
 * reservation handed back carries the same amount in its own atomic counter; consuming and
 * releasing lower that counter first and then take the same amount from the total. Writers are
 * expected to report progress through consume and can recheck the space as they go.
 */
#include "cache/locks/disk_reservation.hpp"

#include "base/saturating.hpp"

#include <fmt/format.h>

#include <limits>

#include <sys/stat.h>
#include <sys/statvfs.h>

namespace gpuz::cache {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// A NUL would end the C string early, and stat would then examine a shorter path than the one
// given.
bool has_nul(const fs::path& p) { return p.native().find('\0') != std::string::npos; }

// The nearest existing ancestor, walking the parents as written (no link resolved).
std::optional<fs::path> nearest_existing(const fs::path& path) {
  if (has_nul(path)) return std::nullopt;
  fs::path p = path;
  for (;;) {
    struct stat st;
    // For "/data/new/file" where only "/data" exists, two steps up give "/data". A relative path
    // with no existing part shrinks to empty, and the root is its own parent; both end the loop.
    if (!p.empty() && ::stat(p.c_str(), &st) == 0) return p;
    if (p.empty()) return std::nullopt;
    fs::path parent = p.parent_path();
    if (parent == p) return std::nullopt;
    p = std::move(parent);
  }
}

}  // namespace

std::string DiskReservationError::message() const {
  std::string shown = path.string();
  switch (kind) {
    case Kind::FilesystemUnresolved: return fmt::format("cannot resolve filesystem for {}", shown);
    case Kind::FreeSpaceUnreadable: return fmt::format("cannot read free space for {}", shown);
    case Kind::RegistryUnavailable: return "disk reservation registry is unavailable";
    case Kind::ReserveExhausted:
      return fmt::format("disk reserve exhausted on {}: GPU Zorvane must leave 100 MiB free", shown);
    case Kind::InsufficientSpace:
      return fmt::format(
          "not enough usable disk space on {}: the transfer needs {} bytes and GPU Zorvane must leave 100 MiB free",
          shown, bytes);
  }
  return {};
}

std::uint64_t DiskReservationRegistry::reserved(std::uint64_t device) {
  auto g = totals.lock();
  if (g.poisoned()) return 0;
  auto it = g->find(device);
  return it == g->end() ? 0 : it->second;
}

// Dropping the entry at or below zero keeps the unsigned total from wrapping round.
void DiskReservationRegistry::subtract(std::uint64_t device, std::uint64_t bytes) {
  auto g = totals.lock();
  if (g.poisoned()) return;
  auto it = g->find(device);
  if (it == g->end()) return;
  if (bytes >= it->second) {
    g->erase(it);
  } else {
    it->second -= bytes;
  }
}

DiskReservationRegistry& disk_reservation_registry() {
  // Never deleted, so a reservation released during static destruction at exit still finds its
  // registry.
  static DiskReservationRegistry* reg = new DiskReservationRegistry();  // lives for the process
  return *reg;
}

// Does not add `bytes` to the registry: the caller must have done so, as reserve_on does, because
// release will subtract them.
DiskReservation::DiskReservation(DiskReservationRegistry& reg, DiskKey key, std::uint64_t bytes)
    : reg_(&reg), key_(std::move(key)), bytes_(std::make_unique<std::atomic<std::uint64_t>>(bytes)) {}

// The source is left with a null counter, which makes its release and consume do nothing, so the
// bytes are given back once.
DiskReservation::DiskReservation(DiskReservation&& o) noexcept
    : reg_(o.reg_), key_(std::move(o.key_)), bytes_(std::move(o.bytes_)) {}

DiskReservation::~DiskReservation() { release(); }

void DiskReservation::consume(std::uint64_t written) {
  if (!bytes_ || written == 0) return;
  std::uint64_t before = bytes_->load();
  // A failed exchange reloads `before`, so on leaving the loop it is the exact value that was
  // replaced, even with concurrent callers.
  while (!bytes_->compare_exchange_weak(before, before > written ? before - written : 0)) {
  }
  if (before == 0) return;
  // Only what this reservation still held is taken, so an overrun does not eat into other writers'
  // shares: with 70 left and 90 written, 70 are subtracted.
  reg_->subtract(key_.device, std::min(written, before));
}

void DiskReservation::release() {
  if (!bytes_) return;
  // The exchange hands the remainder to one caller only, so a second release, or the destructor
  // after it, finds 0.
  std::uint64_t left = bytes_->exchange(0);
  if (left != 0) reg_->subtract(key_.device, left);
}

std::optional<DiskKey> disk_reservation_key(const fs::path& path) {
  auto p = nearest_existing(path);
  if (!p) return std::nullopt;
  struct stat st;
  if (::stat(p->c_str(), &st) != 0) return std::nullopt;
  return DiskKey{*p, static_cast<std::uint64_t>(st.st_dev)};
}

std::uint64_t saturating_product(std::uint64_t blocks, std::uint64_t unit) {
  std::uint64_t out;
  return __builtin_mul_overflow(blocks, unit, &out) ? kMax : out;
}

std::optional<std::uint64_t> usable_disk_bytes(const fs::path& path) {
  auto p = nearest_existing(path);
  if (!p) return std::nullopt;
  struct statvfs sv;
  if (::statvfs(p->c_str(), &sv) != 0) return std::nullopt;
  // f_bavail is counted in fragments of f_frsize bytes; the block size stands in when that field
  // is 0.
  std::uint64_t unit = sv.f_frsize != 0 ? sv.f_frsize : sv.f_bsize;
  return saturating_product(sv.f_bavail, unit);
}

std::uint64_t reserved_disk_bytes(std::uint64_t device) { return disk_reservation_registry().reserved(device); }

Result<DiskReservation, DiskReservationError> reserve_on(DiskReservationRegistry& reg, const DiskKey& key,
                                                         std::uint64_t usable, std::uint64_t bytes) {
  using K = DiskReservationError::Kind;
  // Held from reading the total to storing the new one, so two requests cannot both be admitted on
  // the same old total.
  auto g = reg.totals.lock();
  if (g.poisoned()) return Err{DiskReservationError{K::RegistryUnavailable, {}, 0}};
  auto it = g->find(key.device);
  std::uint64_t r = it == g->end() ? 0 : it->second;
  // With 300 MiB usable and 150 MiB reserved, the 100 MiB floor leaves room for exactly 50 MiB.
  // The additions saturate, so a huge request cannot wrap to a small need.
  std::uint64_t need = saturating_add(saturating_add(r, kReservationFloorBytes), bytes);
  if (usable < need) return Err{DiskReservationError{K::InsufficientSpace, key.path, bytes}};
  (*g)[key.device] = saturating_add(r, bytes);
  // The mutex is still held here, so this must not lock it again: the constructor does not, and a
  // moved-from reservation returns from release before reaching the registry.
  return DiskReservation(reg, key, bytes);
}

Result<DiskReservation, DiskReservationError> reserve_disk_space(const fs::path& path, std::uint64_t bytes) {
  using K = DiskReservationError::Kind;
  auto key = disk_reservation_key(path);
  if (!key) return Err{DiskReservationError{K::FilesystemUnresolved, path, 0}};
  auto usable = usable_disk_bytes(key->path);
  if (!usable) return Err{DiskReservationError{K::FreeSpaceUnreadable, key->path, 0}};
  return reserve_on(disk_reservation_registry(), *key, *usable, bytes);
}

Result<void, DiskReservationError> check_reserved_space(const DiskReservation& r) {
  using K = DiskReservationError::Kind;
  auto usable = usable_disk_bytes(r.path());
  if (!usable) return Err{DiskReservationError{K::FreeSpaceUnreadable, r.path(), 0}};
  // The total includes what this reservation has still to write, so nothing is added for it: 150
  // MiB reserved needs at least 250 MiB usable.
  std::uint64_t reserved = r.registry().reserved(r.device());
  if (*usable < saturating_add(reserved, kReservationFloorBytes)) {
    return Err{DiskReservationError{K::ReserveExhausted, r.path(), 0}};
  }
  return {};
}

IoError disk_reservation_error_into_io(const DiskReservationError& e) { return IoError::invalid_data(e.message()); }

void release_disk_reservation(DiskReservation& r) { r.release(); }

}  // namespace gpuz::cache
