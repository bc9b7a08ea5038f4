/*
 * Normalises GPU identities and converts colours and directions between their typed and textual
 * forms. Identity validation gives a cleaned copy, while colour parsing and formatting are
 * inverses up to letter case. Failures come back as plain strings, which the caller wraps in its
 * own error type.
 */
#include "node/led_effect.hpp"

#include "base/text/ascii.hpp"
#include "base/text/hex.hpp"
#include "base/text/quote.hpp"
#include "config.hpp"

#include <fmt/format.h>

namespace gpuz {

namespace {

// Trimmed and with ASCII letters lower-cased: saved identities and the live
// inventory then compare byte for byte.
std::string trimmed(std::string_view s) { return ascii_lower(trim(s)); }

}  // namespace

// The input stays untouched. A UUID that is blank after trimming becomes absent, while a blank
// required part fails the whole identity.
Result<LedGpuIdentity, std::string> validate_led_identity(const LedGpuIdentity& id) {
  LedGpuIdentity out;
  out.pciBdf = trimmed(id.pciBdf);
  out.gpuName = trimmed(id.gpuName);
  out.vendor = trimmed(id.vendor);
  if (id.uuid) {
    std::string u = trimmed(*id.uuid);
    if (!u.empty()) out.uuid = std::move(u);
  }
  if (out.pciBdf.empty() || out.gpuName.empty() || out.vendor.empty()) {
    return Err{std::string("LED identity requires a PCI address, GPU name and vendor")};
  }
  return out;
}

Result<Rgb, std::string> parse_hex_color(std::string_view text) {
  bool ok = text.size() == 6;
  Rgb c{};
  // A text of the wrong length never enters the loop, so the indexing up to position 5 stays in
  // bounds.
  for (std::size_t i = 0; ok && i < 3; ++i) {
    int hi = hex_digit_value(text[2 * i]);
    int lo = hex_digit_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      ok = false;
      break;
    }
    // Two digits make one channel: "ff8000" gives 255, 128 and 0, as 8 * 16 + 0 is 128.
    c[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  if (!ok) return Err{fmt::format("invalid color: expected 6 hex digits without '#', got {}", quoted_literal(text))};
  return c;
}

std::string rgb_to_hex(const Rgb& c) { return fmt::format("{:02x}{:02x}{:02x}", c[0], c[1], c[2]); }

std::vector<std::string> rgb_list_to_hex(const std::vector<Rgb>& colors) {
  std::vector<std::string> out;
  out.reserve(colors.size());
  for (const auto& c : colors) out.push_back(rgb_to_hex(c));
  return out;
}

std::string_view led_direction_name(LedDirection d) { return d == LedDirection::Left ? "left" : "right"; }

}  // namespace gpuz
