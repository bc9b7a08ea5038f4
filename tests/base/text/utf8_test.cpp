#include "base/text/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace gpuz;

TEST(Utf8, SequencesAreWellFormedOrRefused) {
  struct Case {
    std::string bytes;
    std::size_t length;  // 0: not UTF-8
    std::uint32_t cp;
  };
  const std::vector<Case> cases = {
      {"A", 1, 'A'},
      {"\xC3\xA9", 2, 0xE9},
      {"\xE3\x80\x80", 3, 0x3000},
      {"\xF0\x9F\x98\x80", 4, 0x1F600},
      {"\xC0\xAF", 0, 0},          // overlong "/"
      {"\xE0\x80\xAF", 0, 0},      // overlong, three bytes
      {"\xED\xA0\x80", 0, 0},      // surrogate
      {"\xF4\x90\x80\x80", 0, 0},  // past U+10FFFF
      {"\xE3\x80", 0, 0},          // cut off
      {"\xC3" "A", 0, 0},          // not a continuation byte
      {"\x80", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    std::uint32_t cp = 0;
    EXPECT_EQ(utf8_sequence(c.bytes, 0, cp), c.length);
    if (c.length) {
      EXPECT_EQ(cp, c.cp);
    }
    EXPECT_EQ(is_valid_utf8("ok " + c.bytes + " ok"), c.length != 0);
  }
}

TEST(Utf8, UnicodeWhiteSpaceIsTrimmedOrStrippedButOtherBytesStay) {
  const std::string ideographic = "\xE3\x80\x80", nbsp = "\xC2\xA0", em = "\xE2\x80\x83";
  EXPECT_EQ(trim_unicode_space(ideographic + " \tgen 1" + nbsp + em + "\n"), "gen 1");
  EXPECT_EQ(trim_unicode_space(nbsp + em), "");
  EXPECT_EQ(trim_unicode_space("x\xE2\x80"), "x\xE2\x80");  // a cut-off sequence is no blank
  EXPECT_EQ(trim_unicode_space("\x85" "x"), "\x85" "x");    // nor is a lone continuation byte
  EXPECT_EQ(strip_unicode_space("QU" + nbsp + "JD\r\n" + em + "RA=="), "QUJDRA==");
  // Broken bytes are kept as they are, never read as white space with their neighbours.
  EXPECT_EQ(strip_unicode_space("Q\xC2 Q"), "Q\xC2Q");
}

TEST(Utf8, AnIncompleteCharacterAtTheEndIsToldFromBrokenBytes) {
  struct Case {
    std::string bytes;
    std::size_t tail;
  };
  const std::vector<Case> cases = {
      {"", 0},
      {"abc", 0},
      {"ab\xE2\x82\xAC", 0},      // complete
      {"ab\xE2", 1},              // three-byte start
      {"ab\xE2\x82", 2},
      {"\xF0\x9F\x98", 3},        // four-byte start
      {"\xF0\x9F", 2},
      {"a\xC3", 1},
      {"a\x80", 0},               // a stray continuation byte: broken now
      {"a\x80\x80\x80\x80", 0},
      {"a\xF5", 0},               // starts nothing
      {"a\xC0", 0},               // would be overlong
      {"a\xE0\x80", 0},           // overlong three-byte start
      {"a\xED\xA0", 0},           // surrogate start
      {"a\xF4\x90", 0},           // past U+10FFFF
      {"a\xE2\x82" "b", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    EXPECT_EQ(utf8_incomplete_tail(c.bytes), c.tail);
  }
}
