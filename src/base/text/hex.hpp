// Hexadecimal text: digests, ids and colours are written and checked in it.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace gpuz {

// The value of one hexadecimal digit of either case; -1 for any other character.
int hex_digit_value(char c);

// Only the digits 0-9 and a-f (true for the empty text).
bool is_lower_hex(std::string_view s);

// Two lowercase hexadecimal digits per byte.
std::string lower_hex(std::string_view bytes);

// A random version-4 UUID from 16 random bytes: the version and variant bits set,
// written lowercase as 8-4-4-4-12 digits.
std::string uuid_v4_text(std::array<unsigned char, 16> bytes);

}  // namespace gpuz
