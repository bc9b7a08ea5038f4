// The ENE 6K5-series RGB chips of ASUS boards. The chip has a 16-bit register space
// reached through a small command protocol, describes itself (a name and a 64-byte
// configuration table), keeps separate colour banks for direct colour and for
// effects, and can be read back, so its snapshot restores the exact previous state.
#pragma once

#include "rgb/controller.hpp"
#include "rgb/i2c_bus.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace gpuz::rgb {

inline constexpr std::uint8_t kEneSnapshotTag = 0xE0;

// Registers of the chip.
inline constexpr std::uint16_t kEneNameRegister = 0x1000;    // 16 bytes, zero-padded
inline constexpr std::uint16_t kEneConfigRegister = 0x1C00;  // 64 bytes
inline constexpr std::uint16_t kEneDirectSwitch = 0x8020;    // 1 direct colours shown, 0 effect
inline constexpr std::uint16_t kEneMode = 0x8021;
inline constexpr std::uint16_t kEneSpeed = 0x8022;           // 0 fastest .. 4
inline constexpr std::uint16_t kEneDirection = 0x8023;       // 0 left, 1 right
inline constexpr std::uint16_t kEneApply = 0x80A0;           // written 1 after every change

// What identification learned of one chip.
struct EneChipLayout {
  std::string name;  // empty when the chip's name is not UTF-8
  unsigned zones = 1;
  std::uint16_t direct_base = 0x8000;
  std::uint16_t effect_base = 0x8010;
  // The LED count the chip reported when the layout drives fewer zones than that.
  std::optional<unsigned> capped_from;
  bool operator==(const EneChipLayout&) const = default;
};

// The layout of a chip whose name no row knows: its colour banks lie just below
// the control registers (direct switch, mode, speed, direction at 0x8020..0x8023),
// so no more zones than fit below them are driven.
inline constexpr unsigned kEneFallbackMaxZones = 5;

// The zone count and colour banks for a chip name and its configuration table.
EneChipLayout ene_layout_for(const std::string& name, std::span<const std::uint8_t, 64> config);

// The identification transaction: registers 0xA0..0xAF must read 0..15 (plain
// one-byte register reads), then the name and the configuration table are read one
// register at a time. Any failed read or mismatch rejects the chip.
RgbResult<EneChipLayout> identify_ene(I2cBus& bus, std::uint8_t address);

class EneController final : public RgbController {
 public:
  EneController(I2cBusHandle bus, std::uint8_t address, EneChipLayout layout);

  std::string_view vendor_key() const override { return "asus-ene"; }
  std::string_view chip_name() const override { return "ENE-6K5xx"; }
  unsigned zone_count() const override { return layout_.zones; }
  std::optional<std::string> limitation() const override;
  std::string_view restore_capability() const override { return kRestoreExact; }
  RgbResult<void> set_static_color(std::uint32_t color) override;
  RgbResult<std::vector<std::uint8_t>> snapshot() override;
  RgbResult<void> restore(std::span<const std::uint8_t> snapshot) override;
  RgbResult<void> turn_off() override;
  std::vector<RgbEffectInfo> effects() const override;
  RgbResult<void> apply_effect(const ValidatedEffect& effect) override;

  const EneChipLayout& layout() const { return layout_; }

 private:
  RgbResult<std::uint8_t> read_reg(std::uint16_t reg);
  RgbResult<void> write_reg(std::uint16_t reg, std::uint8_t value);
  RgbResult<void> write_colour(std::uint16_t reg, std::uint8_t c0, std::uint8_t c1, std::uint8_t c2);
  RgbResult<void> write_colour_bank(std::uint16_t base, std::uint32_t color);
  RgbResult<void> read_bank(std::uint16_t base, std::vector<std::uint8_t>& into);

  I2cBusHandle bus_;
  std::uint8_t address_;
  EneChipLayout layout_;
  bool direct_mode_ = false;
};

// The speed register value for a request speed 0..100 (above 100 counts as 100):
// 100 gives 0 (fastest), 0 gives 4.
std::uint8_t ene_speed_value(std::uint8_t speed);

}  // namespace gpuz::rgb
