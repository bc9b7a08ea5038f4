/*
 * Puts a simulated `fake_i2c::World` behind the RGB code's bus interface. Each bus operation
 * becomes a list of messages that `run` hands to the world, and a non-zero errno comes back as an
 * `RgbError`. The world is shared, so a test can keep its pointer and read the recorded transfers
 * after the bus has used them. The remaining helpers locate the preload library and tool, and set
 * up devices and effects.
 */
#include "support/gpu/fake_i2c.hpp"

#include "base/io_error.hpp"
#include "family_devices.hpp"
#include "support/build_paths.hpp"

#include <fmt/format.h>

#include <system_error>

#include <link.h>

namespace gpuz::test {

namespace {

// The path of the AddressSanitizer runtime loaded into this process; empty when
// the build is not sanitized.
std::string loaded_sanitizer_runtime() {
  std::string found;
  // A non-zero return from the callback ends the walk, so the first match is kept; 0 moves on to
  // the next loaded object.
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* out) {
        std::string_view name = info->dlpi_name ? info->dlpi_name : "";
        if (name.find("/libasan.so") == std::string_view::npos) return 0;
        *static_cast<std::string*>(out) = std::string(name);
        return 1;
      },
      &found);
  return found;
}

}  // namespace

// `msgs` must not be empty, because the last message decides the result: its bytes if it is a
// read, otherwise an empty vector.
rgb::RgbResult<std::vector<std::uint8_t>> FakeI2cBus::run(std::vector<fake_i2c::Message> msgs) {
  if (const int e = world_->transfer(adapter_, msgs); e != 0) {
    return Err(rgb::RgbError::i2c(fmt::format("I2C_RDWR ioctl failed: {}", errno_text(e))));
  }
  return msgs.back().read ? msgs.back().bytes : std::vector<std::uint8_t>{};
}

rgb::RgbResult<void> FakeI2cBus::write(std::uint8_t address, std::span<const std::uint8_t> bytes) {
  auto r = run({fake_i2c::Message{address, false, {bytes.begin(), bytes.end()}}});
  if (!r) return Err(std::move(r).error());
  return {};
}

rgb::RgbResult<std::vector<std::uint8_t>> FakeI2cBus::read(std::uint8_t address, std::size_t n) {
  // The zero-filled buffer carries the requested length: `n` = 4 asks for four bytes.
  return run({fake_i2c::Message{address, true, std::vector<std::uint8_t>(n, 0)}});
}

rgb::RgbResult<std::vector<std::uint8_t>> FakeI2cBus::write_read(std::uint8_t address,
                                                                 std::span<const std::uint8_t> bytes, std::size_t n) {
  // Both messages go in one transfer, so the write that selects what to read and the read itself
  // are recorded together.
  return run({fake_i2c::Message{address, false, {bytes.begin(), bytes.end()}},
              fake_i2c::Message{address, true, std::vector<std::uint8_t>(n, 0)}});
}

rgb::RgbResult<rgb::I2cBusHandle> open_fake_i2c_bus(std::shared_ptr<fake_i2c::World> world, std::uint32_t adapter) {
  // An adapter set to fail stops here, before any bus object exists.
  if (const int e = world->open_errno(adapter); e != 0) {
    return Err(rgb::RgbError::i2c(fmt::format("open /dev/i2c-{}: {}", adapter, errno_text(e))));
  }
  return rgb::I2cBusHandle(std::make_unique<FakeI2cBus>(std::move(world), adapter));
}

std::vector<std::string> transfer_texts(const fake_i2c::World& world, std::uint32_t adapter) {
  std::vector<std::string> out;
  for (const auto& t : world.record()) {
    if (t.bus == adapter) out.push_back(fake_i2c::transfer_text(t));
  }
  return out;
}

std::string fake_i2c_dev_library() { return gpuz::test::binary_dir() + "/tests/fakes/i2c/libfake_i2c_dev.so"; }

std::string fake_i2c_dev_preload() {
  // The sanitizer runtime has to come first among the preloaded libraries, or it aborts the
  // process at startup.
  const std::string runtime = loaded_sanitizer_runtime();
  return runtime.empty() ? fake_i2c_dev_library() : runtime + ":" + fake_i2c_dev_library();
}

std::string i2c_driver_tool() { return gpuz::test::binary_dir() + "/tests/fakes/i2c/i2c_driver_tool"; }

std::shared_ptr<fake_i2c::World> world_with(std::uint32_t bus, const std::string& family, std::uint8_t address) {
  auto w = std::make_shared<fake_i2c::World>();
  w->add_adapter(bus).devices[address] = fake_i2c::make_family_device(family);
  return w;
}

rgb::RgbResult<void> apply_checked(rgb::RgbController& c, LedEffectRequest r) {
  // A request that fails the check never reaches the controller; one that passes is applied in the
  // form the check returned.
  auto v = rgb::check_effect_colors(r, c.effects());
  if (!v) return Err(v.error());
  return c.apply_effect(*v);
}

}  // namespace gpuz::test

// `a` is taken by value, so appending leaves the caller's left operand unchanged: {"x"} + {"y",
// "z"} gives {"x", "y", "z"}.
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
