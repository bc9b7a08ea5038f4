// Colorful iGame boards: a packet-based RGB controller at address 0x61 that answers
// a handshake and takes colour frames protected by a 16-bit additive checksum. It is
// not read back; restore turns the lights off.
#pragma once

#include "rgb/controller.hpp"
#include "rgb/i2c_bus.hpp"

#include <array>
#include <cstdint>

namespace gpuz::rgb {

inline constexpr std::uint8_t kColorfulSnapshotTag = 0x61;

// The handshake [AA EF 81 02 1C 02]; the 4-byte reply must begin AA EF 81.
RgbResult<void> identify_colorful(I2cBus& bus, std::uint8_t address);

// The 11-byte colour frame: AA EF 12 03 01 FF R G B and the sum of those nine bytes,
// low byte first.
std::array<std::uint8_t, 11> colorful_frame(std::uint32_t color);

class ColorfulController final : public RgbController {
 public:
  ColorfulController(I2cBusHandle bus, std::uint8_t address);

  std::string_view vendor_key() const override { return "colorful"; }
  std::string_view chip_name() const override { return "Colorful iGame"; }
  unsigned zone_count() const override { return 1; }
  std::string_view restore_capability() const override { return kRestoreOff; }
  RgbResult<void> set_static_color(std::uint32_t color) override;
  RgbResult<std::vector<std::uint8_t>> snapshot() override;
  RgbResult<void> restore(std::span<const std::uint8_t> snapshot) override;
  RgbResult<void> turn_off() override;
  std::vector<RgbEffectInfo> effects() const override;
  RgbResult<void> apply_effect(const ValidatedEffect& effect) override;

 private:
  I2cBusHandle bus_;
  std::uint8_t address_;
};

}  // namespace gpuz::rgb
