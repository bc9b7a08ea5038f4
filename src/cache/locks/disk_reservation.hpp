// Disk reservations: what running writers (imports, stagings, copies) still intend
// to write on each filesystem, in one process-wide registry, so that two writers
// never both count the same free bytes; the last 100 MiB of every filesystem stay
// free.
#pragma once

#include "base/io_error.hpp"
#include "base/poison.hpp"
#include "base/result.hpp"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

namespace gpuz::cache {

inline constexpr std::uint64_t kReservationFloorBytes = 104857600;  // 100 MiB

// The filesystem that holds a path: its nearest existing ancestor, as written, and
// that ancestor's device id.
struct DiskKey {
  std::filesystem::path path;
  std::uint64_t device = 0;
};

struct DiskReservationError {
  enum class Kind { FilesystemUnresolved, FreeSpaceUnreadable, RegistryUnavailable, ReserveExhausted, InsufficientSpace };
  Kind kind;
  std::filesystem::path path;  // the requested path, or the ancestor
  std::uint64_t bytes = 0;     // the request, for InsufficientSpace
  std::string message() const;
};

// The process-wide totals per device. A blocking mutex, held only for the map work.
class DiskReservationRegistry {
 public:
  PoisonMutex<std::unordered_map<std::uint64_t, std::uint64_t>> totals;

  std::uint64_t reserved(std::uint64_t device);
  // Subtracts up to `bytes` from the device total, dropping the entry when the
  // amount taken is at least the total. A poisoned registry is left as it is.
  void subtract(std::uint64_t device, std::uint64_t bytes);
};

DiskReservationRegistry& disk_reservation_registry();

// A writer's reservation; dropping it releases whatever it still holds.
class DiskReservation {
 public:
  DiskReservation(DiskReservationRegistry& reg, DiskKey key, std::uint64_t bytes);
  DiskReservation(DiskReservation&& o) noexcept;
  DiskReservation& operator=(DiskReservation&&) = delete;
  DiskReservation(const DiskReservation&) = delete;
  ~DiskReservation();

  const std::filesystem::path& path() const { return key_.path; }
  std::uint64_t device() const { return key_.device; }
  std::uint64_t bytes() const { return bytes_ ? bytes_->load() : 0; }
  DiskReservationRegistry& registry() const { return *reg_; }

  // The writer wrote `written` bytes: they now show in the filesystem's own free
  // figure, so they leave the reservation and the device total.
  void consume(std::uint64_t written);
  // Releases what is left (also done by the destructor).
  void release();

 private:
  DiskReservationRegistry* reg_;
  DiskKey key_;
  std::unique_ptr<std::atomic<std::uint64_t>> bytes_;
};

// Walks up the path's parents lexically to the first that exists (links followed);
// none when no ancestor exists or its status cannot be read.
std::optional<DiskKey> disk_reservation_key(const std::filesystem::path& path);

// f_bavail × f_frsize (f_bsize when 0) of the nearest existing ancestor, saturating.
std::optional<std::uint64_t> usable_disk_bytes(const std::filesystem::path& path);
// f_bavail × unit, saturating at the largest 64-bit value.
std::uint64_t saturating_product(std::uint64_t blocks, std::uint64_t unit);

// The bytes live reservations hold on the device (0 when none or poisoned).
std::uint64_t reserved_disk_bytes(std::uint64_t device);

// Reserves `bytes` when the filesystem's usable bytes cover what is already
// reserved there, the floor and the request (equality accepted).
Result<DiskReservation, DiskReservationError> reserve_disk_space(const std::filesystem::path& path,
                                                                 std::uint64_t bytes);
// The same decision on given figures, against the given registry.
Result<DiskReservation, DiskReservationError> reserve_on(DiskReservationRegistry& reg, const DiskKey& key,
                                                         std::uint64_t usable, std::uint64_t bytes);

// The space check while writing: FreeSpaceUnreadable, or ReserveExhausted when
// usable < reserved + floor.
Result<void, DiskReservationError> check_reserved_space(const DiskReservation& r);

IoError disk_reservation_error_into_io(const DiskReservationError& e);
void release_disk_reservation(DiskReservation& r);

}  // namespace gpuz::cache
