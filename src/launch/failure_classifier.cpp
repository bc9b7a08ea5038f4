/*
 * Turns the text of a failed engine into a failure class by trying regular expressions in order:
 * the recipe's own rules first, then a built-in one for exhausted memory.
 * validate_failure_patterns reports the first unusable rule, while classify_failure applies the
 * same per-rule limits and passes over such a rule. Both compile through compile_rule, so a
 * pattern means the same to each. A match yields a byte position, from which failure_excerpt cuts
 * the line to show.
 */
#include "launch/failure_classifier.hpp"

#include "base/text/utf8.hpp"

#include <fmt/format.h>
#include <re2/re2.h>

#include <memory>
#include <unordered_set>

namespace gpuz {

namespace {

// The word boundaries keep "room" and "bloom" from matching, while "OOM-killed" and "out of GPU
// memory" do match.
constexpr const char* kBuiltInOomRule = R"((?i)\b(?:oom|out of (?:gpu )?memory)\b)";

// A rule's pattern as both operations compile it: case ignored, the compiled form
// bounded; everything else as the engine has it.
std::unique_ptr<RE2> compile_rule(std::string_view pattern) {
  RE2::Options options;
  options.set_case_sensitive(false);
  // A pattern can be short and still expand enormously through nested repetition. One that exceeds
  // this budget comes back with ok() false, so callers must test ok() before matching.
  options.set_max_mem(kFailurePatternCompiledLimit);
  // Without this RE2 would write each bad pattern to the error log; here the caller decides what
  // becomes of it.
  options.set_log_errors(false);
  return std::make_unique<RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
}

// Created on first use, once even when first uses race, read-only afterwards.
const RE2& built_in_oom_rule() {
  static const RE2 rule(kBuiltInOomRule);
  return rule;
}

bool usable_length(std::string_view pattern) {
  return !pattern.empty() && pattern.size() <= kMaxFailurePatternBytes;
}

// The byte position where the leftmost match starts, or none.
std::optional<std::size_t> match_start(const RE2& re, std::string_view text) {
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece match;
  // One submatch is asked for, the whole match; its address inside the text gives the position.
  if (!re.Match(input, 0, input.size(), RE2::UNANCHORED, &match, 1)) return std::nullopt;
  // An empty view may have no data pointer, and a pattern that matches the empty string still
  // succeeds on it. Position 0 is then the answer, with no pointer arithmetic.
  if (match.data() == nullptr) return 0;
  return static_cast<std::size_t>(match.data() - input.data());
}

}  // namespace

bool is_valid_failure_pattern_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxFailurePatternIdBytes) return false;
  auto lower_or_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!lower_or_digit(id.front())) return false;
  for (char c : id.substr(1)) {
    if (!lower_or_digit(c) && c != '-' && c != '.' && c != '_') return false;
  }
  return true;
}

std::optional<std::string> validate_failure_patterns(std::span<const launch::FailurePattern> rules) {
  if (rules.size() > kMaxFailurePatterns) return fmt::format("failurePatterns exceeds {} entries", kMaxFailurePatterns);
  // Holds views into the rules' own strings, which outlive this call.
  std::unordered_set<std::string_view> ids;
  for (std::size_t i = 0; i < rules.size(); ++i) {
    const auto& rule = rules[i];
    if (!is_valid_failure_pattern_id(rule.id)) return fmt::format("failurePatterns[{}] has an invalid id", i);
    if (!ids.insert(rule.id).second) return fmt::format("failurePatterns[{}] duplicates id {}", i, rule.id);
    // The length is checked before compiling, so an oversized pattern never reaches the regex
    // compiler.
    if (!usable_length(rule.pattern)) return fmt::format("failurePatterns[{}] has an invalid length", i);
    auto re = compile_rule(rule.pattern);
    if (!re->ok()) return fmt::format("failurePatterns[{}] is invalid: {}", i, re->error());
  }
  return std::nullopt;
}

std::optional<FailureClassification> classify_failure(std::span<const launch::FailurePattern> rules,
                                                      std::string_view text) {
  const std::size_t considered = std::min(rules.size(), kMaxFailurePatterns);
  for (std::size_t i = 0; i < considered; ++i) {
    const auto& rule = rules[i];
    if (!is_valid_failure_pattern_id(rule.id) || !usable_length(rule.pattern)) continue;
    auto re = compile_rule(rule.pattern);
    if (!re->ok()) continue;
    if (auto start = match_start(*re, text)) {
      return FailureClassification{rule.failure_class, rule.id, failure_excerpt(text, *start)};
    }
  }
  if (auto start = match_start(built_in_oom_rule(), text)) {
    return FailureClassification{launch::FailureClass::Oom, std::nullopt, failure_excerpt(text, *start)};
  }
  return std::nullopt;
}

std::string failure_excerpt(std::string_view text, std::size_t start) {
  start = std::min(start, text.size());
  // The search starts one byte before `start`, so a match on a line break belongs to the line it
  // ends. In "a\nbcd\ne", start 3 gives the line from 2 up to 5, "bcd". Start 0 is handled apart
  // because 0 - 1 would wrap around.
  std::size_t line_start = start == 0 ? std::string_view::npos : text.rfind('\n', start - 1);
  line_start = line_start == std::string_view::npos ? 0 : line_start + 1;
  std::size_t line_end = text.find('\n', start);
  if (line_end == std::string_view::npos) line_end = text.size();
  // Bytes that are not UTF-8 (a tail cut inside a character, say) become U+FFFD,
  // so that the excerpt can be written into any JSON event.
  const std::string line = utf8_lossy(text.substr(line_start, line_end - line_start));
  // A view into `line`, so the result has to be copied out before `line` goes.
  std::string_view trimmed = trim_unicode_space(line);
  std::size_t at = 0;
  for (std::size_t chars = 0; chars < kFailureExcerptChars && at < trimmed.size(); ++chars) {
    std::uint32_t cp = 0;
    std::size_t len = utf8_sequence(trimmed, at, cp);
    // Counts characters, not bytes: 300 three-byte characters keep 900 bytes. The step of at least
    // one byte guarantees that the loop moves on.
    at += len == 0 ? 1 : len;
  }
  return std::string(trimmed.substr(0, at));
}

}  // namespace gpuz
