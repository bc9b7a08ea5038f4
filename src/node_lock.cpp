#include "node_lock.hpp"

#include "base/log.hpp"

#include <cerrno>
#include <chrono>
#include <optional>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include <fcntl.h>
#include <openssl/rand.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fmt/format.h>

namespace gpuz {

namespace {

constexpr std::string_view kLockLog = "gpu_zorvane_worker";
// Rounds of looking at the lock path before a root worker gives up. A round ends
// early only when the entry changed under it (another starter, or an account
// toggling an entry there): a few suffice in practice, the bound only stops a loop.
constexpr int kRoundsAtMost = 64;
// Exchanges a root worker makes while putting back the lock files of other root
// starters it displaced (two starters replacing one foreign entry at once).
constexpr int kExchangesAtMost = 1000;
// Looks at a lock that stays busy while no holder of it is to be seen (a holder in
// another pid namespace) before it counts as held.
constexpr int kUnseenHoldersAtMost = 3;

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

int flock_retrying(int fd, int how = LOCK_EX) {
  for (;;) {
    if (::flock(fd, how | LOCK_NB) == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

bool same_inode(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Who holds a flock that was found busy. The kernel lists every flock with the
// process that took it (/proc/locks); a holder counts as the file's owner when its
// real user is the owner. The real user, not the effective one: a set-user-ID
// program that another account starts, with a locked descriptor it inherited,
// runs as that account.
struct LockHolders {
  bool owner = false;                 // one of them is a process of the file's owner
  std::vector<std::string> others;    // the accounts of the rest ("65534 (nobody)"), or "gone"
  bool seen() const { return owner || !others.empty(); }
};

std::optional<uid_t> real_uid_of(const std::string& pid) {
  std::ifstream status("/proc/" + pid + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Uid:", 0) != 0) continue;
    std::istringstream fields(line.substr(4));
    unsigned long uid = 0;
    if (fields >> uid) return static_cast<uid_t>(uid);
    return std::nullopt;
  }
  return std::nullopt;
}

LockHolders flock_holders(const struct stat& st) {
  LockHolders h;
  std::ifstream locks("/proc/locks");
  std::string line;
  // "1: FLOCK  ADVISORY  WRITE 1234 00:2d:5678 0 EOF"; a waiter's line has "->"
  // after the number and holds nothing.
  while (std::getline(locks, line)) {
    std::istringstream fields(line);
    std::string number, type, advisory, access, pid, where;
    if (!(fields >> number >> type) || type != "FLOCK") continue;
    if (!(fields >> advisory >> access >> pid >> where)) continue;
    unsigned int maj = 0, min = 0;
    unsigned long long ino = 0;
    if (std::sscanf(where.c_str(), "%x:%x:%llu", &maj, &min, &ino) != 3) continue;
    if (maj != major(st.st_dev) || min != minor(st.st_dev) || ino != st.st_ino) continue;
    auto uid = real_uid_of(pid);
    if (uid && *uid == st.st_uid) {
      h.owner = true;
    } else {
      // A holder that is gone took the lock and passed its descriptor on: the
      // file's owner never does (its lock descriptor is close-on-exec).
      h.others.push_back(uid ? owner_text(*uid) : "gone");
    }
  }
  return h;
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& i : items) out += (out.empty() ? "" : ", ") + i;
  return out;
}

// "gpu-zorvane-worker.lock.<16 hex>": a name in the lock folder that no other
// account can guess before it is made.
std::string fresh_name(const std::string& name) {
  unsigned char raw[8];
  if (RAND_bytes(raw, sizeof raw) != 1) {
    // Never a fixed name: the time and the pid still differ from run to run.
    const auto t = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    for (std::size_t i = 0; i < sizeof raw; ++i) raw[i] = static_cast<unsigned char>((t ^ ::getpid()) >> (8 * i));
  }
  std::string hex;
  for (unsigned char c : raw) hex += fmt::format("{:02x}", c);
  return name + "." + hex;
}

bool no_room(int err) { return err == ENOSPC || err == EDQUOT; }

// The error `err` of making or writing the lock file; a full lock folder is said
// as such, with what to do.
WorkerError lock_file_error(const std::string& path, const std::filesystem::path& parent, int err) {
  if (!no_room(err)) return WorkerError::node_lock(path, std::error_code(err, std::generic_category()));
  return WorkerError::node_lock(
      path, fmt::format("the lock folder {} is full: no room to write this process's id into the lock file; free "
                        "space there and start again",
                        parent.string()));
}

// Writes our pid into the lock file in place: written over what an earlier run
// left at offset 0, then cut to its length. Nothing is cut first, so the file never
// gives its page back before the new content has one: in a full folder another
// process could take it meanwhile. The error of the step that failed.
std::optional<int> write_pid_in_place(int fd) {
  const std::string pid = std::to_string(::getpid()) + "\n";
  std::size_t done = 0;
  while (done < pid.size()) {
    ssize_t n = ::pwrite(fd, pid.data() + done, pid.size() - done, static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<std::size_t>(n);
  }
  if (::ftruncate(fd, static_cast<off_t>(pid.size())) != 0) return errno;
  int r;
  do {
    r = ::fdatasync(fd);
  } while (r != 0 && errno == EINTR);
  if (r != 0) return errno;
  return std::nullopt;
}

// The lock of a worker that runs as root, in a shared folder such as /run/lock
// where any account may put an entry first, or hold a flock on root's file (mode
// 0644 lets it open the file for reading). The lock file must be a regular file of
// root with one link, locked by root's own processes only. A root file that is free
// is reused in place; one that a root process holds is another worker: busy.
// Anything else at the path (a file of another account, a link, a FIFO, a folder, a
// second link, root's file held only by other accounts) is replaced in one step: a
// lock file made, locked and written under a fresh name, then exchanged with the
// entry, which is removed from its new name. The path is never left empty for
// another account to fill, and no name the worker uses can be taken beforehand.
class RootLock {
 public:
  RootLock(std::string path, std::filesystem::path parent, std::string name)
      : path_(std::move(path)), parent_(std::move(parent)), name_(std::move(name)) {}

  WorkerResult<UniqueFd> take() {
    dir_.reset(::open(parent_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir_) return Err{WorkerError::node_lock(path_, last_error())};
    int unseen = 0;
    for (int round = 0; round < kRoundsAtMost; ++round) {
      struct stat seen {};
      if (::fstatat(dir_.get(), name_.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) return Err{WorkerError::node_lock(path_, last_error())};
        return replace();
      }
      if (!S_ISREG(seen.st_mode) || seen.st_uid != 0) return replace();
      UniqueFd fd(openat_retrying(dir_.get(), name_.c_str(), O_RDWR));
      if (!fd) {
        if (errno == ENOENT || errno == ELOOP) continue;  // gone or replaced since
        return Err{WorkerError::node_lock(path_, last_error())};
      }
      struct stat st {};
      if (::fstat(fd.get(), &st) != 0) return Err{WorkerError::node_lock(path_, last_error())};
      if (!same_inode(st, seen)) continue;
      if (flock_retrying(fd.get()) != 0) {
        if (errno != EWOULDBLOCK) return Err{WorkerError::node_lock(path_, last_error())};
        const LockHolders holders = flock_holders(st);
        if (holders.owner) return Err{WorkerError::node_lock_busy(path_)};
        if (!holders.seen()) {
          // Let go between the try and the look, or held where this process cannot
          // see: looked at again, and held after a few looks.
          if (++unseen == kUnseenHoldersAtMost) return Err{WorkerError::node_lock_busy(path_)};
          continue;
        }
        fd.reset();
        return replace();
      }
      if (::fstat(fd.get(), &st) != 0) return Err{WorkerError::node_lock(path_, last_error())};
      struct stat now {};
      const bool still_here =
          ::fstatat(dir_.get(), name_.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && same_inode(now, st);
      if (!still_here) continue;  // exchanged away meanwhile: looked at again
      if (st.st_nlink != 1) {
        // A second link (or the file linked here from elsewhere): replaced like any
        // foreign entry, and what the other name holds stays.
        fd.reset();
        return replace();
      }
      if ((st.st_mode & 07777) != 0644 && ::fchmod(fd.get(), 0644) != 0) {
        return Err{WorkerError::node_lock(path_, last_error())};
      }
      if (auto err = write_pid_in_place(fd.get())) {
        if (no_room(*err)) {
          // A lock file left empty would be trusted by no one and fill no page: it
          // goes, while the lock still keeps every other root starter off it.
          if (::fstat(fd.get(), &st) == 0 && st.st_size == 0) ::unlinkat(dir_.get(), name_.c_str(), 0);
        }
        return Err{lock_file_error(path_, parent_, *err)};
      }
      return fd;
    }
    return Err{WorkerError::node_lock(path_, "the entry at the lock path kept changing while it was taken")};
  }

 private:
  // Replaces whatever stands at the path (or takes the empty path) with a lock file
  // of this process.
  WorkerResult<UniqueFd> replace() {
    std::string tmp;
    UniqueFd fd;
    for (int tries = 0; !fd; ++tries) {
      tmp = fresh_name(name_);
      // 0600 until it is locked: no other account may open it before that.
      fd.reset(openat_retrying(dir_.get(), tmp.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600));
      if (!fd && (errno != EEXIST || tries == 8)) return Err{lock_file_error(path_, parent_, errno)};
    }
    auto discard = [&] { ::unlinkat(dir_.get(), tmp.c_str(), 0); };
    if (flock_retrying(fd.get()) != 0) {
      auto e = last_error();
      discard();
      return Err{WorkerError::node_lock(path_, e)};
    }
    if (auto err = write_pid_in_place(fd.get())) {
      discard();
      return Err{lock_file_error(path_, parent_, *err)};
    }
    struct stat mine {};
    if (::fchmod(fd.get(), 0644) != 0 || ::fstat(fd.get(), &mine) != 0) {
      auto e = last_error();
      discard();
      return Err{WorkerError::node_lock(path_, e)};
    }

    for (int exchanges = 0; exchanges < kExchangesAtMost; ++exchanges) {
      if (::renameat2(dir_.get(), tmp.c_str(), dir_.get(), name_.c_str(), RENAME_EXCHANGE) != 0) {
        if (errno != ENOENT) {
          auto e = last_error();
          discard();
          return Err{WorkerError::node_lock(path_, e)};
        }
        // Nothing stands at the path: taken as it is, unless an entry came first.
        if (::renameat2(dir_.get(), tmp.c_str(), dir_.get(), name_.c_str(), RENAME_NOREPLACE) == 0) return fd;
        if (errno != EEXIST) {
          auto e = last_error();
          discard();
          return Err{WorkerError::node_lock(path_, e)};
        }
        continue;
      }
      // What stood at the path is now under `tmp`, which no one else touches.
      struct stat back {};
      if (::fstatat(dir_.get(), tmp.c_str(), &back, AT_SYMLINK_NOFOLLOW) != 0) {
        return Err{WorkerError::node_lock(path_, last_error())};
      }
      if (same_inode(back, mine)) {
        // Our file came back: a lock file of another root starter stood at the path
        // (see below) and has been put back there. It holds the node.
        discard();
        return Err{WorkerError::node_lock_busy(path_)};
      }
      UniqueFd back_fd;
      std::string held_by;
      if (held_by_root(back, tmp, back_fd, held_by)) {
        // A root lock file that its process holds: another starter that replaced the
        // same entry a moment before, or a worker that won meanwhile. It goes back to
        // the path, and ours comes back here (or yet another starter's, put back in
        // turn).
        continue;
      }
      remove_exchanged(back, tmp, held_by);
      return fd;
    }
    return Err{WorkerError::node_lock(path_, "the entry at the lock path kept changing while it was taken")};
  }

  // Whether the entry `back` now under `tmp` is a lock file of root that a root
  // process holds. Anything else is tried for the lock and, when free, kept locked
  // in `fd` until it is removed; when other accounts hold it, `others` names them.
  // A holder that cannot be seen counts as root's.
  bool held_by_root(const struct stat& back, const std::string& tmp, UniqueFd& fd, std::string& others) {
    if (!S_ISREG(back.st_mode) || back.st_uid != 0) return false;
    fd.reset(openat_retrying(dir_.get(), tmp.c_str(), O_RDONLY));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !same_inode(st, back)) return false;
    if (flock_retrying(fd.get()) == 0 || errno != EWOULDBLOCK) return false;
    const LockHolders holders = flock_holders(st);
    others = joined(holders.others);
    return holders.owner || !holders.seen();
  }

  // Removes the entry that stood at the path from the name it was exchanged to, and
  // says what it was. A folder with something in it stays there under that name.
  void remove_exchanged(const struct stat& seen, const std::string& tmp, const std::string& held_by) {
    const bool removed = ::unlinkat(dir_.get(), tmp.c_str(), S_ISDIR(seen.st_mode) ? AT_REMOVEDIR : 0) == 0;
    const std::string why = removed ? std::string() : last_error().message();
    constexpr std::string_view kRemoved = "removed what stood at the node lock path: the lock file must be root's own";
    const std::string type = inode_type(seen.st_mode);
    const std::string owner = owner_text(seen.st_uid);
    if (!removed) {
      // Off the path all the same: left under the name it was exchanged to.
      log::warn(kLockLog, kRemoved,
                {{"path", path_},
                 {"type", type},
                 {"owner", owner},
                 {"moved_to", (parent_ / tmp).string()},
                 {"left", why}});
    } else if (!held_by.empty()) {
      log::warn(kLockLog, kRemoved,
                {{"path", path_},
                 {"type", type},
                 {"owner", owner},
                 {"locked_by", held_by},
                 {"links", static_cast<std::uint64_t>(seen.st_nlink)}});
    } else {
      log::warn(kLockLog, kRemoved,
                {{"path", path_},
                 {"type", type},
                 {"owner", owner},
                 {"links", static_cast<std::uint64_t>(seen.st_nlink)}});
    }
  }

  std::string path_;
  std::filesystem::path parent_;
  std::string name_;
  UniqueFd dir_;
};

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
    auto locked = RootLock(path, parent, p.filename().string()).take();
    if (!locked) return Err{std::move(locked).error()};
    fd = std::move(locked).value();
  } else {
    // Another account's entry cannot be taken away by this one: what cannot be
    // trusted is refused. Non-blocking: a FIFO planted at the path must not stall
    // start-up in the open; it is refused below as not a regular file.
    bool read_only = false;
    auto opened = open_nofollow(p, O_RDWR | O_CREAT | O_NONBLOCK, 0644);
    if (!opened && opened.error() == std::errc::permission_denied) {
      opened = open_nofollow(p, O_RDONLY | O_NONBLOCK);
      read_only = true;
    }
    if (!opened) return Err{WorkerError::node_lock(path, opened.error())};
    fd = std::move(opened).value();

    // Judged before the lock is tried: a file of another user that is held locked
    // is foreign, not a sign of another worker.
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return Err{WorkerError::node_lock(path, last_error())};
    if (!S_ISREG(st.st_mode)) return Err{WorkerError::node_lock(path, "lock inode is not a regular file")};
    if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
      return Err{WorkerError::node_lock(path, "lock inode must be owned by root or the current user")};
    }

    if (flock_retrying(fd.get()) != 0) {
      if (errno == EWOULDBLOCK) return Err{WorkerError::node_lock_busy(path)};
      return Err{WorkerError::node_lock(path, last_error())};
    }
    if (read_only && st.st_uid == 0) {
      // Root's lock file, left by a worker that ran as root: this process can
      // neither write it nor take it over.
      return Err{WorkerError::node_lock(
          path, fmt::format("the lock file is root's and this process runs as user {}: the worker runs as root; "
                            "start it as root",
                            owner_text(::geteuid())))};
    }

    if (::fstat(fd.get(), &st) != 0) return Err{WorkerError::node_lock(path, last_error())};
    if (st.st_nlink != 1) return Err{WorkerError::node_lock(path, "lock inode must have exactly one filesystem link")};
    if ((st.st_mode & 07777) != 0644) {
      if (::fchmod(fd.get(), 0644) != 0) return Err{WorkerError::node_lock(path, last_error())};
      if (::fstat(fd.get(), &st) != 0) return Err{WorkerError::node_lock(path, last_error())};
      if ((st.st_mode & 07777) != 0644) return Err{WorkerError::node_lock(path, "lock inode mode must be 0644")};
    }
    // A file this process may not write still grants the lock; it then does not
    // name this process.
    if (auto err = write_pid_in_place(fd.get()); err && *err != EACCES && *err != EPERM) {
      return Err{lock_file_error(path, parent, *err)};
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
  // A shared lock conflicts only with an exclusive one; it goes again when the
  // descriptor closes. Only the file owner's processes hold the node: a lock that
  // another account took on the file is no worker (one the lock cannot see the
  // holder of counts as held).
  for (;;) {
    if (::flock(opened->get(), LOCK_SH | LOCK_NB) == 0) return false;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return false;
    const LockHolders holders = flock_holders(st);
    return holders.owner || !holders.seen();
  }
}

}  // namespace gpuz
