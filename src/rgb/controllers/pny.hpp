// The PNY-family RGB controllers: PNY/Palit Turing-Ada (register writes), PNY
// Lovelace (8-byte packets for three zones) and PNY ARGB Epic-X (per-LED packets
// for its zones). None is read back; restore turns the lights off.
#pragma once

#include "rgb/controller.hpp"
#include "rgb/i2c_bus.hpp"

#include <cstdint>

namespace gpuz::rgb {

// The tags must stay distinct, because the tag is what lets restore refuse a snapshot taken from
// another controller type. Changing a value makes snapshots already stored under the old one fail
// that check.
inline constexpr std::uint8_t kPnyTuringAdaSnapshotTag = 0x9E;
inline constexpr std::uint8_t kPnyLovelaceSnapshotTag = 0x60;
inline constexpr std::uint8_t kPnyEpicXSnapshotTag = 0x5E;

// Register 0x00 must read (the same check for all three).
RgbResult<void> identify_pny(I2cBus& bus, std::uint8_t address);

// Talks to the chip in single register writes. A change of colour or effect is therefore a
// sequence that can stop halfway on a bus error.
class PnyTuringAdaController final : public RgbController {
 public:
  PnyTuringAdaController(I2cBusHandle bus, std::uint8_t address);
  std::string_view vendor_key() const override { return "pny"; }
  std::string_view chip_name() const override { return "PNY/Palit Turing-Ada"; }
  unsigned zone_count() const override { return 1; }
  std::string_view restore_capability() const override { return kRestoreOff; }
  RgbResult<void> set_static_color(std::uint32_t color) override;
  RgbResult<std::vector<std::uint8_t>> snapshot() override;
  RgbResult<void> restore(std::span<const std::uint8_t> snapshot) override;
  RgbResult<void> turn_off() override;
  std::vector<RgbEffectInfo> effects() const override;
  RgbResult<void> apply_effect(const ValidatedEffect& effect) override;

 private:
  // Shared by set_static_color and the static effect; brightness is a percentage from 0 to 100,
  // not a byte scale.
  RgbResult<void> static_colour(std::uint32_t color, std::uint8_t brightness);
  I2cBusHandle bus_;
  std::uint8_t address_;
};

// Sends 8-byte packets: a static colour takes one per zone, while an effect or switching off takes
// a single packet.
class PnyLovelaceController final : public RgbController {
 public:
  PnyLovelaceController(I2cBusHandle bus, std::uint8_t address);
  std::string_view vendor_key() const override { return "pny"; }
  std::string_view chip_name() const override { return "PNY Lovelace"; }
  // Must agree with the zone loop in set_static_color, which counts from 0 to 2.
  unsigned zone_count() const override { return 3; }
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

// Addresses zones by code (0x04, 0x02 and optionally 0x0F) and has two ways to drive them: LED by
// LED for a solid colour, or one mode packet per zone for an animated effect.
class PnyEpicXController final : public RgbController {
 public:
  // `fourth_zone`: the board has the extra zone 0x0F and two more LEDs in zone 0x02.
  PnyEpicXController(I2cBusHandle bus, std::uint8_t address, bool fourth_zone);
  std::string_view vendor_key() const override { return "pny"; }
  std::string_view chip_name() const override { return "PNY ARGB Epic-X"; }
  unsigned zone_count() const override { return fourth_zone_ ? 4 : 3; }
  std::string_view restore_capability() const override { return kRestoreOff; }
  RgbResult<void> set_static_color(std::uint32_t color) override;
  RgbResult<std::vector<std::uint8_t>> snapshot() override;
  RgbResult<void> restore(std::span<const std::uint8_t> snapshot) override;
  RgbResult<void> turn_off() override;
  std::vector<RgbEffectInfo> effects() const override;
  RgbResult<void> apply_effect(const ValidatedEffect& effect) override;

 private:
  // Paints the first `leds` LEDs of one zone in a single colour; the count comes from the caller
  // because the chip is not asked for it.
  RgbResult<void> zone_leds(std::uint8_t zone, unsigned leds, std::uint32_t color);
  // Speed and brightness are raw packet bytes here, so callers convert from percentages first.
  RgbResult<void> program(std::uint8_t mode, std::uint8_t speed, std::uint8_t brightness);
  I2cBusHandle bus_;
  std::uint8_t address_;
  // Fixed at construction; it decides whether zone 0x0F is written and whether zone 0x02 gets 19
  // or 17 LEDs.
  bool fourth_zone_;
};

}  // namespace gpuz::rgb
