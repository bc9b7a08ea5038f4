// Reading a published enrollment token: the file another program (the controller
// on the same host) writes for this node to pick up.
#pragma once

#include "base/result.hpp"

#include <cstddef>
#include <filesystem>
#include <string>

namespace gpuz {

// Far more than any token; a larger file is not a token.
inline constexpr std::size_t kTokenFileLimit = 64 * 1024;

struct TokenFileError {
  bool missing = false;  // the file does not exist (yet)
  std::string message;   // what an operator reads in the log
};

// The whole content of a token file. The last component is not followed when it is
// a symbolic link, a file that is not a regular file (a FIFO, a device, a
// directory) is refused without reading it, so nothing here can block, and a file
// larger than `kTokenFileLimit` is refused.
Result<std::string, TokenFileError> read_token_file(const std::filesystem::path& path);

}  // namespace gpuz
