/*
 * Checks that a JsonLinesReader gives the same lines however its input is cut. The cases go
 * through run, which feeds the pieces in order and then flushes the reader; a separate test sets a
 * byte limit.
 */
#include "net/json_lines.hpp"

#include <gtest/gtest.h>

namespace gpuz::net {
namespace {

// Feeds `pieces` one after another and collects every completed line, then the rest.
std::vector<std::string> run(JsonLinesReader& r, const std::vector<std::string>& pieces) {
  std::vector<std::string> out;
  for (const auto& p : pieces) {
    for (auto& l : r.feed(p)) out.push_back(std::move(l));
  }
  // An empty rest adds no entry, so input that ends in a newline gives no extra line.
  if (auto rest = r.finish(); !rest.empty()) out.push_back(rest);
  return out;
}

struct Case {
  const char* name;
  std::vector<std::string> pieces;
  std::vector<std::string> lines;
};

class JsonLines : public ::testing::TestWithParam<Case> {};

TEST_P(JsonLines, GivesWholeLinesWhateverTheCuts) {
  JsonLinesReader r;
  EXPECT_EQ(run(r, GetParam().pieces), GetParam().lines);
}

// In crlf_and_blank_lines the last cut falls between \r and \n, and the line of two spaces yields
// nothing.
INSTANTIATE_TEST_SUITE_P(
    Cuts, JsonLines,
    ::testing::Values(Case{"one_piece", {"{\"a\":1}\n{\"b\":2}\n"}, {"{\"a\":1}", "{\"b\":2}"}},
                      Case{"byte_by_byte", {"{", "\"", "a", "\"", ":", "1", "}", "\n"}, {"{\"a\":1}"}},
                      Case{"cut_at_newline", {"{\"a\":1}", "\n", "{\"b\":2}", "\n"}, {"{\"a\":1}", "{\"b\":2}"}},
                      Case{"crlf_and_blank_lines", {"{}\r\n\r\n", "\n  \n{\"c\":3}\r", "\n"}, {"{}", "{\"c\":3}"}},
                      Case{"last_line_without_newline", {"{\"a\":1}\n{\"b\"", ":2}"}, {"{\"a\":1}", "{\"b\":2}"}},
                      Case{"empty_pieces", {"", "{}", "", "\n", ""}, {"{}"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(JsonLinesLimit, AnOverlongLineIsDroppedWholeAndTheNextOneKept) {
  JsonLinesReader r(8);
  // The first line has 19 bytes and passes the limit of 8 only in the second piece, so its tail
  // must go too.
  auto out = run(r, {"{\"long", "\":\"abcdefgh\"", "}\n{\"ok\"", ":1}\n"});
  // The second line is 8 bytes: exactly the limit is accepted.
  EXPECT_EQ(out, (std::vector<std::string>{"{\"ok\":1}"}));
  EXPECT_EQ(r.dropped(), 1u);
}

}  // namespace
}  // namespace gpuz::net
