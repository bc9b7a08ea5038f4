// Base64 as the worker meets it: the standard alphabet of PEM bodies and release
// signatures, and the URL-safe alphabet of SPKI pins and enrollment tokens.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace gpuz {

// Standard base64 with canonical "=" padding and nothing else: no blanks, no line
// breaks, no stray bits in the last group. Nothing when the text is anything else;
// the empty text decodes to no bytes.
std::optional<std::string> decode_base64_canonical(std::string_view s);

// Base64url without "=" padding (the alphabet of pins and tokens).
std::string base64url_nopad(std::string_view bytes);
bool is_base64url_char(char c);
// Base64url without padding, strictly: no "=", no other alphabet, no stray bits in
// the last group. Nothing when the text is anything else.
std::optional<std::string> decode_base64url_nopad_canonical(std::string_view s);

}  // namespace gpuz
