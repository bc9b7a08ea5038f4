// The LED effect records that the worker local state stores and restores: the
// GPU a saved effect belongs to and the effect itself.
#pragma once

#include "base/result.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gpuz {

// Red, green, blue.
using Rgb = std::array<std::uint8_t, 3>;

enum class LedDirection { Left, Right };

// How the LED code names one physical GPU.
struct LedGpuIdentity {
  std::string pciBdf;
  std::string gpuName;
  std::string vendor;
  std::optional<std::string> uuid;
  bool operator==(const LedGpuIdentity&) const = default;
};

// One effect to apply.
struct LedEffectRequest {
  std::string effect;
  std::vector<Rgb> colors;
  std::optional<std::uint8_t> speed;
  std::optional<std::uint8_t> brightness;
  std::optional<LedDirection> direction;
  bool operator==(const LedEffectRequest&) const = default;
};

// Trims and lower-cases every part and requires the PCI address, GPU name and vendor.
Result<LedGpuIdentity, std::string> validate_led_identity(const LedGpuIdentity& id);

// Six hexadecimal digits, no "#": red, green, blue.
Result<Rgb, std::string> parse_hex_color(std::string_view text);

// Six lower-case hexadecimal digits.
std::string rgb_to_hex(const Rgb& c);
std::vector<std::string> rgb_list_to_hex(const std::vector<Rgb>& colors);

// "left" or "right".
std::string_view led_direction_name(LedDirection d);

}  // namespace gpuz
