// The older ASUS RGB chip driven through a handful of one-byte registers (red,
// green, blue, mode) at address 0x29 or 0x2A; it identifies itself with the value
// 0x1589 in registers 0x20 (high byte) and 0x21 (low byte).
#pragma once

#include "rgb/controller.hpp"
#include "rgb/i2c_bus.hpp"

#include <cstdint>

namespace gpuz::rgb {

inline constexpr std::uint8_t kAuraSnapshotTag = 0xA0;
inline constexpr std::uint16_t kAuraMagic = 0x1589;

inline constexpr std::uint8_t kAuraRed = 0x04;
inline constexpr std::uint8_t kAuraGreen = 0x05;
inline constexpr std::uint8_t kAuraBlue = 0x06;
inline constexpr std::uint8_t kAuraMode = 0x07;  // 1 static, 2 breathing, 3 flashing, 4 spectrum cycle
inline constexpr std::uint8_t kAuraMagicHigh = 0x20;
inline constexpr std::uint8_t kAuraMagicLow = 0x21;

// Reads the two identification registers; the chip is accepted when they hold 0x1589.
RgbResult<void> identify_aura_direct(I2cBus& bus, std::uint8_t address);

class AuraDirectController final : public RgbController {
 public:
  AuraDirectController(I2cBusHandle bus, std::uint8_t address);

  std::string_view vendor_key() const override { return "asus-aura"; }
  std::string_view chip_name() const override { return "ENE/ITE (Aura direct)"; }
  unsigned zone_count() const override { return 1; }
  std::string_view restore_capability() const override { return kRestoreExact; }
  RgbResult<void> set_static_color(std::uint32_t color) override;
  RgbResult<std::vector<std::uint8_t>> snapshot() override;
  RgbResult<void> restore(std::span<const std::uint8_t> snapshot) override;
  RgbResult<void> turn_off() override;
  std::vector<RgbEffectInfo> effects() const override;
  RgbResult<void> apply_effect(const ValidatedEffect& effect) override;

 private:
  RgbResult<void> write_colour_and_mode(std::uint32_t color, std::uint8_t mode);

  I2cBusHandle bus_;
  std::uint8_t address_;
};

}  // namespace gpuz::rgb
