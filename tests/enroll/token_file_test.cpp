#include "enroll/token_file.hpp"

#include "support/process/process.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <sys/stat.h>

using namespace gpuz;
namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Every kind of thing that can stand at the token file's path. A FIFO once blocked
// the reading thread for ever; it must be refused at once.
TEST(TokenFile, OnlyARegularFileOfTokenSizeIsRead) {
  const fs::path dir = test::make_temp_dir();
  std::ofstream(dir / "token") << "  tok.en  \n";
  std::ofstream(dir / "big") << std::string(kTokenFileLimit + 1, 'x');
  std::ofstream(dir / "limit") << std::string(kTokenFileLimit, 'x');
  fs::create_symlink(dir / "token", dir / "link");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_directory(dir / "sub");

  auto ok = read_token_file(dir / "token");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "  tok.en  \n");  // trimming is the caller's
  auto at_limit = read_token_file(dir / "limit");
  ASSERT_TRUE(at_limit);
  EXPECT_EQ(at_limit->size(), kTokenFileLimit);

  struct Case {
    const char* name;
    bool missing;
    const char* message;
  };
  const Case refused[] = {
      {"absent", true, "No such file or directory"},
      {"big", false, "larger than 65536 bytes"},
      {"link", false, "symbolic link"},
      {"fifo", false, "not a regular file"},
      {"sub", false, "not a regular file"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    auto r = read_token_file(dir / c.name);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().missing, c.missing);
    EXPECT_THAT(r.error().message, HasSubstr(c.message));
  }
  fs::remove_all(dir);
}
