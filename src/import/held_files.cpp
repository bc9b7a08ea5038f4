/*
 * Opens, hard-links and deletes files through held directory descriptors, so that no symbolic link
 * on the way to a source file or a deleted entry is followed. Paths are split into components and
 * walked one openat at a time, from "/" or from a directory the caller holds. The file opener then
 * judges the descriptor it got, which can be passed on to the linking function. The removers
 * compare device and inode before unlinking a name in its held parent, and report ESTALE when
 * another inode stands there.
 */
#include "import/held_files.hpp"

#include "base/io_error.hpp"
#include "import/tree.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace gpuz::import {

namespace {

// O_NOFOLLOW covers only the last component of a path, so each open gets a single name; with a
// longer path, links in the middle would be followed.
constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;

Result<UniqueFd, int> open_one_level(int at, const std::string& name) {
  int fd = ::openat(at, name.c_str(), kDirectoryFlags);
  if (fd < 0) return Err{errno};
  return UniqueFd(fd);
}

// Every component of a '/'-separated path but empty ones and "."; ".." is
// refused, since it would climb out of what was checked.
Result<std::vector<std::string>, int> components_of(std::string_view path) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // The test is <= so that an empty path, or one ending in '/', still yields one last empty part,
  // which is dropped. "/a//./b" gives "a" and "b".
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (part == "..") return Err{EINVAL};
    if (!part.empty() && part != ".") out.emplace_back(part);
    start = end + 1;
  }
  return out;
}

// Each level is opened from the one before and then replaces it. The count, at most parts.size(),
// lets the file opener stop at the parent; zero gives back the starting descriptor.
Result<UniqueFd, int> walk_levels(UniqueFd at, const std::vector<std::string>& parts, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    auto next = open_one_level(at.get(), parts[i]);
    if (!next) return Err{next.error()};
    at = std::move(next).value();
  }
  return at;
}

}  // namespace

Result<UniqueFd, int> open_directory_without_links(std::string_view absolute) {
  if (absolute.empty() || absolute.front() != '/') return Err{EINVAL};
  auto parts = components_of(absolute);
  if (!parts) return Err{parts.error()};
  int root = ::open("/", kDirectoryFlags);
  if (root < 0) return Err{errno};
  return walk_levels(UniqueFd(root), *parts, parts->size());
}

Result<UniqueFd, int> open_directory_below(int dir, std::string_view relative) {
  auto parts = components_of(relative);
  if (!parts) return Err{parts.error()};
  // Opening "." gives a separate open file description with its own read offset, which dup would
  // share with the caller's descriptor.
  int self = ::openat(dir, ".", kDirectoryFlags);
  if (self < 0) return Err{errno};
  return walk_levels(UniqueFd(self), *parts, parts->size());
}

Result<UniqueFd, HeldFileRefusal> open_checked_regular_file(std::string_view absolute,
                                                            std::optional<std::uint64_t> size,
                                                            const FileIdentity& identity) {
  auto os = [](int e) { return Err{HeldFileRefusal{HeldFileRefusal::Kind::Os, e}}; };
  if (absolute.empty() || absolute.front() != '/') return os(EINVAL);
  auto parts = components_of(absolute);
  if (!parts) return os(parts.error());
  // "/" or "/." names no file; going on would make size() - 1 wrap and back() read an empty
  // vector.
  if (parts->empty()) return os(EISDIR);
  int root = ::open("/", kDirectoryFlags);
  if (root < 0) return os(errno);
  auto parent = walk_levels(UniqueFd(root), *parts, parts->size() - 1);
  if (!parent) return os(parent.error());
  // Without blocking: a FIFO opened for reading would wait for a writer for good.
  int fd = ::openat(parent->get(), parts->back().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return os(errno);
  UniqueFd file(fd);
  struct stat st {};
  // Type, size and inode are taken from the open descriptor, so they describe the file that will
  // be read even if its name is reused.
  if (::fstat(file.get(), &st) != 0) return os(errno);
  if (!S_ISREG(st.st_mode)) return Err{HeldFileRefusal{HeldFileRefusal::Kind::NotRegular, 0}};
  if ((size && static_cast<std::uint64_t>(st.st_size) != *size) || (identity.recorded() && !identity.matches(st))) {
    return Err{HeldFileRefusal{HeldFileRefusal::Kind::Changed, 0}};
  }
  // The current flags are read first so that only O_NONBLOCK is cleared.
  int flags = ::fcntl(file.get(), F_GETFL);
  if (flags < 0 || ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return os(errno);
  return file;
}

std::string held_file_refusal_text(const HeldFileRefusal& r) {
  switch (r.kind) {
    case HeldFileRefusal::Kind::Os:
      // On Linux a link met by a directory open gives ENOTDIR, and one in the file's own place
      // gives ELOOP.
      if (r.error == ELOOP || r.error == ENOTDIR) {
        return fmt::format("{}; a symbolic link now stands in its path, probe the folder again", errno_text(r.error));
      }
      return errno_text(r.error);
    case HeldFileRefusal::Kind::NotRegular: return "no longer a regular file; probe the folder again";
    case HeldFileRefusal::Kind::Changed: return "replaced or resized since the folder was probed; probe the folder again";
  }
  return "unknown refusal";
}

Result<void, int> link_held_file(int fd, const std::string& destination) {
  if (::linkat(fd, "", AT_FDCWD, destination.c_str(), AT_EMPTY_PATH) == 0) return {};
  int e = errno;
  // Linking a descriptor by itself needs a capability a confined worker may lack;
  // its /proc name links the same inode.
  if (e != ENOENT && e != EPERM) return Err{e};
  const std::string proc = fmt::format("/proc/self/fd/{}", fd);
  // AT_SYMLINK_FOLLOW is needed because the /proc name is itself a link; without it linkat would
  // try to link that entry instead of the file.
  if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, destination.c_str(), AT_SYMLINK_FOLLOW) == 0) return {};
  return Err{errno};
}

Result<void, int> remove_tree_at(int parent, const std::string& name, unsigned max_depth,
                                 const FileIdentity* expected) {
  struct stat st {};
  if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Err{errno};
  // Only the top entry is compared with the expected inode; the recursive calls pass none.
  if (expected != nullptr && !expected->matches(st)) return Err{ESTALE};
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(parent, name.c_str(), 0) != 0) return Err{errno};
    return {};
  }
  // The limit applies to directories alone. With max_depth 1 a folder of plain files goes, but a
  // subfolder in it gives ELOOP, after the entries sorted before it were removed.
  if (max_depth == 0) return Err{ELOOP};
  auto dir = open_one_level(parent, name);
  if (!dir) return Err{dir.error()};
  struct stat opened {};
  if (::fstat(dir->get(), &opened) != 0) return Err{errno};
  // Swapped between the look and the open: not the directory that was looked at.
  if (opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) return Err{ESTALE};
  auto names = sorted_entry_names(dir->get());
  if (!names) return Err{names.error()};
  for (const auto& child : *names) {
    // A child that vanished meanwhile is already what was wanted. Other errors stop here and leave
    // the tree partly removed.
    if (auto r = remove_tree_at(dir->get(), child, max_depth - 1); !r && r.error() != ENOENT) return r;
  }
  // Emptying the directory may take long, so its name is looked up again before rmdir acts on that
  // name.
  struct stat again {};
  if (::fstatat(parent, name.c_str(), &again, AT_SYMLINK_NOFOLLOW) != 0) return Err{errno};
  if (again.st_dev != st.st_dev || again.st_ino != st.st_ino) return Err{ESTALE};
  if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0) return Err{errno};
  return {};
}

Result<void, int> unlink_checked_at(int parent, const std::string& name, const FileIdentity& expected) {
  struct stat st {};
  if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Err{errno};
  // Tested before the identity, so a directory gives EISDIR whichever inode it is.
  if (S_ISDIR(st.st_mode)) return Err{EISDIR};
  if (!expected.matches(st)) return Err{ESTALE};
  if (::unlinkat(parent, name.c_str(), 0) != 0) return Err{errno};
  return {};
}

}  // namespace gpuz::import
