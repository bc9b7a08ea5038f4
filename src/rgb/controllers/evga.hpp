// EVGA boards of four generations: Pascal and Turing (registers, read back for an
// exact restore), Ampere (framed packets between an unlock and a commit) and GP102
// (registers behind a key, always at address 0x4A).
#pragma once

#include "rgb/controller.hpp"
#include "rgb/i2c_bus.hpp"

#include <cstdint>

namespace gpuz::rgb {

// One value per generation, and no two are alike, so a snapshot can be matched to the kind of
// controller that took it. A new tag must not reuse one of these, nor the Galax values 0x23 and
// 0x51 or the Fusion values 0x71, 0x72 and 0x75.
inline constexpr std::uint8_t kEvgaPascalSnapshotTag = 0xE1;
inline constexpr std::uint8_t kEvgaTuringSnapshotTag = 0xE2;
inline constexpr std::uint8_t kEvgaAmpereSnapshotTag = 0xE3;
inline constexpr std::uint8_t kEvgaGp102SnapshotTag = 0xE4;
// This is the one fixed address among the four; the other three controllers take theirs in the
// constructor.
inline constexpr std::uint8_t kEvgaGp102Address = 0x4A;

// Pascal and Turing: register 0x00 must read.
RgbResult<void> identify_evga_register(I2cBus& bus, std::uint8_t address);
// Ampere: a `write_read` of the byte 0xB1 must give exactly six bytes.
RgbResult<void> identify_evga_ampere(I2cBus& bus, std::uint8_t address);
// GP102: register 0x04 at the probed address must read 0x91 or 0x1F.
RgbResult<void> identify_evga_gp102(I2cBus& bus, std::uint8_t address);

// One object stands for one device: it keeps its own bus handle and the address it was built with.
// Because it reports kRestoreExact, snapshot() and restore() have to agree on the layout of the
// bytes, and a change to one needs the same change in the other.
class EvgaPascalController final : public RgbController {
 public:
  EvgaPascalController(I2cBusHandle bus, std::uint8_t address);
  // A string literal backs this view, so it stays valid even after the controller is destroyed.
  std::string_view vendor_key() const override { return "evga"; }
  std::string_view chip_name() const override { return "EVGA Pascal"; }
  unsigned zone_count() const override { return 1; }
  std::string_view restore_capability() const override { return kRestoreExact; }
  RgbResult<void> set_static_color(std::uint32_t color) override;
  RgbResult<std::vector<std::uint8_t>> snapshot() override;
  RgbResult<void> restore(std::span<const std::uint8_t> snapshot) override;
  RgbResult<void> turn_off() override;
  std::vector<RgbEffectInfo> effects() const override;
  // Takes a ValidatedEffect rather than a raw request, so checking the request belongs before this
  // call.
  RgbResult<void> apply_effect(const ValidatedEffect& effect) override;

 private:
  // Colour and mode travel together through this one helper, so a caller can't pass one without
  // deciding on the other.
  RgbResult<void> colour_and_mode(std::uint32_t color, std::uint8_t mode);
  I2cBusHandle bus_;
  std::uint8_t address_;
};

// Unlike the Pascal class, this one has an unlock() and lock() pair around its registers, and
// effects that take two colours and a timing.
class EvgaTuringController final : public RgbController {
 public:
  EvgaTuringController(I2cBusHandle bus, std::uint8_t address);
  std::string_view vendor_key() const override { return "evga"; }
  std::string_view chip_name() const override { return "EVGA Turing"; }
  unsigned zone_count() const override { return 1; }
  std::string_view restore_capability() const override { return kRestoreExact; }
  RgbResult<void> set_static_color(std::uint32_t color) override;
  RgbResult<std::vector<std::uint8_t>> snapshot() override;
  RgbResult<void> restore(std::span<const std::uint8_t> snapshot) override;
  RgbResult<void> turn_off() override;
  std::vector<RgbEffectInfo> effects() const override;
  RgbResult<void> apply_effect(const ValidatedEffect& effect) override;

  // The timing written for an effect, in units of 10: breathing and flashing.
  static std::uint16_t breathing_timing(std::uint8_t speed);
  // Static, so a timing can be worked out without a device. The result has 16 bits while write()
  // takes one byte, so a timing above 255 can't go out in a single write() call.
  static std::uint16_t flashing_timing(std::uint8_t speed);

 private:
  RgbResult<void> write(std::uint8_t reg, std::uint8_t value);
  RgbResult<void> unlock();
  RgbResult<void> lock();
  // An empty `timing` is a legal argument and differs from a timing of zero; modes without a tempo
  // can pass std::nullopt.
  RgbResult<void> program(std::uint8_t mode, std::uint32_t a, std::uint32_t b, std::uint8_t brightness,
                          std::optional<std::uint16_t> timing, bool flashing);
  I2cBusHandle bus_;
  std::uint8_t address_;
};

// Reports kRestoreOff, so callers must not expect restore() to bring the earlier lighting back,
// although snapshot() still has to be provided for the common interface.
class EvgaAmpereController final : public RgbController {
 public:
  EvgaAmpereController(I2cBusHandle bus, std::uint8_t address);
  std::string_view vendor_key() const override { return "evga"; }
  std::string_view chip_name() const override { return "EVGA Ampere"; }
  unsigned zone_count() const override { return 1; }
  std::string_view restore_capability() const override { return kRestoreOff; }
  RgbResult<void> set_static_color(std::uint32_t color) override;
  RgbResult<std::vector<std::uint8_t>> snapshot() override;
  RgbResult<void> restore(std::span<const std::uint8_t> snapshot) override;
  RgbResult<void> turn_off() override;
  std::vector<RgbEffectInfo> effects() const override;
  RgbResult<void> apply_effect(const ValidatedEffect& effect) override;

 private:
  // Takes a span, so frames of different lengths can share this path.
  RgbResult<void> send(std::span<const std::uint8_t> bytes);
  RgbResult<void> unlock();
  // The mode is an argument of the commit, not of unlock() or send(), so it has to be known by the
  // end of the sequence.
  RgbResult<void> commit(std::uint8_t mode);
  I2cBusHandle bus_;
  std::uint8_t address_;
};

class EvgaGp102Controller final : public RgbController {
 public:
  // There is no address parameter and no address field, which is why this class stores only the
  // bus handle. `explicit` keeps a bare handle from turning into a controller by accident.
  explicit EvgaGp102Controller(I2cBusHandle bus);
  std::string_view vendor_key() const override { return "evga"; }
  std::string_view chip_name() const override { return "EVGA GP102"; }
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
};

}  // namespace gpuz::rgb
