/*
 * Converts between bytes and base64 text, strictly enough that the decoders accept just one
 * spelling of any byte string. The URL-safe decoder checks its own alphabet, maps the text onto
 * the standard one and restores the padding, then leaves the bit work to the standard decoder. The
 * encoder works alone and writes text which the URL-safe decoder reads back. Nothing is shared
 * between calls.
 */
#include "base/text/base64.hpp"

#include <cstdint>

namespace gpuz {

namespace {

constexpr std::string_view kB64Url = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Knows the standard alphabet only: "-" and "_" give -1, so URL-safe text must be translated
// before it gets here.
int b64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::optional<std::string> decode_base64_canonical(std::string_view s) {
  if (s.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(s.size() / 4 * 3);
  for (std::size_t i = 0; i < s.size(); i += 4) {
    const bool last = i + 4 == s.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = s[i + k];
      if (c == '=') {
        // Padding may fill only the last two places of the final group: "QQ==" passes, "Q==="
        // stops here at k = 1.
        if (!last || k < 2) return std::nullopt;
        ++pad;
        v[k] = 0;
        continue;
      }
      if (pad > 0) return std::nullopt;  // data after padding
      v[k] = b64_value(c);
      if (v[k] < 0) return std::nullopt;
    }
    std::uint32_t n = (static_cast<std::uint32_t>(v[0]) << 18) | (static_cast<std::uint32_t>(v[1]) << 12) |
                      (static_cast<std::uint32_t>(v[2]) << 6) | static_cast<std::uint32_t>(v[3]);
    // Two pads leave 8 data bits of the 24, so the low 16 must be zero: "QQ==" gives 0x410000,
    // while "QR==" gives 0x411000 and is refused.
    if (pad == 2 && (n & 0xFFFF) != 0) return std::nullopt;
    if (pad == 1 && (n & 0xFF) != 0) return std::nullopt;
    out.push_back(static_cast<char>((n >> 16) & 0xFF));
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xFF));
  }
  return out;
}

bool is_base64url_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

std::optional<std::string> decode_base64url_nopad_canonical(std::string_view s) {
  // One leftover character carries 6 bits, too few for a byte.
  if (s.size() % 4 == 1) return std::nullopt;
  std::string standard;
  standard.reserve(s.size() + 3);
  for (char c : s) {
    if (!is_base64url_char(c)) return std::nullopt;
    standard.push_back(c == '-' ? '+' : c == '_' ? '/' : c);
  }
  // The standard decoder then refuses stray bits in the last group.
  while (standard.size() % 4 != 0) standard.push_back('=');
  return decode_base64_canonical(standard);
}

std::string base64url_nopad(std::string_view bytes) {
  std::string out;
  // Rounds up to the exact length: 1 byte gives 2 characters, 2 give 3, 3 give 4.
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  // Without the unsigned step, a byte from 0x80 up could sign-extend and overwrite its neighbours'
  // bits in the group.
  auto b = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t n = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
    out.push_back(kB64Url[(n >> 18) & 63]);
    out.push_back(kB64Url[(n >> 12) & 63]);
    out.push_back(kB64Url[(n >> 6) & 63]);
    out.push_back(kB64Url[n & 63]);
  }
  if (bytes.size() - i == 1) {
    std::uint32_t n = b(i) << 16;
    out.push_back(kB64Url[(n >> 18) & 63]);
    out.push_back(kB64Url[(n >> 12) & 63]);
  } else if (bytes.size() - i == 2) {
    std::uint32_t n = (b(i) << 16) | (b(i + 1) << 8);
    out.push_back(kB64Url[(n >> 18) & 63]);
    out.push_back(kB64Url[(n >> 12) & 63]);
    out.push_back(kB64Url[(n >> 6) & 63]);
  }
  return out;
}

}  // namespace gpuz
