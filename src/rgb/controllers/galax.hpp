// Galax and KFA2 boards: a register-based RGB controller in two generations, v1 at
// address 0x23 and v2 at 0x51, both read back for an exact restore.
#pragma once

#include "rgb/controller.hpp"
#include "rgb/i2c_bus.hpp"

#include <cstdint>

namespace gpuz::rgb {

inline constexpr std::uint8_t kGalaxV1SnapshotTag = 0x23;
inline constexpr std::uint8_t kGalaxV2SnapshotTag = 0x51;

// Register 0x00 must read 0x30 or 0x27 (v1), 0x80 (v2).
RgbResult<void> identify_galax_v1(I2cBus& bus, std::uint8_t address);
RgbResult<void> identify_galax_v2(I2cBus& bus, std::uint8_t address);

class GalaxController final : public RgbController {
 public:
  enum class Generation { V1, V2 };
  GalaxController(I2cBusHandle bus, std::uint8_t address, Generation generation);

  std::string_view vendor_key() const override { return "galax"; }
  std::string_view chip_name() const override;
  unsigned zone_count() const override { return 1; }
  std::string_view restore_capability() const override { return kRestoreExact; }
  RgbResult<void> set_static_color(std::uint32_t color) override;
  RgbResult<std::vector<std::uint8_t>> snapshot() override;
  RgbResult<void> restore(std::span<const std::uint8_t> snapshot) override;
  RgbResult<void> turn_off() override;
  std::vector<RgbEffectInfo> effects() const override;
  RgbResult<void> apply_effect(const ValidatedEffect& effect) override;

 private:
  RgbResult<void> write_all(std::span<const std::pair<std::uint8_t, std::uint8_t>> writes);

  I2cBusHandle bus_;
  std::uint8_t address_;
  Generation generation_;
};

}  // namespace gpuz::rgb
