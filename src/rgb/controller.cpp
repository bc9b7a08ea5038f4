/*
 * Holds the part of effect and snapshot handling that does not depend on a chip. A request is
 * checked against a controller's effect list and becomes a ValidatedEffect, whose form tells a
 * driver which parameters are present; the driver then takes its colours through color_at.
 * Snapshots get a leading tag byte that is checked before a restore, so one driver does not replay
 * another's registers.
 */
#include "rgb/controller.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace gpuz::rgb {

std::string_view effect_parameter_form_name(EffectParameterForm form) {
  switch (form) {
    case EffectParameterForm::None:
      return "none";
    case EffectParameterForm::Speed:
      return "speed";
    case EffectParameterForm::Brightness:
      return "brightness";
    case EffectParameterForm::Direction:
      return "direction";
    case EffectParameterForm::SpeedBrightness:
      return "speed+brightness";
    case EffectParameterForm::SpeedDirection:
      return "speed+direction";
    case EffectParameterForm::BrightnessDirection:
      return "brightness+direction";
    case EffectParameterForm::SpeedBrightnessDirection:
      return "speed+brightness+direction";
  }
  return "none";
}

// Only builds the error: the caller has already found the mismatch. A true flag therefore means
// the parameter is missing, a false one that it was given needlessly.
RgbError check_effect_parameters(std::string_view effect_key, std::string_view parameter, bool effect_takes_it) {
  return RgbError::unsupported(fmt::format("effect {} {} parameter {}", effect_key,
                                           effect_takes_it ? "requires" : "does not accept", parameter));
}

RgbResult<ValidatedEffect> check_effect_colors(const LedEffectRequest& request,
                                               const std::vector<RgbEffectInfo>& effects) {
  const auto info = std::find_if(effects.begin(), effects.end(),
                                 [&](const RgbEffectInfo& e) { return e.key == request.effect; });
  if (info == effects.end()) return Err{RgbError::unsupported(fmt::format("unknown RGB effect {}", request.effect))};

  // The limits are 8-bit, so the count is capped to their range. A request with 300 colours counts
  // as 255, also in the error text.
  const std::size_t n = std::min<std::size_t>(request.colors.size(), 255);
  if (n < info->min_colors || n > info->max_colors) {
    return Err{RgbError::unsupported(fmt::format("effect {} expects {}..={} colors, got {}", info->key,
                                                 info->min_colors, info->max_colors, n))};
  }
  // Comparing presence with need catches both a missing and an unwanted parameter in one test. The
  // value itself is not range-checked here or below.
  if (request.speed.has_value() != info->takes_speed) {
    return Err{check_effect_parameters(info->key, "speed", info->takes_speed)};
  }
  if (request.brightness.has_value() != info->takes_brightness) {
    return Err{check_effect_parameters(info->key, "brightness", info->takes_brightness)};
  }
  if (request.direction.has_value() != info->takes_direction) {
    return Err{check_effect_parameters(info->key, "direction", info->takes_direction)};
  }

  ValidatedEffect v;
  v.request = request;
  v.speed = request.speed;
  v.brightness = request.brightness;
  v.direction = request.direction;
  // Speed is bit 0, brightness bit 1 and direction bit 2. The table follows these bits, not the
  // enum order: speed with direction gives 1 | 4 = 5, which is SpeedDirection.
  const int mask = (v.speed ? 1 : 0) | (v.brightness ? 2 : 0) | (v.direction ? 4 : 0);
  static constexpr EffectParameterForm kForms[8] = {
      EffectParameterForm::None,           EffectParameterForm::Speed,
      EffectParameterForm::Brightness,     EffectParameterForm::SpeedBrightness,
      EffectParameterForm::Direction,      EffectParameterForm::SpeedDirection,
      EffectParameterForm::BrightnessDirection, EffectParameterForm::SpeedBrightnessDirection,
  };
  v.form = kForms[mask];
  return v;
}

std::uint32_t color_at(const std::vector<Rgb>& colors, std::size_t i) {
  if (colors.empty()) return 0;
  const Rgb& c = i < colors.size() ? colors[i] : colors.back();
  // Red lands in the lowest byte: {0x11, 0x22, 0x33} gives 0x00332211, the layout that red_of,
  // green_of and blue_of take apart.
  return std::uint32_t{c[0]} | (std::uint32_t{c[1]} << 8) | (std::uint32_t{c[2]} << 16);
}

RgbError unexpected_parameter_form(std::string_view effect_key, EffectParameterForm form) {
  return RgbError::unsupported(fmt::format("effect {} has unexpected validated parameter form {}", effect_key,
                                           effect_parameter_form_name(form)));
}

std::vector<std::uint8_t> snapshot_with_tag(std::uint8_t tag, std::span<const std::uint8_t> state) {
  std::vector<std::uint8_t> out;
  out.reserve(state.size() + 1);
  out.push_back(tag);
  out.insert(out.end(), state.begin(), state.end());
  return out;
}

RgbResult<std::span<const std::uint8_t>> check_snapshot_tag(std::span<const std::uint8_t> snapshot,
                                                            std::uint8_t tag) {
  if (snapshot.empty() || snapshot[0] != tag) {
    return Err{RgbError::unsupported("restore called with a snapshot from a different controller")};
  }
  // The result is a view into the caller's bytes and must not outlive them. A snapshot of just the
  // tag passes with an empty state, so a driver that needs registers has to check the length
  // itself.
  return snapshot.subspan(1);
}

}  // namespace gpuz::rgb
