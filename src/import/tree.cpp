/*
 * Wraps the POSIX directory and path calls so that a failure comes back as its errno and
 * descriptors close themselves. list_directory follows a link at the path it is given, reads the
 * names through the opened handle and returns both, so that lstat_entry can then look at entries
 * through the same descriptor even if the folder has been renamed meanwhile. A handle is the sole
 * owner of its descriptor, and -1 marks one that owns nothing.
 */
#include "import/tree.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace gpuz::import {

// Closes the descriptor held so far before taking the other's. Without the self-check, a move onto
// itself would close the descriptor it goes on holding.
DirHandle& DirHandle::operator=(DirHandle&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

DirHandle::~DirHandle() {
  if (fd_ >= 0) ::close(fd_);
}

Result<DirHandle, int> DirHandle::open(int parent, const std::string& path, bool no_follow) {
  int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (no_follow ? O_NOFOLLOW : 0);
  int fd = ::openat(parent, path.c_str(), flags);
  if (fd < 0) return Err{errno};
  DirHandle h;
  h.fd_ = fd;
  return h;
}

// The duplicate shares its read position with dir_fd, hence the rewind: without it a second
// listing of the same directory would start where the first one ended.
Result<std::vector<std::string>, int> sorted_entry_names(int dir_fd) {
  // fdopendir takes the descriptor it is given; a duplicate keeps ours for the
  // look-ups that follow.
  int dup = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return Err{errno};
  // On success the stream owns the duplicate and closedir releases it. On failure it is still ours
  // to close, with errno saved first because close may change it.
  DIR* dir = ::fdopendir(dup);
  if (dir == nullptr) {
    int e = errno;
    ::close(dup);
    return Err{e};
  }
  ::rewinddir(dir);
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on an error; only an errno cleared before each call
    // tells them apart.
    errno = 0;
    dirent* de = ::readdir(dir);
    if (de == nullptr) {
      int e = errno;
      ::closedir(dir);
      if (e != 0) return Err{e};
      break;
    }
    if (std::strcmp(de->d_name, ".") == 0 || std::strcmp(de->d_name, "..") == 0) continue;
    names.emplace_back(de->d_name);
  }
  // std::string compares bytes as unsigned whatever the locale, so "B" sorts before "a".
  std::sort(names.begin(), names.end());
  return names;
}

Result<std::vector<std::string>, int> DirHandle::sorted_names() const { return sorted_entry_names(fd_); }

Result<struct stat, int> DirHandle::lstat_entry(const std::string& name) const {
  struct stat st {};
  if (::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Err{errno};
  return st;
}

Result<DirListing, int> list_directory(const std::string& path) {
  auto dir = DirHandle::open(AT_FDCWD, path, false);
  if (!dir) return Err{dir.error()};
  auto names = dir->sorted_names();
  if (!names) return Err{names.error()};
  return DirListing{std::move(dir).value(), std::move(names).value()};
}

std::string join_path(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

// "/a/b/" gives "b"; "/" alone gives an empty view. The result points into the caller's text.
std::string_view last_component(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto cut = path.rfind('/');
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

Result<std::string, int> canonical_path(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return Err{errno};
  return std::string(buf);
}

Result<struct stat, int> stat_path(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Err{errno};
  return st;
}

Result<struct stat, int> lstat_path(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Err{errno};
  return st;
}

}  // namespace gpuz::import
