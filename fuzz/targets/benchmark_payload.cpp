// What a benchmark run takes from outside: the controller's run, cancel and
// session-cancel payloads (with the engine's failure rules, compiled and matched
// against an engine log), and the event lines the harness writes. Input: payload,
// engine log, harness output, NUL separated.
#include "base/json_record.hpp"
#include "base/text/utf8.hpp"
#include "benchmark/payloads.hpp"
#include "benchmark/run/outcome.hpp"
#include "launch/failure_classifier.hpp"

#include "../fuzz_input.hpp"

#include <cstdlib>

namespace bm = gpuz::benchmark;
namespace json = gpuz::json;

namespace {

std::size_t code_points(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xc0) != 0x80;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parts = gpuz::fuzz::split_parts(gpuz::fuzz::as_text(data, size), 3);
  if (auto doc = json::parse_document(parts[0])) {
    (void)bm::read_cancel_benchmark_payload(doc->node());
    (void)bm::read_cancel_benchmark_session_payload(doc->node());
    if (auto run = bm::read_run_benchmark_payload(doc->node())) {
      const auto& rules = run->engine.failure_patterns;
      if (!gpuz::validate_failure_patterns(rules)) {
        // An engine's failure is classified by the rules the controller sent: the
        // excerpt is one line of the log, whole characters, at most 300 of them.
        const std::string_view log = parts[1];
        if (auto c = gpuz::classify_failure(rules, log)) {
          if (gpuz::is_valid_utf8(log) && !gpuz::is_valid_utf8(c->excerpt)) std::abort();
          if (code_points(c->excerpt) > gpuz::kFailureExcerptChars) std::abort();
          if (c->excerpt.find('\n') != std::string::npos) std::abort();
        }
      }
    }
  }
  std::string_view lines = parts[2];
  for (int i = 0; i < 10000 && !lines.empty(); ++i) {
    const auto end = lines.find('\n');
    const std::string_view line = lines.substr(0, end);
    lines = end == std::string_view::npos ? std::string_view{} : lines.substr(end + 1);
    auto event = bm::parse_harness_event_line(line);
    if (!event) continue;
    // A line that is read is UTF-8, and its result is written out again as is.
    if (!gpuz::is_valid_utf8(line)) std::abort();
    if (auto* result = std::get_if<bm::HarnessResult>(&*event))
      if (!json::dump_compact(result->result)) std::abort();
  }
  return 0;
}
