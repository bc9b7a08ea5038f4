#include "node_lock.hpp"

#include "base/log.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string_view>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <openssl/rand.h>
#include <pwd.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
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
// Looks at a lock that stays busy while no holder of it is to be seen before it
// counts as held: a holder that let go between the try and the look is gone at the
// next try; one in another pid namespace stays unseen.
constexpr int kUnseenHoldersAtMost = 8;
// The lock file's mode: no other account may open it, so none can lock it.
constexpr mode_t kLockFileMode = 0600;
// The mark a root worker sets on a lock file it made 0600 before the file had a
// name: only root may set an attribute in the "trusted" namespace, so a file that
// carries it was never open to another account. Only such a file is reused in
// place, and only on it does a holder that cannot be seen count as root's.
constexpr const char* kMadeClosedMark = "trusted.gpu-zorvane-worker.lock";
constexpr std::string_view kMadeClosedValue = "made 0600";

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

// Whether the open file `fd` (`st`) is a lock file that a root worker made closed
// and that stayed so: root's, mode 0600, one link, and marked. A file of mode 0644
// (an earlier build's), or one an earlier build narrowed to 0600 in place, may be
// open to another account from before, whatever its mode says now.
bool made_closed(int fd, const struct stat& st) {
  if (!S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & 07777) != kLockFileMode || st.st_nlink != 1) {
    return false;
  }
  char value[32];
  const ssize_t n = ::fgetxattr(fd, kMadeClosedMark, value, sizeof value);
  return n == static_cast<ssize_t>(kMadeClosedValue.size()) &&
         std::string_view(value, static_cast<std::size_t>(n)) == kMadeClosedValue;
}

// Who holds a flock that was found busy: the processes with a descriptor of the file
// that carries a lock on it (the kernel lists the lock among that descriptor's
// details, /proc/PID/fdinfo). Not the process the kernel's lock list names: that one
// took the lock, and may have passed its descriptor on and ended since, its pid
// unlisted or given to another process. A holder counts as the file's owner when its
// real user is the owner. The real user, not the effective one: a set-user-ID
// program that another account starts, with a locked descriptor it inherited, runs
// as that account.
struct LockHolders {
  bool owner = false;                 // one of them is a process of the file's owner
  std::vector<std::string> others;    // the accounts of the rest ("65534 (nobody)")
};

// A small file below /proc (a process's status, a descriptor's details); empty when
// the process is gone.
std::string read_proc_file(int proc, const std::string& name) {
  UniqueFd fd(::openat(proc, name.c_str(), O_RDONLY | O_CLOEXEC));
  std::string text;
  if (!fd) return text;
  char buf[4096];
  while (text.size() < (std::size_t{1} << 20)) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

std::optional<uid_t> real_uid_of(int proc, const std::string& pid) {
  std::istringstream status(read_proc_file(proc, pid + "/status"));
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

// Whether a descriptor's details list a flock it holds on the inode of `st`:
// "lock:\t1: FLOCK  ADVISORY  WRITE 1234 00:2d:5678 0 EOF" (a waiter's line has
// "->" after the number and holds nothing).
bool lists_flock_on(const std::string& fdinfo, const struct stat& st) {
  std::istringstream lines(fdinfo);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("lock:", 0) != 0) continue;
    std::istringstream fields(line.substr(5));
    std::string number, type, advisory, access, pid, where;
    if (!(fields >> number >> type) || type != "FLOCK") continue;
    if (!(fields >> advisory >> access >> pid >> where)) continue;
    unsigned int maj = 0, min = 0;
    unsigned long long ino = 0;
    if (std::sscanf(where.c_str(), "%x:%x:%llu", &maj, &min, &ino) != 3) continue;
    if (maj == major(st.st_dev) && min == minor(st.st_dev) && ino == st.st_ino) return true;
  }
  return false;
}

// Whether process `pid` has a descriptor of the inode of `st` with a flock on it.
// Its descriptors are told apart by device and inode without asking their file
// systems for fresh attributes: a hung network mount must not stall the look.
bool holds_flock_on(int proc, const std::string& pid, const struct stat& st) {
  UniqueFd fds(::openat(proc, (pid + "/fd").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fds) return false;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(fds.get()), &::closedir);
  if (!dir) return false;
  (void)fds.release();  // the folder stream closes it
  while (const struct dirent* e = ::readdir(dir.get())) {
    if (e->d_name[0] == '.') continue;
    struct statx sx {};
    if (::statx(::dirfd(dir.get()), e->d_name, AT_STATX_DONT_SYNC, STATX_INO, &sx) != 0) continue;
    if (makedev(sx.stx_dev_major, sx.stx_dev_minor) != st.st_dev || sx.stx_ino != st.st_ino) continue;
    if (lists_flock_on(read_proc_file(proc, pid + "/fdinfo/" + e->d_name), st)) return true;
  }
  return false;
}

void count_holder(int proc, const std::string& pid, const struct stat& st, LockHolders& h) {
  const auto uid = real_uid_of(proc, pid);
  if (!uid) return;  // ended since, and its descriptors with it
  if (*uid == st.st_uid) {
    h.owner = true;
    return;
  }
  std::string account = owner_text(*uid);
  if (std::find(h.others.begin(), h.others.end(), account) == h.others.end()) h.others.push_back(std::move(account));
}

// The pid the lock file `fd` names: its holder's, as a worker writes it.
std::optional<std::string> pid_named_in(int fd) {
  char buf[32];
  ssize_t n;
  do {
    n = ::pread(fd, buf, sizeof buf, 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return std::nullopt;
  std::string_view text(buf, static_cast<std::size_t>(n));
  const auto end = text.find('\n');
  if (end == std::string_view::npos || end == 0 || end > 10) return std::nullopt;
  text = text.substr(0, end);
  if (text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  return std::string(text);
}

bool is_pid(const char* name) {
  if (*name == '\0') return false;
  for (const char* c = name; *c; ++c)
    if (*c < '0' || *c > '9') return false;
  return true;
}

// Who holds a flock on the file `fd` refers to (`st`), as far as this process can
// see. First the process the file names, which is the holder whenever a worker holds
// it, so that the usual look costs that process's descriptors alone and never the
// machine's other locks; every other process only when that one is not an owner's
// holder (a file that other accounts hold, or a holder that let go).
LockHolders flock_holders(int fd, const struct stat& st) {
  LockHolders h;
  UniqueFd proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!proc) return h;
  const std::optional<std::string> named = pid_named_in(fd);
  if (named && holds_flock_on(proc.get(), *named, st)) {
    count_holder(proc.get(), *named, st, h);
    if (h.owner) return h;
  }
  UniqueFd list(::openat(proc.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!list) return h;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(list.get()), &::closedir);
  if (!dir) return h;
  (void)list.release();
  while (const struct dirent* e = ::readdir(dir.get())) {
    if (!is_pid(e->d_name) || (named && *named == e->d_name)) continue;
    if (!holds_flock_on(proc.get(), e->d_name, st)) continue;
    count_holder(proc.get(), e->d_name, st, h);
    if (h.owner) return h;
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

// How a lock found busy stands, once its holders were looked at.
enum class Hold { Free, Owner, Others };
struct Judged {
  Hold hold = Hold::Free;
  std::string others;  // Others: who holds it
  int error = 0;       // the lock could not be tried (errno)
};

// Tries the lock `how` on `fd` (the file `st`) and, when it is busy, looks at who
// holds it. A holder that cannot be seen is looked at again, the lock tried each
// time: one that let go between the try and the look is gone at the next try. One
// that stays unseen counts as the owner's only on a file made closed
// (`closed_from_creation`): only a process of root can have opened it, maybe from
// another pid namespace, where a worker may run. On any other file it may be
// another account's, which keeps a lock where no descriptor shows it (a memory
// mapping of the file, a descriptor in flight over a unix socket, a thread's own
// descriptor table, the threads of a process whose main thread ended). Free: `fd`
// now holds the lock.
Judged try_lock(int fd, const struct stat& st, int how, bool closed_from_creation) {
  for (int look = 1;; ++look) {
    if (flock_retrying(fd, how) == 0) return {};
    if (errno != EWOULDBLOCK) return {.error = errno};
    const LockHolders holders = flock_holders(fd, st);
    if (holders.owner) return {.hold = Hold::Owner};
    if (!holders.others.empty()) return {.hold = Hold::Others, .others = joined(holders.others)};
    if (look == kUnseenHoldersAtMost) {
      if (closed_from_creation) return {.hold = Hold::Owner};
      return {.hold = Hold::Others, .others = "a holder that no open descriptor shows"};
    }
    ::sched_yield();
  }
}

// Whether `entry` is a name that fresh_name(`name`) gives.
bool is_fresh_name(std::string_view entry, std::string_view name) {
  if (entry.size() != name.size() + 17 || entry.substr(0, name.size()) != name || entry[name.size()] != '.') {
    return false;
  }
  return entry.substr(name.size() + 1).find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// Root's lock file, met by a worker of another account: it can neither take the
// file over nor, mode 0600, open it.
WorkerError roots_lock_file(const std::string& path) {
  return WorkerError::node_lock(
      path, fmt::format("the lock file is root's and this process runs as user {}: the worker runs as root; start "
                        "it as root",
                        owner_text(::geteuid())));
}

// A lock file taken: its locked descriptor, and whether this process's id is still
// to be written into it (the lock folder had no room for it).
struct Taken {
  UniqueFd fd;
  bool pid_pending = false;
};

// The lock of a worker that runs as root, in a shared folder such as /run/lock
// where any account may put an entry first. The lock file is a regular file of
// root with one link, made mode 0600 before it had a name and marked so: no other
// account can ever have opened it, so none can hold a lock on it. Such a file that
// is free is reused in place; one that a root process holds is another worker:
// busy. Anything else at the path (a file of another account, a link, a FIFO, a
// folder, a second link, root's file of an earlier build, made 0644 or narrowed to
// 0600 in place, which another account may have opened and lock where no look
// sees it) is replaced in one step unless a root process is seen holding it: a
// lock file made and locked before it has a name, then named under a fresh name
// and exchanged with the entry, which is removed from its new name. The path is
// never left empty for another account to fill, and no name the worker uses can
// be taken beforehand. The flock needs no room in the folder: where the pid cannot
// be written for want of room, the lock is held all the same and the pid waits.
class RootLock {
 public:
  RootLock(std::string path, std::filesystem::path parent, std::string name)
      : path_(std::move(path)), parent_(std::move(parent)), name_(std::move(name)) {}

  WorkerResult<Taken> take() {
    dir_.reset(::open(parent_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir_) return Err{WorkerError::node_lock(path_, last_error())};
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
      const bool closed = made_closed(fd.get(), st);
      const Judged judged = try_lock(fd.get(), st, LOCK_EX, closed);
      if (judged.error != 0) {
        return Err{WorkerError::node_lock(path_, std::error_code(judged.error, std::generic_category()))};
      }
      if (judged.hold == Hold::Owner) return Err{WorkerError::node_lock_busy(path_)};
      if (judged.hold == Hold::Others || !closed) {
        // Free or not, a file another account may have open is not reused: it could
        // lock it again at any time, where no look would see it.
        fd.reset();
        return replace();
      }
      if (::fstat(fd.get(), &st) != 0) return Err{WorkerError::node_lock(path_, last_error())};
      struct stat now {};
      const bool still_here =
          ::fstatat(dir_.get(), name_.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && same_inode(now, st);
      if (!still_here) continue;  // exchanged away meanwhile: looked at again
      if (!made_closed(fd.get(), st)) {
        // Linked elsewhere (or its mode changed) while it was looked at: replaced
        // like any foreign entry, and what the other name holds stays.
        fd.reset();
        return replace();
      }
      bool pid_pending = false;
      if (auto err = write_pid_in_place(fd.get())) {
        if (!no_room(*err)) return Err{lock_file_error(path_, parent_, *err)};
        pid_pending = true;
      }
      remove_leftovers(fd.get());
      return Taken{std::move(fd), pid_pending};
    }
    return Err{WorkerError::node_lock(path_, "the entry at the lock path kept changing while it was taken")};
  }

 private:
  // Replaces whatever stands at the path (or takes the empty path) with a lock file
  // of this process.
  WorkerResult<Taken> replace() {
    // Made without a name, and named only once it is locked and marked: a root file
    // under a fresh name is then always either held by the start that made it or
    // left by one that was interrupted (see remove_leftovers).
    UniqueFd fd(openat_retrying(dir_.get(), ".", O_TMPFILE | O_RDWR, kLockFileMode));
    const bool unnamed = static_cast<bool>(fd);
    std::string tmp;
    if (!unnamed) {
      if (errno != EOPNOTSUPP && errno != EISDIR) return Err{lock_file_error(path_, parent_, errno)};
      // A file system without unnamed files: named at once, closed from its creation.
      for (int tries = 0; !fd; ++tries) {
        tmp = fresh_name(name_);
        fd.reset(openat_retrying(dir_.get(), tmp.c_str(), O_RDWR | O_CREAT | O_EXCL, kLockFileMode));
        if (!fd && (errno != EEXIST || tries == 8)) return Err{lock_file_error(path_, parent_, errno)};
      }
    }
    auto discard = [&] {
      if (!tmp.empty()) ::unlinkat(dir_.get(), tmp.c_str(), 0);
    };
    struct stat mine {};
    if (flock_retrying(fd.get()) != 0 || ::fchmod(fd.get(), kLockFileMode) != 0 || ::fstat(fd.get(), &mine) != 0) {
      auto e = last_error();
      discard();
      return Err{WorkerError::node_lock(path_, e)};
    }
    if (::fsetxattr(fd.get(), kMadeClosedMark, kMadeClosedValue.data(), kMadeClosedValue.size(), 0) != 0) {
      // The lock holds all the same; a start finds the file unmarked and replaces it.
      log::warn(kLockLog, "the node lock file could not be marked as made closed to other accounts; the next start "
                          "replaces it instead of reusing it",
                {{"path", path_}, {"error", last_error().message()}});
    }
    // In a full folder the pid waits for the room of what this file replaces: the
    // pages of a lock file of root are given back as it goes, even while another
    // account still holds it open.
    bool pid_pending = false;
    if (auto err = write_pid_in_place(fd.get())) {
      if (!no_room(*err)) {
        discard();
        return Err{lock_file_error(path_, parent_, *err)};
      }
      pid_pending = true;
    }
    if (unnamed) {
      for (int tries = 0;; ++tries) {
        tmp = fresh_name(name_);
        if (link_unnamed(fd.get(), tmp) == 0) break;
        if (errno != EEXIST || tries == 8) return Err{lock_file_error(path_, parent_, errno)};
      }
    }

    for (int exchanges = 0; exchanges < kExchangesAtMost; ++exchanges) {
      if (::renameat2(dir_.get(), tmp.c_str(), dir_.get(), name_.c_str(), RENAME_EXCHANGE) != 0) {
        if (errno != ENOENT) {
          auto e = last_error();
          discard();
          return Err{WorkerError::node_lock(path_, e)};
        }
        // Nothing stands at the path: taken as it is, unless an entry came first.
        if (::renameat2(dir_.get(), tmp.c_str(), dir_.get(), name_.c_str(), RENAME_NOREPLACE) == 0) {
          return finish(std::move(fd), pid_pending);
        }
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
      remove_exchanged(back, tmp, held_by, back_fd.get());
      return finish(std::move(fd), pid_pending);
    }
    return Err{WorkerError::node_lock(path_, "the entry at the lock path kept changing while it was taken")};
  }

  // Names the unnamed file `fd` `tmp` in the lock folder.
  int link_unnamed(int fd, const std::string& tmp) {
    if (::linkat(fd, "", dir_.get(), tmp.c_str(), AT_EMPTY_PATH) == 0) return 0;
    if (errno == EEXIST) return -1;
    // Naming a descriptor directly needs a capability a confined root may lack; its
    // link in /proc does not.
    const std::string self = fmt::format("/proc/self/fd/{}", fd);
    return ::linkat(AT_FDCWD, self.c_str(), dir_.get(), tmp.c_str(), AT_SYMLINK_FOLLOW);
  }

  // The lock file `fd` is at the path and locked: its pid written, where it still
  // waited for room and there is some now, and the leftovers of interrupted starts
  // removed. Where there is still no room the lock holds the node all the same: the
  // path is never given up once taken.
  WorkerResult<Taken> finish(UniqueFd fd, bool pid_pending) {
    if (pid_pending) {
      if (auto err = write_pid_in_place(fd.get())) {
        if (!no_room(*err)) return Err{lock_file_error(path_, parent_, *err)};
      } else {
        pid_pending = false;
      }
    }
    remove_leftovers(fd.get());
    return Taken{std::move(fd), pid_pending};
  }

  // Whether the entry `back` now under `tmp` is a lock file of root that a root
  // process holds. A file of root that is not is opened in `fd` (locked when it is
  // free, and so kept until it is removed); when others hold it, `others` names
  // them. A holder that stays unseen counts as root's only on a file made closed.
  bool held_by_root(const struct stat& back, const std::string& tmp, UniqueFd& fd, std::string& others) {
    if (!S_ISREG(back.st_mode) || back.st_uid != 0) return false;
    fd.reset(openat_retrying(dir_.get(), tmp.c_str(), O_RDWR));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !same_inode(st, back)) {
      fd.reset();
      return false;
    }
    const Judged judged = try_lock(fd.get(), st, LOCK_EX, made_closed(fd.get(), st));
    if (judged.error != 0) return false;
    others = judged.others;
    return judged.hold == Hold::Owner;
  }

  // Removes the entry that stood at the path from the name it was exchanged to, and
  // says what it was. A folder with something in it stays there under that name.
  // `fd`, when open, is that entry: a file of root.
  void remove_exchanged(const struct stat& seen, const std::string& tmp, const std::string& held_by, int fd) {
    const bool removed =
        ::unlinkat(dir_.get(), tmp.c_str(), S_ISDIR(seen.st_mode) ? AT_REMOVEDIR : 0) == 0 || errno == ENOENT;
    const std::string why = removed ? std::string() : last_error().message();
    struct stat gone {};
    if (removed && fd >= 0 && ::fstat(fd, &gone) == 0 && gone.st_nlink == 0) {
      // Named nowhere now; another account that still holds it open would keep its
      // pages, which a full folder needs for the file that replaced it.
      (void)::ftruncate(fd, 0);
    }
    // Root's own file too: one that was ever open to other accounts is never reused.
    const std::string_view kRemoved =
        S_ISREG(seen.st_mode) && seen.st_uid == 0
            ? "removed what stood at the node lock path: a lock file that other accounts may have opened is not reused"
            : "removed what stood at the node lock path: the lock file must be root's own";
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

  // Removes the lock files of root that interrupted starts left under fresh names and
  // that no root process holds: a start killed between the exchange and the removal
  // leaves there what stood at the path, one killed before the exchange its own file.
  // A start that runs holds the file under its fresh name locked, and it stays; so do
  // other accounts' entries and folders. `mine` is this process's lock file.
  void remove_leftovers(int mine) {
    struct stat own {};
    if (::fstat(mine, &own) != 0) return;
    std::vector<std::string> names;
    {
      UniqueFd list(::openat(dir_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (!list) return;
      std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(list.get()), &::closedir);
      if (!dir) return;
      (void)list.release();
      while (const struct dirent* e = ::readdir(dir.get())) {
        if (is_fresh_name(e->d_name, name_)) names.emplace_back(e->d_name);
      }
    }
    for (const auto& name : names) {
      struct stat seen {};
      if (::fstatat(dir_.get(), name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (!S_ISREG(seen.st_mode) || seen.st_uid != 0 || same_inode(seen, own)) continue;
      UniqueFd fd(openat_retrying(dir_.get(), name.c_str(), O_RDWR));
      struct stat st {};
      if (!fd || ::fstat(fd.get(), &st) != 0 || !same_inode(st, seen)) continue;
      const Judged judged = try_lock(fd.get(), st, LOCK_EX, made_closed(fd.get(), st));
      if (judged.error != 0 || judged.hold == Hold::Owner) continue;
      struct stat now {};
      if (::fstatat(dir_.get(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || !same_inode(now, st)) continue;
      if (::unlinkat(dir_.get(), name.c_str(), 0) != 0) continue;
      if (judged.others.empty()) {
        log::warn(kLockLog, "removed a lock file that an interrupted start left in the lock folder",
                  {{"path", (parent_ / name).string()}});
      } else {
        log::warn(kLockLog, "removed a lock file that an interrupted start left in the lock folder",
                  {{"path", (parent_ / name).string()}, {"locked_by", judged.others}});
      }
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
  bool pid_pending = false;
  if (::geteuid() == 0) {
    auto locked = RootLock(path, parent, p.filename().string()).take();
    if (!locked) return Err{std::move(locked).error()};
    fd = std::move(locked->fd);
    pid_pending = locked->pid_pending;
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
    if (!opened) {
      // Root's lock file (mode 0600) cannot be opened at all by another account.
      struct stat there {};
      if (opened.error() == std::errc::permission_denied && ::lstat(path.c_str(), &there) == 0 &&
          S_ISREG(there.st_mode) && there.st_uid == 0) {
        return Err{roots_lock_file(path)};
      }
      return Err{WorkerError::node_lock(path, opened.error())};
    }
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
      // Root's lock file as an earlier build left it (0644): this process can
      // neither write it nor take it over.
      return Err{roots_lock_file(path)};
    }

    if (::fstat(fd.get(), &st) != 0) return Err{WorkerError::node_lock(path, last_error())};
    if (st.st_nlink != 1) return Err{WorkerError::node_lock(path, "lock inode must have exactly one filesystem link")};
    if ((st.st_mode & 07777) != 0644) {
      if (::fchmod(fd.get(), 0644) != 0) return Err{WorkerError::node_lock(path, last_error())};
      if (::fstat(fd.get(), &st) != 0) return Err{WorkerError::node_lock(path, last_error())};
      if ((st.st_mode & 07777) != 0644) return Err{WorkerError::node_lock(path, "lock inode mode must be 0644")};
    }
    // A file this process may not write still grants the lock; it then does not
    // name this process. Nor does a full folder keep it out.
    if (auto err = write_pid_in_place(fd.get()); err && *err != EACCES && *err != EPERM) {
      if (!no_room(*err)) return Err{lock_file_error(path, parent, *err)};
      pid_pending = true;
    }
  }

  if (pid_pending) {
    log::warn(kLockLog,
              fmt::format("the lock folder {} is full: this process's id could not be written into the node lock "
                          "file; the lock is held all the same, and the id is written once there is room",
                          parent.string()),
              {{"path", path}});
  }
  auto holder = std::make_shared<NodeLockHolder>();
  holder->fd.emplace(std::move(fd));
  holder->pid_pending = pid_pending;
  return NodeLock{path, std::move(holder)};
}

bool write_pending_node_lock_pid(const std::string& path, NodeLockHolder& holder) {
  std::lock_guard g(holder.m);
  if (!holder.pid_pending || !holder.fd) return true;
  if (auto err = write_pid_in_place(holder.fd->get())) {
    if (no_room(*err)) return false;
    holder.pid_pending = false;
    log::warn(kLockLog, "this process's id could not be written into the node lock file",
              {{"path", path}, {"error", std::error_code(*err, std::generic_category()).message()}});
    return true;
  }
  holder.pid_pending = false;
  log::info(kLockLog, "wrote this process's id into the node lock file: the lock folder has room again",
            {{"path", path}});
  return true;
}

bool node_lock_held(const std::string& path) {
  auto opened = open_nofollow(path, O_RDONLY | O_NONBLOCK);
  if (!opened) return false;
  struct stat st {};
  if (::fstat(opened->get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // A shared lock conflicts only with an exclusive one; it goes again when the
  // descriptor closes. Only the file owner's processes hold the node: a lock that
  // another account took on the file is no worker (one the look cannot see the
  // holder of counts as held).
  const Judged judged = try_lock(opened->get(), st, LOCK_SH, made_closed(opened->get(), st));
  return judged.error == 0 && judged.hold == Hold::Owner;
}

}  // namespace gpuz
