/*
 * Identifies an ENE chip on the I2C bus, works out where its colours live, and then drives its
 * lights. identify_ene reads a name and a configuration table, and ene_layout_for turns them into
 * the zone count and the two bank addresses that the colour, snapshot and restore code loops over.
 * Register access after the first identification pattern is a pair of bus calls: select names the
 * register, then a read or write command acts on it. The controller remembers in direct_mode_
 * whether direct colours are showing, so set_static_color, apply_effect and restore must keep that
 * flag in step with the chip's direct switch.
 */
#include "rgb/controllers/ene.hpp"

#include "base/text/utf8.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace gpuz::rgb {

namespace {

// Command bytes of the chip's protocol.
constexpr std::uint8_t kCmdSelect = 0x00;
constexpr std::uint8_t kCmdWriteByte = 0x01;
constexpr std::uint8_t kCmdWriteBlock = 0x03;
constexpr std::uint8_t kCmdReadByte = 0x81;

constexpr std::uint8_t kIdentFirst = 0xA0;
constexpr std::uint8_t kIdentLast = 0xAF;
constexpr unsigned kMaxZones = 64;

// The register number goes out high byte first, so 0x8021 is sent as 0x80, 0x21. The commands that
// follow carry no address of their own, so nothing else may select another register in between.
RgbResult<void> select(I2cBus& bus, std::uint8_t address, std::uint16_t reg) {
  const std::uint8_t out[3] = {kCmdSelect, static_cast<std::uint8_t>(reg >> 8), static_cast<std::uint8_t>(reg & 0xFF)};
  return bus.write(address, out);
}

RgbResult<std::uint8_t> read_ene(I2cBus& bus, std::uint8_t address, std::uint16_t reg) {
  if (auto r = select(bus, address, reg); !r) return Err{std::move(r).error()};
  const std::uint8_t out[1] = {kCmdReadByte};
  auto r = bus.write_read(address, out, 1);
  if (!r) return Err{std::move(r).error()};
  return r->at(0);
}

// The chips whose LED count sits in configuration byte 0x03 and whose colour banks
// start at 0x8100/0x8160.
constexpr std::array<std::string_view, 7> kCountAt3 = {
    "AUMA0-E6K5-0107", "AUMA0-E6K5-1110", "AUMA0-E6K5-1111", "AUMA0-E6K5-1107",
    "AUMA0-E6K5-0008", "AUMA0-E6K5-1113", "AUMA0-E6K5-1114",
};
// LED count in byte 0x02, banks at 0x8100/0x8160.
constexpr std::array<std::string_view, 5> kCountAt2HighBanks = {
    "AUDA0-E6K5-0101", "AUMA0-E6K5-0106", "AUMA0-E6K5-0105", "AUMA0-E6K5-0104", "ROG STRIX ARION",
};

// One row of the effect table: what is offered to the caller, and the value that apply_effect
// writes to kEneMode.
struct EneEffect {
  RgbEffectInfo info;
  std::uint8_t mode;
};

// Mode 0xFF marks "direct", which has no effect mode of its own.
constexpr std::uint8_t kDirectMode = 0xFF;
// Mode values have gaps (5, 7, 9, 13), so a row's position is not its mode. "static" is an effect
// mode fed from the effect bank, while "direct" takes the set_static_color path and the direct
// bank.
constexpr std::array<EneEffect, 10> kEneEffects = {{
    {{"off", "Off", 0, 0, false, false, false}, 0},
    {{"direct", "Direct", 1, 1, false, false, false}, kDirectMode},
    {{"static", "Static", 1, 1, false, false, false}, 1},
    {{"breathing", "Breathing", 1, 1, true, false, false}, 2},
    {{"flashing", "Flashing", 1, 1, true, false, false}, 3},
    {{"spectrum-cycle", "Spectrum Cycle", 0, 0, true, false, false}, 4},
    {{"rainbow", "Rainbow", 0, 0, true, false, true}, 5},
    {{"chase-fade", "Chase Fade", 1, 1, true, false, true}, 7},
    {{"chase", "Chase", 1, 1, true, false, true}, 9},
    {{"random-flicker", "Random Flicker", 0, 0, true, false, false}, 13},
}};

// Derives the parameter form a row expects, which apply_effect compares with the request.
// Direction counts only together with speed; no row of the table takes direction alone.
EffectParameterForm form_of(const RgbEffectInfo& e) {
  if (e.takes_speed && e.takes_direction) return EffectParameterForm::SpeedDirection;
  if (e.takes_speed) return EffectParameterForm::Speed;
  return EffectParameterForm::None;
}

}  // namespace

// The scale is inverted and rounded to the nearest step: 50 gives (200 + 50) / 100 = 2, 87 gives
// 102 / 100 = 1, and 88 gives 98 / 100 = 0. The clamp comes first because 100 - v is unsigned and
// would wrap for larger input.
std::uint8_t ene_speed_value(std::uint8_t speed) {
  const unsigned v = std::min<unsigned>(speed, 100);
  return static_cast<std::uint8_t>(((100 - v) * 4 + 50) / 100);
}

EneChipLayout ene_layout_for(const std::string& name, std::span<const std::uint8_t, 64> config) {
  EneChipLayout l;
  l.name = name;
  std::uint8_t count = config[0x02];
  // The name must match a row exactly. The row decides both which configuration byte holds the LED
  // count and where the banks start, so a new variant has to go into the right table.
  if (std::find(kCountAt3.begin(), kCountAt3.end(), name) != kCountAt3.end()) {
    count = config[0x03];
    l.direct_base = 0x8100;
    l.effect_base = 0x8160;
  } else if (std::find(kCountAt2HighBanks.begin(), kCountAt2HighBanks.end(), name) != kCountAt2HighBanks.end()) {
    l.direct_base = 0x8100;
    l.effect_base = 0x8160;
  } else {
    l.direct_base = 0x8000;
    l.effect_base = 0x8010;
    // A reported count of 0 still gives one zone, so the bank loops always have something to
    // write. With a count of 8, capped_from becomes 8 and zones becomes 5. Five zones fill
    // 0x8010..0x801E of the effect bank; a sixth would cover 0x801F..0x8021 and hit the direct
    // switch and the mode.
    l.zones = count == 0 ? 1 : std::min<unsigned>(count, kMaxZones);
    if (l.zones > kEneFallbackMaxZones) {
      l.capped_from = l.zones;
      l.zones = kEneFallbackMaxZones;
    }
    return l;
  }
  l.zones = count == 0 ? 1 : std::min<unsigned>(count, kMaxZones);
  return l;
}

// Has text only when ene_layout_for cut the zone count of an unlisted chip; a listed chip never
// sets capped_from.
std::optional<std::string> EneController::limitation() const {
  if (!layout_.capped_from) return std::nullopt;
  return fmt::format(
      "chip \"{}\" is not a known variant and reports {} LEDs; only the first {} are lit, since the colour banks of "
      "more would overwrite the chip's control registers",
      layout_.name, *layout_.capped_from, kEneFallbackMaxZones);
}

RgbResult<EneChipLayout> identify_ene(I2cBus& bus, std::uint8_t address) {
  // Register 0xA5, for example, must read 5. The pattern is checked before the first select, so a
  // device that fails it is rejected without being sent the chip's own command protocol.
  for (unsigned reg = kIdentFirst; reg <= kIdentLast; ++reg) {
    auto v = read_register(bus, address, static_cast<std::uint8_t>(reg));
    if (!v) return Err{std::move(v).error()};
    if (*v != reg - kIdentFirst) {
      return Err{RgbError::unsupported(fmt::format("ENE identification register 0x{:02X} reads 0x{:02X}, expected 0x{:02X}",
                                                   reg, *v, reg - kIdentFirst))};
    }
  }
  std::array<std::uint8_t, 16> name_bytes{};
  for (std::uint16_t i = 0; i < name_bytes.size(); ++i) {
    auto v = read_ene(bus, address, kEneNameRegister + i);
    if (!v) return Err{std::move(v).error()};
    name_bytes[i] = *v;
  }
  // Each byte costs a select and a read, so name and table together take 80 register reads. One
  // failure abandons the whole identification instead of using a partly filled table.
  std::array<std::uint8_t, 64> config{};
  for (std::uint16_t i = 0; i < config.size(); ++i) {
    auto v = read_ene(bus, address, kEneConfigRegister + i);
    if (!v) return Err{std::move(v).error()};
    config[i] = *v;
  }
  // The name ends at the first zero byte, or takes all 16 bytes if there is none. Bytes that are
  // not UTF-8 leave an empty name, which matches no row, so the chip is still accepted but gets
  // the fallback layout.
  const auto end = std::find(name_bytes.begin(), name_bytes.end(), 0);
  std::string name(name_bytes.begin(), end);
  if (!is_valid_utf8(name)) name.clear();
  return ene_layout_for(name, config);
}

EneController::EneController(I2cBusHandle bus, std::uint8_t address, EneChipLayout layout)
    : bus_(std::move(bus)), address_(address), layout_(std::move(layout)) {}

RgbResult<std::uint8_t> EneController::read_reg(std::uint16_t reg) { return read_ene(*bus_, address_, reg); }

RgbResult<void> EneController::write_reg(std::uint16_t reg, std::uint8_t value) {
  if (auto r = select(*bus_, address_, reg); !r) return r;
  const std::uint8_t out[2] = {kCmdWriteByte, value};
  return bus_->write(address_, out);
}

// Writes one zone's three bytes as a single block; the 3 after the command is the byte count. The
// bytes go out as given, so the caller must already have them in the chip's order.
RgbResult<void> EneController::write_colour(std::uint16_t reg, std::uint8_t c0, std::uint8_t c1, std::uint8_t c2) {
  if (auto r = select(*bus_, address_, reg); !r) return r;
  const std::uint8_t out[5] = {kCmdWriteBlock, 3, c0, c1, c2};
  return bus_->write(address_, out);
}

// The chip keeps colours as red, blue, green.
RgbResult<void> EneController::write_colour_bank(std::uint16_t base, std::uint32_t color) {
  // Zones are three bytes apart: with a base of 0x8100, zone 2 starts at 0x8106. Red 1, green 2,
  // blue 3 is therefore stored as 1, 3, 2. A failed write stops the loop and leaves the earlier
  // zones changed.
  for (unsigned i = 0; i < layout_.zones; ++i) {
    if (auto r = write_colour(static_cast<std::uint16_t>(base + 3 * i), red_of(color), blue_of(color), green_of(color));
        !r) {
      return r;
    }
  }
  return {};
}

// Appends raw bytes in the chip's own colour order, which restore later hands back to write_colour
// without reordering.
RgbResult<void> EneController::read_bank(std::uint16_t base, std::vector<std::uint8_t>& into) {
  for (unsigned i = 0; i < 3 * layout_.zones; ++i) {
    auto v = read_reg(static_cast<std::uint16_t>(base + i));
    if (!v) return Err{std::move(v).error()};
    into.push_back(*v);
  }
  return {};
}

RgbResult<void> EneController::set_static_color(std::uint32_t color) {
  // The switch to direct mode is made once; later calls write only the bank. The flag is set after
  // both writes succeed, so a failed switch is tried again on the next call.
  if (!direct_mode_) {
    if (auto r = write_reg(kEneDirectSwitch, 1); !r) return r;
    if (auto r = write_reg(kEneApply, 1); !r) return r;
    direct_mode_ = true;
  }
  return write_colour_bank(layout_.direct_base, color);
}

RgbResult<void> EneController::turn_off() { return set_static_color(0); }

std::vector<RgbEffectInfo> EneController::effects() const {
  std::vector<RgbEffectInfo> out;
  for (const auto& e : kEneEffects) out.push_back(e.info);
  return out;
}

RgbResult<void> EneController::apply_effect(const ValidatedEffect& effect) {
  const std::string& key = effect.request.effect;
  const auto it = std::find_if(kEneEffects.begin(), kEneEffects.end(), [&](const EneEffect& e) { return e.info.key == key; });
  // An unknown key and a known key with the wrong parameters are refused alike, before anything is
  // written.
  if (it == kEneEffects.end() || effect.form != form_of(it->info)) return Err{unexpected_parameter_form(key, effect.form)};
  if (it->mode == kDirectMode) return set_static_color(color_at(effect.request.colors, 0));

  // Speed and direction are written for each effect, with 0 where the request has none, so no
  // value is left over from the previous effect.
  const std::uint8_t speed = effect.speed ? ene_speed_value(*effect.speed) : 0;
  const std::uint8_t direction = effect.direction == LedDirection::Right ? 1 : 0;
  // Effects without colours leave the effect bank as it was.
  if (!effect.request.colors.empty()) {
    if (auto r = write_colour_bank(layout_.effect_base, color_at(effect.request.colors, 0)); !r) return r;
  }
  // The chip shows the effect only once the direct switch is off and the change applied.
  if (auto r = write_reg(kEneSpeed, speed); !r) return r;
  if (auto r = write_reg(kEneDirection, direction); !r) return r;
  if (auto r = write_reg(kEneMode, it->mode); !r) return r;
  if (auto r = write_reg(kEneDirectSwitch, 0); !r) return r;
  if (auto r = write_reg(kEneApply, 1); !r) return r;
  direct_mode_ = false;
  return {};
}

RgbResult<std::vector<std::uint8_t>> EneController::snapshot() {
  std::vector<std::uint8_t> state;
  state.reserve(4 + 6 * layout_.zones);
  // This order is the snapshot's format: restore reads the direct switch from byte 0, then mode,
  // speed and direction, then the effect bank, then the direct bank. Five zones give 4 + 15 + 15 =
  // 34 bytes of state.
  for (std::uint16_t reg : {kEneDirectSwitch, kEneMode, kEneSpeed, kEneDirection}) {
    auto v = read_reg(reg);
    if (!v) return Err{std::move(v).error()};
    state.push_back(*v);
  }
  if (auto r = read_bank(layout_.effect_base, state); !r) return Err{std::move(r).error()};
  if (auto r = read_bank(layout_.direct_base, state); !r) return Err{std::move(r).error()};
  return snapshot_with_tag(kEneSnapshotTag, state);
}

RgbResult<void> EneController::restore(std::span<const std::uint8_t> snapshot) {
  auto state = check_snapshot_tag(snapshot, kEneSnapshotTag);
  if (!state) return Err{std::move(state).error()};
  const std::span<const std::uint8_t> s = *state;
  if (s.size() < 4) return Err{RgbError::unsupported("ENE snapshot too short")};
  const std::size_t bank = 3 * std::size_t{layout_.zones};
  // The size depends on the current layout, so a snapshot taken with fewer zones is refused here,
  // before the first write. The check also keeps the subtractions below from wrapping.
  if (s.size() < 4 + 2 * bank) return Err{RgbError::unsupported("ENE snapshot is incomplete")};

  const auto modes = s.subspan(0, 4);
  const auto effect_colours = s.subspan(4, bank);
  // A snapshot of this controller holds exactly one direct bank; anything beyond it
  // would land in registers past the bank, so it is not written.
  const auto direct_colours = s.subspan(4 + bank, std::min(s.size() - 4 - bank, bank));
  // The saved bytes are already red, blue, green, so they go through write_colour;
  // write_colour_bank would reorder them.
  for (std::size_t i = 0; i + 3 <= effect_colours.size(); i += 3) {
    if (auto r = write_colour(static_cast<std::uint16_t>(layout_.effect_base + i), effect_colours[i],
                              effect_colours[i + 1], effect_colours[i + 2]);
        !r) {
      return r;
    }
  }
  for (std::size_t i = 0; i + 3 <= direct_colours.size(); i += 3) {
    if (auto r = write_colour(static_cast<std::uint16_t>(layout_.direct_base + i), direct_colours[i],
                              direct_colours[i + 1], direct_colours[i + 2]);
        !r) {
      return r;
    }
  }
  // The modes follow the colours, and the direct switch and apply come last, so the chip changes
  // over once both banks hold their old contents.
  if (auto r = write_reg(kEneMode, modes[1]); !r) return r;
  if (auto r = write_reg(kEneSpeed, modes[2]); !r) return r;
  if (auto r = write_reg(kEneDirection, modes[3]); !r) return r;
  if (auto r = write_reg(kEneDirectSwitch, modes[0]); !r) return r;
  if (auto r = write_reg(kEneApply, 1); !r) return r;
  // Takes the flag from the restored switch, so the next set_static_color knows whether it must
  // switch to direct mode again.
  direct_mode_ = modes[0] == 1;
  return {};
}

}  // namespace gpuz::rgb
