/*
 * Drives four kinds of EVGA lighting controller over I2C, each with its own identification check
 * and write sequence. In each class apply_effect looks the request up in that chip's table,
 * refuses it if no row matches, and then picks the sequence by the row's key. Pascal, Turing and
 * GP102 are programmed register by register, while Ampere takes whole packets; Turing and Ampere
 * need an unlock before their settings. Pascal and Turing snapshots hold register values that
 * restore writes back, whereas Ampere and GP102 snapshots hold no state and restoring them turns
 * the lights off. A failed bus call ends the sequence at once and its error is returned.
 */
#include "rgb/controllers/evga.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace gpuz::rgb {

namespace {

using F = EffectParameterForm;



// Each row pairs the description offered to callers with the parameter form the request must have.
// The keys are compared as text in apply_effect, so a renamed or added row needs a matching change
// there.
constexpr std::array<KeyedEffect, 4> kPascalEffects = {{
    {{"off", "Off", 0, 0, false, false, false}, F::None},
    {{"static", "Static", 1, 1, false, false, false}, F::None},
    {{"rainbow", "Rainbow", 0, 0, false, false, false}, F::None},
    {{"breathing", "Breathing", 1, 1, false, false, false}, F::None},
}};

// Each row except "off" has a form that includes brightness, and the two with a second colour also
// include speed. apply_effect relies on this when it dereferences those optional values.
constexpr std::array<KeyedEffect, 5> kTuringEffects = {{
    {{"off", "Off", 0, 0, false, false, false}, F::None},
    {{"static", "Static", 1, 1, false, true, false}, F::Brightness},
    {{"spectrum-cycle", "Spectrum Cycle", 0, 0, false, true, false}, F::Brightness},
    {{"breathing", "Breathing", 1, 2, true, true, false}, F::SpeedBrightness},
    {{"flashing", "Flashing", 1, 2, true, true, false}, F::SpeedBrightness},
}};

// The limit of 7 colours for "color-cycle" and "color-stack" matches the seven colour slots in the
// packet built by apply_effect.
constexpr std::array<KeyedEffect, 9> kAmpereEffects = {{
    {{"off", "Off", 0, 0, false, false, false}, F::None},
    {{"static", "Static", 1, 1, false, true, false}, F::Brightness},
    {{"breathing", "Breathing", 1, 2, true, true, false}, F::SpeedBrightness},
    {{"spectrum-cycle", "Spectrum Cycle", 0, 0, true, true, false}, F::SpeedBrightness},
    {{"color-cycle", "Color Cycle", 2, 7, true, true, false}, F::SpeedBrightness},
    {{"rainbow-wave", "Rainbow Wave", 0, 0, true, true, false}, F::SpeedBrightness},
    {{"wave", "Wave", 1, 1, true, true, false}, F::SpeedBrightness},
    {{"star", "Star", 0, 0, true, true, false}, F::SpeedBrightness},
    {{"color-stack", "Color Stack", 2, 7, true, true, true}, F::SpeedBrightnessDirection},
}};

constexpr std::array<KeyedEffect, 2> kGp102Effects = {{
    {{"off", "Off", 0, 0, false, false, false}, F::None},
    {{"direct", "Direct", 1, 1, false, false, false}, F::None},
}};

// Red, green, blue and mode, in the order used by both snapshot and restore. Mode is last so that
// a restore sets the colour before the mode, as colour_and_mode does.
constexpr std::array<std::uint8_t, 4> kPascalState = {0x09, 0x0A, 0x0B, 0x0C};

}  // namespace

// An answer to the read is enough; the value itself is not looked at.
RgbResult<void> identify_evga_register(I2cBus& bus, std::uint8_t address) {
  if (auto v = read_register(bus, address, 0x00); !v) return Err{std::move(v).error()};
  return {};
}

// Only the length of the reply is checked: the command must bring back exactly six bytes, whatever
// they contain.
RgbResult<void> identify_evga_ampere(I2cBus& bus, std::uint8_t address) {
  const std::uint8_t out[1] = {0xB1};
  auto r = bus.write_read(address, out, 6);
  if (!r) return Err{std::move(r).error()};
  if (r->size() != 6) return Err{RgbError::unsupported(fmt::format("EVGA Ampere firmware read gave {} bytes", r->size()))};
  return {};
}

// Stricter than the plain register check: the device must answer and hold one of two known values.
RgbResult<void> identify_evga_gp102(I2cBus& bus, std::uint8_t address) {
  auto v = read_register(bus, address, 0x04);
  if (!v) return Err{std::move(v).error()};
  if (*v != 0x91 && *v != 0x1F) {
    return Err{RgbError::unsupported(fmt::format("EVGA GP102 identification register 0x04 reads 0x{:02X}", *v))};
  }
  return {};
}

// ---- Pascal ----

EvgaPascalController::EvgaPascalController(I2cBusHandle bus, std::uint8_t address)
    : bus_(std::move(bus)), address_(address) {}

// The mode is written after the three colour bytes, so a newly selected mode starts with its
// colour already in place.
RgbResult<void> EvgaPascalController::colour_and_mode(std::uint32_t c, std::uint8_t mode) {
  if (auto r = write_register(*bus_, address_, 0x09, red_of(c)); !r) return r;
  if (auto r = write_register(*bus_, address_, 0x0A, green_of(c)); !r) return r;
  if (auto r = write_register(*bus_, address_, 0x0B, blue_of(c)); !r) return r;
  return write_register(*bus_, address_, 0x0C, mode);
}

RgbResult<void> EvgaPascalController::set_static_color(std::uint32_t c) { return colour_and_mode(c, 0x01); }
// Touches only the mode register, so the last colour stays in the chip and a later snapshot will
// still contain it.
RgbResult<void> EvgaPascalController::turn_off() { return write_register(*bus_, address_, 0x0C, 0x00); }
std::vector<RgbEffectInfo> EvgaPascalController::effects() const { return table_effect_infos(kPascalEffects); }

RgbResult<void> EvgaPascalController::apply_effect(const ValidatedEffect& e) {
  const KeyedEffect* k = find_table_effect(kPascalEffects, e);
  if (!k) return Err{unexpected_parameter_form(e.request.effect, e.form)};
  const std::string_view key = k->info.key;
  if (key == "off") return turn_off();
  if (key == "static") return set_static_color(color_at(e.request.colors, 0));
  if (key == "rainbow") return write_register(*bus_, address_, 0x0C, 0x02);
  // Only "breathing" is left here. A new table row without its own branch above would also end up
  // in this mode.
  return colour_and_mode(color_at(e.request.colors, 0), 0x05);
}

RgbResult<std::vector<std::uint8_t>> EvgaPascalController::snapshot() {
  std::vector<std::uint8_t> state;
  for (std::uint8_t reg : kPascalState) {
    auto v = read_register(*bus_, address_, reg);
    if (!v) return Err{std::move(v).error()};
    state.push_back(*v);
  }
  return snapshot_with_tag(kEvgaPascalSnapshotTag, state);
}

RgbResult<void> EvgaPascalController::restore(std::span<const std::uint8_t> snapshot) {
  auto state = check_snapshot_tag(snapshot, kEvgaPascalSnapshotTag);
  if (!state) return Err{std::move(state).error()};
  // A snapshot with the right tag but fewer than four bytes turns the lights off instead of
  // failing; a wrong tag is an error. Bytes beyond the fourth are ignored.
  if (state->size() < kPascalState.size()) return turn_off();
  for (std::size_t i = 0; i < kPascalState.size(); ++i) {
    if (auto r = write_register(*bus_, address_, kPascalState[i], (*state)[i]); !r) return r;
  }
  return {};
}

// ---- Turing ----

EvgaTuringController::EvgaTuringController(I2cBusHandle bus, std::uint8_t address)
    : bus_(std::move(bus)), address_(address) {}

// Interpolates in a straight line from 125 at speed 0 down to 25 at speed 100, so a higher speed
// gives a shorter time. Speed 50 gives (6250 + 1250 + 50) / 100 = 75. The unsigned 100 - s needs s
// to be at most 100.
std::uint16_t EvgaTuringController::breathing_timing(std::uint8_t speed) {
  const unsigned s = limit100(speed);
  return static_cast<std::uint16_t>(((100 - s) * 125 + s * 25 + 50) / 100);
}

// Same calculation with twice the range, 250 down to 50; speed 50 gives 150.
std::uint16_t EvgaTuringController::flashing_timing(std::uint8_t speed) {
  const unsigned s = limit100(speed);
  return static_cast<std::uint16_t>(((100 - s) * 250 + s * 50 + 50) / 100);
}

RgbResult<void> EvgaTuringController::write(std::uint8_t reg, std::uint8_t value) {
  return write_register(*bus_, address_, reg, value);
}

// The four values go to the same register and their order is part of the sequence, so they must
// not be sorted or merged.
RgbResult<void> EvgaTuringController::unlock() {
  for (std::uint8_t key : {0xE5, 0xE9, 0xF5, 0xF9}) {
    if (auto r = write(0x0E, key); !r) return r;
  }
  return {};
}

// Closes what unlock opened. program and restore both end with it, after their last setting has
// been written.
RgbResult<void> EvgaTuringController::lock() {
  if (auto r = write(0x08, 0x01); !r) return r;
  if (auto r = write(0x0E, 0xF0); !r) return r;
  return write(0x0E, 0xE0);
}

// The common path for each Turing mode: unlock, both colours, optional timing, mode, lock. Colour
// a goes to 0x6C..0x6E and b to 0x70..0x72, each followed by the same brightness. Without a
// timing, the timing registers keep their earlier values.
RgbResult<void> EvgaTuringController::program(std::uint8_t mode, std::uint32_t a, std::uint32_t b,
                                              std::uint8_t brightness, std::optional<std::uint16_t> timing,
                                              bool flashing) {
  if (auto r = unlock(); !r) return r;
  const std::pair<std::uint8_t, std::uint8_t> colours[] = {
      {0x6C, red_of(a)}, {0x6D, green_of(a)}, {0x6E, blue_of(a)}, {0x6F, brightness},
      {0x70, red_of(b)}, {0x71, green_of(b)}, {0x72, blue_of(b)}, {0x73, brightness}};
  for (const auto& [reg, value] : colours) {
    if (auto r = write(reg, value); !r) return r;
  }
  if (timing) {
    // The timing is scaled by ten and split over two registers, low byte first: 75 becomes 750, or
    // 0x02EE, so 0x74 gets 0xEE and 0x75 gets 0x02. The largest input, 250, gives 2500 and fits in
    // 16 bits. Flashing writes zero to the pairs at 0x62 and 0x64, where breathing writes the full
    // time.
    const std::uint16_t t = static_cast<std::uint16_t>(*timing * 10);
    const std::uint16_t u = flashing ? 0 : t;
    const std::pair<std::uint8_t, std::uint16_t> pairs[] = {{0x74, t}, {0x64, u}, {0x68, t}, {0x62, u}, {0x66, t}};
    for (const auto& [reg, value] : pairs) {
      if (auto r = write(reg, static_cast<std::uint8_t>(value & 0xFF)); !r) return r;
      if (auto r = write(static_cast<std::uint8_t>(reg + 1), static_cast<std::uint8_t>(value >> 8)); !r) return r;
    }
  }
  // The mode comes after the colours and timing it uses.
  if (auto r = write(0x60, mode); !r) return r;
  return lock();
}

// A plain colour request carries no brightness, so it uses 0x64, which is 100, the top of the
// scale.
RgbResult<void> EvgaTuringController::set_static_color(std::uint32_t c) {
  return program(0x01, c, 0, 0x64, std::nullopt, false);
}

// Unlike the Pascal version, this also overwrites both colours and their brightness with zero.
RgbResult<void> EvgaTuringController::turn_off() { return program(0x00, 0, 0, 0x00, std::nullopt, false); }
std::vector<RgbEffectInfo> EvgaTuringController::effects() const { return table_effect_infos(kTuringEffects); }

RgbResult<void> EvgaTuringController::apply_effect(const ValidatedEffect& e) {
  const KeyedEffect* k = find_table_effect(kTuringEffects, e);
  if (!k) return Err{unexpected_parameter_form(e.request.effect, e.form)};
  const std::string_view key = k->info.key;
  if (key == "off") return turn_off();
  const auto brightness = static_cast<std::uint8_t>(limit100(*e.brightness));
  const auto& colors = e.request.colors;
  if (key == "static") return program(0x01, color_at(colors, 0), 0, brightness, std::nullopt, false);
  if (key == "spectrum-cycle") return program(0x0F, 0, 0, brightness, std::nullopt, false);
  if (key == "breathing") {
    return program(0x22, color_at(colors, 0), color_at(colors, 1), brightness, breathing_timing(*e.speed), false);
  }
  // Only "flashing" is left here; the final argument selects its zeroed timing pairs.
  return program(0x33, color_at(colors, 0), color_at(colors, 1), brightness, flashing_timing(*e.speed), true);
}

RgbResult<std::vector<std::uint8_t>> EvgaTuringController::snapshot() {
  // The state is 23 bytes: register 0x19, the twenty registers 0x60..0x73, then 0x74 and 0x75.
  // restore depends on this order and on the exact count.
  std::vector<std::uint8_t> regs = {0x19};
  for (std::uint8_t r = 0x60; r <= 0x73; ++r) regs.push_back(r);
  regs.push_back(0x74);
  regs.push_back(0x75);
  std::vector<std::uint8_t> state;
  for (std::uint8_t reg : regs) {
    auto v = read_register(*bus_, address_, reg);
    if (!v) return Err{std::move(v).error()};
    state.push_back(*v);
  }
  return snapshot_with_tag(kEvgaTuringSnapshotTag, state);
}

RgbResult<void> EvgaTuringController::restore(std::span<const std::uint8_t> snapshot) {
  auto state = check_snapshot_tag(snapshot, kEvgaTuringSnapshotTag);
  if (!state) return Err{std::move(state).error()};
  const std::span<const std::uint8_t> s = *state;
  // Any other length cannot be matched to the register list, so the lights are turned off rather
  // than writing bytes to the wrong registers.
  if (s.size() != 23) return turn_off();
  if (auto r = unlock(); !r) return r;
  if (auto r = write(0x19, s[0]); !r) return r;
  // Byte 1 goes to 0x60 and byte 20 to 0x73, which leaves bytes 21 and 22 for the last pair.
  for (std::uint8_t i = 0; i < 20; ++i) {
    if (auto r = write(static_cast<std::uint8_t>(0x60 + i), s[1 + i]); !r) return r;
  }
  if (auto r = write(0x74, s[21]); !r) return r;
  if (auto r = write(0x75, s[22]); !r) return r;
  return lock();
}

// ---- Ampere ----

EvgaAmpereController::EvgaAmpereController(I2cBusHandle bus, std::uint8_t address)
    : bus_(std::move(bus)), address_(address) {}

RgbResult<void> EvgaAmpereController::send(std::span<const std::uint8_t> bytes) { return bus_->write(address_, bytes); }

// In the packets of this controller the second byte counts the bytes after it, here four. A packet
// that gains or loses a byte needs that count changed too.
RgbResult<void> EvgaAmpereController::unlock() {
  const std::uint8_t u[] = {0xB2, 0x04, 0xC6, 0xEB, 0xEA, 0x15};
  return send(u);
}

// Ends each change by naming the mode to show. The mode, seven filler bytes and the closing 0x01
// make up the count of nine.
RgbResult<void> EvgaAmpereController::commit(std::uint8_t mode) {
  const std::uint8_t c[] = {0xC0, 0x09, mode, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01};
  return send(c);
}

RgbResult<void> EvgaAmpereController::set_static_color(std::uint32_t c) {
  if (auto r = unlock(); !r) return r;
  // The same packet that apply_effect builds for "static" at full brightness: 0xFF is the
  // brightness byte, followed by the colour.
  const std::uint8_t s[] = {0xC1, 0x04, 0xFF, red_of(c), green_of(c), blue_of(c)};
  if (auto r = send(s); !r) return r;
  return commit(1);
}

// Shows black in the static mode, whereas the "off" effect commits mode 0 and sends no colour.
RgbResult<void> EvgaAmpereController::turn_off() { return set_static_color(0); }
std::vector<RgbEffectInfo> EvgaAmpereController::effects() const { return table_effect_infos(kAmpereEffects); }

RgbResult<void> EvgaAmpereController::apply_effect(const ValidatedEffect& e) {
  const KeyedEffect* k = find_table_effect(kAmpereEffects, e);
  if (!k) return Err{unexpected_parameter_form(e.request.effect, e.form)};
  const std::string_view key = k->info.key;
  if (key == "off") {
    if (auto r = unlock(); !r) return r;
    return commit(0);
  }
  const auto& colors = e.request.colors;
  // Rescales brightness from 0..100 to 0..255 with rounding: 50 gives (12750 + 50) / 100 = 128 and
  // 100 gives 255.
  const auto bv = static_cast<std::uint8_t>((limit100(*e.brightness) * 255 + 50) / 100);
  // Of the effects that get this far only "static" has no speed, and its packet uses none of the
  // times below, so the 0 has no effect.
  const unsigned s = e.speed ? limit100(*e.speed) : 0;
  // Three timing ranges for different effects, each shrinking as speed rises: 20000 to 1000, 355
  // to 10, and 10000 to 500. Speed 50 gives 10500, 183 and 5250. All of them fit in 16 bits and
  // are sent low byte first.
  const auto t1 = static_cast<std::uint16_t>(((100 - s) * 20000 + s * 1000 + 50) / 100);
  const auto t2 = static_cast<std::uint16_t>(((100 - s) * 355 + s * 10 + 50) / 100);
  const auto t3 = static_cast<std::uint16_t>(((100 - s) * 10000 + s * 500 + 50) / 100);
  const auto lo = [](std::uint16_t v) { return static_cast<std::uint8_t>(v & 0xFF); };
  const auto hi = [](std::uint16_t v) { return static_cast<std::uint8_t>(v >> 8); };

  std::uint8_t mode = 0;
  std::vector<std::uint8_t> payload;
  std::vector<std::vector<std::uint8_t>> before;
  if (key == "static") {
    mode = 1;
    const std::uint32_t c = color_at(colors, 0);
    payload = {0x04, bv, red_of(c), green_of(c), blue_of(c)};
  } else if (key == "breathing") {
    mode = 2;
    const std::uint32_t a = color_at(colors, 0);
    const std::uint32_t b = color_at(colors, 1);
    payload = {0x09, bv, red_of(a), green_of(a), blue_of(a), red_of(b), green_of(b), blue_of(b), lo(t1), hi(t1)};
  } else if (key == "spectrum-cycle" || key == "rainbow-wave") {
    mode = key == "spectrum-cycle" ? 3 : 5;
    payload = {0x03, bv, lo(t1), hi(t1)};
  } else if (key == "wave") {
    mode = 6;
    const std::uint32_t c = color_at(colors, 0);
    payload = {0x06, bv, red_of(c), green_of(c), blue_of(c), lo(t2), hi(t2)};
  } else if (key == "star") {
    mode = 7;
    payload = {0x03, bv, lo(t3), hi(t3)};
  } else {  // color-cycle, color-stack
    const bool stack = key == "color-stack";
    mode = stack ? 8 : 4;
    // The packet has seven slots of four bytes at indexes 1..28, then the time at 29 and 30. The
    // cap keeps an eighth colour from overwriting the time. With two colours, indexes 1..8 are
    // filled and 9..28 stay 0xFF.
    const std::size_t n = std::min<std::size_t>(colors.size(), 7);
    payload.assign(31, 0xFF);
    payload[0] = 0x1E;
    for (std::size_t j = 0; j < n; ++j) {
      const std::uint32_t c = color_at(colors, j);
      payload[1 + 4 * j] = bv;
      payload[2 + 4 * j] = red_of(c);
      payload[3 + 4 * j] = green_of(c);
      payload[4 + 4 * j] = blue_of(c);
    }
    payload[29] = lo(t1);
    payload[30] = hi(t1);
    // The number of colours in use travels in a separate packet, since the main one always has the
    // same length.
    before.push_back({static_cast<std::uint8_t>(stack ? 0xE6 : 0xE5), 0x04, static_cast<std::uint8_t>(n), 0xFF, 0xFF, 0xFF});
    if (stack) {
      // Left is 1 here, the reverse of the ENE direction register, where right is 1.
      const std::uint8_t d = e.direction == LedDirection::Left ? 0x01 : 0x00;
      before.push_back({0xEB, 0x04, d, 0xFF, 0xFF, 0xFF});
    }
  }
  // Nothing has been sent up to this point. The order is unlock, the extra packets, the main
  // packet, then commit with the same mode.
  if (auto r = unlock(); !r) return r;
  for (const auto& b : before) {
    if (auto r = send(b); !r) return r;
  }
  // The command byte follows from the mode in steps of four: mode 1 gives 0xC1, the byte
  // set_static_color uses, and mode 8 gives 0xDD.
  std::vector<std::uint8_t> frame = {static_cast<std::uint8_t>(0xBD + 4 * mode)};
  frame.insert(frame.end(), payload.begin(), payload.end());
  if (auto r = send(frame); !r) return r;
  return commit(mode);
}

// Reads nothing from the chip; the tag only lets restore recognise whose snapshot it is.
RgbResult<std::vector<std::uint8_t>> EvgaAmpereController::snapshot() {
  return snapshot_with_tag(kEvgaAmpereSnapshotTag, {});
}

RgbResult<void> EvgaAmpereController::restore(std::span<const std::uint8_t> snapshot) {
  if (auto s = check_snapshot_tag(snapshot, kEvgaAmpereSnapshotTag); !s) return Err{std::move(s).error()};
  return turn_off();
}

// ---- GP102 ----

EvgaGp102Controller::EvgaGp102Controller(I2cBusHandle bus) : bus_(std::move(bus)) {}

RgbResult<void> EvgaGp102Controller::set_static_color(std::uint32_t c) {
  // Order matters: register 0x0E is written twice before the colour and once after it, so these
  // pairs must stay a sequence and not become a map keyed by register.
  const std::pair<std::uint8_t, std::uint8_t> w[] = {{0x0C, 0x01},      {0x0E, 0xE5},        {0x0E, 0xE9},
                                                     {0x09, red_of(c)}, {0x0A, green_of(c)}, {0x0B, blue_of(c)},
                                                     {0x0E, 0xE0}};
  for (const auto& [reg, value] : w) {
    if (auto r = write_register(*bus_, kEvgaGp102Address, reg, value); !r) return r;
  }
  return {};
}

RgbResult<void> EvgaGp102Controller::turn_off() { return set_static_color(0); }
std::vector<RgbEffectInfo> EvgaGp102Controller::effects() const { return table_effect_infos(kGp102Effects); }

RgbResult<void> EvgaGp102Controller::apply_effect(const ValidatedEffect& e) {
  const KeyedEffect* k = find_table_effect(kGp102Effects, e);
  if (!k) return Err{unexpected_parameter_form(e.request.effect, e.form)};
  if (k->info.key == "off") return turn_off();
  // "direct" is the only other row, so it needs no key check.
  return set_static_color(color_at(e.request.colors, 0));
}

RgbResult<std::vector<std::uint8_t>> EvgaGp102Controller::snapshot() {
  return snapshot_with_tag(kEvgaGp102SnapshotTag, {});
}

RgbResult<void> EvgaGp102Controller::restore(std::span<const std::uint8_t> snapshot) {
  // The tag is checked first, so a snapshot from another kind of controller gives an error and
  // leaves the lights alone.
  if (auto s = check_snapshot_tag(snapshot, kEvgaGp102SnapshotTag); !s) return Err{std::move(s).error()};
  return turn_off();
}

}  // namespace gpuz::rgb
