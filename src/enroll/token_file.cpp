/*
 * Hands the path to the shared bounded reader and turns its failures into a short reason for the
 * log.
 */
#include "enroll/token_file.hpp"

#include "base/files.hpp"

#include <fmt/format.h>

#include <cerrno>

namespace gpuz {

Result<std::string, TokenFileError> read_token_file(const std::filesystem::path& path) {
  auto text = read_input_file(path, kTokenFileLimit, /*follow_links=*/false);
  if (text) return std::move(*text);
  const InputFileError& e = text.error();
  switch (e.kind) {
    case InputFileError::Kind::NotRegular: return Err{TokenFileError{false, "not a regular file"}};
    case InputFileError::Kind::TooLarge:
      return Err{TokenFileError{false, fmt::format("larger than {} bytes", kTokenFileLimit)}};
    case InputFileError::Kind::Os: break;
  }
  if (e.os.value() == ELOOP) return Err{TokenFileError{false, "is a symbolic link, which is not followed"}};
  // Only this return can set `missing`, which lets a caller tell a token not there yet from one
  // that is refused.
  return Err{TokenFileError{e.is_not_found(), e.os.message()}};
}

}  // namespace gpuz
