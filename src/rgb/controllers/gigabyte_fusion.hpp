// Gigabyte boards' RGB Fusion controllers in three generations: Fusion v1 (one zone,
// every byte its own write), Fusion 2 (five zones, 8-byte packets) and Fusion 2
// Blackwell (six zones, 64-byte packets). None is read back; restore turns the
// lights off.
#pragma once

#include "rgb/controller.hpp"
#include "rgb/i2c_bus.hpp"

#include <cstdint>

namespace gpuz::rgb {

inline constexpr std::uint8_t kFusionV1SnapshotTag = 0x71;
inline constexpr std::uint8_t kFusion2SnapshotTag = 0x72;
inline constexpr std::uint8_t kFusion2BlackwellSnapshotTag = 0x75;

// [AB] must be taken; three [00] follow whatever they give; at 0x48 that is enough,
// elsewhere two one-byte reads must give AB and then 10, 11, 12 or 14.
RgbResult<void> identify_fusion_v1(I2cBus& bus, std::uint8_t address);
// [AB 00 00 00 00 00 00 00], then a 4-byte read beginning AB.
RgbResult<void> identify_fusion2(I2cBus& bus, std::uint8_t address);
// 64 bytes [10 01 00...], then a 4-byte read beginning 01 01 01.
RgbResult<void> identify_fusion2_blackwell(I2cBus& bus, std::uint8_t address);

class FusionV1Controller final : public RgbController {
 public:
  FusionV1Controller(I2cBusHandle bus, std::uint8_t address);
  std::string_view vendor_key() const override { return "gigabyte-fusion"; }
  std::string_view chip_name() const override { return "Gigabyte Fusion v1"; }
  unsigned zone_count() const override { return 1; }
  std::string_view restore_capability() const override { return kRestoreOff; }
  RgbResult<void> set_static_color(std::uint32_t color) override;
  RgbResult<std::vector<std::uint8_t>> snapshot() override;
  RgbResult<void> restore(std::span<const std::uint8_t> snapshot) override;
  RgbResult<void> turn_off() override;
  std::vector<RgbEffectInfo> effects() const override;
  RgbResult<void> apply_effect(const ValidatedEffect& effect) override;

 private:
  RgbResult<void> send(const std::uint8_t (&sequence)[4]);
  I2cBusHandle bus_;
  std::uint8_t address_;
};

class Fusion2Controller final : public RgbController {
 public:
  Fusion2Controller(I2cBusHandle bus, std::uint8_t address);
  std::string_view vendor_key() const override { return "gigabyte-fusion"; }
  std::string_view chip_name() const override { return "Gigabyte Fusion 2"; }
  unsigned zone_count() const override { return 5; }
  std::string_view restore_capability() const override { return kRestoreOff; }
  RgbResult<void> set_static_color(std::uint32_t color) override;
  RgbResult<std::vector<std::uint8_t>> snapshot() override;
  RgbResult<void> restore(std::span<const std::uint8_t> snapshot) override;
  RgbResult<void> turn_off() override;
  std::vector<RgbEffectInfo> effects() const override;
  RgbResult<void> apply_effect(const ValidatedEffect& effect) override;

 private:
  enum class Colours { Zone, None, Pairs };
  RgbResult<void> program(std::uint8_t mode, std::uint8_t speed, std::uint8_t brightness, std::uint8_t extra,
                          Colours colours, const std::vector<Rgb>& request_colours, std::uint32_t colour);
  I2cBusHandle bus_;
  std::uint8_t address_;
};

class Fusion2BlackwellController final : public RgbController {
 public:
  Fusion2BlackwellController(I2cBusHandle bus, std::uint8_t address);
  std::string_view vendor_key() const override { return "gigabyte-fusion"; }
  std::string_view chip_name() const override { return "Gigabyte Fusion 2 Blackwell"; }
  unsigned zone_count() const override { return 6; }
  std::string_view restore_capability() const override { return kRestoreOff; }
  RgbResult<void> set_static_color(std::uint32_t color) override;
  RgbResult<std::vector<std::uint8_t>> snapshot() override;
  RgbResult<void> restore(std::span<const std::uint8_t> snapshot) override;
  RgbResult<void> turn_off() override;
  std::vector<RgbEffectInfo> effects() const override;
  RgbResult<void> apply_effect(const ValidatedEffect& effect) override;

 private:
  RgbResult<void> program(std::uint8_t first, std::uint8_t mode, std::uint8_t speed, std::uint8_t brightness,
                          std::uint32_t colour);
  I2cBusHandle bus_;
  std::uint8_t address_;
};

}  // namespace gpuz::rgb
