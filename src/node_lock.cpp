#include "node_lock.hpp"

#include <cerrno>
#include <filesystem>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace gpuz {

std::string node_lock_path() { return "/run/lock/gpu-zorvane-worker.lock"; }

WorkerResult<NodeLock> acquire_node_lock(const std::string& path) {
  std::filesystem::path p(path);
  auto parent = p.parent_path();
  if (parent.empty()) return Err{WorkerError::node_lock(path, "node lock path has no parent directory")};
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) return Err{WorkerError::node_lock(path, ec)};

  // Non-blocking: a FIFO planted at the path must not stall start-up in the open;
  // it is refused below as not a regular file.
  auto opened = open_nofollow(p, O_RDWR | O_CREAT | O_NONBLOCK, 0644);
  if (!opened && opened.error() == std::errc::permission_denied) opened = open_nofollow(p, O_RDONLY | O_NONBLOCK);
  if (!opened) return Err{WorkerError::node_lock(path, opened.error())};
  UniqueFd fd = std::move(opened).value();

  // Judged before the lock is tried: a file of another user that is held locked
  // is foreign, not a sign of another worker.
  {
    struct stat early {};
    if (::fstat(fd.get(), &early) != 0) return Err{WorkerError::node_lock(path, last_error())};
    if (!S_ISREG(early.st_mode)) return Err{WorkerError::node_lock(path, "lock inode is not a regular file")};
    if (early.st_uid != 0 && early.st_uid != ::geteuid()) {
      return Err{WorkerError::node_lock(path, "lock inode must be owned by root or the current user")};
    }
  }

  for (;;) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) break;
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return Err{WorkerError::node_lock_busy(path)};
    return Err{WorkerError::node_lock(path, last_error())};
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
