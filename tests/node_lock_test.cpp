#include "node_lock.hpp"
#include "support/log_capture.hpp"
#include "support/process/process.hpp"
#include "support/scoped.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>

#include <sys/stat.h>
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

// A process other than this one holding `path` under flock, as `user`; it holds
// until the object goes.
class FlockHolder {
 public:
  FlockHolder(const fs::path& path, uid_t user) {
    std::vector<std::string> args;
    if (user != 0) {
      args = {"setpriv", "--reuid=" + std::to_string(user), "--regid=" + std::to_string(user), "--clear-groups", "--"};
    }
    args.insert(args.end(), {"flock", "-x", "-o", path.string(), "sh", "-c", "echo held >&2; exec sleep infinity"});
    daemon_ = std::make_unique<test::Daemon>(args, test::ProcessOptions{.own_netns = false});
    held_ = daemon_->wait_for_err("held", 60000);
  }
  ~FlockHolder() {
    daemon_->signal(SIGKILL);
    daemon_->wait(60000);
  }
  bool held() const { return held_; }

 private:
  std::unique_ptr<test::Daemon> daemon_;
  bool held_ = false;
};

}  // namespace

TEST(NodeLock, StaleFileIsReusedAndRecordsOurPid) {
  fs::path dir = test::make_temp_dir();
  auto path = (dir / "sub" / "worker.lock").string();  // the parent is created
  fs::create_directories(dir / "sub");
  { std::ofstream(path) << "999999\nleftover garbage\n"; }
  ::chmod(path.c_str(), 0600);
  {
    auto lock = acquire_node_lock(path);
    ASSERT_TRUE(lock) << lock.error().message();
    EXPECT_EQ(test::slurp(path), std::to_string(::getpid()) + "\n");
    struct stat st {};
    ::stat(path.c_str(), &st);
    EXPECT_EQ(st.st_mode & 07777, 0644u);  // 0600 was widened to 0644

    // A second open in the same process has its own open file description: busy.
    auto second = acquire_node_lock(path);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind(), WorkerError::Kind::NodeLockBusy);
    EXPECT_EQ(exit_code_for(second.error()), 75);
  }
  // Dropping the holder releases the lock at once.
  EXPECT_TRUE(acquire_node_lock(path));
  fs::remove_all(dir);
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
       "directory", kNobody},
      {"root's file with a second link",
       [](const fs::path& p, const fs::path&) {
         write_lock_entry(p, "1\n", 0644, 0);
         fs::create_hard_link(p, p.parent_path() / "second-link");
       },
       "regular file", 0},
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
    EXPECT_EQ(st.st_mode & 07777, 0644u);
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
    const struct stat kept = lstat_of(outside);
    EXPECT_EQ(test::slurp(outside), "root's own\n");
    EXPECT_EQ(kept.st_uid, 0u);
    EXPECT_EQ(kept.st_mode & 07777, 0600u);
  }
}

// A lock file of root that another live process holds is another worker: busy
// (exit 75), and the file is left as it is, whatever else is odd about it.
TEST(NodeLock, ARootLockFileThatAnotherProcessHoldsIsBusy) {
  ASSERT_EQ(::geteuid(), 0u) << "the node lock of a root worker is tested as root";
  struct Row {
    const char* name;
    mode_t mode;
    bool second_link;
  };
  const std::vector<Row> rows = {
      {"as a worker leaves it", 0644, false},
      {"with mode 0600", 0600, false},
      {"with a second link", 0644, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    test::TempDir tmp;
    const fs::path dir = shared_lock_folder(tmp);
    const fs::path path = dir / "gpu-zorvane-worker.lock";
    write_lock_entry(path, "4242\n", row.mode, 0);
    if (row.second_link) fs::create_hard_link(path, dir / "second-link");
    const struct stat before = lstat_of(path);
    FlockHolder holder(path, 0);
    ASSERT_TRUE(holder.held());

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
  std::vector<std::string> args = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
  args.push_back(fs::read_symlink("/proc/self/exe").string());
  args.push_back("--gtest_also_run_disabled_tests");
  args.push_back("--gtest_filter=NodeLockAsUser.DISABLED_RefusesUnfitInodes");
  test::ProcessOptions opts;
  opts.own_netns = false;
  opts.env = {{"GPUZ_TEST_FOREIGN_LOCK", foreign.string()}};
  auto r = test::run_process(args, opts);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("[  PASSED  ] 1 test."), std::string::npos) << r.out << r.err;
  EXPECT_TRUE(fs::exists(foreign));
}

TEST(NodeLockAsUser, DISABLED_RefusesUnfitInodes) {
  ASSERT_NE(::geteuid(), 0u);
  const char* foreign = std::getenv("GPUZ_TEST_FOREIGN_LOCK");
  ASSERT_TRUE(foreign);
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
