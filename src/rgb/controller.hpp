// One interface for every RGB controller chip on a GPU board, the effect list each
// controller publishes, the check that turns an LED effect request into an effect a
// controller can apply, and the snapshot format all drivers share.
#pragma once

#include "node/led_effect.hpp"
#include "rgb/i2c_bus.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace gpuz::rgb {

// One effect a controller offers. A parameter flag means the parameter is
// required: an effect that takes speed must be given one, an effect that does not
// must not be.
struct RgbEffectInfo {
  std::string_view key;
  std::string_view label;
  std::uint8_t min_colors = 0;
  std::uint8_t max_colors = 0;
  bool takes_speed = false;
  bool takes_brightness = false;
  bool takes_direction = false;
};

// Which of speed, brightness and direction a validated effect carries.
enum class EffectParameterForm {
  None,
  Speed,
  Brightness,
  Direction,
  SpeedBrightness,
  SpeedDirection,
  BrightnessDirection,
  SpeedBrightnessDirection,
};

// "none", "speed", "speed+direction", ...
std::string_view effect_parameter_form_name(EffectParameterForm form);

// A request that passed `check_effect_colors` against one controller's effects.
// The parameters present are exactly those of `form`.
struct ValidatedEffect {
  LedEffectRequest request;
  EffectParameterForm form = EffectParameterForm::None;
  std::optional<std::uint8_t> speed;
  std::optional<std::uint8_t> brightness;
  std::optional<LedDirection> direction;
};

// Restore capabilities.
inline constexpr std::string_view kRestoreExact = "exact";
inline constexpr std::string_view kRestoreOff = "off";

// A driver for one RGB chip. It owns its I2C bus, so destroying it closes the
// adapter. Used by one thread at a time; every operation is blocking I/O.
class RgbController {
 public:
  virtual ~RgbController() = default;

  // Short vendor key, shown as "vendor".
  virtual std::string_view vendor_key() const = 0;
  // Display name of the chip or protocol, shown as "chip".
  virtual std::string_view chip_name() const = 0;
  // Number of zones (LED groups) the driver writes.
  virtual unsigned zone_count() const = 0;
  // `kRestoreExact` when `restore` brings back the saved state, `kRestoreOff` when it
  // turns the lights off.
  virtual std::string_view restore_capability() const = 0;
  // One steady colour 0x00BBGGRR on every zone.
  virtual RgbResult<void> set_static_color(std::uint32_t color) = 0;
  // The current light state: the driver's tag byte, then its saved registers.
  virtual RgbResult<std::vector<std::uint8_t>> snapshot() = 0;
  // Brings back a snapshot taken by the same kind of controller.
  virtual RgbResult<void> restore(std::span<const std::uint8_t> snapshot) = 0;
  virtual RgbResult<void> turn_off() = 0;
  // The effects offered, in a fixed order.
  virtual std::vector<RgbEffectInfo> effects() const = 0;
  // Applies an effect checked against `effects()`.
  virtual RgbResult<void> apply_effect(const ValidatedEffect& effect) = 0;
  // What the driver leaves out on this chip and why (an operator reads it in the
  // card's diagnosis); nothing when the chip is driven in full.
  virtual std::optional<std::string> limitation() const { return std::nullopt; }
};

// Finds the request's effect in `effects` and checks the colour count and which
// parameters are given. Errors are Unsupported.
RgbResult<ValidatedEffect> check_effect_colors(const LedEffectRequest& request,
                                               const std::vector<RgbEffectInfo>& effects);

// Unsupported "effect {key} requires|does not accept parameter {name}".
RgbError check_effect_parameters(std::string_view effect_key, std::string_view parameter, bool effect_takes_it);

// Colour i of the request as 0x00BBGGRR; past the end the last colour, black when
// there is none.
// One row of a driver's effect table: what the controller shows of the effect and
// the parameter form it takes. Tables with more per-effect data have rows of their
// own with the same two members.
struct KeyedEffect {
  RgbEffectInfo info;
  EffectParameterForm form;
};

// The row of a checked effect, or null when the table has no such key or the row
// takes another parameter form.
template <class Row, std::size_t N>
const Row* find_table_effect(const std::array<Row, N>& table, const ValidatedEffect& e) {
  const auto it = std::find_if(table.begin(), table.end(), [&](const Row& r) { return r.info.key == e.request.effect; });
  if (it == table.end() || it->form != e.form) return nullptr;
  return &*it;
}

// The effects of a table in its order.
template <class Row, std::size_t N>
std::vector<RgbEffectInfo> table_effect_infos(const std::array<Row, N>& table) {
  std::vector<RgbEffectInfo> out;
  for (const auto& r : table) out.push_back(r.info);
  return out;
}

// An input percentage capped at 100.
inline unsigned limit100(std::uint8_t v) { return std::min<unsigned>(v, 100); }

std::uint32_t color_at(const std::vector<Rgb>& colors, std::size_t i);

inline std::uint8_t red_of(std::uint32_t c) { return static_cast<std::uint8_t>(c & 0xFF); }
inline std::uint8_t green_of(std::uint32_t c) { return static_cast<std::uint8_t>((c >> 8) & 0xFF); }
inline std::uint8_t blue_of(std::uint32_t c) { return static_cast<std::uint8_t>((c >> 16) & 0xFF); }

// What a driver answers for a known key with a form it does not handle, or for a
// key it does not know.
RgbError unexpected_parameter_form(std::string_view effect_key, EffectParameterForm form);

std::vector<std::uint8_t> snapshot_with_tag(std::uint8_t tag, std::span<const std::uint8_t> state);

// The state bytes after the tag; Unsupported when the snapshot is empty or was
// taken by another kind of controller.
RgbResult<std::span<const std::uint8_t>> check_snapshot_tag(std::span<const std::uint8_t> snapshot,
                                                            std::uint8_t tag);

}  // namespace gpuz::rgb
