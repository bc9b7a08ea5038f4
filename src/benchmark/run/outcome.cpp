/*
 * Turns what was seen of a benchmark run into its single outcome. Lines printed by the harness are
 * parsed into phases or a final result; the collected observations are then judged in a fixed
 * order, and a recipe failure can afterwards be refined with the engine's logs. Launch errors take
 * a separate entry but share the same failure builders. Infrastructure failures pass through one
 * function that also records an error report, so building such an outcome has a side effect, while
 * recipe, out-of-memory and cancelled outcomes record nothing here.
 */
#include "benchmark/run/outcome.hpp"

#include "base/json_record.hpp"
#include "base/json_scan.hpp"
#include "base/text/utf8.hpp"
#include "error/error_reports.hpp"
#include "launch/failure_classifier.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace gpuz::benchmark {

namespace {

// The category is an index into the report kinds; one past the table becomes Unhandled instead of
// an enum value without a name.
ErrorReportKind report_kind_of(std::uint8_t category) {
  return category < kErrorReportKindNames.size() ? static_cast<ErrorReportKind>(category) : ErrorReportKind::Unhandled;
}

// Two types share this name: the classifier's in gpuz and the benchmark's own, which outcomes
// carry. The fields are copied from the first to the second.
FailureClassification classification_of(const gpuz::FailureClassification& c) {
  return FailureClassification{c.failure_class, c.rule_id, c.excerpt};
}

// Failed / recipe with `text`, or what the engine's rules make of it.
BenchOutcome classified_recipe_failure(std::string text, const std::optional<gpuz::FailureClassification>& match) {
  if (!match) return BenchOutcome{BenchOutcome::Failed{FailureKind::Recipe, std::nullopt, std::move(text)}};
  // A rule that recognises memory exhaustion changes the outcome's type, not just its
  // classification, so callers must not expect a Failed back.
  if (match->failure_class == launch::FailureClass::Oom) {
    return BenchOutcome{BenchOutcome::Oom{classification_of(*match), std::move(text)}};
  }
  return BenchOutcome{BenchOutcome::Failed{FailureKind::Recipe, classification_of(*match), std::move(text)}};
}

// A counter that went down counts as no increase: 2 to 5 gives 3, but 5 to 2 gives 0, where the
// plain unsigned subtraction would wrap to 4294967293.
std::uint64_t increase(std::uint32_t before, std::uint32_t after) { return after > before ? after - before : 0; }

// Success: the harness's warnings, "pcie_errors" when the run added uncorrectable
// PCIe errors, and both written into the metrics when they are an object.
BenchOutcome success_outcome(Json columns, Json metrics, const std::optional<AerSnapshot>& before,
                             const std::optional<AerSnapshot>& after) {
  std::vector<std::string> warnings;
  if (metrics.is_object()) {
    if (auto it = metrics.find("env_warnings"); it != metrics.end() && it->is_array()) {
      for (const auto& w : *it) {
        if (w.is_string()) warnings.push_back(w.get<std::string>());
      }
    }
  }
  // Stays empty when nothing could be compared, which keeps "unknown" apart from a measured zero.
  std::optional<std::uint32_t> new_errors;
  if (before && after) {
    std::uint64_t sum = 0;
    bool compared = false;
    // Correctable errors are left out of the sum. A counter missing from either snapshot is
    // skipped: nonfatal 1 to 3 with fatal unread before the run gives 2.
    for (auto field : {&AerSnapshot::nonfatal, &AerSnapshot::fatal}) {
      const auto& b = (*before).*field;
      const auto& a = (*after).*field;
      if (!b || !a) continue;
      compared = true;
      sum += increase(*b, *a);
    }
    // Two 32-bit increases can exceed 32 bits, so they are added in 64 and capped at the maximum
    // rather than wrapped to a small number.
    if (compared) new_errors = static_cast<std::uint32_t>(std::min<std::uint64_t>(sum, std::numeric_limits<std::uint32_t>::max()));
  }
  // The harness may have given this warning itself; the search keeps it from being listed twice.
  if (new_errors && *new_errors > 0 && std::find(warnings.begin(), warnings.end(), "pcie_errors") == warnings.end()) {
    warnings.emplace_back("pcie_errors");
  }
  if (metrics.is_object()) {
    // The list is rebuilt even when it is empty or was missing, so metrics that are an object end
    // up with an array holding the same warnings as the outcome, entries that are not strings
    // dropped.
    Json list = Json::array();
    for (const auto& w : warnings) list.push_back(w);
    metrics["env_warnings"] = std::move(list);
    if (after) {
      auto quality = metrics.find("env_quality");
      // A missing "env_quality" is created, but one of another type is left as the harness wrote
      // it and gets no PCIe figures.
      if (quality == metrics.end()) {
        metrics["env_quality"] = Json::object();
        quality = metrics.find("env_quality");
      }
      if (quality->is_object()) {
        // These are the counter readings after the run, not what the run added; the increase goes
        // separately into "pcie_new_errors".
        Json errors = Json::object();
        if (after->correctable) errors["correctable"] = *after->correctable;
        if (after->nonfatal) errors["nonfatal"] = *after->nonfatal;
        if (after->fatal) errors["fatal"] = *after->fatal;
        if (!errors.empty()) (*quality)["pcie_errors"] = std::move(errors);
        if (new_errors) (*quality)["pcie_new_errors"] = *new_errors;
      }
    }
  }
  return BenchOutcome{BenchOutcome::Success{std::move(columns), std::move(metrics), std::move(warnings)}};
}

Json member_or_null(const Json& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() ? Json(nullptr) : *it;
}

}  // namespace

// Only the artifact category shows the detail itself; the others answer with a fixed sentence, and
// the detail travels in the outcome instead.
std::string bench_category_user_text(std::uint8_t category, std::string_view detail) {
  switch (category) {
    case kBenchDockerCategory:
      return "GPU Zorvane could not access Docker for a benchmark";
    case kBenchLaunchCategory:
      return "GPU Zorvane could not launch the benchmark workload";
    case kBenchArtifactCategory:
      return std::string(detail);
    case kBenchStagingCategory:
      return "GPU Zorvane could not stage the benchmark model";
    case kBenchStorageCategory:
      return "GPU Zorvane could not prepare local benchmark storage";
    default:
      return "GPU Zorvane could not prepare benchmark infrastructure";
  }
}

// Each call records a report, so call it once per failure. The report is made first because the
// detail is moved into the outcome afterwards.
BenchOutcome bench_failure_user_text(std::uint8_t category, std::string_view kind_name, std::string detail) {
  record_error_report(report_kind_of(category), kind_name, bench_category_user_text(category, detail));
  return BenchOutcome{BenchOutcome::Failed{FailureKind::Infrastructure, std::nullopt, std::move(detail)}};
}

BenchOutcome bench_artifact_error(std::string detail) {
  return bench_failure_user_text(kBenchArtifactCategory, kBenchArtifactError, std::move(detail));
}

BenchOutcome bench_cancelled_outcome() {
  return BenchOutcome{BenchOutcome::Failed{FailureKind::Cancelled, std::nullopt, std::string(kBenchCancelled)}};
}

// An unavailable module or a bad payload counts as a launch problem of the infrastructure. A
// failed launch is put down to the recipe, and its error text is matched against the engine's
// patterns, so it can also come back as Oom.
BenchOutcome bench_launch_error_outcome(const ModuleError& error, std::span<const launch::FailurePattern> patterns) {
  switch (error.kind()) {
    case ModuleError::Kind::Unavailable:
    case ModuleError::Kind::BadPayload:
      return bench_failure_user_text(kBenchLaunchCategory, kBenchEngineLaunchError, error.text());
    case ModuleError::Kind::Failed:
      return classified_recipe_failure(error.text(), classify_failure(patterns, error.text()));
    case ModuleError::Kind::Internal:
      break;
  }
  // Internal errors bring their own category in the code, which selects both the report kind and
  // the user text.
  return bench_failure_user_text(error.code(), kBenchInfrastructureError, error.text());
}

BenchOutcome bench_engine_no_endpoint() {
  return bench_failure_user_text(kBenchLaunchCategory, kBenchEngineLaunchError,
                                 "engine launch returned no container id / port");
}

std::string log_tail(std::string_view text) {
  if (text.size() <= kBenchLogTailBytes) return std::string(text);
  // The cut may land inside a UTF-8 character, so the start moves forward past continuation bytes
  // (10xxxxxx). The tail can thus be slightly shorter than the limit, but never longer.
  std::size_t start = text.size() - kBenchLogTailBytes;
  while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) ++start;
  return std::string(text.substr(start));
}

// The limit counts characters, not bytes. Were it 2, "aéb" would be cut at byte 3, where the third
// character starts, and "aé" kept whole.
std::string harness_phase_text(std::string_view phase) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < phase.size(); ++i) {
    // A character starts at every byte that does not continue one.
    if ((static_cast<unsigned char>(phase[i]) & 0xC0) != 0x80 && ++chars > kHarnessPhaseChars) {
      return std::string(phase.substr(0, i));
    }
  }
  return std::string(phase);
}

namespace {

// The members of an event line's object that decide what it is, read without
// building the line's value tree: a harness prints thousands of "point" lines
// in a run. A member given twice counts with its last value, as in the tree.
class EventMembers final : public json::ScanEvents {
 public:
  bool object() const { return object_; }
  const std::optional<std::string>& event() const { return event_; }
  const std::optional<std::string>& phase() const { return phase_; }
  std::optional<std::uint64_t> concurrency() const { return concurrency_; }

  void begin_array() override { nest(); }
  void end_array() override { --depth_; }
  void begin_object() override {
    // Set only for an object at the top level; in [{"event":"result"}] the object opens at depth 1
    // and the line is not taken for an event.
    if (depth_ == 0) object_ = true;
    nest();
  }
  void end_object() override { --depth_; }
  void key(std::string_view key) override {
    // Keys of nested objects are ignored, so an "event" inside "metrics" cannot change what the
    // line is.
    if (depth_ != 1) return;
    member_ = key == "event" ? Member::Event
              : key == "phase" ? Member::Phase
              : key == "concurrency" ? Member::Concurrency
                                     : Member::Other;
  }
  void string(std::string_view text) override {
    if (depth_ != 1) return;
    // A text replaces an earlier count: {"concurrency":4,"concurrency":"x"} ends with no
    // concurrency.
    not_a_count();
    if (member_ == Member::Event) event_.emplace(text);
    if (member_ == Member::Phase) phase_.emplace(text);
  }
  void scalar(const json::Value& value) override {
    if (depth_ != 1) return;
    not_text();
    if (member_ == Member::Concurrency) {
      // Only an unsigned whole number is a count: 8 is kept, while -1, 2.5, true or null clear it.
      if (value.is_number_unsigned()) {
        concurrency_ = value.get<std::uint64_t>();
      } else {
        concurrency_.reset();
      }
    }
  }

 private:
  enum class Member { Other, Event, Phase, Concurrency };
  // A member whose value is an array or an object is neither a text nor a count.
  void nest() {
    // Tested before the depth grows: at 1, the container being opened is itself the value of a
    // top-level member.
    if (depth_ == 1) {
      not_text();
      not_a_count();
    }
    ++depth_;
  }
  void not_text() {
    if (member_ == Member::Event) event_.reset();
    if (member_ == Member::Phase) phase_.reset();
  }
  void not_a_count() {
    if (member_ == Member::Concurrency) concurrency_.reset();
  }

  // Number of arrays and objects open at this point; 1 while directly inside the top-level one.
  int depth_ = 0;
  bool object_ = false;
  Member member_ = Member::Other;
  std::optional<std::string> event_;
  std::optional<std::string> phase_;
  std::optional<std::uint64_t> concurrency_;
};

}  // namespace

std::optional<HarnessEvent> parse_harness_event_line(std::string_view line) {
  if (!is_valid_utf8(line)) return std::nullopt;
  line = trim_unicode_space(line);
  if (line.empty()) return std::nullopt;
  EventMembers members;
  // A figure beyond the range of a double is one unusable value, not a reason to
  // lose the whole result: it reads as null, as a column of the wrong type does.
  constexpr auto numbers = json::OutOfRangeNumbers::AsNull;
  // A malformed line is refused even if its event name had already been read before the error.
  if (!json::scan(line, members, numbers) || !members.object() || !members.event()) return std::nullopt;
  const std::string& name = *members.event();
  if (name == "result") {
    // Rare and kept whole: only now is the tree built.
    auto parsed = json::parse(line, numbers);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    return HarnessResult{std::move(*parsed)};
  }
  // Unknown event names give the same empty answer as lines that are no event at all.
  if (name != "phase" && name != "point") return std::nullopt;
  if (!members.phase()) return std::nullopt;
  HarnessPhase p{harness_phase_text(*members.phase()), std::nullopt};
  // Only a "point" carries concurrency; on a "phase" line the member is ignored.
  if (name == "point") p.concurrency = members.concurrency();
  return p;
}

BenchOutcome decide_bench_outcome(BenchRunObservations observed) {
  // Checked first because an engine that died usually makes the harness fail too, and the later
  // checks would then blame the infrastructure. It also takes precedence over a cancellation.
  if (observed.engine_exit) {
    if (observed.engine_exit->oom_killed) {
      return BenchOutcome{BenchOutcome::Oom{std::nullopt, "Inference container killed by OOM during benchmark"}};
    }
    std::string text = observed.engine_exit->exit_code
                           ? fmt::format("Inference container exited during benchmark (exit code {})",
                                         *observed.engine_exit->exit_code)
                           : std::string("Inference container exited during benchmark");
    // Left without a classification, which is what lets classify_bench_outcome look for a cause in
    // the engine's logs.
    return BenchOutcome{BenchOutcome::Failed{FailureKind::Recipe, std::nullopt, std::move(text)}};
  }
  if (observed.cancelled) return bench_cancelled_outcome();
  // A harness whose exit is unknown is treated like one that failed.
  if (!observed.harness_exit || !observed.harness_exit->succeeded()) {
    return bench_failure_user_text(
        kBenchArtifactCategory, kBenchHarnessError,
        fmt::format("bench harness failed\n--- bench stderr ---\n{}", log_tail(observed.stderr_tail)));
  }
  if (!observed.result) {
    return bench_failure_user_text(kBenchArtifactCategory, kBenchHarnessError,
                                   "bench exited 0 but emitted no result event");
  }
  const Json& result = *observed.result;
  // A status that is missing or not a string reads as "ok", and a value other than the two handled
  // below also takes the success path.
  std::string status = "ok";
  if (auto it = result.find("status"); it != result.end() && it->is_string()) status = it->get<std::string>();
  Json columns = member_or_null(result, "columns");
  Json metrics = member_or_null(result, "metrics");
  if (status == "disqualified") {
    std::optional<std::string> reason;
    if (auto it = result.find("disqualified_reason"); it != result.end() && it->is_string()) {
      reason = it->get<std::string>();
    }
    // Disqualified and dominated runs return before the PCIe counters are compared, so their
    // metrics stay as the harness gave them.
    return BenchOutcome{BenchOutcome::Disqualified{std::move(columns), std::move(metrics), std::move(reason)}};
  }
  if (status == "dominated") return BenchOutcome{BenchOutcome::Dominated{std::move(columns), std::move(metrics)}};
  return success_outcome(std::move(columns), std::move(metrics), observed.aer_before, observed.aer_after);
}

awaitable<std::optional<std::string>> fetch_bench_engine_logs(const BenchDockerConnect& connect,
                                                              std::string container_id) {
  auto client = connect();
  if (!client) co_return std::nullopt;
  auto stream = co_await (*client)->container_logs(std::move(container_id), false, "200");
  if (!stream) co_return std::nullopt;
  std::string text;
  for (;;) {
    auto item = co_await (*stream)->next();
    // An empty item is the end of the stream; an item holding an error is skipped and reading goes
    // on, so the text gathered so far is kept.
    if (!item) break;
    if (*item) text += utf8_lossy(**item);
  }
  if (text.empty()) co_return std::nullopt;
  co_return log_tail(text);
}

void classify_bench_outcome(BenchOutcome& outcome, const std::optional<std::string>& logs,
                            std::span<const launch::FailurePattern> patterns) {
  auto* failed = std::get_if<BenchOutcome::Failed>(&outcome.value);
  // Only a recipe failure without a classification is refined. One already classified from its
  // launch error keeps that, and the other outcomes stay untouched.
  if (!failed || failed->kind != FailureKind::Recipe || failed->classification || !logs) return;
  auto match = classify_failure(patterns, *logs);
  if (!match) return;
  // The original error text is kept and only the cause is added, which can turn the failure into
  // Oom. `failed` points into `outcome`, so it must not be used after this assignment.
  outcome = classified_recipe_failure(std::move(failed->error), match);
}

}  // namespace gpuz::benchmark
