/*
 * Drives Galax boards through single-byte register writes, with the generation chosen at
 * construction deciding which registers, effect table and snapshot tag apply. Colours go to 0x02
 * to 0x04 in both generations, while the mode registers differ. An effect is looked up in a
 * constant table, its colour, speed and brightness are written first, and its own two writes come
 * last. Snapshots read a fixed register list, and restore writes the same list back in the same
 * order. A failed bus access ends the operation and is returned to the caller.
 */
#include "rgb/controllers/galax.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace gpuz::rgb {

namespace {

using Write = std::pair<std::uint8_t, std::uint8_t>;

// Ties what the caller is shown (`info`) to the parameter form a request must have and to the two
// register writes that select the effect.
struct GalaxEffect {
  RgbEffectInfo info;
  EffectParameterForm form;
  std::array<Write, 2> writes;  // the effect's own writes, after colour, speed and brightness
};

// Rainbow and Cycle Breathing share 0x84 in register 0x05 and differ only in 0x06, so both writes
// are needed to tell them apart. The Static pair matches what set_static_color() writes.
constexpr std::array<GalaxEffect, 4> kGalaxV1Effects = {{
    {{"static", "Static", 1, 1, false, false, false}, EffectParameterForm::None, {{{0x05, 0x00}, {0x06, 0x01}}}},
    {{"breathing", "Breathing", 1, 1, false, false, false}, EffectParameterForm::None, {{{0x05, 0x04}, {0x06, 0x00}}}},
    {{"rainbow", "Rainbow", 0, 0, false, false, false}, EffectParameterForm::None, {{{0x05, 0x84}, {0x06, 0x02}}}},
    {{"cycle-breathing", "Cycle Breathing", 0, 0, false, false, false}, EffectParameterForm::None,
     {{{0x05, 0x84}, {0x06, 0x40}}}},
}};

// Register 0x27 is 0x00 for every entry but External Sync. That one shares 0x30 = 0x01 with
// Static, so leaving out the 0x27 write would confuse the two.
constexpr std::array<GalaxEffect, 5> kGalaxV2Effects = {{
    {{"off", "Off", 0, 0, false, false, false}, EffectParameterForm::None, {{{0x27, 0x00}, {0x30, 0x19}}}},
    {{"static", "Static", 1, 1, true, true, false}, EffectParameterForm::SpeedBrightness, {{{0x27, 0x00}, {0x30, 0x01}}}},
    {{"breathing", "Breathing", 1, 1, true, true, false}, EffectParameterForm::SpeedBrightness,
     {{{0x27, 0x00}, {0x30, 0x02}}}},
    {{"rainbow", "Rainbow", 0, 0, true, true, false}, EffectParameterForm::SpeedBrightness, {{{0x27, 0x00}, {0x30, 0x16}}}},
    {{"external-sync", "External Sync", 0, 0, false, false, false}, EffectParameterForm::None,
     {{{0x27, 0x01}, {0x30, 0x01}}}},
}};

// The order here is the byte layout of a snapshot as well as the write order of a restore: byte i
// belongs to register i. Reordering or extending a list changes how existing snapshots are read.
constexpr std::array<std::uint8_t, 5> kV1State = {0x02, 0x03, 0x04, 0x05, 0x06};
constexpr std::array<std::uint8_t, 8> kV2State = {0x02, 0x03, 0x04, 0x21, 0x22, 0x27, 0x2D, 0x30};

// A read failure is passed on unchanged, while a readable but unexpected value becomes an
// `unsupported` error that quotes it, so callers can tell a bus problem from a different chip.
RgbResult<void> expect_register_0(I2cBus& bus, std::uint8_t address, std::initializer_list<std::uint8_t> accepted,
                                  std::string_view what) {
  auto v = read_register(bus, address, 0x00);
  if (!v) return Err{std::move(v).error()};
  if (std::find(accepted.begin(), accepted.end(), *v) == accepted.end()) {
    return Err{RgbError::unsupported(fmt::format("{} identification register 0x00 reads 0x{:02X}", what, *v))};
  }
  return {};
}

}  // namespace

RgbResult<void> identify_galax_v1(I2cBus& bus, std::uint8_t address) {
  return expect_register_0(bus, address, {0x30, 0x27}, "Galax v1");
}

RgbResult<void> identify_galax_v2(I2cBus& bus, std::uint8_t address) {
  return expect_register_0(bus, address, {0x80}, "Galax v2");
}

GalaxController::GalaxController(I2cBusHandle bus, std::uint8_t address, Generation generation)
    : bus_(std::move(bus)), address_(address), generation_(generation) {}

std::string_view GalaxController::chip_name() const {
  return generation_ == Generation::V1 ? "Galax/KFA2 v1" : "Galax/KFA2 v2";
}

// Writes in the order given and stops at the first failure. Earlier writes are not undone, so the
// device may be left partly programmed.
RgbResult<void> GalaxController::write_all(std::span<const Write> writes) {
  for (const auto& [reg, value] : writes) {
    if (auto r = write_register(*bus_, address_, reg, value); !r) return r;
  }
  return {};
}

RgbResult<void> GalaxController::set_static_color(std::uint32_t c) {
  if (generation_ == Generation::V1) {
    const Write w[] = {{0x02, red_of(c)}, {0x03, green_of(c)}, {0x04, blue_of(c)}, {0x05, 0x00}, {0x06, 0x01}};
    return write_all(w);
  }
  const Write w[] = {{0x02, red_of(c)}, {0x03, green_of(c)}, {0x04, blue_of(c)},
                     {0x27, 0x00},      {0x30, 0x01},        {0x2D, 0x64}};
  return write_all(w);
}

// Black in static mode, not the v2 "off" entry; afterwards 0x30 holds 0x01 rather than 0x19.
RgbResult<void> GalaxController::turn_off() { return set_static_color(0); }

std::vector<RgbEffectInfo> GalaxController::effects() const {
  std::vector<RgbEffectInfo> out;
  if (generation_ == Generation::V1) {
    for (const auto& e : kGalaxV1Effects) out.push_back(e.info);
  } else {
    for (const auto& e : kGalaxV2Effects) out.push_back(e.info);
  }
  return out;
}

RgbResult<void> GalaxController::apply_effect(const ValidatedEffect& effect) {
  const std::string& key = effect.request.effect;
  // The two tables have different lengths and so different types; spans give the lookup below one
  // common type.
  const std::span<const GalaxEffect> table =
      generation_ == Generation::V1 ? std::span<const GalaxEffect>(kGalaxV1Effects) : std::span<const GalaxEffect>(kGalaxV2Effects);
  const auto it = std::find_if(table.begin(), table.end(), [&](const GalaxEffect& e) { return e.info.key == key; });
  // Both the key and the form must match, and this is checked before the first write, so a
  // rejected request leaves the lights as they were.
  if (it == table.end() || effect.form != it->form) return Err{unexpected_parameter_form(key, effect.form)};

  // Effects without a colour, such as Rainbow, skip this and leave the colour registers at their
  // earlier values.
  if (effect.request.colors.size() == 1) {
    const std::uint32_t c = color_at(effect.request.colors, 0);
    const Write w[] = {{0x02, red_of(c)}, {0x03, green_of(c)}, {0x04, blue_of(c)}};
    if (auto r = write_all(w); !r) return r;
  }
  // Only v2 entries have this form, so v1 never reaches the writes to 0x21, 0x22 and 0x2D. The
  // form is also what justifies dereferencing speed and brightness.
  if (it->form == EffectParameterForm::SpeedBrightness) {
    const unsigned s = std::min<unsigned>(*effect.speed, 100);
    const unsigned b = std::min<unsigned>(*effect.brightness, 100);
    // Rounds 0 to 100 onto 0 to 9: 50 gives 500 / 100 = 5 and 100 gives 950 / 100 = 9. Both speed
    // registers get the same value.
    const auto v = static_cast<std::uint8_t>((9 * s + 50) / 100);
    // Maps 0 to 100 onto 1 to 3, so brightness never reaches zero here: 0 gives 1, 50 gives 250 /
    // 100 = 2, 100 gives 350 / 100 = 3.
    const auto w = static_cast<std::uint8_t>((2 * b + 150) / 100);
    const Write sb[] = {{0x21, v}, {0x22, v}, {0x2D, w}};
    if (auto r = write_all(sb); !r) return r;
  }
  return write_all(it->writes);
}

RgbResult<std::vector<std::uint8_t>> GalaxController::snapshot() {
  const std::span<const std::uint8_t> regs =
      generation_ == Generation::V1 ? std::span<const std::uint8_t>(kV1State) : std::span<const std::uint8_t>(kV2State);
  std::vector<std::uint8_t> state;
  for (std::uint8_t reg : regs) {
    auto v = read_register(*bus_, address_, reg);
    // One unreadable register fails the whole snapshot, since a shorter state would no longer line
    // up with the register list.
    if (!v) return Err{std::move(v).error()};
    state.push_back(*v);
  }
  return snapshot_with_tag(generation_ == Generation::V1 ? kGalaxV1SnapshotTag : kGalaxV2SnapshotTag, state);
}

RgbResult<void> GalaxController::restore(std::span<const std::uint8_t> snapshot) {
  const bool v1 = generation_ == Generation::V1;
  auto state = check_snapshot_tag(snapshot, v1 ? kGalaxV1SnapshotTag : kGalaxV2SnapshotTag);
  if (!state) return Err{std::move(state).error()};
  const std::span<const std::uint8_t> s = *state;
  const std::span<const std::uint8_t> regs = v1 ? std::span<const std::uint8_t>(kV1State) : std::span<const std::uint8_t>(kV2State);
  // With v1 a longer state is accepted and its extra bytes are ignored; v2 needs exactly eight
  // bytes. Any other length can't be mapped to registers, so the lights go off. A wrong tag, by
  // contrast, has already returned an error with nothing written.
  if (v1 ? s.size() < regs.size() : s.size() != regs.size()) return turn_off();
  for (std::size_t i = 0; i < regs.size(); ++i) {
    if (auto r = write_register(*bus_, address_, regs[i], s[i]); !r) return r;
  }
  return {};
}

}  // namespace gpuz::rgb
