// Texts shown inside operator messages as quoted literals.
#pragma once

#include <string>
#include <string_view>

namespace gpuz {

// The text in double quotes with backslash escapes for double quotes, backslashes,
// tab, carriage return, line feed, NUL and every other control character (as
// \u{hex}); bytes that are not UTF-8 show as \x{hex}. A signed comment or a version
// from a file can then never forge a second line or a closing quote in a log.
std::string quoted_literal(std::string_view text);

}  // namespace gpuz
