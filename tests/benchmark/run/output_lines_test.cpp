#include "benchmark/run/output_lines.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace gpuz::benchmark;

namespace {

// Feeds `output` in pieces of `piece` bytes and gives the lines handed on.
std::vector<std::string> lines_of(const std::string& output, std::size_t piece, std::size_t limit,
                                  std::size_t* most_held = nullptr) {
  HarnessOutputLines reader(limit);
  std::vector<std::string> lines;
  auto on_line = [&](std::string_view line) { lines.emplace_back(line); };
  for (std::size_t at = 0; at < output.size(); at += piece) {
    reader.feed(std::string_view(output).substr(at, piece), on_line);
    if (most_held) *most_held = std::max(*most_held, reader.held());
  }
  reader.finish(on_line);
  return lines;
}

}  // namespace

// However the pipe cuts the output, the same lines come out; a line longer than
// the limit is dropped up to its end and the lines after it still count.
TEST(HarnessOutputLines, TheSameLinesForEveryCutAndOverlongLinesDropped) {
  constexpr std::size_t kLimit = 8;
  struct Row {
    const char* name;
    std::string output;
    std::vector<std::string> lines;
  };
  const Row rows[] = {
      {"plain", "one\ntwo\n", {"one", "two"}},
      {"last line unended", "one\ntwo", {"one", "two"}},
      {"empty lines", "\n\nx\n", {"", "", "x"}},
      {"exactly the limit", "12345678\nnext\n", {"12345678", "next"}},
      {"one over the limit", "123456789\nnext\n", {"next"}},
      {"far over the limit", std::string(100, 'x') + "\nnext\n", {"next"}},
      {"two overlong in a row", std::string(20, 'x') + "\n" + std::string(9, 'y') + "\nok\n", {"ok"}},
      {"overlong and unended", "ok\n" + std::string(20, 'x'), {"ok"}},
      {"unended at the limit", "ok\n12345678", {"ok", "12345678"}},
  };
  for (const auto& row : rows) {
    for (std::size_t piece = 1; piece <= row.output.size(); ++piece) {
      EXPECT_EQ(lines_of(row.output, piece, kLimit), row.lines) << row.name << ", pieces of " << piece;
    }
  }
}

// 48 MiB without a line end, read as the pipe gives it: nothing above the limit
// is ever held, and the line after it is read.
TEST(HarnessOutputLines, AHugeUnendedLineIsNeverHeldWhole) {
  const std::string output = std::string(48u << 20, 'x') + "\n{\"event\":\"result\"}\n";
  std::size_t most_held = 0;
  EXPECT_EQ(lines_of(output, 8192, kHarnessLineLimit, &most_held), std::vector<std::string>{"{\"event\":\"result\"}"});
  EXPECT_LE(most_held, kHarnessLineLimit);
}
