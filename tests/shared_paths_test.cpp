// The files the daemon opens where another user may have planted something: a
// FIFO, a link to someone else's file, a hard link to it, a directory, a file of
// another owner, or nothing at all but a strict umask. Every opener either refuses
// the shape with its own text or handles it; none hangs, writes through a link or
// changes a file that is not its own. Each case runs in a child process bounded
// by a short timeout, so a hang fails the case instead of the run.
#include "base/files.hpp"
#include "config.hpp"
#include "handover/record.hpp"
#include "node/manifest.hpp"
#include "selfupdate/marker.hpp"
#include "selfupdate/swap.hpp"
#include "node_lock.hpp"
#include "support/process/process.hpp"
#include "support/scoped.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <map>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace gpuz;
namespace fs = std::filesystem;

namespace {

constexpr uid_t kForeignUid = 65534;
constexpr int kCaseTimeoutMs = 5000;
const std::string kHandled = "ok";
const std::string kAnyRefusal = "*";
const std::string kVictimText = "someone else's file\n";

enum class Shape { Fifo, Symlink, HardLink, Directory, ForeignOwner, StrictUmask };

const char* shape_name(Shape s) {
  switch (s) {
    case Shape::Fifo: return "fifo";
    case Shape::Symlink: return "symlink";
    case Shape::HardLink: return "hard link";
    case Shape::Directory: return "directory";
    case Shape::ForeignOwner: return "foreign owner";
    case Shape::StrictUmask: return "strict umask";
  }
  return "?";
}

// Runs `fn` in a child process and returns what it returned, or "hang" when it
// did not finish within the timeout (the child is then killed).
std::string run_in_child(const std::function<std::string()>& fn, int timeout_ms) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[0]);
    std::string r;
    try {
      r = fn();
    } catch (const std::exception& e) {
      r = std::string("exception: ") + e.what();
    }
    (void)write_all_fd(p[1], r);
    ::_exit(0);
  }
  ::close(p[1]);
  UniqueFd read_end(p[0]);
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  bool hung = false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      hung = true;
      break;
    }
    pollfd pfd{read_end.get(), POLLIN, 0};
    int n = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (n == 0) {
      hung = true;
      break;
    }
    if (n < 0) continue;
    char buf[4096];
    ssize_t got = ::read(read_end.get(), buf, sizeof buf);
    if (got <= 0) break;
    out.append(buf, static_cast<std::size_t>(got));
  }
  if (hung) ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return hung ? "hang" : out;
}

// Plants `shape` at `target` (in the child) and, for a foreign file, keeps a
// descriptor to it so that the child can tell afterwards whether it was changed.
int plant(Shape shape, const fs::path& target, const fs::path& victim) {
  switch (shape) {
    case Shape::Fifo: ::mkfifo(target.c_str(), 0644); break;
    case Shape::Symlink: ::symlink(victim.c_str(), target.c_str()); break;
    case Shape::HardLink: ::link(victim.c_str(), target.c_str()); break;
    case Shape::Directory: ::mkdir(target.c_str(), 0755); break;
    case Shape::ForeignOwner: {
      int fd = ::open(target.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
      (void)write_all_fd(fd, "foreign");
      (void)::fchown(fd, kForeignUid, kForeignUid);
      (void)::fchmod(fd, 0640);
      return fd;
    }
    case Shape::StrictUmask: ::umask(0277); break;
  }
  return -1;
}

// What became of a planted foreign file: "" when it is exactly as planted.
std::string foreign_changes(int fd) {
  if (fd < 0) return "";
  struct stat st {};
  ::fstat(fd, &st);
  std::string text(64, '\0');
  ssize_t n = ::pread(fd, text.data(), text.size(), 0);
  text.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  if (text != "foreign" || st.st_uid != kForeignUid || (st.st_mode & 07777) != 0640) {
    return fmt::format(" [the foreign file was changed: mode {:o}, owner {}, content '{}']", st.st_mode & 07777,
                       st.st_uid, text);
  }
  return "";
}

handover::HandoverRecord sample_record() {
  handover::HandoverRecord r;
  r.generation = "0123456789abcdef0123456789abcdef";
  r.token = std::string(64, 'a');
  r.expectedArtifactSha256 = std::string(64, 'b');
  r.oldPid = 4242;
  r.oldStartTicks = 987654;
  r.gatewayPort = 8302;
  r.oldGatewayPort = 8300;
  r.createdAtMs = 1'780'000'000'000;
  r.expiresAtMs = 1'780'000'600'000;
  return r;
}

struct Opener {
  const char* name;
  std::function<fs::path(const fs::path& dir)> target;  // where the shape is planted
  std::function<std::string(const fs::path& dir)> run;  // kHandled, or the error text
  std::map<Shape, std::string> expect;                   // shapes that do not apply are absent
};

std::vector<Opener> openers() {
  const std::string not_private = "must be a private, singly-linked regular file";
  const std::string loop = "Too many levels of symbolic links";
  const std::string is_dir = "Is a directory";
  std::vector<Opener> list;

  // Root (the tests run as root) takes the lock path back from whatever stands
  // there and takes it with a lock file of its own; what a link or a second link
  // leads to stays as it is. (Another user refuses these: see NodeLock.)
  list.push_back({"node lock", [](const fs::path& d) { return d / "node.lock"; },
                  [](const fs::path& d) -> std::string {
                    auto lock = acquire_node_lock((d / "node.lock").string());
                    if (!lock) return lock.error().message();
                    struct stat st {};
                    if (::lstat((d / "node.lock").c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 ||
                        st.st_nlink != 1 || (st.st_mode & 07777) != 0600) {
                      return "the lock path is not a lock file of root";
                    }
                    return kHandled;
                  },
                  {{Shape::Fifo, kHandled},
                   {Shape::Symlink, kHandled},
                   {Shape::HardLink, kHandled},
                   {Shape::Directory, kHandled},
                   {Shape::ForeignOwner, kHandled},
                   {Shape::StrictUmask, kHandled}}});

  // The node id is never refused: an unfit file gives a fresh id for this run,
  // never the planted or linked content.
  list.push_back({"node-id file", [](const fs::path& d) { return d / ".gpu-zorvane-node-id"; },
                  [](const fs::path& d) -> std::string {
                    auto first = resolve_node_id_at(d / ".gpu-zorvane-node-id");
                    if (first.size() != 36) return "took '" + first + "' as the node id";
                    const mode_t mask = ::umask(0);
                    ::umask(mask);
                    if (mask == 0277) {  // the id it kept is read back on the next start
                      auto again = resolve_node_id_at(d / ".gpu-zorvane-node-id");
                      if (again != first) return "the kept id was not read back";
                    }
                    return kHandled;
                  },
                  {{Shape::Fifo, kHandled},
                   {Shape::Symlink, kHandled},
                   {Shape::HardLink, kHandled},
                   {Shape::Directory, kHandled},
                   {Shape::ForeignOwner, kHandled},
                   {Shape::StrictUmask, kHandled}}});

  list.push_back({"handover state lock", [](const fs::path& d) { return handover::handover_state_lock_path(d); },
                  [](const fs::path& d) -> std::string {
                    for (int i = 0; i < 2; ++i) {  // a later lock as well as the first
                      auto lock = handover::lock_handover_state(d);
                      if (!lock) return handover::handover_error_text(lock.error());
                    }
                    return kHandled;
                  },
                  {{Shape::Fifo, not_private},
                   {Shape::Symlink, "open handover state lock"},
                   {Shape::HardLink, not_private},
                   {Shape::Directory, "open handover state lock"},
                   {Shape::ForeignOwner, not_private},
                   {Shape::StrictUmask, kHandled}}});

  list.push_back({"handover record staging",
                  [](const fs::path& d) { return d / fmt::format(".worker-handover.json.{}.tmp", ::getpid()); },
                  [](const fs::path& d) -> std::string {
                    auto w = handover::write_handover_record(handover::handover_record_path(d), sample_record());
                    if (!w) return handover::handover_error_text(w.error());
                    if (test::mode_of(handover::handover_record_path(d)) != 0600) return "record is not 0600";
                    return kHandled;
                  },
                  {{Shape::Fifo, "stage handover record"},
                   {Shape::Symlink, "stage handover record"},
                   {Shape::HardLink, not_private},
                   {Shape::Directory, "stage handover record"},
                   {Shape::ForeignOwner, not_private},
                   {Shape::StrictUmask, kHandled}}});

  list.push_back({"manifest file", [](const fs::path& d) { return d / "manifest.json"; },
                  [](const fs::path& d) -> std::string {
                    auto m = load_node_manifest(d / "manifest.json");
                    return m ? kHandled : m.error().message();
                  },
                  {{Shape::Fifo, "not a regular file"},
                   {Shape::Symlink, kAnyRefusal},  // followed: the target is no manifest
                   {Shape::HardLink, kAnyRefusal},
                   {Shape::Directory, "not a regular file"},
                   {Shape::ForeignOwner, kAnyRefusal}}});

  list.push_back({"manifest lock", [](const fs::path& d) { return manifest_lock_path(d / "manifest.json"); },
                  [](const fs::path& d) -> std::string {
                    auto lock = lock_node_manifest(d / "manifest.json");
                    return lock ? kHandled : lock.error().message();
                  },
                  {{Shape::Fifo, not_private},
                   {Shape::Symlink, loop},
                   {Shape::HardLink, not_private},
                   {Shape::Directory, is_dir},
                   {Shape::ForeignOwner, not_private},
                   {Shape::StrictUmask, kHandled}}});

  list.push_back({"update marker lock",
                  [](const fs::path& d) { return gpuz::selfupdate::update_marker_lock_path(gpuz::selfupdate::update_marker_path(d)); },
                  [](const fs::path& d) -> std::string {
                    for (int i = 0; i < 2; ++i) {
                      auto lock = gpuz::selfupdate::lock_update_marker(gpuz::selfupdate::update_marker_path(d));
                      if (!lock) return lock.error();
                    }
                    return kHandled;
                  },
                  {{Shape::Fifo, not_private},
                   {Shape::Symlink, loop},
                   {Shape::HardLink, not_private},
                   {Shape::Directory, is_dir},
                   {Shape::ForeignOwner, not_private},
                   {Shape::StrictUmask, kHandled}}});

  // The backup name is replaced whole, whatever stood there.
  list.push_back({"executable backup", [](const fs::path& d) { return d / "worker.bak"; },
                  [](const fs::path& d) -> std::string {
                    {
                      UniqueFd exe(::open((d / "worker").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755));
                      (void)write_all_fd(exe.get(), "old executable");
                      (void)::fchmod(exe.get(), 0755);
                    }
                    auto r = gpuz::selfupdate::swap_worker_binary(d / "worker", "new executable");
                    if (!r) return r.error();
                    struct stat st {};
                    if (::lstat((d / "worker.bak").c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
                      return "the backup is not a regular file";
                    }
                    if (auto held = read_file(d / "worker.bak"); !held || *held != "old executable") return "the backup is not whole";
                    if ((st.st_mode & 07777) != 0755) return fmt::format("backup mode {:o}", st.st_mode & 07777);
                    return kHandled;
                  },
                  {{Shape::Fifo, kHandled},
                   {Shape::Symlink, kHandled},
                   {Shape::HardLink, kHandled},
                   {Shape::Directory, "cannot create rollback backup"},
                   {Shape::ForeignOwner, kHandled},
                   {Shape::StrictUmask, kHandled}}});
  return list;
}

}  // namespace

TEST(SharedPaths, PlantedShapesAreRefusedOrHandledNeverFollowedOrWaitedOn) {
  for (const auto& opener : openers()) {
    for (const auto& [shape, expected] : opener.expect) {
      SCOPED_TRACE(fmt::format("{}, {}", opener.name, shape_name(shape)));
      test::TempDir dir;
      const fs::path victim = dir.path / "victim";
      ASSERT_TRUE(write_file_atomic(victim, kVictimText, 0644));

      std::string got = run_in_child(
          [&]() -> std::string {
            int foreign = plant(shape, opener.target(dir.path), victim);
            std::string r = opener.run(dir.path);
            return r + foreign_changes(foreign);
          },
          kCaseTimeoutMs);

      ASSERT_NE(got, "hang");
      if (expected == kHandled) {
        EXPECT_EQ(got, kHandled);
      } else if (expected == kAnyRefusal) {
        EXPECT_NE(got, kHandled);
        EXPECT_EQ(got.find("[the foreign file was changed"), std::string::npos) << got;
      } else {
        EXPECT_NE(got.find(expected), std::string::npos) << got;
        EXPECT_EQ(got.find("[the foreign file was changed"), std::string::npos) << got;
      }
      // Nothing reached through a planted link is written or re-moded.
      EXPECT_EQ(test::slurp(victim), kVictimText);
      EXPECT_EQ(test::mode_of(victim), 0644u);
    }
  }
}

// A FIFO at the lock path, for a worker that may only read the lock file (not
// root, or root under the kernel's protection of FIFOs in shared directories):
// the read-only open must not wait for a writer.
TEST(SharedPaths, NodeLockFifoIsRefusedForAReadOnlyOpenToo) {
  test::TempDir dir;
  ASSERT_EQ(::chmod(dir.path.c_str(), 0755), 0);
  const fs::path lock = dir.path / "node.lock";
  ASSERT_EQ(::mkfifo(lock.c_str(), 0644), 0);
  std::string got = run_in_child(
      [&]() -> std::string {
        if (::setgid(kForeignUid) != 0 || ::setuid(kForeignUid) != 0) return "cannot drop privileges";
        auto r = acquire_node_lock(lock.string());
        return r ? kHandled : r.error().message();
      },
      kCaseTimeoutMs);
  ASSERT_NE(got, "hang");
  EXPECT_NE(got.find("lock inode is not a regular file"), std::string::npos) << got;
}

// Another user's file at the lock path, held locked by its owner, is foreign: it
// says nothing about another worker running. Root takes the path back; the
// foreign file, gone from the path, is left as it was.
TEST(SharedPaths, ForeignLockFileHeldLockedIsNotReportedAsBusy) {
  test::TempDir dir;
  const fs::path lock = dir.path / "node.lock";
  UniqueFd held(::open(lock.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  ASSERT_TRUE(held);
  ASSERT_TRUE(write_all_fd(held.get(), "foreign"));
  ASSERT_EQ(::fchown(held.get(), kForeignUid, kForeignUid), 0);
  ASSERT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);

  auto r = acquire_node_lock(lock.string());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(test::slurp(lock), std::to_string(::getpid()) + "\n");
  struct stat st {};
  ASSERT_EQ(::fstat(held.get(), &st), 0);
  EXPECT_EQ(st.st_uid, kForeignUid);
  EXPECT_EQ(st.st_nlink, 0u);
  std::string text(16, '\0');
  text.resize(static_cast<std::size_t>(std::max<ssize_t>(0, ::pread(held.get(), text.data(), text.size(), 0))));
  EXPECT_EQ(text, "foreign");
}
