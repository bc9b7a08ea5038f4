#include "node_lock.hpp"

#include "base/log.hpp"

#include <cerrno>
#include <filesystem>

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace gpuz {

namespace {

constexpr std::string_view kLockLog = "gpu_zorvane_worker";
// How many entries a root worker takes away from the lock path before it gives up:
// more than one in a row means someone puts a new one there as soon as it goes.
constexpr int kEntriesRemovedAtMost = 5;

const char* inode_type(mode_t mode) {
  if (S_ISREG(mode)) return "regular file";
  if (S_ISDIR(mode)) return "directory";
  if (S_ISLNK(mode)) return "symbolic link";
  if (S_ISFIFO(mode)) return "FIFO";
  if (S_ISSOCK(mode)) return "socket";
  if (S_ISCHR(mode)) return "character device";
  if (S_ISBLK(mode)) return "block device";
  return "unknown inode";
}

// "65534 (nobody)", or the number alone when no account has it.
std::string owner_text(uid_t uid) {
  struct passwd pw {};
  struct passwd* found = nullptr;
  char buf[1024];
  if (::getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found) return fmt::format("{} ({})", uid, found->pw_name);
  return std::to_string(uid);
}

int openat_retrying(int dir, const char* name, int flags, mode_t mode = 0) {
  for (;;) {
    int fd = ::openat(dir, name, flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, mode);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

int flock_retrying(int fd) {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

// Takes away the entry `name` of `dir` that was seen as `seen`, and says what it was.
// A folder goes only when empty; one with something in it is moved aside in the
// same folder. Another process may have taken it away first.
WorkerResult<void> remove_entry(const std::string& path, const std::filesystem::path& parent, int dir,
                                const std::string& name, const struct stat& seen) {
  std::string moved_to;
  int r = ::unlinkat(dir, name.c_str(), S_ISDIR(seen.st_mode) ? AT_REMOVEDIR : 0);
  if (r != 0 && S_ISDIR(seen.st_mode) && (errno == ENOTEMPTY || errno == EEXIST)) {
    moved_to = (parent / fmt::format("{}.removed-{}-{}", name, ::getpid(), seen.st_ino)).string();
    r = ::renameat2(dir, name.c_str(), dir, std::filesystem::path(moved_to).filename().c_str(), RENAME_NOREPLACE);
  }
  if (r != 0) {
    if (errno == ENOENT) return {};
    return Err{WorkerError::node_lock(path, last_error())};
  }
  constexpr std::string_view kRemoved = "removed what stood at the node lock path: the lock file must be root's own";
  if (moved_to.empty()) {
    log::warn(kLockLog, kRemoved,
              {{"path", path},
               {"type", inode_type(seen.st_mode)},
               {"owner", owner_text(seen.st_uid)},
               {"links", static_cast<std::uint64_t>(seen.st_nlink)}});
  } else {
    log::warn(kLockLog, kRemoved,
              {{"path", path}, {"type", inode_type(seen.st_mode)}, {"owner", owner_text(seen.st_uid)}, {"moved_to", moved_to}});
  }
  return {};
}

// The lock of a worker that runs as root, in a shared folder such as /run/lock where
// any account may put an entry first. The lock file must be a regular file of root
// with one link; whatever else stands at the path (a file of another account, a
// link, a FIFO, a folder, a second link to some file) is taken away and the path
// taken with a new file, created exclusively. An entry is looked at without
// following a link or opening it; only a regular file of root is opened, and its
// descriptor must show the inode that was looked at. A lock file of root that
// another process holds is another worker: busy.
WorkerResult<UniqueFd> lock_as_root(const std::string& path, const std::filesystem::path& parent,
                                    const std::string& name) {
  UniqueFd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return Err{WorkerError::node_lock(path, last_error())};
  int removed = 0;
  auto take_away = [&](const struct stat& seen) -> WorkerResult<void> {
    if (removed == kEntriesRemovedAtMost) {
      return Err{WorkerError::node_lock(
          path, fmt::format("another entry stood at the lock path each of the {} times one was removed",
                            kEntriesRemovedAtMost))};
    }
    ++removed;
    return remove_entry(path, parent, dir.get(), name, seen);
  };
  // A round ends with the lock, a refusal, a removal (bounded above), or a race lost
  // to a process that changed the entry meanwhile; even those are bounded.
  for (int round = 0; round < 4 * kEntriesRemovedAtMost; ++round) {
    struct stat seen {};
    UniqueFd fd;
    if (::fstatat(dir.get(), name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return Err{WorkerError::node_lock(path, last_error())};
      fd.reset(openat_retrying(dir.get(), name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0644));
      if (!fd) {
        if (errno == EEXIST) continue;  // another entry came first: looked at like the first
        return Err{WorkerError::node_lock(path, last_error())};
      }
    } else if (S_ISREG(seen.st_mode) && seen.st_uid == 0) {
      fd.reset(openat_retrying(dir.get(), name.c_str(), O_RDWR));
      if (!fd) {
        if (errno == ENOENT || errno == ELOOP) continue;  // gone or replaced since
        return Err{WorkerError::node_lock(path, last_error())};
      }
      struct stat st {};
      if (::fstat(fd.get(), &st) != 0) return Err{WorkerError::node_lock(path, last_error())};
      if (st.st_dev != seen.st_dev || st.st_ino != seen.st_ino) continue;
    } else {
      if (auto r = take_away(seen); !r) return Err{std::move(r).error()};
      continue;
    }

    if (flock_retrying(fd.get()) != 0) {
      if (errno == EWOULDBLOCK) return Err{WorkerError::node_lock_busy(path)};
      return Err{WorkerError::node_lock(path, last_error())};
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return Err{WorkerError::node_lock(path, last_error())};
    if (st.st_nlink == 1) return fd;
    // A second link to the file (or the file itself linked here from elsewhere):
    // its name here goes while the lock keeps every other worker off it, and
    // what the other name holds stays.
    if (auto r = take_away(st); !r) return Err{std::move(r).error()};
  }
  return Err{WorkerError::node_lock(path, "the entry at the lock path kept changing while it was taken")};
}

}  // namespace

std::string node_lock_path() { return "/run/lock/gpu-zorvane-worker.lock"; }

WorkerResult<NodeLock> acquire_node_lock(const std::string& path) {
  std::filesystem::path p(path);
  auto parent = p.parent_path();
  if (parent.empty()) return Err{WorkerError::node_lock(path, "node lock path has no parent directory")};
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) return Err{WorkerError::node_lock(path, ec)};

  UniqueFd fd;
  if (::geteuid() == 0) {
    auto locked = lock_as_root(path, parent, p.filename().string());
    if (!locked) return Err{std::move(locked).error()};
    fd = std::move(locked).value();
  } else {
    // Another account's entry cannot be taken away by this one: what cannot be
    // trusted is refused. Non-blocking: a FIFO planted at the path must not stall
    // start-up in the open; it is refused below as not a regular file.
    auto opened = open_nofollow(p, O_RDWR | O_CREAT | O_NONBLOCK, 0644);
    if (!opened && opened.error() == std::errc::permission_denied) opened = open_nofollow(p, O_RDONLY | O_NONBLOCK);
    if (!opened) return Err{WorkerError::node_lock(path, opened.error())};
    fd = std::move(opened).value();

    // Judged before the lock is tried: a file of another user that is held locked
    // is foreign, not a sign of another worker.
    struct stat early {};
    if (::fstat(fd.get(), &early) != 0) return Err{WorkerError::node_lock(path, last_error())};
    if (!S_ISREG(early.st_mode)) return Err{WorkerError::node_lock(path, "lock inode is not a regular file")};
    if (early.st_uid != 0 && early.st_uid != ::geteuid()) {
      return Err{WorkerError::node_lock(path, "lock inode must be owned by root or the current user")};
    }

    if (flock_retrying(fd.get()) != 0) {
      if (errno == EWOULDBLOCK) return Err{WorkerError::node_lock_busy(path)};
      return Err{WorkerError::node_lock(path, last_error())};
    }
  }

  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Err{WorkerError::node_lock(path, last_error())};
  if (!S_ISREG(st.st_mode)) return Err{WorkerError::node_lock(path, "lock inode is not a regular file")};
  if (st.st_nlink != 1) return Err{WorkerError::node_lock(path, "lock inode must have exactly one filesystem link")};
  if ((st.st_mode & 07777) != 0644) {
    if (::fchmod(fd.get(), 0644) != 0) return Err{WorkerError::node_lock(path, last_error())};
    if (::fstat(fd.get(), &st) != 0) return Err{WorkerError::node_lock(path, last_error())};
    if ((st.st_mode & 07777) != 0644) return Err{WorkerError::node_lock(path, "lock inode mode must be 0644")};
  }
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
    return Err{WorkerError::node_lock(path, "lock inode must be owned by root or the current user")};
  }

  // Record our pid through a duplicate; the duplicate shares the open file
  // description, so closing it keeps the lock.
  {
    int dup = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
    if (dup < 0) {
      if (errno != EACCES && errno != EPERM) return Err{WorkerError::node_lock(path, last_error())};
    } else {
      UniqueFd d(dup);
      auto fail = [&]() -> std::optional<WorkerError> {
        if (errno == EACCES || errno == EPERM) return std::nullopt;
        return WorkerError::node_lock(path, last_error());
      };
      std::string pid = std::to_string(::getpid()) + "\n";
      if (::ftruncate(d.get(), 0) != 0) {
        if (auto e = fail()) return Err{std::move(*e)};
      } else if (::lseek(d.get(), 0, SEEK_SET) < 0) {
        if (auto e = fail()) return Err{std::move(*e)};
      } else if (auto w = write_all_fd(d.get(), pid); !w) {
        errno = w.error().value();
        if (auto e = fail()) return Err{std::move(*e)};
      } else {
        int r;
        do {
          r = ::fdatasync(d.get());
        } while (r != 0 && errno == EINTR);
        if (r != 0) {
          if (auto e = fail()) return Err{std::move(*e)};
        }
      }
    }
  }

  auto holder = std::make_shared<NodeLockHolder>();
  holder->fd.emplace(std::move(fd));
  return NodeLock{path, std::move(holder)};
}

bool node_lock_held(const std::string& path) {
  auto opened = open_nofollow(path, O_RDONLY | O_NONBLOCK);
  if (!opened) return false;
  struct stat st {};
  if (::fstat(opened->get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // A shared lock conflicts only with the holder's exclusive one; it goes again
  // when the descriptor closes.
  for (;;) {
    if (::flock(opened->get(), LOCK_SH | LOCK_NB) == 0) return false;
    if (errno != EINTR) return errno == EWOULDBLOCK;
  }
}

}  // namespace gpuz
