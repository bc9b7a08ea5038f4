// How a run of the worker ended, as an operator or a service manager sees it: its
// exit status, the last line it wrote to standard error, and that no sanitizer of
// the test build reported. The status alone cannot tell a clean end: a sanitized
// program that finds a fault exits 1, as an error does, and its report is then the
// end of its standard error.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace gpuz::test {

// The last line of `text` that holds anything but white space; empty when none does.
std::string last_line(const std::string& text);

// The first line of a sanitizer report in `text` (AddressSanitizer, LeakSanitizer,
// UndefinedBehaviorSanitizer); empty when there is none.
std::string sanitizer_report(const std::string& text);

// What a run is expected to end with: its status, and the pieces its last line
// holds, each of them somewhere on that one line.
struct ExpectedEnd {
  int status = 0;
  std::vector<std::string> last_line;
};

// Whether a run that ended with `status` (nothing: it had not ended) and wrote
// `err` to standard error ended as `expected`, with no sanitizer report anywhere
// in `err`. The failure says what differed and shows the end of `err`.
::testing::AssertionResult ended_as(std::optional<int> status, const std::string& err, const ExpectedEnd& expected);

}  // namespace gpuz::test
