// An outcome as one line of text, so that a table row of a test can state all of it.
#pragma once

#include "benchmark/events.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <string>
#include <type_traits>
#include <variant>

namespace gpuz::test {

// The switch has no default, so a compiler that checks enum switches can point out a new kind
// without a name. The "?" is reached only by a value that is none of the listed kinds.
inline std::string kind_name(benchmark::FailureKind k) {
  switch (k) {
    case benchmark::FailureKind::Recipe: return "recipe";
    case benchmark::FailureKind::Infrastructure: return "infrastructure";
    case benchmark::FailureKind::Cancelled: return "cancelled";
  }
  return "?";
}

// Gives an empty string when nothing was classified, so callers append the result without a test.
// Otherwise the text starts with its own space, and a missing rule id becomes "-": class oom with
// no rule and line L gives " [oom - L]".
inline std::string class_text(const std::optional<benchmark::FailureClassification>& c) {
  if (!c) return "";
  return fmt::format(" [{} {} {}]", launch::failure_class_name(c->failure_class), c->rule_id.value_or("-"),
                     c->evidence_line);
}

inline std::string describe(const benchmark::BenchOutcome& o) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, benchmark::BenchOutcome::Success>) {
          // The warnings are printed apart from the metrics, so a row also shows when the two
          // disagree, as with null metrics and a warning.
          return fmt::format("success columns={} metrics={} warnings={}", v.columns.dump(), v.metrics.dump(),
                             fmt::join(v.env_warnings, ","));
        } else if constexpr (std::is_same_v<T, benchmark::BenchOutcome::Disqualified>) {
          return fmt::format("disqualified reason={} columns={} metrics={}", v.reason.value_or("none"),
                             v.columns.dump(), v.metrics.dump());
        } else if constexpr (std::is_same_v<T, benchmark::BenchOutcome::Dominated>) {
          return fmt::format("dominated columns={} metrics={}", v.columns.dump(), v.metrics.dump());
        } else if constexpr (std::is_same_v<T, benchmark::BenchOutcome::Failed>) {
          return fmt::format("failed/{}: {}{}", kind_name(v.kind), v.error, class_text(v.classification));
        } else {
          // The last alternative lands here without a type check.
          return fmt::format("oom: {}{}", v.error, class_text(v.classification));
        }
      },
      o.value);
}

}  // namespace gpuz::test
