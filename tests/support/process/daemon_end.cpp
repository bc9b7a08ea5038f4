/*
 * Judges how a run ended from its exit status and its standard error. ended_as first makes sure
 * that sanitizer reports would show up in that text, then that the run is over, then that the text
 * holds no report, and only then compares the status and the last line. The first check that fails
 * decides the message.
 */
#include "support/process/daemon_end.hpp"

#include <cstdlib>
#include <string_view>

namespace gpuz::test {

namespace {

// What each sanitizer writes at the head of a report (UndefinedBehaviorSanitizer
// puts "file:line:col: runtime error: ..." first).
constexpr std::string_view kReportMarks[] = {
    "ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "AddressSanitizer:DEADLYSIGNAL", "runtime error: ",
    "SUMMARY: AddressSanitizer", "SUMMARY: UndefinedBehaviorSanitizer",
};

// The views point into `text`, which must outlive them. A final newline adds no empty line:
// "a\nb\n" gives "a" and "b", while "a\n\nb" gives three lines with an empty one in the middle.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    lines.push_back(text.substr(0, nl));
    // Must come before the step below: npos + 1 wraps to 0, which would remove nothing and loop
    // forever.
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

bool blank(std::string_view line) { return line.find_first_not_of(" \t\r") == std::string_view::npos; }

// The last lines of `text`, enough to see how the run ended.
std::string tail_of(const std::string& text) {
  const auto lines = lines_of(text);
  // With 100 lines it starts at index 60; the test for 40 keeps the unsigned subtraction from
  // wrapping on short texts.
  const std::size_t from = lines.size() > 40 ? lines.size() - 40 : 0;
  std::string out;
  for (std::size_t i = from; i < lines.size(); ++i) out.append(lines[i]).append("\n");
  return out;
}

// A sanitizer told to write its reports to a file (or the system log) leaves
// standard error clean whatever it found: the check below would see nothing.
std::string reports_sent_elsewhere() {
  for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"}) {
    const char* value = std::getenv(name);
    if (!value) continue;
    const std::string_view v(value);
    // Any mention of log_path counts, whatever its value.
    if (v.find("log_path") != std::string_view::npos || v.find("log_to_syslog=1") != std::string_view::npos ||
        v.find("log_to_syslog=true") != std::string_view::npos)
      return std::string(name) + "=" + value;
  }
  return {};
}

}  // namespace

std::string last_line(const std::string& text) {
  const auto lines = lines_of(text);
  for (auto it = lines.rbegin(); it != lines.rend(); ++it)
    if (!blank(*it)) return std::string(*it);
  return {};
}

std::string sanitizer_report(const std::string& text) {
  for (const auto line : lines_of(text))
    for (const auto mark : kReportMarks)
      if (line.find(mark) != std::string_view::npos) return std::string(line);
  return {};
}

::testing::AssertionResult ended_as(std::optional<int> status, const std::string& err, const ExpectedEnd& expected) {
  if (const std::string elsewhere = reports_sent_elsewhere(); !elsewhere.empty())
    return ::testing::AssertionFailure() << "sanitizer reports go elsewhere than standard error (" << elsewhere
                                         << "): this check would not see them";
  if (!status) return ::testing::AssertionFailure() << "still running\n" << tail_of(err);
  // Comes before the status check: where a run is expected to exit with 1, a sanitizer's own exit
  // with 1 would match.
  if (const std::string report = sanitizer_report(err); !report.empty())
    return ::testing::AssertionFailure() << "a sanitizer reported: " << report << "\n" << tail_of(err);
  if (*status != expected.status)
    return ::testing::AssertionFailure() << "exit status " << *status << ", not " << expected.status << "\n"
                                         << tail_of(err);
  const std::string last = last_line(err);
  // The pieces may stand in any order on the line; with none given, the last line is not checked.
  for (const auto& piece : expected.last_line) {
    if (last.find(piece) == std::string::npos)
      return ::testing::AssertionFailure() << "the last line does not hold \"" << piece << "\": " << last << "\n"
                                           << tail_of(err);
  }
  return ::testing::AssertionSuccess();
}

}  // namespace gpuz::test
