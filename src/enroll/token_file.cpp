#include "enroll/token_file.hpp"

#include "base/files.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace gpuz {

Result<std::string, TokenFileError> read_token_file(const std::filesystem::path& path) {
  // Non-blocking, so that opening a FIFO returns at once instead of waiting for a
  // writer; the type check below then refuses it.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) {
    const int err = errno;
    if (err == ELOOP) return Err{TokenFileError{false, "is a symbolic link, which is not followed"}};
    return Err{TokenFileError{err == ENOENT, std::error_code(err, std::generic_category()).message()}};
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Err{TokenFileError{false, last_error().message()}};
  if (!S_ISREG(st.st_mode)) return Err{TokenFileError{false, "not a regular file"}};
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err{TokenFileError{false, last_error().message()}};
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > kTokenFileLimit) {
      return Err{TokenFileError{false, fmt::format("larger than {} bytes", kTokenFileLimit)}};
    }
  }
  return out;
}

}  // namespace gpuz
