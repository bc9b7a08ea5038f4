// The in-process door to the simulated I2C world (tests/fakes/i2c): an `I2cBus`
// double that runs each transfer against the world's emulated chips, and where the
// preloaded door ("libfake_i2c_dev.so") and its driver tool are built.
#pragma once

#include "i2c_world.hpp"
#include "node/led_effect.hpp"
#include "rgb/controller.hpp"
#include "rgb/i2c_bus.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace gpuz::test {

// One adapter of a shared world. Failures read exactly as the real bus's do.
class FakeI2cBus final : public rgb::I2cBus {
 public:
  FakeI2cBus(std::shared_ptr<fake_i2c::World> world, std::uint32_t adapter)
      : world_(std::move(world)), adapter_(adapter) {}

  rgb::RgbResult<void> write(std::uint8_t address, std::span<const std::uint8_t> bytes) override;
  rgb::RgbResult<std::vector<std::uint8_t>> read(std::uint8_t address, std::size_t n) override;
  rgb::RgbResult<std::vector<std::uint8_t>> write_read(std::uint8_t address, std::span<const std::uint8_t> bytes,
                                                       std::size_t n) override;

 private:
  rgb::RgbResult<std::vector<std::uint8_t>> run(std::vector<fake_i2c::Message> msgs);
  std::shared_ptr<fake_i2c::World> world_;
  std::uint32_t adapter_;
};

// What `open_i2c_bus` would give for adapter N of the world: the double, or the
// open error text the real call reports.
rgb::RgbResult<rgb::I2cBusHandle> open_fake_i2c_bus(std::shared_ptr<fake_i2c::World> world, std::uint32_t adapter);

// The transfers recorded on one adapter in the short text form ("w008020", "w81 r05", ...).
std::vector<std::string> transfer_texts(const fake_i2c::World& world, std::uint32_t adapter);

// A world with one adapter `bus` holding one emulated chip of `family` at `address`.
std::shared_ptr<fake_i2c::World> world_with(std::uint32_t bus, const std::string& family, std::uint8_t address);

// An effect applied as the LED module applies it: its colours checked against the
// controller's effect list first.
rgb::RgbResult<void> apply_checked(rgb::RgbController& c, LedEffectRequest r);

// Two colours the controller tests write.
inline const Rgb kA = {0x11, 0x22, 0x33};
inline const Rgb kB = {0x44, 0x55, 0x66};

std::string fake_i2c_dev_library();
// The LD_PRELOAD value that puts the stand-in bus into a program of this build. A
// program built with AddressSanitizer refuses to start unless the sanitizer's
// runtime is the first library loaded, so the runtime this test program runs with,
// when there is one, comes first.
std::string fake_i2c_dev_preload();
std::string i2c_driver_tool();

}  // namespace gpuz::test

// The transfer lists of two steps, one after the other.
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b);
