/*
 * Checks the bookkeeping that keeps parallel transfers from counting on the same free disk bytes.
 * Most tests give reserve_on a registry of their own, a made-up device and a made-up number of
 * usable bytes, so each decision is plain arithmetic. A granted reservation is a guard: its bytes
 * stay in the device's total until they are consumed, released or the guard goes out of scope. The
 * last test uses real paths and the shared registry instead.
 */
#include "cache/locks/disk_reservation.hpp"

#include "support/scoped.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>

using namespace gpuz;
using namespace gpuz::cache;
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kFloor = 104857600;
// The path appears in error texts; the number is the device under which the totals are kept.
const DiskKey kDev1{"/data", 1};
const DiskKey kDev2{"/other", 2};

}  // namespace

TEST(DiskReservation, DecidesOnUsableBytesReservedTotalAndFloor) {
  DiskReservationRegistry reg;
  // Exactly enough is enough; one byte more is refused with nothing recorded.
  auto exact = reserve_on(reg, kDev1, kFloor + 1000, 1000);
  ASSERT_TRUE(exact.ok());
  EXPECT_EQ(reg.reserved(1), 1000u);
  // 1000 held + 1001 asked + the floor is one byte more than the usable floor + 2000.
  auto over = reserve_on(reg, kDev1, kFloor + 2000, 1001);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().message(),
            "not enough usable disk space on /data: the transfer needs 1001 bytes and GPU Zorvane must leave 100 MiB "
            "free");
  EXPECT_EQ(reg.reserved(1), 1000u);
  // Same device: one total; another device: independent.
  {
    auto second = reserve_on(reg, kDev1, kFloor + 2000, 1000);
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(reg.reserved(1), 2000u);
    // This passes only because the 2000 bytes held on device 1 do not count for device 2.
    auto other = reserve_on(reg, kDev2, kFloor, 0);
    ASSERT_TRUE(other.ok());
    EXPECT_EQ(reg.reserved(2), 0u);
  }
  EXPECT_EQ(reg.reserved(1), 1000u);
  // A 0-byte reservation checks the floor plus everything reserved, and adds nothing.
  EXPECT_FALSE(reserve_on(reg, kDev1, kFloor + 999, 0).ok());
  EXPECT_TRUE(reserve_on(reg, kDev1, kFloor + 1000, 0).ok());
  EXPECT_EQ(reg.reserved(1), 1000u);
  // Saturating: a huge request never wraps into a small need.
  EXPECT_FALSE(reserve_on(reg, kDev1, std::numeric_limits<std::uint64_t>::max() - 1,
                          std::numeric_limits<std::uint64_t>::max())
                   .ok());
}

TEST(DiskReservation, ConsumptionAndRelease) {
  DiskReservationRegistry reg;
  auto r = reserve_on(reg, kDev1, kFloor * 10, 5000);
  ASSERT_TRUE(r.ok());
  r->consume(2000);
  EXPECT_EQ(r->bytes(), 3000u);
  EXPECT_EQ(reg.reserved(1), 3000u);
  r->consume(4000);  // more than held: stops at 0
  EXPECT_EQ(r->bytes(), 0u);
  EXPECT_EQ(reg.reserved(1), 0u);
  // A total that reaches 0 loses its entry instead of staying in the map as a zero.
  EXPECT_TRUE(reg.totals.lock()->empty());
  r->release();  // nothing more to subtract
  EXPECT_EQ(reg.reserved(1), 0u);

  // A moved guard releases once.
  auto a = reserve_on(reg, kDev1, kFloor * 10, 100);
  auto b = reserve_on(reg, kDev1, kFloor * 10, 50);
  ASSERT_TRUE(a.ok() && b.ok());
  {
    // The move hands over the 100 bytes and leaves the total at 150. The end of the block
    // subtracts them once, so b's 50 remain.
    DiskReservation moved = std::move(*a);
    EXPECT_EQ(reg.reserved(1), 150u);
  }
  EXPECT_EQ(reg.reserved(1), 50u);
  release_disk_reservation(*b);
  EXPECT_EQ(reg.reserved(1), 0u);
}

TEST(DiskReservation, PoisonedRegistry) {
  DiskReservationRegistry reg;
  auto held = reserve_on(reg, kDev1, kFloor * 10, 100);
  ASSERT_TRUE(held.ok());
  try {
    // The guard is destroyed while the exception unwinds, and that poisons the lock.
    auto g = reg.totals.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  auto refused = reserve_on(reg, kDev1, kFloor * 10, 1);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "disk reservation registry is unavailable");
  EXPECT_EQ(reg.reserved(1), 0u);
  held->release();  // does not fail, leaves the total as it was
  // Clearing the poison makes the total readable again. It is still 100, so the 0 seen above came
  // from the poison and not from the total.
  reg.totals.lock().clear_poison();
  EXPECT_EQ(reg.reserved(1), 100u);
}

TEST(DiskReservation, FilesystemOfRealPaths) {
  test::TempDir dir;
  auto key = disk_reservation_key(dir.path / "not" / "yet");
  ASSERT_TRUE(key);
  // The key names the nearest folder that exists, so a target can be checked before it is created.
  EXPECT_EQ(key->path, dir.path);
  EXPECT_EQ(disk_reservation_key("/")->path, fs::path("/"));
  EXPECT_FALSE(disk_reservation_key("relative-that-does-not-exist").has_value());
  EXPECT_TRUE(usable_disk_bytes(dir.path / "x").has_value());
  EXPECT_EQ(saturating_product(std::numeric_limits<std::uint64_t>::max() / 2, 4),
            std::numeric_limits<std::uint64_t>::max());

  auto none = reserve_disk_space("relative-that-does-not-exist/x", 1);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "cannot resolve filesystem for relative-that-does-not-exist/x");
  // Half the type's range does not overflow when the floor is added, so the refusal comes from the
  // lack of space.
  auto too_big = reserve_disk_space(dir.path / "x", std::numeric_limits<std::uint64_t>::max() / 2);
  ASSERT_FALSE(too_big.ok());
  EXPECT_EQ(too_big.error().kind, DiskReservationError::Kind::InsufficientSpace);
  EXPECT_EQ(too_big.error().path, dir.path);

  auto ok = reserve_disk_space(dir.path / "x", 1);
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  // This total is shared by the whole process, so only a lower bound can be checked.
  EXPECT_GE(reserved_disk_bytes(ok->device()), 1u);
  EXPECT_TRUE(check_reserved_space(*ok).ok());
  EXPECT_EQ(disk_reservation_error_into_io(too_big.error()).message(), too_big.error().message());
}
