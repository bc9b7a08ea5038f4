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
