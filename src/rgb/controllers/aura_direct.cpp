/*
 * Drives the chip through single-byte register reads and writes on a bus the controller holds. An
 * effect key is looked up in a constant table for its mode value, and colour changes go through
 * one helper that writes the three channels and then the mode. Snapshot and restore use the same
 * four registers in the same order. Every sequence stops at the first bus error and returns it,
 * without undoing earlier writes.
 */
#include "rgb/controllers/aura_direct.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace gpuz::rgb {

namespace {

struct AuraEffect {
  RgbEffectInfo info;
  std::uint8_t mode;  // written to the mode register
};

// "off", "direct" and "static" share mode 1, so "off" differs only in being written as black. No
// row takes a parameter, which is why apply_effect accepts only the form None.
constexpr std::array<AuraEffect, 6> kEffects = {{
    {{"off", "Off", 0, 0, false, false, false}, 1},
    {{"direct", "Direct", 1, 1, false, false, false}, 1},
    {{"static", "Static", 1, 1, false, false, false}, 1},
    {{"breathing", "Breathing", 1, 1, false, false, false}, 2},
    {{"flashing", "Flashing", 1, 1, false, false, false}, 3},
    {{"spectrum-cycle", "Spectrum Cycle", 0, 0, false, false, false}, 4},
}};

}  // namespace

RgbResult<void> identify_aura_direct(I2cBus& bus, std::uint8_t address) {
  auto high = read_register(bus, address, kAuraMagicHigh);
  if (!high) return Err{std::move(high).error()};
  auto low = read_register(bus, address, kAuraMagicLow);
  if (!low) return Err{std::move(low).error()};
  // The bytes 0x15 and 0x89 give 21 * 256 + 137 = 5513, which is 0x1589.
  const unsigned magic = unsigned{*high} * 256 + *low;
  if (magic != kAuraMagic) {
    return Err{RgbError::unsupported(fmt::format("Aura identification reads 0x{:04X}, expected 0x{:04X}", magic, kAuraMagic))};
  }
  return {};
}

AuraDirectController::AuraDirectController(I2cBusHandle bus, std::uint8_t address)
    : bus_(std::move(bus)), address_(address) {}

// The mode goes last, so a new mode is selected only once its colour is in place. If a channel
// write fails, the old mode stays but earlier channels may already have changed.
RgbResult<void> AuraDirectController::write_colour_and_mode(std::uint32_t color, std::uint8_t mode) {
  if (auto r = write_register(*bus_, address_, kAuraRed, red_of(color)); !r) return r;
  if (auto r = write_register(*bus_, address_, kAuraGreen, green_of(color)); !r) return r;
  if (auto r = write_register(*bus_, address_, kAuraBlue, blue_of(color)); !r) return r;
  return write_register(*bus_, address_, kAuraMode, mode);
}

RgbResult<void> AuraDirectController::set_static_color(std::uint32_t color) { return write_colour_and_mode(color, 1); }

// Off is steady black: it overwrites both colour and mode, so bringing the lights back needs a
// snapshot taken beforehand.
RgbResult<void> AuraDirectController::turn_off() { return set_static_color(0); }

std::vector<RgbEffectInfo> AuraDirectController::effects() const {
  std::vector<RgbEffectInfo> out;
  for (const auto& e : kEffects) out.push_back(e.info);
  return out;
}

RgbResult<void> AuraDirectController::apply_effect(const ValidatedEffect& effect) {
  const std::string& key = effect.request.effect;
  const auto it = std::find_if(kEffects.begin(), kEffects.end(), [&](const AuraEffect& e) { return e.info.key == key; });
  if (it == kEffects.end() || effect.form != EffectParameterForm::None) {
    return Err{unexpected_parameter_form(key, effect.form)};
  }
  if (key == "off") return turn_off();
  // The chip cycles through its own colours; the colour registers stay as they are.
  if (key == "spectrum-cycle") return write_register(*bus_, address_, kAuraMode, it->mode);
  // The check guarantees one colour for the effects that get here; if the list were empty,
  // color_at would give black.
  return write_colour_and_mode(color_at(effect.request.colors, 0), it->mode);
}

RgbResult<std::vector<std::uint8_t>> AuraDirectController::snapshot() {
  std::vector<std::uint8_t> state;
  // This order is the snapshot layout that restore relies on. Steady full red is saved as A0 FF 00
  // 00 01, the tag first.
  for (std::uint8_t reg : {kAuraRed, kAuraGreen, kAuraBlue, kAuraMode}) {
    auto v = read_register(*bus_, address_, reg);
    if (!v) return Err{std::move(v).error()};
    state.push_back(*v);
  }
  return snapshot_with_tag(kAuraSnapshotTag, state);
}

RgbResult<void> AuraDirectController::restore(std::span<const std::uint8_t> snapshot) {
  auto state = check_snapshot_tag(snapshot, kAuraSnapshotTag);
  if (!state) return Err{std::move(state).error()};
  const std::span<const std::uint8_t> s = *state;
  // Checked before the first write, so a short snapshot changes no register. Bytes past the fourth
  // are ignored.
  if (s.size() < 4) return Err{RgbError::unsupported("Aura snapshot too short")};
  const std::uint8_t regs[4] = {kAuraRed, kAuraGreen, kAuraBlue, kAuraMode};
  for (std::size_t i = 0; i < 4; ++i) {
    if (auto r = write_register(*bus_, address_, regs[i], s[i]); !r) return r;
  }
  return {};
}

}  // namespace gpuz::rgb
