// MSI boards' RGB controller at address 0x68, in two generations: the first is
// register-compatible and read back for an exact restore; the second (an ITE9 chip)
// needs a pause after every write, takes some colours as one 4-byte write and is
// not read back. One implementation serves both.
#pragma once

#include "rgb/controller.hpp"
#include "rgb/i2c_bus.hpp"

#include <chrono>
#include <cstdint>
#include <functional>

namespace gpuz::rgb {

inline constexpr std::uint8_t kMsiSnapshotTag = 0x33;
// How long the second generation needs after each write before it takes the next.
inline constexpr std::chrono::milliseconds kMsiV2WritePause{20};

// Register 0x22 must read (both generations).
RgbResult<void> identify_msi(I2cBus& bus, std::uint8_t address);

class MsiController final : public RgbController {
 public:
  using Pause = std::function<void(std::chrono::milliseconds)>;

  // `second_generation`: the ITE9 chip. `pause` waits between its writes; the
  // default sleeps the calling (blocking) thread, tests hand in a recorder.
  MsiController(I2cBusHandle bus, std::uint8_t address, bool second_generation, Pause pause = {});

  std::string_view vendor_key() const override { return "msi"; }
  std::string_view chip_name() const override { return second_ ? "MSI-ITE9 (v2)" : "MSI-GPU (v1)"; }
  unsigned zone_count() const override { return 1; }
  std::string_view restore_capability() const override { return second_ ? kRestoreOff : kRestoreExact; }
  RgbResult<void> set_static_color(std::uint32_t color) override;
  RgbResult<std::vector<std::uint8_t>> snapshot() override;
  RgbResult<void> restore(std::span<const std::uint8_t> snapshot) override;
  RgbResult<void> turn_off() override;
  std::vector<RgbEffectInfo> effects() const override;
  RgbResult<void> apply_effect(const ValidatedEffect& effect) override;

 private:
  RgbResult<void> write(std::uint8_t reg, std::uint8_t value, bool paced = true);
  RgbResult<void> write_colour4(std::uint8_t reg, std::uint32_t color);
  std::uint8_t open_register() const { return second_ ? 0x2E : 0x26; }

  I2cBusHandle bus_;
  std::uint8_t address_;
  bool second_;
  Pause pause_;
};

}  // namespace gpuz::rgb
