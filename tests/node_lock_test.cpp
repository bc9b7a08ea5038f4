#include "node_lock.hpp"
#include "support/log_capture.hpp"
#include "support/process/e2e_daemon.hpp"
#include "support/process/process.hpp"
#include "support/scoped.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

using namespace gpuz;
namespace fs = std::filesystem;

namespace {

constexpr uid_t kNobody = 65534;

// A folder as /run/lock is: anyone may add an entry, and only its owner (or root)
// may take it away.
fs::path shared_lock_folder(const test::TempDir& under) {
  ::chmod(under.path.c_str(), 0755);
  auto dir = under.path / "lock";
  fs::create_directory(dir);
  ::chmod(dir.c_str(), 01777);
  return dir;
}

void write_lock_entry(const fs::path& p, const std::string& text, mode_t mode, uid_t owner) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  ::chmod(p.c_str(), mode);
  EXPECT_EQ(::chown(p.c_str(), owner, owner), 0);
}

struct stat lstat_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st;
}

std::vector<std::string> as_account(uid_t user, std::vector<std::string> args) {
  if (user == 0) return args;
  std::vector<std::string> w = {"setpriv", "--reuid=" + std::to_string(user), "--regid=" + std::to_string(user),
                                "--clear-groups", "--"};
  w.insert(w.end(), args.begin(), args.end());
  return w;
}

// A process of `user` running `args` until the object goes.
class AccountProcess {
 public:
  AccountProcess(uid_t user, const std::vector<std::string>& args)
      : daemon_(as_account(user, args), test::ProcessOptions{.own_netns = false}) {}
  ~AccountProcess() {
    daemon_.signal(SIGKILL);
    daemon_.wait(60000);
  }
  // Whether it wrote `text` to its standard error (waited for up to a minute).
  bool said(const std::string& text) const { return daemon_.wait_for_err(text, 60000); }
  std::string err() const { return daemon_.err(); }

 private:
  test::Daemon daemon_;
};

// A process other than this one holding `path` under flock (`how`: "-x" or "-s"),
// as `user`; it holds until the object goes. It waits for the lock when another
// holds it.
class FlockHolder {
 public:
  FlockHolder(const fs::path& path, uid_t user, const char* how = "-x")
      : process_(user, {"flock", how, "-o", path.string(), "sh", "-c", "echo held >&2; exec sleep infinity"}) {}
  // Waits until it holds the lock.
  bool held() const { return process_.said("held"); }

 private:
  AccountProcess process_;
};

// Python programs another account runs against the lock folder.
constexpr const char* kPython = "/usr/bin/python3";
// Puts an entry at argv[1] (a folder, or a file with argv[2] "file") again and again,
// as soon as none stands there.
constexpr const char* kPutBack = R"(import os, sys
path, kind = sys.argv[1], sys.argv[2]
while True:
    try:
        if kind == "file":
            os.close(os.open(path, os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o644))
        else:
            os.mkdir(path)
    except OSError:
        pass
)";

// Holds a flock on each of argv[2] files it makes in the folder argv[1] (fewer where
// it may not open so many), each on a descriptor of its own, and says "held" once it
// holds them all.
constexpr const char* kManyFlocks = R"(import fcntl, os, resource, signal, sys
folder, count = sys.argv[1], int(sys.argv[2])
hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
count = min(count, hard - 64)
held = []
for i in range(count):
    fd = os.open(os.path.join(folder, str(i)), os.O_CREAT | os.O_RDWR, 0o600)
    fcntl.flock(fd, fcntl.LOCK_EX)
    held.append(fd)
print("held", file=sys.stderr, flush=True)
while True:
    signal.pause()
)";

// Another account's process holding `count` flocks of its own on the machine, as
// the other programs of a busy machine do, until the object goes.
class ForeignFlocks {
 public:
  explicit ForeignFlocks(int count)
      : given_(::chown(folder_.path.c_str(), kNobody, kNobody) == 0),
        process_(kNobody, {kPython, "-c", kManyFlocks, folder_.path.string(), std::to_string(count)}) {}
  // Waits until it holds them all.
  bool held() const { return given_ && process_.said("held"); }

 private:
  test::TempDir folder_;
  bool given_;
  AccountProcess process_;
};

}  // namespace

namespace {

// The lock folder holds the lock file and nothing else; the lock file is root's,
// mode 0600, one link, holding our pid.
void expect_only_our_lock_file(const fs::path& dir, const fs::path& path, const std::string& pid) {
  const struct stat st = lstat_of(path);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_nlink, 1u);
  EXPECT_EQ(test::slurp(path), pid + "\n");
  std::vector<std::string> there;
  for (const auto& e : fs::directory_iterator(dir)) there.push_back(e.path().filename().string());
  EXPECT_EQ(there, std::vector<std::string>{path.filename().string()});
}

}  // namespace

// A lock file that a start made closed from its creation is reused in place, its
// stale pid replaced by ours. Root's file of an earlier build is replaced, though
// no one holds it: 0644, or narrowed to 0600 in place by a later build, it may be
// open to another account from before, which could lock it again at any time. So
// is a file of this build whose mode was opened, or whose mark is gone.
TEST(NodeLock, OnlyALockFileMadeClosedIsReusedInPlace) {
  ASSERT_EQ(::geteuid(), 0u) << "the node lock of a root worker is tested as root";
  struct Row {
    const char* name;
    bool made_by_a_start;
    mode_t mode;  // the file's mode before the start
    bool unmarked = false;
    bool reused = false;
  };
  const std::vector<Row> rows = {
      {"made by a start", true, 0600, false, true},
      {"an earlier build's, 0644", false, 0644},
      {"an earlier build's, narrowed to 0600 in place", false, 0600},
      {"made by a start, then opened to every account", true, 0644},
      {"made by a start, its mark taken away", true, 0600, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    test::TempDir tmp;
    const fs::path dir = shared_lock_folder(tmp);
    const fs::path path = dir / "gpu-zorvane-worker.lock";
    if (row.made_by_a_start) {
      ASSERT_TRUE(acquire_node_lock(path.string()));
      std::ofstream(path, std::ios::binary | std::ios::trunc) << "999999\nleftover garbage\n";
      ASSERT_EQ(::chmod(path.c_str(), row.mode), 0);
      if (row.unmarked) {
        ASSERT_EQ(::removexattr(path.c_str(), "trusted.gpu-zorvane-worker.lock"), 0);
      }
    } else {
      write_lock_entry(path, "999999\nleftover garbage\n", row.mode, 0);
    }
    const ino_t before = lstat_of(path).st_ino;
    test::LogCapture logs("warn");
    {
      auto lock = acquire_node_lock(path.string());
      ASSERT_TRUE(lock) << lock.error().message();
      expect_only_our_lock_file(dir, path, std::to_string(::getpid()));
      EXPECT_EQ(lstat_of(path).st_ino == before, row.reused);
      EXPECT_EQ(logs.count({"removed what stood at the node lock path", "type=regular file", "owner=0"}),
                row.reused ? 0u : 1u)
          << logs.text();

      // A second open in the same process has its own open file description: busy.
      auto second = acquire_node_lock(path.string());
      ASSERT_FALSE(second);
      EXPECT_EQ(second.error().kind(), WorkerError::Kind::NodeLockBusy);
      EXPECT_EQ(exit_code_for(second.error()), 75);
    }
    // Dropping the holder releases the lock at once, and the file this start made
    // is reused by the next.
    const ino_t made = lstat_of(path).st_ino;
    ASSERT_TRUE(acquire_node_lock(path.string()));
    EXPECT_EQ(lstat_of(path).st_ino, made);
  }
}

// Whatever another local account puts at the lock path first, a root worker
// removes it, never following a link or opening a FIFO, and takes the path with a
// lock file of its own; it logs what it removed.
TEST(NodeLock, RootTakesTheLockPathBackFromWhatOthersPutThere) {
  ASSERT_EQ(::geteuid(), 0u) << "the node lock of a root worker is tested as root";
  struct Row {
    const char* name;
    std::function<void(const fs::path& lock, const fs::path& outside)> put;
    std::string type;  // as logged
    uid_t owner;
    bool held_by_its_owner = false;
    // Names in the lock folder that stay as they are beside the lock file.
    std::vector<std::string> stay = {};
    // A folder with something in it: left in the lock folder under the name the
    // warning gives.
    bool folder_left = false;
  };
  const std::vector<Row> rows = {
      {"another user's file", [](const fs::path& p, const fs::path&) { write_lock_entry(p, "keep out\n", 0644, kNobody); },
       "regular file", kNobody},
      {"another user's file, locked by that user",
       [](const fs::path& p, const fs::path&) { write_lock_entry(p, "keep out\n", 0600, kNobody); }, "regular file", kNobody,
       true},
      {"another user's FIFO",
       [](const fs::path& p, const fs::path&) {
         ASSERT_EQ(::mkfifo(p.c_str(), 0666), 0);
         ASSERT_EQ(::chown(p.c_str(), kNobody, kNobody), 0);
       },
       "FIFO", kNobody},
      {"another user's link to a file of root",
       [](const fs::path& p, const fs::path& outside) {
         fs::create_symlink(outside, p);
         ASSERT_EQ(::lchown(p.c_str(), kNobody, kNobody), 0);
       },
       "symbolic link", kNobody},
      {"another user's link to nowhere",
       [](const fs::path& p, const fs::path& outside) {
         fs::create_symlink(outside.parent_path() / "absent", p);
         ASSERT_EQ(::lchown(p.c_str(), kNobody, kNobody), 0);
       },
       "symbolic link", kNobody},
      {"another user's folder with a file in it",
       [](const fs::path& p, const fs::path&) {
         fs::create_directory(p);
         write_lock_entry(p / "inside", "x", 0644, kNobody);
         ASSERT_EQ(::chown(p.c_str(), kNobody, kNobody), 0);
       },
       "directory", kNobody, false, {}, true},
      // The names a folder could be moved aside to, taken first: whatever names the
      // account guesses, the folder goes where it cannot look ahead.
      {"another user's folder with a file in it, the names beside it taken",
       [](const fs::path& p, const fs::path&) {
         fs::create_directory(p);
         write_lock_entry(p / "inside", "x", 0644, kNobody);
         ASSERT_EQ(::chown(p.c_str(), kNobody, kNobody), 0);
         write_lock_entry(fmt::format("{}.removed-{}-{}", p.string(), ::getpid(), lstat_of(p).st_ino), "taken\n", 0644,
                          kNobody);
         write_lock_entry(p.string() + ".old", "taken\n", 0644, kNobody);
       },
       "directory", kNobody, false,
       {fmt::format("gpu-zorvane-worker.lock.removed-{}-{{}}", ::getpid()), "gpu-zorvane-worker.lock.old"}, true},
      {"root's file with a second link",
       [](const fs::path& p, const fs::path&) {
         write_lock_entry(p, "1\n", 0644, 0);
         fs::create_hard_link(p, p.parent_path() / "second-link");
       },
       "regular file", 0, false, {"second-link"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    test::TempDir tmp;
    const fs::path dir = shared_lock_folder(tmp);
    const fs::path path = dir / "gpu-zorvane-worker.lock";
    // What a link points at, outside the lock folder: it must stay as it is.
    const fs::path outside = tmp.path / "root-file";
    write_lock_entry(outside, "root's own\n", 0600, 0);
    row.put(path, outside);
    // What stays beside the lock file, with its content ("{}" in a name: the inode
    // of what stood at the path).
    std::map<std::string, std::string> stays;
    for (auto name : row.stay) {
      if (auto at = name.find("{}"); at != std::string::npos) name.replace(at, 2, std::to_string(lstat_of(path).st_ino));
      stays[name] = test::slurp(dir / name);
    }
    std::unique_ptr<FlockHolder> holder;
    if (row.held_by_its_owner) {
      holder = std::make_unique<FlockHolder>(path, row.owner);
      ASSERT_TRUE(holder->held());
    }

    test::LogCapture logs("warn");
    auto lock = acquire_node_lock(path.string());
    if (!lock) {
      ADD_FAILURE() << lock.error().message();
      continue;
    }
    const struct stat st = lstat_of(path);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(test::slurp(path), std::to_string(::getpid()) + "\n");
    // The lock is held on the file at the path: a second try is busy.
    auto second = acquire_node_lock(path.string());
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind(), WorkerError::Kind::NodeLockBusy);

    EXPECT_EQ(logs.count({"removed what stood at the node lock path", "path=" + path.string(), "type=" + row.type,
                          "owner=" + std::to_string(row.owner)}),
              1u)
        << logs.text();
    EXPECT_FALSE(fs::exists(tmp.path / "absent"));  // a link is never followed

    // The lock folder holds the lock file, what stays, and the folder with its
    // content under the name the warning gives; nothing else is left there.
    std::set<std::string> expected = {"gpu-zorvane-worker.lock"};
    for (const auto& [name, content] : stays) {
      expected.insert(name);
      EXPECT_EQ(test::slurp(dir / name), content) << name;
    }
    if (row.folder_left) {
      const std::string text = logs.text();
      const auto at = text.find("moved_to=");
      ASSERT_NE(at, std::string::npos) << text;
      const fs::path moved = text.substr(at + 9, text.find_first_of(" \n", at) - at - 9);
      EXPECT_EQ(moved.parent_path(), dir);
      EXPECT_EQ(test::slurp(moved / "inside"), "x");
      expected.insert(moved.filename().string());
    }
    std::set<std::string> there;
    for (const auto& e : fs::directory_iterator(dir)) there.insert(e.path().filename().string());
    EXPECT_EQ(there, expected);

    const struct stat kept = lstat_of(outside);
    EXPECT_EQ(test::slurp(outside), "root's own\n");
    EXPECT_EQ(kept.st_uid, 0u);
    EXPECT_EQ(kept.st_mode & 07777, 0600u);
  }
}

// Takes a flock on the file argv[1] and keeps it only in a memory mapping of the
// file, its descriptor closed: no process lists a descriptor that carries it. Says
// "held" once so.
constexpr const char* kMappedHolder = R"(import ctypes, fcntl, os, signal, sys
libc = ctypes.CDLL(None, use_errno=True)
libc.mmap.restype = ctypes.c_void_p
libc.mmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_long]
fd = os.open(sys.argv[1], os.O_RDONLY)
fcntl.flock(fd, fcntl.LOCK_EX)
at = libc.mmap(None, 4096, 1, 1, fd, 0)
if at is None or at == ctypes.c_void_p(-1).value:
    sys.exit("mmap: " + os.strerror(ctypes.get_errno()))
os.close(fd)
print("held", file=sys.stderr, flush=True)
while True:
    signal.pause()
)";

// A lock file of root that another live process of root holds is another worker:
// busy (exit 75), and the file is left as it is, whatever else is odd about it. So
// is a lock file a start made closed whose holder cannot be seen: only root can
// have opened it (a worker in another pid namespace, say).
TEST(NodeLock, ARootLockFileThatAnotherProcessHoldsIsBusy) {
  ASSERT_EQ(::geteuid(), 0u) << "the node lock of a root worker is tested as root";
  struct Row {
    const char* name;
    mode_t mode;
    bool second_link;
    bool made_by_a_start = false;  // and held where no descriptor shows it
  };
  const std::vector<Row> rows = {
      {"as a worker leaves it", 0600, false},
      {"as an earlier build left it", 0644, false},
      {"with a second link", 0600, true},
      {"made by a start, its holder unseen", 0600, false, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    test::TempDir tmp;
    const fs::path dir = shared_lock_folder(tmp);
    const fs::path path = dir / "gpu-zorvane-worker.lock";
    std::unique_ptr<FlockHolder> holder;
    std::unique_ptr<AccountProcess> unseen;
    if (row.made_by_a_start) {
      ASSERT_TRUE(acquire_node_lock(path.string()));
      std::ofstream(path, std::ios::binary | std::ios::trunc) << "4242\n";
      unseen = std::make_unique<AccountProcess>(0, std::vector<std::string>{kPython, "-c", kMappedHolder, path.string()});
      ASSERT_TRUE(unseen->said("held")) << unseen->err();
    } else {
      write_lock_entry(path, "4242\n", row.mode, 0);
      if (row.second_link) fs::create_hard_link(path, dir / "second-link");
      holder = std::make_unique<FlockHolder>(path, 0);
      ASSERT_TRUE(holder->held());
    }
    const struct stat before = lstat_of(path);

    auto lock = acquire_node_lock(path.string());
    ASSERT_FALSE(lock);
    EXPECT_EQ(lock.error().kind(), WorkerError::Kind::NodeLockBusy) << lock.error().message();
    EXPECT_EQ(exit_code_for(lock.error()), 75);
    const struct stat after = lstat_of(path);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(test::slurp(path), "4242\n");
  }
}

// A worker that is not root cannot take away another user's entry in a shared
// folder: it refuses what it cannot trust, as before.
TEST(NodeLock, AWorkerThatIsNotRootRefusesUnfitInodes) {
  ASSERT_EQ(::geteuid(), 0u) << "this test switches to an ordinary user and needs root to do so";
  test::TempDir tmp;
  ASSERT_EQ(::chmod(tmp.path.c_str(), 0755), 0);
  const fs::path foreign = tmp.path / "o.lock";
  write_lock_entry(foreign, "", 0644, 4242);
  // Root's lock file, as a worker run as root leaves it, and as an earlier build did.
  const fs::path roots = tmp.path / "r.lock";
  write_lock_entry(roots, "4242\n", 0600, 0);
  const fs::path earlier = tmp.path / "e.lock";
  write_lock_entry(earlier, "4242\n", 0644, 0);
  std::vector<std::string> args = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
  args.push_back(fs::read_symlink("/proc/self/exe").string());
  args.push_back("--gtest_also_run_disabled_tests");
  args.push_back("--gtest_filter=NodeLockAsUser.DISABLED_RefusesUnfitInodes");
  test::ProcessOptions opts;
  opts.own_netns = false;
  opts.env = {{"GPUZ_TEST_FOREIGN_LOCK", foreign.string()},
              {"GPUZ_TEST_ROOT_LOCK", roots.string()},
              {"GPUZ_TEST_EARLIER_ROOT_LOCK", earlier.string()}};
  auto r = test::run_process(args, opts);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("[  PASSED  ] 1 test."), std::string::npos) << r.out << r.err;
  EXPECT_TRUE(fs::exists(foreign));
  EXPECT_EQ(test::slurp(roots), "4242\n");
  EXPECT_EQ(test::slurp(earlier), "4242\n");
}

TEST(NodeLockAsUser, DISABLED_RefusesUnfitInodes) {
  ASSERT_NE(::geteuid(), 0u);
  const char* foreign = std::getenv("GPUZ_TEST_FOREIGN_LOCK");
  const char* roots = std::getenv("GPUZ_TEST_ROOT_LOCK");
  const char* earlier = std::getenv("GPUZ_TEST_EARLIER_ROOT_LOCK");
  ASSERT_TRUE(foreign && roots && earlier);
  fs::path dir = test::make_temp_dir();
  struct Case {
    const char* name;
    std::function<std::string()> make;
    std::string cause;  // empty: an operating-system error
  };
  std::vector<Case> cases = {
      {"fifo", [&] { auto p = dir / "f.lock"; ::mkfifo(p.c_str(), 0644); return p.string(); },
       "lock inode is not a regular file"},
      {"directory", [&] { auto p = dir / "d.lock"; fs::create_directory(p); return p.string(); }, ""},
      {"hard link", [&] { auto p = dir / "h.lock"; std::ofstream(p) << ""; fs::create_hard_link(p, dir / "h2"); return p.string(); },
       "lock inode must have exactly one filesystem link"},
      {"symlink", [&] { auto t = dir / "t"; std::ofstream(t) << ""; auto p = dir / "s.lock"; fs::create_symlink(t, p); return p.string(); },
       ""},
      {"no parent", [&] { return std::string("worker.lock"); }, "node lock path has no parent directory"},
      {"foreign owner", [&] { return std::string(foreign); }, "lock inode must be owned by root or the current user"},
      // What the worker was run as is named, and what it must be run as, whether
      // it may open root's file (as an earlier build left it) or not.
      {"root's lock file", [&] { return std::string(roots); },
       "the lock file is root's and this process runs as user 65534 (nobody): the worker runs as root; start it as "
       "root"},
      {"root's lock file of an earlier build", [&] { return std::string(earlier); },
       "the lock file is root's and this process runs as user 65534 (nobody): the worker runs as root; start it as "
       "root"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto path = c.make();
    auto r = acquire_node_lock(path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), WorkerError::Kind::NodeLock);
    if (!c.cause.empty()) {
      EXPECT_EQ(r.error().message(),
                "cannot acquire the gpu-zorvane-worker node lock at " + path + ": " + c.cause);
    } else {
      EXPECT_TRUE(r.error().os_error());
    }
  }
  fs::remove_all(dir);
}


// Root's lock file is closed to other accounts: a start leaves it mode 0600, made so
// or narrowed from an earlier build's 0644, and another account can neither open it
// nor so hold a lock on it.
TEST(NodeLock, RootsLockFileIsClosedToOtherAccounts) {
  ASSERT_EQ(::geteuid(), 0u) << "the node lock of a root worker is tested as root";
  for (const char* earlier : {"none", "0644"}) {
    SCOPED_TRACE(earlier);
    test::TempDir tmp;
    const fs::path dir = shared_lock_folder(tmp);
    const fs::path path = dir / "gpu-zorvane-worker.lock";
    if (std::string(earlier) == "0644") write_lock_entry(path, "4242\n", 0644, 0);
    {
      auto lock = acquire_node_lock(path.string());
      ASSERT_TRUE(lock) << lock.error().message();
      expect_only_our_lock_file(dir, path, std::to_string(::getpid()));
    }
    auto r = test::run_process(
        as_account(kNobody, {"flock", "-n", "-s", path.string(), "true"}), {.own_netns = false});
    EXPECT_NE(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.err.find("Permission denied"), std::string::npos) << r.err;
  }
}

// Another account opened root's lock file while an earlier build left it open to
// every account (0644), and holds a flock on it across a restart. The start is not
// kept out: a lock that only other accounts hold is no worker, and the file is
// replaced by a new lock file of root. Nor does that lock count as a running worker
// for those who ask.
TEST(NodeLock, AnotherAccountsFlockOnRootsLockFileOfAnEarlierBuildDoesNotKeepTheWorkerOut) {
  ASSERT_EQ(::geteuid(), 0u) << "the node lock of a root worker is tested as root";
  for (const char* how : {"-s", "-x"}) {
    SCOPED_TRACE(how);
    test::TempDir tmp;
    const fs::path dir = shared_lock_folder(tmp);
    const fs::path path = dir / "gpu-zorvane-worker.lock";
    write_lock_entry(path, "4242\n", 0644, 0);
    const ino_t earlier = lstat_of(path).st_ino;
    FlockHolder account(path, kNobody, how);
    ASSERT_TRUE(account.held());
    EXPECT_FALSE(node_lock_held(path.string()));

    test::LogCapture logs("warn");
    auto again = acquire_node_lock(path.string());
    ASSERT_TRUE(again) << again.error().message();
    expect_only_our_lock_file(dir, path, std::to_string(::getpid()));
    EXPECT_NE(lstat_of(path).st_ino, earlier);
    EXPECT_TRUE(node_lock_held(path.string()));
    EXPECT_EQ(logs.count({"removed what stood at the node lock path", "type=regular file", "owner=0",
                          "locked_by=65534 (nobody)"}),
              1u)
        << logs.text();
  }
}

// Another account puts an entry at the lock path as soon as none stands there,
// over and over. The path is taken in one step, never left empty for it: each of
// several starts (the folder emptied between them, as a boot does) runs.
TEST(NodeLock, AnEntryPutBackInALoopDoesNotKeepTheWorkerOut) {
  ASSERT_EQ(::geteuid(), 0u) << "the node lock of a root worker is tested as root";
  constexpr int kStarts = 10;
  for (const char* kind : {"folder", "file"}) {
    SCOPED_TRACE(kind);
    test::TempDir tmp;
    const fs::path dir = shared_lock_folder(tmp);
    const fs::path path = dir / "gpu-zorvane-worker.lock";
    std::optional<NodeLock> held;
    {
      // Two of them, so that one is ready to put an entry back whenever the other
      // waits for a processor.
      AccountProcess account(kNobody, {kPython, "-c", kPutBack, path.string(), kind});
      AccountProcess second(kNobody, {kPython, "-c", kPutBack, path.string(), kind});
      for (int start = 0; start < kStarts; ++start) {
        SCOPED_TRACE(fmt::format("start {}", start));
        held.reset();
        if (start > 0) ASSERT_EQ(::unlink(path.c_str()), 0);
        // Started once the account put its entry there.
        ASSERT_TRUE(test::wait_until([&] { return fs::exists(fs::symlink_status(path)); }, std::chrono::seconds(60)))
            << account.err() << second.err();
        auto lock = acquire_node_lock(path.string());
        ASSERT_TRUE(lock) << lock.error().message();
        held = std::move(lock).value();
        expect_only_our_lock_file(dir, path, std::to_string(::getpid()));
      }
    }
    // Still root's after the account stopped trying.
    expect_only_our_lock_file(dir, path, std::to_string(::getpid()));
  }
}

// Root starts at once, all finding another account's entry at the lock path: each
// replaces it, and one that finds the lock file of another (a moment ago) in its
// place puts it back. Exactly one takes the node; the others are busy (exit 75).
// The machine holds many other locks meanwhile, as a busy one does: what a start
// looks at costs the same however many there are.
TEST(NodeLock, RootStartsAtOnceAgainstAForeignEntryGiveOneWorker) {
  ASSERT_EQ(::geteuid(), 0u) << "the node lock of a root worker is tested as root";
  constexpr int kStarters = 6;
  constexpr int kRounds = 4;
  ForeignFlocks busy_machine(4000);
  ASSERT_TRUE(busy_machine.held());
  struct Row {
    const char* name;
    bool locked_by_the_account;
  };
  for (const Row& row : {Row{"another account's file", false}, Row{"root's file that another account holds", true}}) {
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE(fmt::format("{}, round {}", row.name, round));
      test::TempDir tmp;
      const fs::path dir = shared_lock_folder(tmp);
      const fs::path path = dir / "gpu-zorvane-worker.lock";
      write_lock_entry(path, "4242\n", 0644, row.locked_by_the_account ? 0 : kNobody);
      std::unique_ptr<FlockHolder> account;
      if (row.locked_by_the_account) {
        account = std::make_unique<FlockHolder>(path, kNobody, "-s");
        ASSERT_TRUE(account->held());
      }
      // The starters wait in the open of this FIFO; opening it for writing lets
      // them all go at once.
      const fs::path start = tmp.path / "start";
      ASSERT_EQ(::mkfifo(start.c_str(), 0600), 0);
      std::vector<std::unique_ptr<test::Daemon>> starters;
      for (int i = 0; i < kStarters; ++i) {
        starters.push_back(std::make_unique<test::Daemon>(
            std::vector<std::string>{fs::read_symlink("/proc/self/exe").string(), "--gtest_also_run_disabled_tests",
                                     "--gtest_filter=NodeLockStarter.DISABLED_StartsOnce"},
            test::ProcessOptions{.env = {{"GPUZ_TEST_LOCK_PATH", path.string()}, {"GPUZ_TEST_START", start.string()}},
                                 .own_netns = false}));
      }
      for (auto& s : starters) ASSERT_TRUE(s->wait_for_err("ready", 120000)) << s->err();
      const int go = ::open(start.c_str(), O_WRONLY | O_CLOEXEC);
      ASSERT_GE(go, 0);
      std::vector<std::string> won;
      int busy = 0;
      for (auto& s : starters) {
        ASSERT_TRUE(s->wait_for_err("result ", 120000)) << s->err();
        const std::string err = s->err();
        const auto at = err.find("result ") + 7;
        const std::string result = err.substr(at, err.find('\n', at) - at);
        if (result.rfind("won ", 0) == 0) {
          won.push_back(result.substr(4));
        } else if (result == "busy") {
          ++busy;
        } else {
          ADD_FAILURE() << result;
        }
      }
      ::close(go);
      ASSERT_EQ(won.size(), 1u) << fmt::format("{} won", won.size());
      EXPECT_EQ(busy, kStarters - 1);
      // The winner's file is at the path; no starter left anything else there.
      expect_only_our_lock_file(dir, path, won.front());
      EXPECT_TRUE(node_lock_held(path.string()));
    }
  }
}

// One root start of the race above: waits at the FIFO, takes the lock, says how it
// went ("result won PID", "result busy" or "result failed: ...") and, when it won,
// holds the lock until it is killed.
TEST(NodeLockStarter, DISABLED_StartsOnce) {
  const char* path = std::getenv("GPUZ_TEST_LOCK_PATH");
  const char* start = std::getenv("GPUZ_TEST_START");
  ASSERT_TRUE(path && start);
  std::fprintf(stderr, "ready\n");
  const int wait = ::open(start, O_RDONLY | O_CLOEXEC);
  ASSERT_GE(wait, 0);
  auto lock = acquire_node_lock(path);
  ::close(wait);
  if (lock) {
    std::fprintf(stderr, "result won %d\n", static_cast<int>(::getpid()));
    for (;;) ::pause();
  }
  if (lock.error().kind() == WorkerError::Kind::NodeLockBusy) {
    std::fprintf(stderr, "result busy\n");
  } else {
    std::fprintf(stderr, "result failed: %s\n", lock.error().message().c_str());
  }
}

// A start killed between its exchange and the removal leaves what stood at the path
// under a fresh name beside the lock file (one killed before the exchange, its own
// file). The next start removes those that no root process holds, whether it reuses
// root's lock file or replaces another account's entry; a fresh name that a root
// process holds (a start that runs), other accounts' entries and other names stay.
TEST(NodeLock, AStartRemovesWhatInterruptedStartsLeft) {
  ASSERT_EQ(::geteuid(), 0u) << "the node lock of a root worker is tested as root";
  const std::string left = "gpu-zorvane-worker.lock.0123456789abcdef";
  const std::string held_by_account = "gpu-zorvane-worker.lock.1111111111111111";
  const std::string held_by_root = "gpu-zorvane-worker.lock.2222222222222222";
  const std::string accounts = "gpu-zorvane-worker.lock.3333333333333333";
  const std::vector<std::string> others = {"gpu-zorvane-worker.lock.old", "gpu-zorvane-worker.lock.444444444444444",
                                           "gpu-zorvane-worker.lock.0123456789ABCDEF"};
  for (const bool foreign_at_the_path : {false, true}) {
    SCOPED_TRACE(foreign_at_the_path ? "another account's file at the path" : "root's lock file at the path");
    test::TempDir tmp;
    const fs::path dir = shared_lock_folder(tmp);
    const fs::path path = dir / "gpu-zorvane-worker.lock";
    write_lock_entry(path, "4242\n", 0600, foreign_at_the_path ? kNobody : 0);
    write_lock_entry(dir / left, "4243\n", 0600, 0);
    write_lock_entry(dir / held_by_account, "4244\n", 0644, 0);
    write_lock_entry(dir / held_by_root, "4245\n", 0600, 0);
    write_lock_entry(dir / accounts, "4246\n", 0600, kNobody);
    for (const auto& name : others) write_lock_entry(dir / name, "4247\n", 0600, 0);
    FlockHolder account(dir / held_by_account, kNobody);
    FlockHolder starting(dir / held_by_root, 0);
    ASSERT_TRUE(account.held());
    ASSERT_TRUE(starting.held());

    test::LogCapture logs("warn");
    auto lock = acquire_node_lock(path.string());
    ASSERT_TRUE(lock) << lock.error().message();
    std::set<std::string> there;
    for (const auto& e : fs::directory_iterator(dir)) there.insert(e.path().filename().string());
    std::set<std::string> expected = {"gpu-zorvane-worker.lock", held_by_root, accounts};
    expected.insert(others.begin(), others.end());
    EXPECT_EQ(there, expected);
    EXPECT_EQ(test::slurp(path), std::to_string(::getpid()) + "\n");
    EXPECT_EQ(logs.count({"removed a lock file that an interrupted start left in the lock folder",
                          "path=" + (dir / left).string()}),
              1u)
        << logs.text();
    EXPECT_EQ(logs.count({"removed a lock file that an interrupted start left in the lock folder",
                          "path=" + (dir / held_by_account).string(), "locked_by=65534 (nobody)"}),
              1u)
        << logs.text();
  }
}

// A lock folder that is full (here a tmpfs of a few pages filled by another
// account): a restart writes its pid over the old one in the lock file, never
// freeing its page first, so a process that grabs every page set free beside it
// cannot take that one. Where no pid can be written, the start holds the node all
// the same with a lock file that names no one yet, and says the folder is full.
TEST(NodeLock, AFullLockFolder) {
  ASSERT_EQ(::geteuid(), 0u) << "the node lock of a root worker is tested as root";
  test::TempDir scratch;
  ASSERT_EQ(::chmod(scratch.path.c_str(), 0755), 0);
  test::EnvGuard env;
  env.set("GPUZ_TEST_LOCK_SCRATCH", scratch.path.string());
  test::expect_disabled_tests_pass_over_tmpfs({scratch.path.string()}, "NodeLockInAFullFolder.*");
}

namespace {

// A lock folder as /run/lock is mounted (a tmpfs anyone may write, sticky) of
// `pages` pages, below the scratch folder, in this process's own mount namespace;
// unmounted at the end. Another account then fills it.
class SmallLockFolder {
 public:
  explicit SmallLockFolder(int pages) {
    const char* scratch = std::getenv("GPUZ_TEST_LOCK_SCRATCH");
    EXPECT_TRUE(scratch);
    if (!scratch) return;
    dir = fs::path(scratch) / fmt::format("lock-{}", counter_++);
    fs::create_directory(dir);
    const std::string options = fmt::format("size={},mode=1777", pages * ::getpagesize());
    mounted_ = ::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) == 0;
    EXPECT_TRUE(mounted_) << dir << ": " << std::strerror(errno);
  }
  ~SmallLockFolder() {
    if (mounted_) ::umount2(dir.c_str(), MNT_DETACH);
  }
  // Another account fills the folder's free pages with a file of its own.
  void fill() const {
    auto r = test::run_process(
        as_account(kNobody, {kPython, "-c",
                             "import os, sys\n"
                             "fd = os.open(sys.argv[1], os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o644)\n"
                             "try:\n"
                             "    while True: os.write(fd, b'x' * 4096)\n"
                             "except OSError as e:\n"
                             "    print('stopped', e.strerror)\n",
                             (dir / "filler").string()}),
        {.own_netns = false});
    EXPECT_EQ(r.out, "stopped No space left on device\n") << r.err;
  }
  fs::path dir;

 private:
  bool mounted_ = false;
  static inline int counter_ = 0;
};

}  // namespace

TEST(NodeLockInAFullFolder, DISABLED_RestartsBesideAPageGrabberWriteThePidInPlace) {
  SmallLockFolder folder(16);
  const fs::path path = folder.dir / "gpu-zorvane-worker.lock";
  // The lock file of an earlier run, with a longer pid than ours.
  ASSERT_TRUE(acquire_node_lock(path.string()));
  std::ofstream(path, std::ios::binary | std::ios::trunc) << "4194303\n";
  const ino_t inode = lstat_of(path).st_ino;
  folder.fill();
  // Writes a byte into each page it can get, again and again.
  AccountProcess grabber(kNobody, {kPython, "-c",
                                   "import os, sys\n"
                                   "fd = os.open(sys.argv[1], os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o644)\n"
                                   "print('grabbing', file=sys.stderr, flush=True)\n"
                                   "at = 0\n"
                                   "while True:\n"
                                   "    try:\n"
                                   "        os.pwrite(fd, b'x', at)\n"
                                   "        at += 4096\n"
                                   "    except OSError:\n"
                                   "        pass\n",
                                   (folder.dir / "grabber").string()});
  ASSERT_TRUE(grabber.said("grabbing"));
  for (int restart = 0; restart < 30; ++restart) {
    SCOPED_TRACE(fmt::format("restart {}", restart));
    auto lock = acquire_node_lock(path.string());
    ASSERT_TRUE(lock) << lock.error().message();
    EXPECT_EQ(lstat_of(path).st_ino, inode);
    ASSERT_EQ(test::slurp(path), std::to_string(::getpid()) + "\n");
  }
}

// Another account holds root's lock file of an earlier build (0644 let it open it)
// across a restart and fills the folder: the file must be replaced, and its
// replacement finds room for its pid in the pages of the file it replaced, which
// the account's descriptor no longer keeps.
TEST(NodeLockInAFullFolder, DISABLED_ALockFileOfAnEarlierBuildThatAnAccountHoldsIsReplaced) {
  SmallLockFolder folder(16);
  const fs::path path = folder.dir / "gpu-zorvane-worker.lock";
  write_lock_entry(path, "4194303\n", 0644, 0);
  const ino_t earlier = lstat_of(path).st_ino;
  FlockHolder account(path, kNobody, "-s");
  ASSERT_TRUE(account.held());
  folder.fill();
  auto lock = acquire_node_lock(path.string());
  ASSERT_TRUE(lock) << lock.error().message();
  const struct stat st = lstat_of(path);
  EXPECT_NE(st.st_ino, earlier);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(test::slurp(path), std::to_string(::getpid()) + "\n");
  std::set<std::string> there;
  for (const auto& e : fs::directory_iterator(folder.dir)) there.insert(e.path().filename().string());
  EXPECT_EQ(there, (std::set<std::string>{"filler", "gpu-zorvane-worker.lock"}));
}

// No page for the pid: the lock file made and locked all the same holds the node
// and stays at the path, whether the folder was empty or held an earlier build's
// file that gave back no page as it was replaced (empty: that build cut it, then
// found no room for its own pid).
TEST(NodeLockInAFullFolder, DISABLED_NoRoomForThePidStillHoldsTheNode) {
  for (const bool earlier : {false, true}) {
    SCOPED_TRACE(earlier ? "an earlier build's empty file" : "no lock file yet");
    SmallLockFolder folder(8);
    const fs::path path = folder.dir / "gpu-zorvane-worker.lock";
    if (earlier) write_lock_entry(path, "", 0644, 0);
    folder.fill();
    test::LogCapture logs("warn");
    auto lock = acquire_node_lock(path.string());
    ASSERT_TRUE(lock) << lock.error().message();
    const struct stat st = lstat_of(path);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(test::slurp(path), "");
    auto second = acquire_node_lock(path.string());
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind(), WorkerError::Kind::NodeLockBusy);
    EXPECT_EQ(logs.count({fmt::format("the lock folder {} is full: this process's id could not be written into the "
                                      "node lock file; the lock is held all the same, and the id is written once "
                                      "there is room",
                                      folder.dir.string())}),
              1u)
        << logs.text();
    std::set<std::string> there;
    for (const auto& e : fs::directory_iterator(folder.dir)) there.insert(e.path().filename().string());
    EXPECT_EQ(there, (std::set<std::string>{"filler", "gpu-zorvane-worker.lock"}));

    // The pid follows once there is room, and not before.
    EXPECT_TRUE(lock->holder->pid_pending);
    EXPECT_FALSE(write_pending_node_lock_pid(path.string(), *lock->holder));
    EXPECT_EQ(test::slurp(path), "");
    ASSERT_TRUE(fs::remove(folder.dir / "filler"));
    EXPECT_TRUE(write_pending_node_lock_pid(path.string(), *lock->holder));
    EXPECT_FALSE(lock->holder->pid_pending);
    EXPECT_EQ(test::slurp(path), std::to_string(::getpid()) + "\n");
  }
}
