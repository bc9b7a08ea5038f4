/*
 * Drives three RGB controller types over I2C, turning a colour or a validated effect into register
 * writes or 7- and 8-byte packets. In apply_effect the request is matched against the controller's
 * effect table, and the matched key then picks the bytes to send; percentages are rescaled on the
 * way. Multi-write sequences stop at the first bus error and return it, with what was already sent
 * left in place. Snapshots hold a tag and no payload, so restore checks the tag and then switches
 * the lights off.
 */
#include "rgb/controllers/pny.hpp"

#include <algorithm>
#include <array>

namespace gpuz::rgb {

namespace {

// Adding 50 before the division rounds to the nearest step: 50 gives 12800 / 100 = 128, and 100
// gives 255.
std::uint8_t scale255(std::uint8_t v) { return static_cast<std::uint8_t>((limit100(v) * 255 + 50) / 100); }
// ((100 - s) * k + 50) / 100
std::uint8_t slow_scale(std::uint8_t s, unsigned k) {
  // The scale is inverted, so a higher speed sends a smaller number: with k = 25, speed 0 gives
  // 25, 50 gives 1300 / 100 = 13 and 100 gives 0. The result peaks at k, which must therefore fit
  // in one byte.
  return static_cast<std::uint8_t>(((100 - limit100(s)) * k + 50) / 100);
}


// Writes the pairs in list order, so the order in a caller's array is the order on the bus.
RgbResult<void> write_regs(I2cBus& bus, std::uint8_t address, std::span<const std::pair<std::uint8_t, std::uint8_t>> w) {
  for (const auto& [reg, value] : w) {
    if (auto r = write_register(bus, address, reg, value); !r) return r;
  }
  return {};
}

using F = EffectParameterForm;

// The form in a row must match what apply_effect reads for that key, because it dereferences the
// optional speed and brightness without a check. A new row also needs its own branch there, or it
// is sent as strobe.
constexpr std::array<KeyedEffect, 4> kTuringAdaEffects = {{
    {{"off", "Off", 0, 0, false, false, false}, F::None},
    {{"static", "Static", 1, 1, false, true, false}, F::Brightness},
    {{"color-cycle", "Color Cycle", 0, 0, true, false, false}, F::Speed},
    {{"strobe", "Strobe", 1, 1, true, true, false}, F::SpeedBrightness},
}};

// Static takes no brightness here because set_static_color sends a fixed 0xFF. Flashing has no key
// test in apply_effect, so a row added without a branch would go out as mode 0x05.
constexpr std::array<KeyedEffect, 6> kLovelaceEffects = {{
    {{"off", "Off", 0, 0, false, false, false}, F::None},
    {{"static", "Static", 1, 1, false, false, false}, F::None},
    {{"color-cycle", "Color Cycle", 0, 0, true, true, false}, F::SpeedBrightness},
    {{"breathing", "Breathing", 1, 1, true, false, false}, F::Speed},
    {{"wave", "Wave", 0, 0, true, true, false}, F::SpeedBrightness},
    {{"flashing", "Flashing", 1, 1, true, true, false}, F::SpeedBrightness},
}};

// Each row after direct needs both speed and brightness, since apply_effect dereferences both for
// them. Rainbow-wave is the unnamed last case of the mode choice, so a new key without a case
// would become 0x0A.
constexpr std::array<KeyedEffect, 7> kEpicXEffects = {{
    {{"off", "Off", 0, 0, false, false, false}, F::None},
    {{"direct", "Direct", 1, 1, false, false, false}, F::None},
    {{"spectrum-cycle", "Spectrum Cycle", 0, 0, true, true, false}, F::SpeedBrightness},
    {{"neon", "Neon", 0, 0, true, true, false}, F::SpeedBrightness},
    {{"infinity", "Infinity", 0, 0, true, true, false}, F::SpeedBrightness},
    {{"streamer", "Streamer", 0, 0, true, true, false}, F::SpeedBrightness},
    {{"rainbow-wave", "Rainbow Wave", 0, 0, true, true, false}, F::SpeedBrightness},
}};

}  // namespace

RgbResult<void> identify_pny(I2cBus& bus, std::uint8_t address) {
  // The value read is dropped; a successful read is the whole test, so it cannot tell the three
  // controller types apart.
  if (auto v = read_register(bus, address, 0x00); !v) return Err{std::move(v).error()};
  return {};
}

// ---- Turing-Ada ----

PnyTuringAdaController::PnyTuringAdaController(I2cBusHandle bus, std::uint8_t address)
    : bus_(std::move(bus)), address_(address) {}

// The chip takes blue before green.
RgbResult<void> PnyTuringAdaController::static_colour(std::uint32_t c, std::uint8_t brightness) {
  // Register 0xE0 goes back to 0x00 first, because color-cycle and strobe leave 0x01 or 0x02
  // there. Register 0x60 is 0x01 for a colour and 0x00 for the off effect.
  const std::pair<std::uint8_t, std::uint8_t> w[] = {{0xE0, 0x00},      {0x60, 0x01},        {0x6C, red_of(c)},
                                                     {0x6E, blue_of(c)}, {0x6D, green_of(c)}, {0x6F, brightness}};
  return write_regs(*bus_, address_, w);
}

// 0x64 is 100, the top of the percentage range that the static effect passes for brightness.
RgbResult<void> PnyTuringAdaController::set_static_color(std::uint32_t c) { return static_colour(c, 0x64); }
RgbResult<void> PnyTuringAdaController::turn_off() { return set_static_color(0); }
std::vector<RgbEffectInfo> PnyTuringAdaController::effects() const { return table_effect_infos(kTuringAdaEffects); }

RgbResult<void> PnyTuringAdaController::apply_effect(const ValidatedEffect& e) {
  const KeyedEffect* k = find_table_effect(kTuringAdaEffects, e);
  if (!k) return Err{unexpected_parameter_form(e.request.effect, e.form)};
  const std::string_view key = k->info.key;
  if (key == "off") {
    const std::pair<std::uint8_t, std::uint8_t> w[] = {{0xE0, 0x00}, {0x60, 0x00}};
    return write_regs(*bus_, address_, w);
  }
  // Brightness goes out as a percentage here, not scaled to 255.
  if (key == "static") return static_colour(color_at(e.request.colors, 0), static_cast<std::uint8_t>(limit100(*e.brightness)));
  if (key == "color-cycle") {
    // Speed is a plain percentage for this effect, while strobe below scales it to 255: a speed of
    // 50 is sent as 50 here and as 128 there.
    const std::pair<std::uint8_t, std::uint8_t> w[] = {
        {0xE0, 0x01}, {0xE1, 0x00}, {0xE2, static_cast<std::uint8_t>(limit100(*e.speed))}, {0xE3, 0x1F}};
    return write_regs(*bus_, address_, w);
  }
  const std::uint32_t c = color_at(e.request.colors, 0);
  const std::pair<std::uint8_t, std::uint8_t> w[] = {
      {0xE0, 0x02},      {0xE1, 0x00},        {0xE2, scale255(*e.speed)},
      {0xE3, 0x00},      {0xE4, red_of(c)},   {0xE5, green_of(c)},
      {0xE6, blue_of(c)}, {0xE7, static_cast<std::uint8_t>(limit100(*e.brightness))}, {0xE8, 0x05}};
  return write_regs(*bus_, address_, w);
}

RgbResult<std::vector<std::uint8_t>> PnyTuringAdaController::snapshot() {
  return snapshot_with_tag(kPnyTuringAdaSnapshotTag, {});
}

RgbResult<void> PnyTuringAdaController::restore(std::span<const std::uint8_t> snapshot) {
  if (auto s = check_snapshot_tag(snapshot, kPnyTuringAdaSnapshotTag); !s) return Err{std::move(s).error()};
  return turn_off();
}

// ---- Lovelace ----

PnyLovelaceController::PnyLovelaceController(I2cBusHandle bus, std::uint8_t address)
    : bus_(std::move(bus)), address_(address) {}

RgbResult<void> PnyLovelaceController::set_static_color(std::uint32_t c) {
  for (std::uint8_t z = 0; z < 3; ++z) {
    // The fourth byte is the zone in this packet, whereas apply_effect puts the speed there. If a
    // write fails at z = 1, zone 0 already shows the new colour.
    const std::uint8_t p[8] = {0x02, 0x06, 0xFF, z, 0x00, red_of(c), green_of(c), blue_of(c)};
    if (auto r = bus_->write(address_, p); !r) return r;
  }
  return {};
}

RgbResult<void> PnyLovelaceController::turn_off() {
  const std::uint8_t p[8] = {0x02, 0, 0, 0, 0, 0, 0, 0};
  return bus_->write(address_, p);
}

std::vector<RgbEffectInfo> PnyLovelaceController::effects() const { return table_effect_infos(kLovelaceEffects); }

RgbResult<void> PnyLovelaceController::apply_effect(const ValidatedEffect& e) {
  const KeyedEffect* k = find_table_effect(kLovelaceEffects, e);
  if (!k) return Err{unexpected_parameter_form(e.request.effect, e.form)};
  const std::string_view key = k->info.key;
  if (key == "off") return turn_off();
  if (key == "static") return set_static_color(color_at(e.request.colors, 0));
  // These defaults cover what an effect does not take: breathing keeps brightness 0xFF, and
  // color-cycle and wave send a black colour.
  std::uint8_t mode = 0;
  std::uint8_t brightness = 0xFF;
  std::uint8_t speed = 0;
  std::uint32_t c = 0;
  if (key == "breathing") {
    mode = 0x02;
    speed = slow_scale(*e.speed, 25);
    c = color_at(e.request.colors, 0);
  } else if (key == "color-cycle") {
    mode = 0x03;
    brightness = scale255(*e.brightness);
    // The factor sets the slowest value for the effect. At speed 50, color-cycle sends 89, wave
    // 96, flashing 39 and breathing 13.
    speed = slow_scale(*e.speed, 178);
  } else if (key == "wave") {
    mode = 0x04;
    brightness = scale255(*e.brightness);
    speed = slow_scale(*e.speed, 191);
  } else {  // flashing
    mode = 0x05;
    brightness = scale255(*e.brightness);
    speed = slow_scale(*e.speed, 77);
    c = color_at(e.request.colors, 0);
  }
  const std::uint8_t p[8] = {0x02, mode, brightness, speed, 0x00, red_of(c), green_of(c), blue_of(c)};
  return bus_->write(address_, p);
}

RgbResult<std::vector<std::uint8_t>> PnyLovelaceController::snapshot() {
  return snapshot_with_tag(kPnyLovelaceSnapshotTag, {});
}

RgbResult<void> PnyLovelaceController::restore(std::span<const std::uint8_t> snapshot) {
  if (auto s = check_snapshot_tag(snapshot, kPnyLovelaceSnapshotTag); !s) return Err{std::move(s).error()};
  return turn_off();
}

// ---- Epic-X ----

PnyEpicXController::PnyEpicXController(I2cBusHandle bus, std::uint8_t address, bool fourth_zone)
    : bus_(std::move(bus)), address_(address), fourth_zone_(fourth_zone) {}

RgbResult<void> PnyEpicXController::zone_leds(std::uint8_t zone, unsigned leds, std::uint32_t c) {
  // A 7-byte packet opens the zone before its LEDs are sent one by one in 8-byte packets. The
  // index is cast to a byte, so leds must not exceed 256.
  const std::uint8_t header[7] = {zone, 0x09, 0xFF, 0, 0, 0, 0};
  if (auto r = bus_->write(address_, header); !r) return r;
  for (unsigned i = 0; i < leds; ++i) {
    const std::uint8_t led[8] = {zone, 0x09, 0xFF, static_cast<std::uint8_t>(i), 0x00, red_of(c), green_of(c), blue_of(c)};
    if (auto r = bus_->write(address_, led); !r) return r;
  }
  return {};
}

RgbResult<void> PnyEpicXController::set_static_color(std::uint32_t c) {
  // Each zone costs one header plus one packet per LED: 25 + 18 = 43 writes without the fourth
  // zone, and 25 + 20 + 2 = 47 with it.
  if (auto r = zone_leds(0x04, 24, c); !r) return r;
  if (auto r = zone_leds(0x02, fourth_zone_ ? 19 : 17, c); !r) return r;
  if (fourth_zone_) return zone_leds(0x0F, 1, c);
  return {};
}

// Sends one packet per zone address and no LED data, so an effect takes two or three writes where
// a solid colour takes dozens.
RgbResult<void> PnyEpicXController::program(std::uint8_t mode, std::uint8_t speed, std::uint8_t brightness) {
  std::vector<std::uint8_t> zones = {0x04, 0x02};
  if (fourth_zone_) zones.push_back(0x0F);
  for (std::uint8_t z : zones) {
    const std::uint8_t p[8] = {z, mode, brightness, speed, 0, 0, 0, 0};
    if (auto r = bus_->write(address_, p); !r) return r;
  }
  return {};
}

RgbResult<void> PnyEpicXController::turn_off() { return set_static_color(0); }
std::vector<RgbEffectInfo> PnyEpicXController::effects() const { return table_effect_infos(kEpicXEffects); }

RgbResult<void> PnyEpicXController::apply_effect(const ValidatedEffect& e) {
  const KeyedEffect* k = find_table_effect(kEpicXEffects, e);
  if (!k) return Err{unexpected_parameter_form(e.request.effect, e.form)};
  const std::string_view key = k->info.key;
  // Off as an effect programs mode 0x00, while turn_off paints the LEDs black one by one.
  if (key == "off") return program(0x00, 0x00, 0x00);
  if (key == "direct") return set_static_color(color_at(e.request.colors, 0));
  const std::uint8_t mode = key == "spectrum-cycle" ? 0x03
                            : key == "neon"         ? 0x04
                            : key == "infinity"     ? 0x07
                            : key == "streamer"     ? 0x08
                                                    : 0x0A;
  // Spectrum-cycle has a much shorter range than the others: speed 50 gives 8 with factor 15 and
  // 48 with factor 95.
  const std::uint8_t speed = slow_scale(*e.speed, key == "spectrum-cycle" ? 15 : 95);
  return program(mode, speed, scale255(*e.brightness));
}

RgbResult<std::vector<std::uint8_t>> PnyEpicXController::snapshot() { return snapshot_with_tag(kPnyEpicXSnapshotTag, {}); }

RgbResult<void> PnyEpicXController::restore(std::span<const std::uint8_t> snapshot) {
  if (auto s = check_snapshot_tag(snapshot, kPnyEpicXSnapshotTag); !s) return Err{std::move(s).error()};
  return turn_off();
}

}  // namespace gpuz::rgb
