/*
 * Writes bytes as hexadecimal text and checks or reads single digits. One lowercase table serves
 * both the encoder and the lowercase check, and the UUID writer passes its bytes through that
 * encoder one at a time.
 */
#include "base/text/hex.hpp"

namespace gpuz {

namespace {
constexpr std::string_view kDigits = "0123456789abcdef";
}  // namespace

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_lower_hex(std::string_view s) {
  for (char c : s)
    if (kDigits.find(c) == std::string_view::npos) return false;
  return true;
}

std::string lower_hex(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char ch : bytes) {
    // A negative char would shift to a negative value and index outside the table.
    auto b = static_cast<unsigned char>(ch);
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

std::string uuid_v4_text(std::array<unsigned char, 16> b) {
  // The version replaces the high four bits: 0xAB becomes 0x4B.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  // The variant replaces the top two bits: 0xFF becomes 0xBF.
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out += lower_hex(std::string_view(reinterpret_cast<const char*>(&b[i]), 1));
  }
  return out;
}

}  // namespace gpuz
