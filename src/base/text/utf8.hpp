// UTF-8 as the worker reads it from files, the environment and the network: one
// decoder that says where a well-formed sequence ends, and the Unicode white space
// that operators' copy and paste brings along.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace gpuz {

// The length of the well-formed UTF-8 sequence that starts at `i` (1 to 4) with its
// code point in `cp`; 0 when the bytes there are not one (an overlong form, a
// surrogate, a code point past U+10FFFF or a cut-off sequence).
std::size_t utf8_sequence(std::string_view s, std::size_t i, std::uint32_t& cp);

bool is_valid_utf8(std::string_view s);

// Where a text stops being UTF-8: "invalid utf-8 sequence at byte {}" with the
// offset of the first ill-formed sequence.
std::string utf8_error(std::string_view s);

// White space in Unicode's sense: the ASCII blanks and controls \t..\r, U+0085,
// U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
bool is_unicode_space(std::uint32_t cp);

// The text without Unicode white space at either end. Bytes that are not UTF-8
// are never white space.
std::string_view trim_unicode_space(std::string_view s);

// The text with every Unicode white-space character removed; other bytes stay.
std::string strip_unicode_space(std::string_view s);

// The words of the text between runs of Unicode white space, as a command line is
// split; none for a text of white space only.
std::vector<std::string> split_unicode_space(std::string_view s);

// The text with every ill-formed sequence replaced by U+FFFD: one replacement for
// each maximal prefix of a well-formed sequence, and one for each other byte.
std::string utf8_lossy(std::string_view s);

// How many bytes at the end of `s` (0 to 3) begin a character that further bytes
// would complete: what a reader of a stream cut at an arbitrary byte keeps back
// for the next piece instead of decoding it as broken.
std::size_t utf8_incomplete_tail(std::string_view s);

}  // namespace gpuz
