/*
 * Drives MSI boards of two generations through one controller class, where the flag `second_`
 * selects the effect list, colour layout and pacing. Programming starts with a zero to the open
 * register, goes on with colours, brightness and speed, and writes the mode register last. The
 * second generation also gets a preparing mode value first and a pause after its writes. The first
 * generation can be read back and restored register by register, while a second-generation
 * snapshot only marks that there is nothing to put back.
 */
#include "rgb/controllers/msi.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <thread>

namespace gpuz::rgb {

namespace {

using F = EffectParameterForm;

constexpr std::uint8_t kMode = 0x22;
constexpr std::uint8_t kBrightness = 0x36;
constexpr std::uint8_t kSpeed = 0x38;
constexpr std::uint8_t kStyle = 0x46;
constexpr std::uint8_t kModeOff = 0x01;
constexpr std::uint8_t kModeStatic = 0x13;
constexpr std::uint8_t kV2Prepare = 0x1C;
// Colour slots 1, 2 and 3: red, green, blue each.
constexpr std::array<std::uint8_t, 9> kSlots = {0x30, 0x31, 0x32, 0x27, 0x28, 0x29, 0x2A, 0x2B, 0x2C};

// Brightness is always adjustable for effects built here, which is why "off" is spelled out by
// hand in both lists.
constexpr RgbEffectInfo fx(std::string_view key, std::string_view label, std::uint8_t min, std::uint8_t max,
                           bool speed, bool direction = false) {
  return RgbEffectInfo{key, label, min, max, speed, true, direction};
}

const std::vector<RgbEffectInfo> kMsiV1Effects = {
    {"off", "Off", 0, 0, false, false, false},
    fx("static", "Static", 1, 3, false),
    fx("rainbow", "Rainbow", 0, 0, true),
    fx("raindrop", "Raindrop", 1, 3, true),
    fx("magic", "Magic", 0, 0, true),
    fx("patrolling", "Patrolling", 1, 3, true),
    fx("streaming", "Streaming", 0, 0, true),
    fx("lightning", "Lightning", 0, 0, true),
    fx("wave", "Wave", 1, 3, true),
    fx("meteor", "Meteor", 1, 3, true),
    fx("stack", "Stack", 1, 3, true),
    fx("rhythm", "Rhythm", 1, 3, true),
    fx("flowing", "Flowing", 1, 3, true),
    fx("whirling", "Whirling", 1, 3, true),
    fx("twisting", "Twisting", 1, 3, true),
    fx("laminating", "Laminating", 1, 3, true),
    fx("fade-in", "Fade In", 1, 3, true),
    fx("breathing", "Breathing", 1, 3, true),
    fx("flashing", "Flashing", 1, 3, true),
    fx("double-flashing", "Double Flashing", 1, 3, true),
};

// Breathing and Fade In stop at two colours, matching the two colour writes apply_effect() makes
// for them. Only the two wave effects accept a direction.
const std::vector<RgbEffectInfo> kMsiV2Effects = {
    {"off", "Off", 0, 0, false, false, false},
    fx("static", "Static", 1, 1, false),
    fx("rainbow-wave", "Rainbow Wave", 0, 0, true, true),
    fx("magic", "Magic", 0, 0, true),
    fx("color-cycle", "Color Cycle", 1, 3, true),
    fx("patrolling", "Patrolling", 1, 3, true),
    fx("streaming", "Streaming", 0, 0, true),
    fx("lightning", "Lightning", 0, 0, true),
    fx("wave", "Wave", 1, 3, true, true),
    fx("meteor", "Meteor", 1, 3, true),
    fx("flowing", "Flowing", 1, 3, true),
    fx("whirling", "Whirling", 1, 3, true),
    fx("fade-in", "Fade In", 1, 2, true),
    fx("breathing", "Breathing", 1, 2, true),
    fx("flashing", "Flashing", 1, 3, true),
    fx("double-flashing", "Double Flashing", 1, 3, true),
};

// `colours` tells apply_effect() whether the effect has colour registers to fill.
struct ModeEntry {
  std::string_view key;
  std::uint8_t mode;  // "wave" differs by generation, see mode_for
  bool colours;
};

// Some modes are shared: 0x08 by the rainbow effects and 0x07 by Magic and Color Cycle. On the
// second generation the style register separates Magic from Color Cycle.
constexpr std::array<ModeEntry, 21> kModes = {{
    {"static", 0x13, true},     {"rainbow", 0x08, false},   {"rainbow-wave", 0x08, false},
    {"wave", 0x1F, true},       {"raindrop", 0x1A, true},   {"magic", 0x07, false},
    {"color-cycle", 0x07, true}, {"patrolling", 0x05, true}, {"streaming", 0x06, false},
    {"lightning", 0x15, false}, {"meteor", 0x16, true},     {"stack", 0x0D, true},
    {"rhythm", 0x0B, true},     {"flowing", 0x09, true},    {"whirling", 0x0F, true},
    {"twisting", 0x11, true},   {"laminating", 0x1D, true}, {"fade-in", 0x14, true},
    {"breathing", 0x04, true},  {"flashing", 0x02, true},   {"double-flashing", 0x03, true},
}};

// Indexed by speed from slow to fast, so a higher speed writes a smaller number.
constexpr std::array<std::uint8_t, 3> kSpeedValues = {0x04, 0x02, 0x01};

}  // namespace

// Being able to read the mode register is the whole test; its value is not compared with anything.
RgbResult<void> identify_msi(I2cBus& bus, std::uint8_t address) {
  if (auto v = read_register(bus, address, kMode); !v) return Err{std::move(v).error()};
  return {};
}

MsiController::MsiController(I2cBusHandle bus, std::uint8_t address, bool second_generation, Pause pause)
    : bus_(std::move(bus)), address_(address), second_(second_generation), pause_(std::move(pause)) {
  // An empty callback falls back to a real sleep, so pause_ can be called without a check. A
  // caller can pass its own function to avoid the waiting. The member is tested because the
  // parameter has been moved from.
  if (!pause_) pause_ = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
}

// The wait comes after a successful write and only on the second generation; `paced` set to false
// skips it there too.
RgbResult<void> MsiController::write(std::uint8_t reg, std::uint8_t value, bool paced) {
  if (auto r = write_register(*bus_, address_, reg, value); !r) return r;
  if (second_ && paced) pause_(kMsiV2WritePause);
  return {};
}

// The second generation takes a whole colour in one write: blue, green, red.
RgbResult<void> MsiController::write_colour4(std::uint8_t reg, std::uint32_t c) {
  // Four bytes in one transfer, with the register first. The pause below doesn't look at
  // `second_`, so this must stay on second-generation paths.
  const std::uint8_t out[4] = {reg, blue_of(c), green_of(c), red_of(c)};
  if (auto r = bus_->write(address_, out); !r) return r;
  pause_(kMsiV2WritePause);
  return {};
}

RgbResult<void> MsiController::set_static_color(std::uint32_t c) {
  if (auto r = write(open_register(), 0x00); !r) return r;
  if (second_) {
    if (auto r = write(kMode, kV2Prepare); !r) return r;
  }
  if (auto r = write(0x30, red_of(c)); !r) return r;
  if (auto r = write(0x31, green_of(c)); !r) return r;
  if (auto r = write(0x32, blue_of(c)); !r) return r;
  if (auto r = write(kBrightness, 0x64); !r) return r;
  // Selecting the mode last means colour and brightness are already in place when it takes effect.
  return write(kMode, kModeStatic);
}

RgbResult<void> MsiController::turn_off() { return set_static_color(0); }

std::vector<RgbEffectInfo> MsiController::effects() const { return second_ ? kMsiV2Effects : kMsiV1Effects; }

RgbResult<void> MsiController::apply_effect(const ValidatedEffect& e) {
  const std::string& key = e.request.effect;
  // "off" has no entry in kModes, so it is handled before the lookup. With a brightness form it
  // would pass the next check and end as unsupported.
  if (key == "off" && e.form == F::None) {
    if (auto r = write(open_register(), 0x00); !r) return r;
    return write(kMode, kModeOff);
  }
  // The accepted forms all include brightness, which is dereferenced further down without a test.
  if (e.form != F::Brightness && e.form != F::SpeedBrightness && e.form != F::SpeedBrightnessDirection) {
    return Err{unexpected_parameter_form(key, e.form)};
  }
  const auto entry = std::find_if(kModes.begin(), kModes.end(), [&](const ModeEntry& m) { return m.key == key; });
  if (entry == kModes.end() || (second_ && key == "rhythm")) {
    return Err{RgbError::unsupported(fmt::format("effect {} is not available on MSI GPU", key))};
  }
  // The table value for "wave" holds only for the first generation. The second uses 0x08, the same
  // as "rainbow-wave", and tells the two apart by style.
  const std::uint8_t mode = key == "wave" ? (second_ ? 0x08 : 0x1F) : entry->mode;
  const auto& colors = e.request.colors;

  if (auto r = write(open_register(), 0x00); !r) return r;
  unsigned floor = 0;
  if (!second_) {
    if (entry->colours) {
      // Fills all three slots whatever the number of colours in the request. Slot 2, green, lands
      // in kSlots[7], which is 0x2B.
      for (std::size_t slot = 0; slot < 3; ++slot) {
        const std::uint32_t c = color_at(colors, slot);
        const std::uint8_t rgb[3] = {red_of(c), green_of(c), blue_of(c)};
        for (std::size_t k = 0; k < 3; ++k) {
          if (auto r = write(kSlots[3 * slot + k], rgb[k]); !r) return r;
        }
      }
    }
  } else {
    floor = 20;
    if (auto r = write(kMode, kV2Prepare); !r) return r;
    const bool left = e.direction == LedDirection::Left;
    // Stays empty for effects without a style, and register 0x46 is then left alone rather than
    // cleared.
    std::optional<std::uint8_t> style;
    // Bit 0 marks "wave" and bit 1 marks left: rainbow-wave gives 0 or 2, and wave gives 1 or 3.
    if (key == "rainbow-wave" || key == "wave") style = static_cast<std::uint8_t>((key == "wave" ? 1 : 0) + (left ? 2 : 0));
    if (key == "color-cycle") style = 1;
    if (key == "magic") style = 0;
    if (style) {
      if (auto r = write(kStyle, *style); !r) return r;
    }
    if (key == "color-cycle" || key == "wave") {
      // Here 0x27, 0x28 and 0x29 each take a whole colour, whereas on the first generation the
      // same registers hold the single red, green and blue bytes of slot 2.
      for (std::uint8_t i = 0; i < 3; ++i) {
        if (auto r = write_colour4(static_cast<std::uint8_t>(0x27 + i), color_at(colors, i)); !r) return r;
      }
    } else if (key == "breathing" || key == "fade-in") {
      for (std::uint8_t i = 0; i < 2; ++i) {
        if (auto r = write_colour4(static_cast<std::uint8_t>(0x27 + i), color_at(colors, i)); !r) return r;
      }
    } else if (entry->colours) {
      const std::uint32_t c = color_at(colors, 0);
      if (auto r = write(0x30, red_of(c)); !r) return r;
      if (auto r = write(0x31, green_of(c)); !r) return r;
      if (auto r = write(0x32, blue_of(c)); !r) return r;
    }
  }
  const unsigned b = std::min<unsigned>(*e.brightness, 100);
  // `floor` lifts the low end on the second generation: 0 becomes 20, 50 becomes 6050 / 100 = 60,
  // and 100 stays 100. With a floor of 0 the value passes through unchanged.
  if (auto r = write(kBrightness, static_cast<std::uint8_t>((b * 100 + floor * (100 - b) + 50) / 100)); !r) return r;
  if (e.speed) {
    const unsigned s = std::min<unsigned>(*e.speed, 100);
    // Splits 0 to 100 into three steps: up to 24 gives index 0, 25 to 74 gives 1, and 75 or more
    // gives 2. The cut at 100 keeps the index inside the table.
    if (auto r = write(kSpeed, kSpeedValues[(2 * s + 50) / 100]); !r) return r;
  }
  return write(kMode, mode);
}

RgbResult<std::vector<std::uint8_t>> MsiController::snapshot() {
  if (second_) {
    // The leading 0x00 tells restore() that no registers follow; nothing is read from the device.
    const std::uint8_t state[1] = {0x00};
    return snapshot_with_tag(kMsiSnapshotTag, state);
  }
  std::vector<std::uint8_t> slots;
  for (std::uint8_t reg : kSlots) {
    auto v = read_register(*bus_, address_, reg);
    if (!v) return Err{std::move(v).error()};
    slots.push_back(*v);
  }
  // The state is 13 bytes: the marker 0x01, then mode, brightness and speed, then the nine slot
  // bytes. The slots are read first but stored last, and restore() relies on these positions.
  std::vector<std::uint8_t> state = {0x01};
  for (std::uint8_t reg : {kMode, kBrightness, kSpeed}) {
    auto v = read_register(*bus_, address_, reg);
    if (!v) return Err{std::move(v).error()};
    state.push_back(*v);
  }
  state.insert(state.end(), slots.begin(), slots.end());
  return snapshot_with_tag(kMsiSnapshotTag, state);
}

RgbResult<void> MsiController::restore(std::span<const std::uint8_t> snapshot) {
  auto state = check_snapshot_tag(snapshot, kMsiSnapshotTag);
  if (!state) return Err{std::move(state).error()};
  const std::span<const std::uint8_t> s = *state;
  // Covers the one-byte second-generation state as well as any state too short to index. Bytes
  // beyond the thirteenth are ignored.
  if (s.size() < 13 || s[0] != 0x01) return turn_off();
  if (auto r = write(open_register(), 0x00, false); !r) return r;
  for (std::size_t i = 0; i < kSlots.size(); ++i) {
    if (auto r = write(kSlots[i], s[4 + i], false); !r) return r;
  }
  // Speed, brightness and mode go back in the reverse of their stored order, so that the mode is
  // again the last register written.
  if (auto r = write(kSpeed, s[3], false); !r) return r;
  if (auto r = write(kBrightness, s[2], false); !r) return r;
  return write(kMode, s[1], false);
}

}  // namespace gpuz::rgb
