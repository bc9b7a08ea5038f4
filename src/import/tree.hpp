// Reading source folders the way every import walk reads them: a directory is read
// whole and its entries visited in ascending byte order of their names, so a walk
// gives the same result, and the same first error, however the file system orders
// its entries. Entries are looked at relative to their directory's descriptor.
#pragma once

#include "base/result.hpp"
#include "module.hpp"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>

namespace gpuz::import {

// The caller's cancellation check: success, or the error that ends the walk.
using CancelCheck = std::function<Result<void, ModuleError>()>;

// Walks of model folders descend at most this many directory levels below their root.
inline constexpr unsigned kMaxWalkDepth = 16;

// Every entry name of the open directory `dir` but "." and "..", in ascending
// byte order; the errno of a failed read, also one in the middle of the listing.
// `dir` stays open and usable for the look-ups that follow.
Result<std::vector<std::string>, int> sorted_entry_names(int dir);

class DirHandle {
 public:
  DirHandle() = default;
  DirHandle(DirHandle&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  DirHandle& operator=(DirHandle&& o) noexcept;
  DirHandle(const DirHandle&) = delete;
  DirHandle& operator=(const DirHandle&) = delete;
  ~DirHandle();

  // Opens a directory: `path` relative to `parent` (AT_FDCWD for an absolute or
  // working-directory path). With `no_follow`, a symbolic link at `path` itself is
  // refused (ELOOP/ENOTDIR) rather than followed. Gives the errno of a failure.
  static Result<DirHandle, int> open(int parent, const std::string& path, bool no_follow);

  int fd() const { return fd_; }
  // Every entry name but "." and "..", in ascending byte order; the errno of a
  // failed read, also one in the middle of the listing.
  Result<std::vector<std::string>, int> sorted_names() const;
  // lstat of an entry; the errno on failure.
  Result<struct stat, int> lstat_entry(const std::string& name) const;

 private:
  int fd_ = -1;
};

// Opens and reads a directory whole: its handle and sorted names, or the errno.
struct DirListing {
  DirHandle dir;
  std::vector<std::string> names;
};
Result<DirListing, int> list_directory(const std::string& path);

// "dir/name", with no doubled separator after "/".
std::string join_path(std::string_view dir, std::string_view name);
// The last '/'-component of a path.
std::string_view last_component(std::string_view path);

// realpath(3): the canonical path, or the errno.
Result<std::string, int> canonical_path(const std::string& path);
// stat / lstat of a path; the errno on failure.
Result<struct stat, int> stat_path(const std::string& path);
Result<struct stat, int> lstat_path(const std::string& path);

}  // namespace gpuz::import
