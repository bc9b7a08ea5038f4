// Acting on exactly what was checked. A folder being imported or deleted may
// belong to anyone, and between a check and the act its owner can swap a file for
// a link, a FIFO or a device, or a parent directory for a link. These helpers
// open every level without following links and without blocking, compare what
// they opened with the device and inode recorded when the folder was walked, and
// act through the descriptors they hold; a path is never resolved again for the
// act itself.
#pragma once

#include "base/files.hpp"
#include "base/result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <sys/stat.h>

namespace gpuz::import {

// Where a walked file was found: its device and inode. Zero for both means
// nothing was recorded.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool recorded() const { return device != 0 || inode != 0; }
  bool matches(const struct stat& st) const {
    return static_cast<std::uint64_t>(st.st_dev) == device && static_cast<std::uint64_t>(st.st_ino) == inode;
  }
  static FileIdentity of(const struct stat& st) {
    return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  }
  bool operator==(const FileIdentity&) const = default;
};

// Opens a directory by its absolute path, one component at a time from "/", none
// of them followed when it is a link (ELOOP or ENOTDIR then). Gives the errno.
Result<UniqueFd, int> open_directory_without_links(std::string_view absolute);
// The same below an open directory, for a '/'-separated relative path ("" or "."
// gives a new descriptor of `dir` itself).
Result<UniqueFd, int> open_directory_below(int dir, std::string_view relative);

// Why a checked source file was not opened.
struct HeldFileRefusal {
  enum class Kind { Os, NotRegular, Changed };
  Kind kind = Kind::Os;
  int error = 0;  // for Kind::Os
};

// Opens a file for reading by its absolute path: no component (the file
// included) may be a link, the open never blocks (a FIFO or a device swapped in is
// refused, not waited on), and the file must be a regular file, of `size` bytes
// when a size is given, whose device and inode are `identity` when one was
// recorded. The descriptor reads in blocking mode.
Result<UniqueFd, HeldFileRefusal> open_checked_regular_file(std::string_view absolute,
                                                            std::optional<std::uint64_t> size,
                                                            const FileIdentity& identity);

// The text a refusal shows after the file's path: the system's error, or what
// the file became.
std::string held_file_refusal_text(const HeldFileRefusal& r);

// Hard-links an open file to `destination` (a path in the worker's own staging
// area), so the link is the very inode that was checked, whatever now stands at
// its former path. Gives the errno.
Result<void, int> link_held_file(int fd, const std::string& destination);

// Removes the entry `name` of the open directory `parent` and, for a directory,
// everything below it, through descriptors only: no level is followed when it is
// a link (a link is removed as a link) and nothing outside is reached whatever is
// renamed meanwhile. Descends at most `max_depth` levels. With `expected`, the
// entry must be that very inode (ESTALE otherwise). Gives the errno.
Result<void, int> remove_tree_at(int parent, const std::string& name, unsigned max_depth,
                                 const FileIdentity* expected = nullptr);

// Removes the entry `name` of `parent` when it is not a directory and is still
// the inode `expected`. Gives the errno (ESTALE for another inode).
Result<void, int> unlink_checked_at(int parent, const std::string& name, const FileIdentity& expected);

}  // namespace gpuz::import
