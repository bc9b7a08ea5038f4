/*
 * Checks the helpers that take a bearer token out of request headers, compare secrets, read the
 * model transfer token from its file and stamp that file so a change can be noticed. The header
 * and comparison tests work on values in memory. The file tests each use a temporary directory of
 * their own and rewrite one token file through `write`, so the order of their steps matters.
 */
#include "gateway/credentials.hpp"

#include "support/scoped.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include <sys/stat.h>

namespace gpuz::gateway {
namespace {

TEST(BearerToken, Rows) {
  // The scheme matches in any case but needs a space right after it: "Bearer \tabc" gives "abc",
  // while "Bearer\tabc" gives nothing. Blanks around the token are dropped, one inside it stays,
  // and a control or non-ASCII byte voids the whole token.
  const std::vector<std::pair<net::HeaderList, std::optional<std::string>>> rows = {
      {{{"authorization", "Bearer abc.def"}}, "abc.def"},
      {{{"Authorization", "bearer abc"}}, "abc"},
      {{{"AUTHORIZATION", "BEARER abc"}}, "abc"},
      {{{"authorization", "bEaReR   abc \t"}}, "abc"},
      {{{"authorization", "Bearer \tabc"}}, "abc"},
      {{{"authorization", "Bearer a b"}}, "a b"},
      {{{"authorization", "Bearer"}}, std::nullopt},
      {{{"authorization", "Bearer "}}, std::nullopt},
      {{{"authorization", "Bearer \t "}}, std::nullopt},
      {{{"authorization", "Basic abc"}}, std::nullopt},
      {{{"authorization", "Bearer\tabc"}}, std::nullopt},
      {{{"authorization", "Bearerabc"}}, std::nullopt},
      {{{"authorization", "Bearer ab\x01"}}, std::nullopt},
      {{{"authorization", "Bearer ab\xc3\xa9"}}, std::nullopt},
      {{{"x-other", "Bearer abc"}}, std::nullopt},
      {{}, std::nullopt},
      // Only the first authorization header counts.
      {{{"authorization", "Basic x"}, {"authorization", "Bearer abc"}}, std::nullopt},
      {{{"authorization", "Bearer first"}, {"authorization", "Bearer second"}}, "first"},
  };
  for (const auto& [headers, expected] : rows) {
    EXPECT_EQ(bearer_token(headers), expected) << (headers.empty() ? "(none)" : headers.front().second);
  }
}

TEST(ConstantTimeEq, ComparesWholeStrings) {
  EXPECT_TRUE(constant_time_eq("", ""));
  EXPECT_TRUE(constant_time_eq("secret", "secret"));
  EXPECT_FALSE(constant_time_eq("secret", "secreT"));
  EXPECT_FALSE(constant_time_eq("Secret", "secret"));
  EXPECT_FALSE(constant_time_eq("secret", "secret "));
  EXPECT_FALSE(constant_time_eq("", "x"));
  // The explicit length keeps the bytes after the NUL. Built from a plain literal, both views
  // would end at "a" and the unequal pair below would compare equal.
  EXPECT_TRUE(constant_time_eq(std::string_view("a\0b", 3), std::string_view("a\0b", 3)));
  EXPECT_FALSE(constant_time_eq(std::string_view("a\0b", 3), std::string_view("a\0c", 3)));
}

// Truncates, so each call replaces the former contents; the temporary stream closes at the end of
// the statement, before the caller reads the file back.
void write(const std::filesystem::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

TEST(ModelTransferToken, ReadTrimmedAndBlankIsNone) {
  test::TempDir dir;
  // No token file exists yet: absence reads as no token, just as the blank rows do.
  EXPECT_EQ(read_model_transfer_token(dir.path), std::nullopt);
  const std::vector<std::pair<std::string, std::optional<std::string>>> rows = {
      {"tok\n", "tok"}, {"  tok \r\n", "tok"}, {"", std::nullopt}, {" \n\t", std::nullopt}, {"a b", "a b"},
      {"\xff\xfe", std::nullopt},
  };
  for (const auto& [text, expected] : rows) {
    write(dir.path / "model_transfer_token", text);
    EXPECT_EQ(read_model_transfer_token(dir.path), expected) << text;
  }
}

TEST(CredentialStamp, ChangesWithTimeOrSizeAndAbsenceCounts) {
  test::TempDir dir;
  const auto f = dir.path / "model_transfer_token";
  EXPECT_FALSE(stamps_differ(credential_stamp(f), credential_stamp(f)));  // both absent
  write(f, "one");
  auto first = credential_stamp(f);
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(stamps_differ(std::nullopt, first));
  EXPECT_FALSE(stamps_differ(first, credential_stamp(f)));
  // Same size, another modification time.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1000, 5}};
  // UTIME_OMIT leaves the access time alone; the modification time becomes 1000 s and 5 ns after
  // the epoch.
  ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), times, 0), 0);
  auto touched = credential_stamp(f);
  EXPECT_TRUE(stamps_differ(first, touched));
  // Same time, another size.
  write(f, "four");
  // The write moved the modification time, so it is set back: only the size, 3 bytes against 4,
  // still differs.
  ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), times, 0), 0);
  EXPECT_TRUE(stamps_differ(touched, credential_stamp(f)));
}

}  // namespace
}  // namespace gpuz::gateway
