// The daemon's node lock after a boot, when another local account was first to put
// something at its path in the shared /run/lock.
#include "support/fixed_paths.hpp"
#include "support/process/process.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace gpuz::test;

namespace {

// The daemon in a private mount namespace whose /run/lock is a fresh tmpfs (a
// sticky folder anyone may write, as after a boot), with `put` run there first as
// nobody. It stops the daemon once it logged its start (or ended), and prints what
// the lock path (read only when it is a regular file) and a file of root that a
// link may point at are afterwards.
std::vector<std::string> daemon_after(const std::string& put) {
  const std::string script =
      cover_node_folders() + " || exit 99; ip link set lo up; cd /run/lock; "
      "mkdir keep; printf 'root own\\n' > keep/file; chmod 600 keep/file; "
      "setpriv --reuid=65534 --regid=65534 --clear-groups -- sh -c '" + put + "' || exit 98; "
      "\"$0\" run 2>daemon.err & p=$!; "
      "for i in $(seq 1 12000); do grep -q 'worker starting' daemon.err && break; kill -0 $p 2>/dev/null || break; "
      "sleep 0.05; done; "
      "L=gpu-zorvane-worker.lock; content=; [ -f $L ] && [ ! -L $L ] && content=$(cat $L); "
      "echo \"lock=$(stat -c '%u %F %a %h' $L) $content daemon=$p\"; "
      "echo \"kept=$(stat -c '%u %a' keep/file) $(cat keep/file)\"; "
      "kill -TERM $p; wait $p; echo rc=$?; cat daemon.err >&2";
  return {"unshare", "-m", "-n", "sh", "-c", script, worker_bin()};
}

}  // namespace

TEST(NodeLockDaemon, AnotherAccountsEntryAtTheLockPathDoesNotKeepTheDaemonOut) {
  struct Row {
    const char* name;
    std::string put;
    std::string type;
  };
  const std::vector<Row> rows = {
      {"file", "touch gpu-zorvane-worker.lock", "regular file"},
      {"FIFO", "mkfifo gpu-zorvane-worker.lock", "FIFO"},
      {"link", "ln -s /run/lock/keep/file gpu-zorvane-worker.lock", "symbolic link"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = run_process(daemon_after(row.put), {.env = {{"NODE_ID", "lock-test"}}, .timeout_seconds = 180, .own_netns = false});
    // The lock file is root's own, holding the daemon's pid, while it runs.
    const auto daemon = r.out.find(" daemon=");
    ASSERT_NE(daemon, std::string::npos) << r.out << r.err;
    const std::string pid = r.out.substr(daemon + 8, r.out.find('\n', daemon) - daemon - 8);
    EXPECT_NE(r.out.find("lock=0 regular file 644 1 " + pid + " daemon=" + pid + "\n"), std::string::npos)
        << r.out << r.err;
    // Unenrolled, it waits for enrollment without a signal handler: SIGTERM ends it.
    EXPECT_NE(r.out.find("rc=143\n"), std::string::npos) << r.out << r.err;
    EXPECT_NE(r.out.find("kept=0 600 root own\n"), std::string::npos) << r.out << r.err;
    EXPECT_NE(r.err.find("removed what stood at the node lock path"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("type=" + row.type + " owner=65534"), std::string::npos) << r.err;
  }
}

namespace {

// What another account runs against the lock path: "shared" and "exclusive" open
// root's lock file for reading, wait for a flock on it and hold it (saying so with
// the file "held"); "loop" puts a folder at the path as soon as none stands there,
// over and over (saying so with the file "put").
constexpr const char* kAccount = R"(import fcntl, os, signal, sys
path = "/run/lock/gpu-zorvane-worker.lock"
mode = sys.argv[1]
if mode in ("shared", "exclusive"):
    f = open(path)
    fcntl.flock(f, fcntl.LOCK_SH if mode == "shared" else fcntl.LOCK_EX)
    open("/run/lock/held", "w").close()
    while True:
        signal.pause()  # held until the test kills it
said = False
while True:
    try:
        os.mkdir(path)
    except OSError:
        continue
    if not said:
        open("/run/lock/put", "w").close()
        said = True
)";

// The daemon started in a fresh /run/lock (as daemon_after) while another account
// runs `mode` of kAccount as nobody. For a flock, a first daemon runs first and
// stops once the account waits for its lock, so the account holds it across the
// restart. Prints the lock path and the folder's entries once the second daemon
// started (or ended), then stops it.
std::vector<std::string> daemon_beside_account(const std::string& mode) {
  const std::string wait_start =
      "for i in $(seq 1 12000); do grep -q 'worker starting' $1 && break; kill -0 $2 2>/dev/null || break; "
      "sleep 0.05; done";
  std::string script = cover_node_folders() + " || exit 99; ip link set lo up; cd /run/lock; b=; " +
                       "started() { " + wait_start + "; }; ";
  if (mode == "loop") {
    // Two of them, so that one is ready to put the folder back whenever the other
    // waits for a processor.
    script += "setpriv --reuid=65534 --regid=65534 --clear-groups -- /usr/bin/python3 -c \"$1\" loop & b=$!; "
              "setpriv --reuid=65534 --regid=65534 --clear-groups -- /usr/bin/python3 -c \"$1\" loop & a=$!; "
              "for i in $(seq 1 2400); do [ -e put ] && break; sleep 0.05; done; ";
  } else {
    script += "\"$0\" run 2>first.err & p=$!; started first.err $p; "
              "setpriv --reuid=65534 --regid=65534 --clear-groups -- /usr/bin/python3 -c \"$1\" " + mode + " & a=$!; "
              "kill -TERM $p; wait $p; echo first=$?; "
              "for i in $(seq 1 2400); do [ -e held ] && break; sleep 0.05; done; ";
  }
  script +=
      "\"$0\" run 2>daemon.err & p=$!; started daemon.err $p; "
      "L=gpu-zorvane-worker.lock; content=; [ -f $L ] && [ ! -L $L ] && content=$(cat $L); "
      "echo \"lock=$(stat -c '%u %F %a %h' $L) $content daemon=$p\"; "
      "echo \"entries=$(ls -A | tr '\\n' ' ')\"; "
      "kill -TERM $p; wait $p; echo rc=$?; kill -KILL $a $b; wait $a $b; cat daemon.err >&2";
  return {"unshare", "-m", "-n", "sh", "-c", script, worker_bin(), kAccount};
}

}  // namespace

// Another account holds a flock on root's lock file across a restart (it waited
// for it while the daemon ran), or puts a folder back at the lock path as fast as
// it goes: the next start runs and holds a lock file of root all the same, and the
// account's entry is gone.
TEST(NodeLockDaemon, AnotherAccountsLockOrEntryPutBackDoesNotKeepTheDaemonOut) {
  struct Row {
    const char* mode;
    std::string entries;  // the lock folder's, beside the daemon's standard error
    std::string removed;  // as the warning names it
  };
  const std::string held_file = "type=regular file owner=0 (root) locked_by=65534 (nobody)";
  const std::vector<Row> rows = {
      {"shared", "daemon.err first.err gpu-zorvane-worker.lock held ", held_file},
      {"exclusive", "daemon.err first.err gpu-zorvane-worker.lock held ", held_file},
      {"loop", "daemon.err gpu-zorvane-worker.lock put ", "type=directory owner=65534 (nobody)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.mode);
    auto r = run_process(daemon_beside_account(row.mode),
                         {.env = {{"NODE_ID", "lock-test"}}, .timeout_seconds = 240, .own_netns = false});
    const auto daemon = r.out.find(" daemon=");
    ASSERT_NE(daemon, std::string::npos) << r.out << r.err;
    const std::string pid = r.out.substr(daemon + 8, r.out.find('\n', daemon) - daemon - 8);
    EXPECT_NE(r.out.find("lock=0 regular file 644 1 " + pid + " daemon=" + pid + "\n"), std::string::npos)
        << r.out << r.err;
    EXPECT_NE(r.out.find("entries=" + row.entries + "\n"), std::string::npos) << r.out << r.err;
    // Unenrolled, it waits for enrollment without a signal handler: SIGTERM ends it.
    EXPECT_NE(r.out.find("rc=143\n"), std::string::npos) << r.out << r.err;
    EXPECT_NE(r.err.find("removed what stood at the node lock path"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(row.removed), std::string::npos) << r.err;
  }
}
