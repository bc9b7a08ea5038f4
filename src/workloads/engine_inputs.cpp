/*
 * Checks texts bound for an engine's arguments and environment, and returns a ready message for
 * the first problem found, or nothing when the text can be passed on.
 */
#include "workloads/engine_inputs.hpp"

#include "base/text/quote.hpp"

#include <fmt/format.h>

namespace gpuz::workloads {

namespace {

// The search covers the view's whole length, so it finds a NUL in the middle that a C string
// function would take for the end.
bool holds_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

}  // namespace

std::optional<std::string> engine_argument_problem(std::string_view what, std::string_view text) {
  if (!holds_nul(text)) return std::nullopt;
  return fmt::format("{} holds a NUL character in the engine argument {}; the engine would receive only the "
                     "part before it",
                     what, quoted_literal(text));
}

std::optional<std::string> engine_variable_problem(std::string_view what, std::string_view name,
                                                   std::string_view value) {
  if (name.empty()) return fmt::format("{} names an environment variable with an empty name", what);
  if (holds_nul(name) || holds_nul(value)) {
    // Only the name is quoted, even when the NUL is in the value, so the value stays out of the
    // message.
    return fmt::format("{} holds a NUL character in the environment variable {}; the engine would receive only "
                       "the part before it",
                       what, quoted_literal(name));
  }
  // Only the name is checked: "A=B" set to "c" would become "A=B=c", read as A with the value
  // "B=c", while a "=" in the value does no harm.
  if (name.find('=') != std::string_view::npos) {
    return fmt::format("{} names the environment variable {}, which holds \"=\": the engine would receive "
                       "another variable than the one named",
                       what, quoted_literal(name));
  }
  return std::nullopt;
}

}  // namespace gpuz::workloads
