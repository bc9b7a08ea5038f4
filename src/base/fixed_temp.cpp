/*
 * Puts new contents in place by writing a sibling file and renaming it over the target, so a
 * reader of the target sees the old bytes or the new ones. The opened descriptor is checked before
 * the file is changed, and each failure after those checks goes through one cleanup lambda.
 */
#include "base/fixed_temp.hpp"

#include "base/files.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace gpuz {

Result<void, IoError> replace_through_fixed_temp(const std::filesystem::path& target, const std::filesystem::path& temp,
                                                 std::string_view bytes, std::string_view what) {
  auto opened = open_nofollow(temp, O_WRONLY | O_CREAT | O_NONBLOCK, 0600);
  if (!opened) return Err{IoError::from_os(opened.error())};
  UniqueFd fd = std::move(opened).value();
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Err{IoError::from_os(last_error())};
  // This refusal does not unlink: a file that fails the check is not ours to remove, and its
  // contents are still untouched.
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || (st.st_uid != 0 && st.st_uid != ::geteuid())) {
    return Err{IoError::invalid_data(fmt::format(
        "{} temporary file {} must be a singly-linked regular file owned by root or the effective user", what,
        temp.string()))};
  }
  // The code arrives already read from errno, so the close and unlink here cannot overwrite it.
  auto fail = [&](std::error_code ec) -> Result<void, IoError> {
    fd.reset();
    ::unlink(temp.c_str());
    return Err{IoError::from_os(ec)};
  };
  // Truncated only now that it is known to be ours; then made owner-only whatever
  // an earlier file of this name carried.
  if (::ftruncate(fd.get(), 0) != 0) return fail(last_error());
  if (::fchmod(fd.get(), 0600) != 0) return fail(last_error());
  if (auto w = write_all_fd(fd.get(), bytes); !w) return fail(w.error());
  if (auto synced = fsync_fd(fd.get()); !synced) return fail(synced.error());
  fd.reset();
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail(last_error());
  return {};
}

}  // namespace gpuz
