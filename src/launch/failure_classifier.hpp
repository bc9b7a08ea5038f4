// An engine that fails leaves text behind (a launch error, a log tail). Its own
// failure rules, regular expressions with a class and an id, turn that text into a
// failure class; one built-in rule recognises out-of-memory failures when none of
// them matches. The rules come from the controller, so they are bounded (32 rules,
// 512-byte patterns, 1 MiB compiled) and run on an engine whose search time is
// linear in the text.
#pragma once

#include "launch/recipe.hpp"

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace gpuz {

inline constexpr std::size_t kMaxFailurePatterns = 32;
inline constexpr std::size_t kMaxFailurePatternBytes = 512;
inline constexpr std::size_t kMaxFailurePatternIdBytes = 64;
inline constexpr std::int64_t kFailurePatternCompiledLimit = 1048576;
inline constexpr std::size_t kFailureExcerptChars = 300;

struct FailureClassification {
  launch::FailureClass failure_class = launch::FailureClass::Unknown;
  std::optional<std::string> rule_id;  // none for the built-in rule
  std::string excerpt;                 // the matching line, trimmed, at most 300 characters
};

// 1 to 64 bytes; the first a lower-case ASCII letter or digit, the others also
// "-", "." or "_".
bool is_valid_failure_pattern_id(std::string_view id);

// The first problem of the rules as text, or none when they are acceptable.
std::optional<std::string> validate_failure_patterns(std::span<const launch::FailurePattern> rules);

// The first of the first 32 rules that matches decides; rules that cannot be used
// are skipped without a word; then the built-in rule; else none.
std::optional<FailureClassification> classify_failure(std::span<const launch::FailurePattern> rules,
                                                      std::string_view text);

// The line of `text` that holds the byte at `start`, without Unicode white space
// at either end, cut to its first 300 characters (never inside one).
std::string failure_excerpt(std::string_view text, std::size_t start);

}  // namespace gpuz
