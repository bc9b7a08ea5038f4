/*
 * Programs three generations of Gigabyte Fusion controllers by raw bus writes, each with its own
 * packet layout and effect table. An effect request is matched against the table, speed and
 * brightness are scaled to the range that generation uses, and a send or program helper puts the
 * bytes on the bus. Setting a static colour takes the same helper with fixed values, and turning
 * off is a static black. Snapshots carry only a tag, so restore checks that tag and then turns the
 * lights off. Identification writes a greeting first and, except at one Fusion v1 address, judges
 * the reply.
 */
#include "rgb/controllers/gigabyte_fusion.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace gpuz::rgb {

namespace {

using F = EffectParameterForm;

// `mode` is the byte sent to the controller. It is only meaningful within its own table, because
// the generations number their modes differently.
struct FusionEffect {
  RgbEffectInfo info;
  EffectParameterForm form;
  std::uint8_t mode;
};

// For effects with adjustable speed and brightness but no direction; `min` and `max` bound the
// number of colours.
constexpr RgbEffectInfo sb(std::string_view key, std::string_view label, std::uint8_t min, std::uint8_t max) {
  return RgbEffectInfo{key, label, min, max, true, true, false};
}
// Exactly one colour with adjustable brightness. With no speed in the request, speed_input()
// supplies 50.
constexpr RgbEffectInfo b_only(std::string_view key, std::string_view label) {
  return RgbEffectInfo{key, label, 1, 1, false, true, false};
}

constexpr std::array<FusionEffect, 6> kFusionV1Effects = {{
    {b_only("static", "Static"), F::Brightness, 1},
    {sb("breathing", "Breathing", 1, 1), F::SpeedBrightness, 2},
    {sb("flashing", "Flashing", 1, 1), F::SpeedBrightness, 4},
    {sb("double-flashing", "Double Flashing", 1, 1), F::SpeedBrightness, 8},
    {sb("color-cycle", "Color Cycle", 0, 0), F::SpeedBrightness, 16},
    {sb("spectrum-cycle", "Spectrum Cycle", 0, 0), F::SpeedBrightness, 17},
}};

// Mode numbers must not be copied between tables: Color Cycle is 3 here, 16 in Fusion v1 and 5 in
// Blackwell. Color Shift stops at 8 colours because program() sends four packets of two colours
// for each zone.
constexpr std::array<FusionEffect, 9> kFusion2Effects = {{
    {b_only("static", "Static"), F::Brightness, 1},
    {sb("breathing", "Breathing", 1, 1), F::SpeedBrightness, 2},
    {sb("color-cycle", "Color Cycle", 0, 0), F::SpeedBrightness, 3},
    {sb("flashing", "Flashing", 1, 1), F::SpeedBrightness, 4},
    {sb("double-flashing", "Double Flashing", 1, 1), F::SpeedBrightness, 8},
    {sb("gradient", "Gradient", 1, 1), F::SpeedBrightness, 5},
    {sb("wave", "Wave", 1, 1), F::SpeedBrightness, 7},
    {sb("color-shift", "Color Shift", 2, 8), F::SpeedBrightness, 6},
    {sb("tricolor", "Tricolor", 3, 3), F::SpeedBrightness, 11},
}};

// Off and Direct share mode 0. They differ in the leading packet byte that apply_effect() picks,
// 0x12 for Off and 0x16 for Direct.
constexpr std::array<FusionEffect, 7> kBlackwellEffects = {{
    {{"off", "Off", 0, 0, false, false, false}, F::None, 0},
    {b_only("direct", "Direct"), F::Brightness, 0},
    {b_only("static", "Static"), F::Brightness, 1},
    {sb("breathing", "Breathing", 1, 1), F::SpeedBrightness, 2},
    {sb("flashing", "Flashing", 1, 1), F::SpeedBrightness, 3},
    {sb("double-flashing", "Double Flashing", 1, 1), F::SpeedBrightness, 4},
    {sb("color-cycle", "Color Cycle", 0, 0), F::SpeedBrightness, 5},
}};

// Effects without speed scale the speed input 50.
unsigned speed_input(const ValidatedEffect& e) { return e.speed ? std::min<unsigned>(*e.speed, 100) : 50; }
// A missing brightness means full, and larger values are cut to 100 so the scaled results stay in
// range.
unsigned brightness_input(const ValidatedEffect& e) {
  return e.brightness ? std::min<unsigned>(*e.brightness, 100) : 100;
}

}  // namespace

RgbResult<void> identify_fusion_v1(I2cBus& bus, std::uint8_t address) {
  const std::uint8_t ab[1] = {0xAB};
  if (auto r = bus.write(address, ab); !r) return r;
  const std::uint8_t zero[1] = {0x00};
  // The results are dropped on purpose: a refused zero byte doesn't rule the device out, as the
  // reads below decide.
  for (int i = 0; i < 3; ++i) (void)bus.write(address, zero);
  if (address == 0x48) return {};
  // Two separate one-byte transfers, not one of two bytes; the marker is expected from the first
  // and the variant from the second.
  auto first = bus.read(address, 1);
  if (!first) return Err{std::move(first).error()};
  auto second = bus.read(address, 1);
  if (!second) return Err{std::move(second).error()};
  const std::uint8_t a = first->at(0);
  const std::uint8_t b = second->at(0);
  if (a != 0xAB || (b != 0x10 && b != 0x11 && b != 0x12 && b != 0x14)) {
    return Err{RgbError::unsupported(fmt::format("Fusion v1 identification reads {:02X} {:02X}", a, b))};
  }
  return {};
}

RgbResult<void> identify_fusion2(I2cBus& bus, std::uint8_t address) {
  const std::uint8_t hello[8] = {0xAB, 0, 0, 0, 0, 0, 0, 0};
  if (auto r = bus.write(address, hello); !r) return r;
  auto reply = bus.read(address, 4);
  if (!reply) return Err{std::move(reply).error()};
  // Four bytes are read but only the first is judged, so the other three may hold anything.
  if (reply->at(0) != 0xAB) {
    return Err{RgbError::unsupported(fmt::format("Fusion 2 identification reply begins {:02X}", reply->at(0)))};
  }
  return {};
}

RgbResult<void> identify_fusion2_blackwell(I2cBus& bus, std::uint8_t address) {
  // Value-initialised, so the 62 bytes after the two set below go out as zero.
  std::array<std::uint8_t, 64> hello{};
  hello[0] = 0x10;
  hello[1] = 0x01;
  if (auto r = bus.write(address, hello); !r) return r;
  auto reply = bus.read(address, 4);
  if (!reply) return Err{std::move(reply).error()};
  const auto& b = *reply;
  // The fourth byte of the reply is not compared.
  if (b.at(0) != 0x01 || b.at(1) != 0x01 || b.at(2) != 0x01) {
    return Err{RgbError::unsupported(
        fmt::format("Fusion 2 Blackwell identification reply begins {:02X} {:02X} {:02X}", b[0], b[1], b[2]))};
  }
  return {};
}

// ---- Fusion v1 ----

FusionV1Controller::FusionV1Controller(I2cBusHandle bus, std::uint8_t address)
    : bus_(std::move(bus)), address_(address) {}

// Every byte is its own write; the controller at 0x62 also needs four zero bytes after
// each sequence.
RgbResult<void> FusionV1Controller::send(const std::uint8_t (&sequence)[4]) {
  // The parameter is a reference to an array of four, so a sequence of another length doesn't
  // compile. A failure midway returns at once, with the earlier bytes already sent.
  for (std::uint8_t b : sequence) {
    const std::uint8_t one[1] = {b};
    if (auto r = bus_->write(address_, one); !r) return r;
  }
  // The padding belongs to each sequence, not each call from outside: a colour followed by a mode
  // sends 4 + 4 + 4 + 4 = 16 bytes at this address and 8 elsewhere.
  if (address_ == 0x62) {
    const std::uint8_t zero[1] = {0x00};
    for (int i = 0; i < 4; ++i) {
      if (auto r = bus_->write(address_, zero); !r) return r;
    }
  }
  return {};
}

// Colour first, then mode 1 with speed 5 and brightness 0x63 (99). These are the values
// apply_effect() computes for "static" at brightness 100 with the default speed of 50.
RgbResult<void> FusionV1Controller::set_static_color(std::uint32_t c) {
  if (auto r = send({0x40, red_of(c), green_of(c), blue_of(c)}); !r) return r;
  return send({0x88, 0x01, 0x05, 0x63});
}

RgbResult<void> FusionV1Controller::turn_off() { return set_static_color(0); }
std::vector<RgbEffectInfo> FusionV1Controller::effects() const { return table_effect_infos(kFusionV1Effects); }

RgbResult<void> FusionV1Controller::apply_effect(const ValidatedEffect& e) {
  const FusionEffect* f = find_table_effect(kFusionV1Effects, e);
  if (!f) return Err{unexpected_parameter_form(e.request.effect, e.form)};
  // The two cycle effects take no colours, so the 0x40 sequence is left out and only the mode
  // sequence is sent.
  if (e.request.colors.size() == 1) {
    const std::uint32_t c = color_at(e.request.colors, 0);
    if (auto r = send({0x40, red_of(c), green_of(c), blue_of(c)}); !r) return r;
  }
  // Rounds speed onto 0 to 9 and brightness onto 0 to 99. Speed 50 gives 500 / 100 = 5, and
  // brightness 50 gives 5000 / 100 = 50.
  const auto speed = static_cast<std::uint8_t>((9 * speed_input(e) + 50) / 100);
  const auto brightness = static_cast<std::uint8_t>((99 * brightness_input(e) + 50) / 100);
  return send({0x88, f->mode, speed, brightness});
}

// The payload is empty because no state is read from the device; the tag alone lets restore()
// recognise its own snapshot.
RgbResult<std::vector<std::uint8_t>> FusionV1Controller::snapshot() { return snapshot_with_tag(kFusionV1SnapshotTag, {}); }

RgbResult<void> FusionV1Controller::restore(std::span<const std::uint8_t> snapshot) {
  if (auto s = check_snapshot_tag(snapshot, kFusionV1SnapshotTag); !s) return Err{std::move(s).error()};
  return turn_off();
}

// ---- Fusion 2 ----

Fusion2Controller::Fusion2Controller(I2cBusHandle bus, std::uint8_t address) : bus_(std::move(bus)), address_(address) {}

// Walks the five zones, sending a mode packet for each and then the colour packets chosen by
// `colours`. That makes 5 packets for None, 10 for Zone and 25 for Pairs. `c` is used only for
// Zone and `request_colours` only for Pairs. The first failed write ends the walk, leaving later
// zones unchanged.
RgbResult<void> Fusion2Controller::program(std::uint8_t mode, std::uint8_t speed, std::uint8_t brightness,
                                           std::uint8_t extra, Colours colours,
                                           const std::vector<Rgb>& request_colours, std::uint32_t c) {
  for (std::uint8_t i = 0; i < 5; ++i) {
    // The zone number in the sixth byte counts from 1, while `i` counts from 0.
    const std::uint8_t mode_packet[8] = {0x88, mode, speed, brightness, extra, static_cast<std::uint8_t>(i + 1), 0, 0};
    if (auto r = bus_->write(address_, mode_packet); !r) return r;
    if (colours == Colours::None) continue;
    if (colours == Colours::Pairs) {
      // Each zone has its own four packet codes: zone 0 uses 0xB0 to 0xB3 and zone 4 uses 0xC0 to
      // 0xC3. Packet k holds colours 2k and 2k + 1, so color_at() is asked for all eight positions
      // even when the request has fewer.
      for (std::uint8_t k = 0; k < 4; ++k) {
        const std::uint32_t a = color_at(request_colours, 2 * k);
        const std::uint32_t b = color_at(request_colours, 2 * k + 1);
        const std::uint8_t p[8] = {static_cast<std::uint8_t>(0xB0 + 4 * i + k), mode, red_of(a), green_of(a),
                                   blue_of(a), red_of(b), green_of(b), blue_of(b)};
        if (auto r = bus_->write(address_, p); !r) return r;
      }
      continue;
    }
    std::array<std::uint8_t, 8> p{};
    // The colour packet depends on the zone. The first two passes send the same 0xB0 packet with
    // the colour twice, and the third sends 0xB1 with it once. The last two use 0x40, which has no
    // mode byte and carries the zone number 4 or 5 instead.
    if (i <= 1) {
      p = {0xB0, mode, red_of(c), green_of(c), blue_of(c), red_of(c), green_of(c), blue_of(c)};
    } else if (i == 2) {
      p = {0xB1, mode, red_of(c), green_of(c), blue_of(c), 0, 0, 0};
    } else {
      p = {0x40, red_of(c), green_of(c), blue_of(c), static_cast<std::uint8_t>(i + 1), 0, 0, 0};
    }
    if (auto r = bus_->write(address_, p); !r) return r;
  }
  return {};
}

RgbResult<void> Fusion2Controller::set_static_color(std::uint32_t c) {
  return program(0x01, 0x02, 0x63, 0x00, Colours::Zone, {}, c);
}

RgbResult<void> Fusion2Controller::turn_off() { return set_static_color(0); }
std::vector<RgbEffectInfo> Fusion2Controller::effects() const { return table_effect_infos(kFusion2Effects); }

RgbResult<void> Fusion2Controller::apply_effect(const ValidatedEffect& e) {
  const FusionEffect* f = find_table_effect(kFusion2Effects, e);
  if (!f) return Err{unexpected_parameter_form(e.request.effect, e.form)};
  const std::string_view key = f->info.key;
  // Speed lands on 0 to 5 here, against 0 to 9 in Fusion v1: 50 gives 300 / 100 = 3 and 100 gives
  // 550 / 100 = 5.
  const auto speed = static_cast<std::uint8_t>((5 * speed_input(e) + 50) / 100);
  const auto brightness = static_cast<std::uint8_t>((99 * brightness_input(e) + 50) / 100);
  const bool pairs = key == "color-shift" || key == "tricolor";
  // The meaning of this byte depends on the effect: a fixed 0x08 for gradient, the number of
  // colours for the paired effects (3 for tricolor), and zero otherwise. The cap at 255 keeps the
  // narrowing cast from wrapping.
  std::uint8_t extra = 0;
  if (key == "gradient") extra = 0x08;
  if (pairs) extra = static_cast<std::uint8_t>(std::min<std::size_t>(e.request.colors.size(), 255));
  const Colours colours = key == "color-cycle" ? Colours::None : pairs ? Colours::Pairs : Colours::Zone;
  return program(f->mode, speed, brightness, extra, colours, e.request.colors, color_at(e.request.colors, 0));
}

RgbResult<std::vector<std::uint8_t>> Fusion2Controller::snapshot() { return snapshot_with_tag(kFusion2SnapshotTag, {}); }

RgbResult<void> Fusion2Controller::restore(std::span<const std::uint8_t> snapshot) {
  if (auto s = check_snapshot_tag(snapshot, kFusion2SnapshotTag); !s) return Err{std::move(s).error()};
  return turn_off();
}

// ---- Fusion 2 Blackwell ----

Fusion2BlackwellController::Fusion2BlackwellController(I2cBusHandle bus, std::uint8_t address)
    : bus_(std::move(bus)), address_(address) {}

// Sends one 64-byte packet per zone. The six packets differ only in the tenth byte, the zone,
// which counts from 0 here and not from 1 as in Fusion 2. Bytes after the tenth stay zero.
RgbResult<void> Fusion2BlackwellController::program(std::uint8_t first, std::uint8_t mode, std::uint8_t speed,
                                                    std::uint8_t brightness, std::uint32_t c) {
  for (std::uint8_t zone = 0; zone < 6; ++zone) {
    std::array<std::uint8_t, 64> p{};
    const std::uint8_t head[10] = {first, 0x01, mode, speed, brightness, red_of(c), green_of(c), blue_of(c), 0x00, zone};
    std::copy(std::begin(head), std::end(head), p.begin());
    if (auto r = bus_->write(address_, p); !r) return r;
  }
  return {};
}

// Uses the leading byte and mode of the "direct" effect, not those of "static", with brightness at
// its top value of 10.
RgbResult<void> Fusion2BlackwellController::set_static_color(std::uint32_t c) { return program(0x16, 0x00, 0x03, 0x0A, c); }
RgbResult<void> Fusion2BlackwellController::turn_off() { return set_static_color(0); }
std::vector<RgbEffectInfo> Fusion2BlackwellController::effects() const { return table_effect_infos(kBlackwellEffects); }

RgbResult<void> Fusion2BlackwellController::apply_effect(const ValidatedEffect& e) {
  const FusionEffect* f = find_table_effect(kBlackwellEffects, e);
  if (!f) return Err{unexpected_parameter_form(e.request.effect, e.form)};
  // Both scales start at 1, never 0. Speed runs from 1 to 6, with 50 giving 400 / 100 = 4;
  // brightness runs from 1 to 10, with 50 giving 600 / 100 = 6.
  const auto speed = static_cast<std::uint8_t>((5 * speed_input(e) + 150) / 100);
  const auto brightness = static_cast<std::uint8_t>((9 * brightness_input(e) + 150) / 100);
  const std::uint8_t first = f->info.key == "direct" ? 0x16 : 0x12;
  return program(first, f->mode, speed, brightness, color_at(e.request.colors, 0));
}

RgbResult<std::vector<std::uint8_t>> Fusion2BlackwellController::snapshot() {
  return snapshot_with_tag(kFusion2BlackwellSnapshotTag, {});
}

// A snapshot with another controller's tag is refused before any write, so the lights go off only
// for a matching one.
RgbResult<void> Fusion2BlackwellController::restore(std::span<const std::uint8_t> snapshot) {
  if (auto s = check_snapshot_tag(snapshot, kFusion2BlackwellSnapshotTag); !s) return Err{std::move(s).error()};
  return turn_off();
}

}  // namespace gpuz::rgb
