#include "node_lock.hpp"
#include "support/process/process.hpp"
#include "support/scoped.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include <sys/stat.h>
#include <unistd.h>

using namespace gpuz;
namespace fs = std::filesystem;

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

TEST(NodeLock, RefusesUnfitInodes) {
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
  };
  if (::geteuid() == 0) {
    cases.push_back({"foreign owner", [&] {
                       auto p = dir / "o.lock";
                       std::ofstream(p) << "";
                       ::chmod(p.c_str(), 0644);
                       (void)::chown(p.c_str(), 4242, 4242);
                       return p.string();
                     },
                     "lock inode must be owned by root or the current user"});
  }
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
