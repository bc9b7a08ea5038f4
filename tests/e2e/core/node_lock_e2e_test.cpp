// The daemon's node lock after a boot, when another local account was first to put
// something at its path in the shared /run/lock.
#include "support/fixed_paths.hpp"
#include "support/process/process.hpp"
#include "support/scoped.hpp"

#include <gtest/gtest.h>

#include <optional>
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
      "for i in $(seq 1 12000); do grep -q 'not enrolled; searching' daemon.err && break; kill -0 $p 2>/dev/null || break; "
      "sleep 0.05; done; "
      "L=gpu-zorvane-worker.lock; content=; [ -f $L ] && [ ! -L $L ] && content=$(cat $L); "
      "echo \"lock=$(stat -c '%u %F %a %h' $L) $content daemon=$p\"; "
      "echo \"kept=$(stat -c '%u %a' keep/file) $(cat keep/file)\"; "
      "kill -TERM $p; wait $p; echo rc=$?; cat daemon.err >&2";
  return {"unshare", "-m", "-n", "sh", "-c", script, worker_bin()};
}

}  // namespace

// The script's "lock=OWNER TYPE MODE LINKS CONTENT daemon=PID" line: root's own lock
// file, mode 0600, holding the pid of the daemon the script started.
void expect_lock_file_of_the_daemon(const ProcessResult& r) {
  const auto daemon = r.out.find(" daemon=");
  ASSERT_NE(daemon, std::string::npos) << r.out << r.err;
  const std::string pid = r.out.substr(daemon + 8, r.out.find('\n', daemon) - daemon - 8);
  EXPECT_NE(r.out.find("lock=0 regular file 600 1 " + pid + " daemon=" + pid + "\n"), std::string::npos)
      << r.out << r.err;
}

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
    expect_lock_file_of_the_daemon(r);
    // Unenrolled, it waits for enrollment without a signal handler: SIGTERM ends it.
    EXPECT_NE(r.out.find("rc=143\n"), std::string::npos) << r.out << r.err;
    EXPECT_NE(r.out.find("kept=0 600 root own\n"), std::string::npos) << r.out << r.err;
    EXPECT_NE(r.err.find("removed what stood at the node lock path"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("type=" + row.type + " owner=65534"), std::string::npos) << r.err;
  }
}

// The daemon beside root's lock file, as it leaves it, started again as root and as
// another account. The file is root's, mode 0600: the account cannot open it, and a
// worker started as that account says that the lock is root's and the daemon runs
// as root.
TEST(NodeLockDaemon, RootsLockFileIsClosedToOtherAccounts) {
  TempDir logs;
  const std::string script =
      cover_node_folders() + " || exit 99; ip link set lo up; cd /run/lock; L=gpu-zorvane-worker.lock; "
      "\"$0\" run 2>$1/root.err & p=$!; "
      "for i in $(seq 1 12000); do grep -q 'not enrolled; searching' $1/root.err && break; kill -0 $p 2>/dev/null || break; "
      "sleep 0.05; done; "
      "echo \"lock=$(stat -c '%u %F %a %h' $L) $(cat $L) daemon=$p\"; kill -TERM $p; wait $p; echo rc=$?; "
      "setpriv --reuid=65534 --regid=65534 --clear-groups -- /usr/bin/python3 -c "
      "'import sys; open(sys.argv[1])' $L 2>$1/open.err; echo open=$?; tail -n 1 $1/open.err; "
      "setpriv --reuid=65534 --regid=65534 --clear-groups -- \"$0\" run 2>$1/user.err; echo user=$?; "
      "echo \"after=$(stat -c '%u %F %a %h' $L)\"; cat $1/user.err >&2";
  auto r = run_process({"unshare", "-m", "-n", "sh", "-c", script, worker_bin(), logs.path.string()},
                       {.env = {{"NODE_ID", "lock-test"}}, .timeout_seconds = 240, .own_netns = false});
  expect_lock_file_of_the_daemon(r);
  EXPECT_NE(r.out.find("rc=143\n"), std::string::npos) << r.out << r.err;
  EXPECT_NE(r.out.find("open=1\nPermissionError"), std::string::npos) << r.out << r.err;
  EXPECT_NE(r.out.find("user=1\n"), std::string::npos) << r.out << r.err;
  EXPECT_NE(r.out.find("after=0 regular file 600 1\n"), std::string::npos) << r.out << r.err;
  EXPECT_NE(r.err.find("[worker] cannot acquire the gpu-zorvane-worker node lock at /run/lock/gpu-zorvane-worker.lock: "
                       "the lock file is root's and this process runs as user 65534 (nobody): the worker runs as "
                       "root; start it as root\n"),
            std::string::npos)
      << r.err;
}

namespace {

// What another account runs against the lock path as nobody, saying that it is
// ready with the file "held" in the lock folder. Against root's lock file of an
// earlier build (0644, which any account may open):
//   "shared", "exclusive": takes a flock on it and holds it;
//   "lets_go": takes a flock on it, then ten thousand more on files of its own
//     (the machine's other locks), watches the lock folder and lets the first lock
//     go as soon as an entry there is renamed (the daemon's exchange), keeping the
//     file open;
//   "takers": its children take shared flocks on two descriptors of the file it
//     opened and end; it keeps the descriptors, so the locks stay, their takers gone;
//   "follow": opens whatever file the path names, locks it and lets go, over and
//     over;
//   "mapped", "in_flight", "unshared", "leader_gone": takes a shared flock on it
//     and hides the lock from every look at its descriptors: it keeps the file
//     mapped in memory and closes the descriptor, sends the descriptor over a unix
//     socket to no one and closes it, closes it while a thread that unshared its
//     descriptor table keeps it, or ends its main thread while another thread
//     keeps the table;
//   "chain": opens it, and once the lock folder holds "queue" waits for a shared
//     flock on that descriptor (saying "queued" first), hides it as "mapped" does
//     once it has it and says "hidden".
// Against an empty folder:
//   "loop": puts a folder at the path as soon as none stands there, over and over.
// Beside anything:
//   "grab": writes a byte into every page of the lock folder it can get, again and
//     again, so that a page set free there is taken at once.
constexpr const char* kAccount = R"(import ctypes, fcntl, os, resource, signal, socket, sys, threading, time
path = "/run/lock/gpu-zorvane-worker.lock"
mode = sys.argv[1]
libc = ctypes.CDLL(None, use_errno=True)
def say(name):
    open("/run/lock/" + name, "w").close()
def ready():
    say("held")
def hold_forever():
    while True:
        signal.pause()
def wait_for(check):
    for _ in range(120000):
        if check():
            return
        time.sleep(0.001)
    sys.exit("waited too long")
def mapped(fd):
    libc.mmap.restype = ctypes.c_void_p
    libc.mmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_long]
    at = libc.mmap(None, 4096, 1, 1, fd, 0)  # PROT_READ, MAP_SHARED
    if at is None or at == ctypes.c_void_p(-1).value:
        sys.exit("mmap: " + os.strerror(ctypes.get_errno()))
    os.close(fd)
if mode == "grab":
    fd = os.open("/run/lock/grabber", os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o644)
    say("grabbing")
    at = 0
    while True:
        try:
            os.pwrite(fd, b"x", at)
            at += 4096
        except OSError:
            pass
if mode in ("mapped", "in_flight", "unshared", "leader_gone"):
    fd = os.open(path, os.O_RDONLY)
    fcntl.flock(fd, fcntl.LOCK_SH)
    if mode == "mapped":
        mapped(fd)
    elif mode == "in_flight":
        kept = socket.socketpair(socket.AF_UNIX)
        socket.send_fds(kept[0], [b"x"], [fd])
        os.close(fd)
    elif mode == "unshared":
        unshared = threading.Event()
        def keep():
            if libc.unshare(0x400) != 0:  # CLONE_FILES
                os._exit(1)
            unshared.set()
            threading.Event().wait()
        threading.Thread(target=keep).start()
        unshared.wait()
        os.close(fd)
    else:
        me = os.getpid()
        def keep():
            def leader_gone():
                try:
                    return str(fd) not in os.listdir("/proc/%d/fd" % me)
                except OSError:
                    return True
            wait_for(leader_gone)
            ready()
            threading.Event().wait()
        threading.Thread(target=keep).start()
        libc.syscall(60, 0)  # SYS_exit: this thread alone
    ready()
    hold_forever()
if mode == "chain":
    fd = os.open(path, os.O_RDONLY)
    ready()
    wait_for(lambda: os.path.exists("/run/lock/queue"))
    say("queued")
    fcntl.flock(fd, fcntl.LOCK_SH)
    mapped(fd)
    say("hidden")
    hold_forever()
if mode in ("shared", "exclusive", "lets_go"):
    f = open(path)
    fcntl.flock(f, fcntl.LOCK_SH if mode == "shared" else fcntl.LOCK_EX)
    if mode == "lets_go":
        # Many locks taken after this one, as on a busy machine: a look that reads
        # the kernel's list of every lock takes long to reach this one.
        hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
        more = []
        for _ in range(min(10000, hard - 64)):
            more.append(os.open("/run/lock", os.O_TMPFILE | os.O_RDWR, 0o600))
            fcntl.flock(more[-1], fcntl.LOCK_EX)
        libc = ctypes.CDLL(None, use_errno=True)
        watch = libc.inotify_init1(0)
        if watch < 0 or libc.inotify_add_watch(watch, b"/run/lock", 0x40 | 0x80) < 0:
            sys.exit("no inotify watch")
        ready()
        os.read(watch, 4096)
        fcntl.flock(f, fcntl.LOCK_UN)
    else:
        ready()
    hold_forever()
if mode == "takers":
    kept = [open(path) for _ in range(2)]
    for f in kept:
        child = os.fork()
        if child == 0:
            fcntl.flock(f, fcntl.LOCK_SH)
            os._exit(0)
        os.waitpid(child, 0)
    ready()
    hold_forever()
said = False
while True:
    try:
        if mode == "follow":
            with open(path) as f:
                fcntl.flock(f, fcntl.LOCK_EX)
                fcntl.flock(f, fcntl.LOCK_UN)
        else:
            os.mkdir(path)
    except OSError:
        continue
    if not said:
        ready()
        said = True
)";

struct Scene {
  const char* name;
  // kAccount's mode beside the daemon (two of them for "loop", so that one is
  // ready to put the folder back whenever the other waits for a processor).
  std::string account;
  // Root's lock file of an earlier build (0644) at the path before each start;
  // otherwise the folder is empty.
  bool earlier_file = true;
  // What that file holds: a pid, or nothing (an earlier build cut it before it
  // wrote its pid, and found no room for that).
  std::string earlier_content = "4242\\n";
  int starts = 1;
  // The daemon and the account in a pid namespace of their own.
  bool own_pids = false;
  // The lock folder a tmpfs of this size ("65536": 16 pages), filled up by another
  // account before the start (after the account holds the lock file); empty: not
  // full.
  std::string full_size;
  // Another account grabs every page set free in the lock folder while the daemon
  // starts ("grab"); it stops before the room is given back.
  bool grabber = false;
  // Whether the lock file names the daemon once it runs; unset where either may
  // come (a page set free may go to the grabber first).
  std::optional<bool> pid_at_start = true;
  // The room in the lock folder given back once the daemon runs: the daemon then
  // writes its pid into its lock file.
  bool room_later = false;
  // The account holds the lock where no look at its descriptors shows it: a lock
  // tried on the file then, as root, finds it held.
  bool hidden = false;
  // The lock folder's entries beside the daemon's (in `ls -A` order).
  std::string entries = "gpu-zorvane-worker.lock held ";
  // Whether the daemon must replace the file that was there (a warning names what
  // it removed, with the account that held it when one is given); unset where
  // either may come, by when the account holds the lock.
  std::optional<bool> replaced = true;
  std::string locked_by = "locked_by=65534 (nobody)";
};

// The daemon started `scene.starts` times in a fresh /run/lock (as daemon_after),
// each time beside a new account process. Prints, once the daemon started (or
// ended), "start N lock=OWNER TYPE MODE LINKS CONTENT daemon=PID", the inode the
// lock file had before ("earlier=") and has now ("inode="), the folder's entries,
// whether a lock tried on the file as root found it held ("probe=1") before the
// start, what the lock file holds once room was given back ("later="), and then
// the daemon's status. Its standard error goes to LOGS/daemon-N.err.
// SIGTERM goes once the daemon searches for a controller: from then on, unenrolled,
// it has no handler and the signal's default action ends it (one sent while its
// start-up still holds the signals is the start-up's to act on, not this test's).
std::vector<std::string> daemon_beside_account(const Scene& scene) {
  std::string script = cover_node_folders() + " || exit 99; ";
  if (!scene.full_size.empty()) {
    script += "mount -t tmpfs -o size=" + scene.full_size + ",mode=1777 tmpfs /run/lock || exit 99; ";
  }
  script += "ip link set lo up; cd /run/lock; L=gpu-zorvane-worker.lock; "
            "N='setpriv --reuid=65534 --regid=65534 --clear-groups --'; "
            "for n in $(seq 1 " + std::to_string(scene.starts) + "); do "
            "rm -rf /run/lock/* ; a=; b=; g=; earlier=; ";
  if (scene.earlier_file) {
    script += "printf '" + scene.earlier_content + "' > $L; chmod 644 $L; earlier=$(stat -c %i $L); ";
  }
  if (!scene.account.empty()) {
    script += "$N /usr/bin/python3 -c \"$1\" " + scene.account + " & a=$!; ";
    if (scene.account == "loop") script += "$N /usr/bin/python3 -c \"$1\" loop & b=$!; ";
    script += "for i in $(seq 1 2400); do [ -e held ] && break; sleep 0.05; done; ";
  }
  if (scene.hidden) script += "flock -n -x $L true; echo \"start $n probe=$?\"; ";
  if (!scene.full_size.empty()) script += "$N dd if=/dev/zero of=fill bs=4096 2>/dev/null; ";
  if (scene.grabber) {
    script += "$N /usr/bin/python3 -c \"$1\" grab & g=$!; "
              "for i in $(seq 1 2400); do [ -e grabbing ] && break; sleep 0.05; done; ";
  }
  script +=
      "E=$2/daemon-$n.err; \"$0\" run 2>$E & p=$!; "
      "for i in $(seq 1 12000); do grep -q 'not enrolled; searching' $E && break; kill -0 $p 2>/dev/null || break; "
      "sleep 0.05; done; "
      "content=; [ -f $L ] && [ ! -L $L ] && content=$(cat $L); "
      "echo \"start $n lock=$(stat -c '%u %F %a %h' $L) $content daemon=$p earlier=$earlier inode=$(stat -c %i $L)\"; "
      "echo \"start $n entries=$(ls -A | tr '\\n' ' ')\"; ";
  if (scene.room_later) {
    script += "[ -n \"$g\" ] && kill -KILL $g && wait $g; rm -f fill; "
              "for i in $(seq 1 2400); do [ \"$(cat $L)\" = $p ] && break; kill -0 $p 2>/dev/null || break; "
              "sleep 0.05; done; echo \"start $n later=$(cat $L)\"; ";
  }
  script += "kill -TERM $p; wait $p; echo \"start $n rc=$?\"; kill -KILL $a $b $g 2>/dev/null; wait $a $b $g; "
            "done";
  std::vector<std::string> args = {"unshare"};
  if (scene.own_pids) args.insert(args.end(), {"-p", "-f", "--mount-proc"});
  args.insert(args.end(), {"-m", "-n", "sh", "-c", script, worker_bin(), kAccount});
  return args;
}

// The script's pid of the daemon of start `start` ("start N "), or empty.
std::string daemon_pid(const ProcessResult& r, const std::string& start) {
  const auto daemon = r.out.find(start + "lock=");
  if (daemon == std::string::npos) return {};
  const auto at = r.out.find(" daemon=", daemon) + 8;
  return r.out.substr(at, r.out.find(' ', at) - at);
}

// The daemon started as each scene says: every start must run and hold a lock file
// of root, mode 0600, with what stood at the path gone.
void expect_every_start_runs(const std::vector<Scene>& scenes) {
  for (const auto& scene : scenes) {
    SCOPED_TRACE(scene.name);
    TempDir logs;
    std::vector<std::string> args = daemon_beside_account(scene);
    args.push_back(logs.path.string());
    auto r = run_process(args, {.env = {{"NODE_ID", "lock-test"}}, .timeout_seconds = 60 + 60 * scene.starts,
                                .own_netns = false});
    for (int n = 1; n <= scene.starts; ++n) {
      SCOPED_TRACE("start " + std::to_string(n));
      const std::string start = "start " + std::to_string(n) + " ";
      const std::string err = slurp(logs.path / ("daemon-" + std::to_string(n) + ".err"));
      const std::string pid = daemon_pid(r, start);
      ASSERT_FALSE(pid.empty()) << r.out << r.err;
      if (scene.hidden) {
        // The account's lock is real: root could not take it.
        EXPECT_NE(r.out.find(start + "probe=1\n"), std::string::npos) << r.out;
      }
      const std::string named = start + "lock=0 regular file 600 1 " + pid + " daemon=" + pid + " ";
      const std::string unnamed = start + "lock=0 regular empty file 600 1  daemon=" + pid + " ";
      const bool is_named = r.out.find(named) != std::string::npos;
      const bool is_unnamed = r.out.find(unnamed) != std::string::npos;
      EXPECT_TRUE(scene.pid_at_start ? (*scene.pid_at_start ? is_named : is_unnamed) : (is_named || is_unnamed))
          << r.out << err;
      if (!is_named) {
        // Held all the same, with a warning that says why the file names no one.
        EXPECT_NE(err.find("the lock folder /run/lock is full: this process's id could not be written into the "
                           "node lock file"),
                  std::string::npos)
            << err;
      }
      if (scene.room_later) {
        EXPECT_NE(r.out.find(start + "later=" + pid + "\n"), std::string::npos) << r.out << err;
      }
      // Unenrolled, it waits for enrollment without a signal handler: SIGTERM ends it.
      EXPECT_NE(r.out.find(start + "rc=143\n"), std::string::npos) << r.out << err;
      EXPECT_NE(r.out.find(start + "entries=" + scene.entries + "\n"), std::string::npos) << r.out << err;
      if (!scene.replaced) continue;
      const auto daemon = r.out.find(start + "lock=");
      const auto earlier = r.out.find(" earlier=", daemon) + 9;
      const auto inode = r.out.find(" inode=", earlier);
      const bool same_file =
          r.out.substr(earlier, inode - earlier) == r.out.substr(inode + 7, r.out.find('\n', inode) - inode - 7);
      EXPECT_EQ(same_file, !*scene.replaced) << r.out;
      EXPECT_EQ(err.find("removed what stood at the node lock path") != std::string::npos, *scene.replaced) << err;
      if (*scene.replaced) {
        EXPECT_NE(err.find(scene.locked_by), std::string::npos) << err;
      }
    }
  }
}

}  // namespace

// Another account holds root's lock file of an earlier build (0644 let it open it)
// across a restart, also in a folder it filled, or puts a folder back at the lock
// path as fast as it goes: the next start runs and holds a lock file of root all the
// same, and the account's entry is gone. A free file of an earlier build is
// replaced as well: the account may have it open and lock it later.
TEST(NodeLockDaemon, AnotherAccountsLockOrEntryPutBackDoesNotKeepTheDaemonOut) {
  expect_every_start_runs({
      {.name = "shared lock", .account = "shared"},
      {.name = "exclusive lock", .account = "exclusive"},
      // The replacement finds room for its pid in the page the replaced file gave back.
      {.name = "held in a full folder", .account = "shared", .starts = 2, .full_size = "65536",
       .entries = "fill gpu-zorvane-worker.lock held "},
      {.name = "a folder put back", .account = "loop", .earlier_file = false,
       .locked_by = "type=directory owner=65534 (nobody)"},
      {.name = "free", .entries = "gpu-zorvane-worker.lock ", .locked_by = "type=regular file owner=0 (root) links=1"},
  });
}

// Another account holds root's lock file of an earlier build in ways that fool a
// look at who holds it: it lets go right after the daemon's exchange (with many
// other locks on the machine), its locks' takers ended (in a pid namespace, where
// the kernel lists no such lock), or it locks and lets go whatever file the path
// names, over and over. Every start runs.
TEST(NodeLockDaemon, ALookAtWhoHoldsTheLockFileIsNotFooled) {
  expect_every_start_runs({
      {.name = "let go as the file is exchanged", .account = "lets_go", .starts = 6, .locked_by = ""},
      {.name = "locks whose takers ended", .account = "takers", .starts = 2, .own_pids = true},
      {.name = "locked and let go over and over", .account = "follow", .starts = 6, .replaced = std::nullopt},
  });
}

// Another account took a lock on root's lock file of an earlier build and hid it
// from every look at the processes' descriptors: the lock lives on in a memory
// mapping, in a descriptor in flight over a unix socket, in a thread's own
// descriptor table, or in the threads of a process whose main thread ended. No
// holder is to be seen, yet the file was open to the account: the start replaces
// it and runs, every time.
TEST(NodeLockDaemon, ALockNoDescriptorShowsOnAFileOfAnEarlierBuildDoesNotKeepTheDaemonOut) {
  std::vector<Scene> scenes;
  for (const char* way : {"mapped", "in_flight", "unshared", "leader_gone"}) {
    scenes.push_back({.name = way, .account = way, .starts = 2, .hidden = true, .locked_by = ""});
  }
  expect_every_start_runs(scenes);
}

// /run/lock is full (a tmpfs of 5 MiB, as after a boot, that another account
// filled): the flock needs no page, so the start takes the node with a lock file it
// cannot write its pid into yet, says so, and writes the pid once room is given
// back. Before the first start; and with an earlier build's file that the account
// holds, while it grabs every page that the replaced file gives back (the file
// holding a pid, or left empty by an earlier build that cut it and found no room
// for its own): the path is never left without the daemon's lock file.
TEST(NodeLockDaemon, AFullLockFolderDoesNotKeepTheDaemonOut) {
  expect_every_start_runs({
      {.name = "filled before the first start", .earlier_file = false, .starts = 2, .full_size = "5m",
       .pid_at_start = false, .room_later = true, .entries = "fill gpu-zorvane-worker.lock ", .replaced = std::nullopt},
      {.name = "an earlier build's held file, beside a page grabber", .account = "shared", .full_size = "5m",
       .grabber = true, .pid_at_start = std::nullopt, .room_later = true,
       .entries = "fill gpu-zorvane-worker.lock grabber grabbing held "},
      {.name = "an earlier build's held empty file, beside a page grabber", .account = "shared",
       .earlier_content = "", .full_size = "5m", .grabber = true, .pid_at_start = false, .room_later = true,
       .entries = "fill gpu-zorvane-worker.lock grabber grabbing held "},
  });
}

// A node already on this build: another account opened the earlier build's 0644
// file before the first start, waits for a lock on that descriptor from then on,
// and hides the lock as soon as it has it (the daemon restarted meanwhile). The
// first start left the account nothing of its own lock file: every start after it
// runs, and reuses the first start's lock file in place.
TEST(NodeLockDaemon, AnAccountThatOpenedTheFileBeforeTheFirstStartCannotKeepLaterStartsOut) {
  TempDir logs;
  const std::string script =
      cover_node_folders() + " || exit 99; ip link set lo up; cd /run/lock; L=gpu-zorvane-worker.lock; "
      "printf '4242\\n' > $L; chmod 644 $L; echo \"earlier=$(stat -c %i $L)\"; "
      "setpriv --reuid=65534 --regid=65534 --clear-groups -- /usr/bin/python3 -c \"$1\" chain & a=$!; "
      "for i in $(seq 1 2400); do [ -e held ] && break; sleep 0.05; done; "
      "for n in 1 2 3 4; do "
      "E=$2/daemon-$n.err; \"$0\" run 2>$E & p=$!; "
      "for i in $(seq 1 12000); do grep -q 'not enrolled; searching' $E && break; kill -0 $p 2>/dev/null || break; "
      "sleep 0.05; done; "
      "content=; [ -f $L ] && [ ! -L $L ] && content=$(cat $L); "
      "echo \"start $n lock=$(stat -c '%u %F %a %h' $L) $content daemon=$p inode=$(stat -c %i $L)\"; "
      "if [ $n = 1 ]; then touch queue; for i in $(seq 1 2400); do [ -e queued ] && break; sleep 0.05; done; fi; "
      "kill -TERM $p; wait $p; echo \"start $n rc=$?\"; "
      "if [ $n = 1 ]; then for i in $(seq 1 2400); do [ -e hidden ] && break; sleep 0.05; done; "
      "echo \"hidden=$(ls hidden)\"; flock -n -x $L true; echo \"probe=$?\"; fi; "
      "done; kill -KILL $a; wait $a";
  auto r = run_process({"unshare", "-m", "-n", "sh", "-c", script, worker_bin(), kAccount, logs.path.string()},
                       {.env = {{"NODE_ID", "lock-test"}}, .timeout_seconds = 480, .own_netns = false});
  // The account won its lock and hid it, on a file no start uses any more.
  EXPECT_NE(r.out.find("hidden=hidden\n"), std::string::npos) << r.out << r.err;
  EXPECT_NE(r.out.find("probe=0\n"), std::string::npos) << r.out << r.err;
  const auto at = r.out.find("earlier=");
  ASSERT_NE(at, std::string::npos) << r.out << r.err;
  const std::string earlier = r.out.substr(at + 8, r.out.find('\n', at) - at - 8);
  std::string first;
  for (int n = 1; n <= 4; ++n) {
    SCOPED_TRACE("start " + std::to_string(n));
    const std::string start = "start " + std::to_string(n) + " ";
    const std::string err = slurp(logs.path / ("daemon-" + std::to_string(n) + ".err"));
    const std::string pid = daemon_pid(r, start);
    ASSERT_FALSE(pid.empty()) << r.out << r.err;
    const auto line = r.out.find(start + "lock=0 regular file 600 1 " + pid + " daemon=" + pid + " inode=");
    ASSERT_NE(line, std::string::npos) << r.out << err;
    const auto inode_at = r.out.find(" inode=", line) + 7;
    const std::string inode = r.out.substr(inode_at, r.out.find('\n', inode_at) - inode_at);
    EXPECT_NE(r.out.find(start + "rc=143\n"), std::string::npos) << r.out << err;
    if (n == 1) {
      // The earlier build's file, which the account has open, is replaced.
      EXPECT_NE(inode, earlier);
      EXPECT_NE(err.find("removed what stood at the node lock path"), std::string::npos) << err;
      first = inode;
    } else {
      // The first start's own lock file is reused in place.
      EXPECT_EQ(inode, first);
      EXPECT_EQ(err.find("removed what stood at the node lock path"), std::string::npos) << err;
    }
  }
}
