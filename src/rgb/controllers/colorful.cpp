/*
 * Drives the chip with whole frames instead of registers: a handshake identifies it, and one
 * 11-byte frame sets a steady colour. Both the only effect and turning off end in that frame. The
 * light state is not read back, so a snapshot is just the tag and restoring it turns the lights
 * off.
 */
#include "rgb/controllers/colorful.hpp"

#include <fmt/format.h>

namespace gpuz::rgb {

RgbResult<void> identify_colorful(I2cBus& bus, std::uint8_t address) {
  const std::uint8_t hello[] = {0xAA, 0xEF, 0x81, 0x02, 0x1C, 0x02};
  if (auto r = bus.write(address, hello); !r) return r;
  // Four bytes are requested but three are compared: they must repeat the AA EF 81 that opened the
  // handshake.
  auto reply = bus.read(address, 4);
  if (!reply) return Err{std::move(reply).error()};
  const auto& b = *reply;
  if (b.size() < 3 || b[0] != 0xAA || b[1] != 0xEF || b[2] != 0x81) {
    return Err{RgbError::unsupported(
        fmt::format("Colorful handshake reply begins {:02X} {:02X} {:02X}", b.at(0), b.at(1), b.at(2)))};
  }
  return {};
}

std::array<std::uint8_t, 11> colorful_frame(std::uint32_t c) {
  std::array<std::uint8_t, 11> f = {0xAA, 0xEF, 0x12, 0x03, 0x01, 0xFF, red_of(c), green_of(c), blue_of(c), 0, 0};
  // The last two bytes hold the sum of the first nine, low byte first. For black that is 170 + 239
  // + 18 + 3 + 1 + 255 = 686 = 0x02AE, sent as AE 02. The sum needs 16 bits because it already
  // exceeds 255 without any colour.
  std::uint16_t sum = 0;
  for (std::size_t i = 0; i < 9; ++i) sum = static_cast<std::uint16_t>(sum + f[i]);
  f[9] = static_cast<std::uint8_t>(sum & 0xFF);
  f[10] = static_cast<std::uint8_t>(sum >> 8);
  return f;
}

ColorfulController::ColorfulController(I2cBusHandle bus, std::uint8_t address)
    : bus_(std::move(bus)), address_(address) {}

RgbResult<void> ColorfulController::set_static_color(std::uint32_t color) {
  const auto frame = colorful_frame(color);
  return bus_->write(address_, frame);
}

RgbResult<void> ColorfulController::turn_off() { return set_static_color(0); }

std::vector<RgbEffectInfo> ColorfulController::effects() const {
  return {RgbEffectInfo{"direct", "Direct", 1, 1, false, false, false}};
}

RgbResult<void> ColorfulController::apply_effect(const ValidatedEffect& effect) {
  if (effect.request.effect != "direct" || effect.form != EffectParameterForm::None) {
    return Err{unexpected_parameter_form(effect.request.effect, effect.form)};
  }
  return set_static_color(color_at(effect.request.colors, 0));
}

RgbResult<std::vector<std::uint8_t>> ColorfulController::snapshot() {
  return snapshot_with_tag(kColorfulSnapshotTag, {});
}

RgbResult<void> ColorfulController::restore(std::span<const std::uint8_t> snapshot) {
  // The tag is checked first, so a snapshot from another driver is refused before the lights are
  // touched.
  if (auto s = check_snapshot_tag(snapshot, kColorfulSnapshotTag); !s) return Err{std::move(s).error()};
  return turn_off();
}

}  // namespace gpuz::rgb
