#include "handover/systemd.hpp"
#include "support/process/notify_listener.hpp"
#include "support/process/process.hpp"
#include "support/scoped.hpp"
#include "support/build_paths.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdlib>
#include <fstream>

#include <sys/stat.h>
#include <unistd.h>

using namespace gpuz;
using namespace gpuz::handover;
namespace fs = std::filesystem;

namespace {

// The exact payload of the first datagram: two assignments parted by a newline, with none at the
// end. For 4321 it starts with MAINPID=4321.
std::string hand_off(std::uint32_t pid) { return fmt::format("MAINPID={}\nSTATUS=Worker handover generation active", pid); }

// Turns success into the word ok, so that one string column in a table can hold both outcomes.
std::string error_text(const HandoverResult<void>& r) { return r ? std::string("ok") : handover_error_text(r.error()); }

std::string fake_systemctl_dir() { return gpuz::test::source_dir() + "/tests/fakes/systemd"; }

// Goes behind the fake's directory, so the fake is found first while other programs can still be
// found. getenv returns null for an unset variable, and a std::string must not be built from that.
std::string path_or_default() {
  const char* p = std::getenv("PATH");
  return p ? p : "/usr/bin:/bin";
}

// The leading @ stands for the null byte that starts an abstract socket name. Such a name leaves
// no file behind but is visible across the network namespace, so the pid keeps parallel runs
// apart.
std::string abstract_name() { return fmt::format("@gpuz-notify-test-{}", ::getpid()); }

}  // namespace

// The hand-off is acknowledged only by the barrier pipe closing: a peer that keeps
// it open or writes into it is no acknowledgement.
TEST(SystemdMainPid, IsAcknowledgedOnlyByTheBarrierPipeClosing) {
  test::TempDir dir;
  struct Case {
    const char* name;
    std::string address;
    const char* barrier;
    std::string expected;
  };
  // The third column tells the listener what to do with the barrier pipe. The held case lasts as
  // long as the time limit in its message, five seconds.
  const std::vector<Case> cases = {
      {"acknowledged", (dir.path / "ack.sock").string(), "close", "ok"},
      {"abstract name", abstract_name(), "close", "ok"},
      {"held", (dir.path / "held.sock").string(), "hold", "systemd did not acknowledge the MainPID notification within 5s"},
      {"a byte", (dir.path / "byte.sock").string(), "byte", "systemd barrier pipe returned unexpected data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::NotifyListener listener(c.address, c.barrier);
    test::EnvGuard env;
    // Without this variable the transfer would report ok and send nothing, as the tests below
    // show.
    env.set("INVOCATION_ID", "0123456789abcdef");
    env.set("NOTIFY_SOCKET", c.address);
    EXPECT_EQ(error_text(transfer_systemd_main_pid(4321)), c.expected);
    // Both datagrams are expected in the failing cases too: what fails there is the
    // acknowledgement, not the sending.
    auto got = listener.wait_for(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0]["pid"], ::getpid());
    EXPECT_EQ(got[0]["data"], hand_off(4321));
    EXPECT_EQ(got[0]["fds"], 0);
    EXPECT_EQ(got[1]["pid"], ::getpid());
    EXPECT_EQ(got[1]["data"], "BARRIER=1");
    // The one descriptor is the sender's end of the barrier pipe. systemd closes it once it has
    // handled the messages sent before, and the waiting side sees the end of file. The hand-off
    // itself carries none.
    EXPECT_EQ(got[1]["fds"], 1);
  }
}

TEST(SystemdMainPid, WithoutANotificationSocket) {
  test::EnvGuard env;
  env.unset("NOTIFY_SOCKET");
  env.unset("INVOCATION_ID");
  // Not under systemd: nobody to hand over to.
  EXPECT_EQ(error_text(transfer_systemd_main_pid(4321)), "ok");
  // Now the process counts as supervised, which turns the missing socket from nothing to do into
  // an error.
  env.set("INVOCATION_ID", "0123");
  EXPECT_EQ(error_text(transfer_systemd_main_pid(4321)),
            "systemd did not expose NOTIFY_SOCKET; reinstall the unit with NotifyAccess=all");
  // Nobody listening at the path.
  test::TempDir dir;
  env.set("NOTIFY_SOCKET", (dir.path / "nobody.sock").string());
  EXPECT_EQ(error_text(transfer_systemd_main_pid(4321)).rfind("connect systemd notify socket: ", 0), 0u);
}

// A process the service manager did not start has no main process to hand over:
// the hand-off decides that as the readiness check does, by INVOCATION_ID alone,
// so an update the check let through is never stuck retrying a hand-off to a
// NOTIFY_SOCKET left in the environment by something else.
TEST(SystemdMainPid, WithoutAnInvocationIdNothingIsHandedOverWhateverNotifySocketSays) {
  test::TempDir dir;
  const fs::path regular = dir.path / "regular-file";
  std::ofstream(regular) << "not a socket";
  const std::string listening = (dir.path / "notify.sock").string();
  // Set to hold the pipe, so a hand-off sent here by mistake would end in the timeout text instead
  // of ok.
  test::NotifyListener listener(listening, "hold");
  const std::optional<std::string> unset;
  struct Case {
    const char* name;
    std::optional<std::string> notify_socket;
  };
  const std::vector<Case> cases = {
      {"a regular file", regular.string()},
      {"a missing path", (dir.path / "missing.sock").string()},
      {"a listening socket", listening},
      {"unset", unset},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::EnvGuard env;
    env.unset("INVOCATION_ID");
    if (c.notify_socket) {
      env.set("NOTIFY_SOCKET", *c.notify_socket);
    } else {
      env.unset("NOTIFY_SOCKET");
    }
    // The first flag says whether a transfer is required, the second whether the handover may go
    // ahead. An unsupervised process gets false and true, whatever NOTIFY_SOCKET holds.
    EXPECT_EQ(check_systemd_handover_support(),
              (SystemdHandoverSupport{false, true, "worker is not supervised by systemd; MainPID transfer is not required"}));
    EXPECT_EQ(error_text(transfer_systemd_main_pid(4321)), "ok");
  }
  // Had a hand-off reached the listening socket, it would stand before this line.
  test::EnvGuard env;
  env.set("NOTIFY_SOCKET", listening);
  ASSERT_EQ(error_text(notify_systemd_status("after the hand-offs")), "ok");
  // Unix datagrams arrive in the order they were sent, so an earlier hand-off would be got[0] and
  // fail the comparison below.
  auto got = listener.wait_for(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["data"], "STATUS=after the hand-offs");
}

TEST(SystemdStatus, OneLineOnOneDatagram) {
  test::TempDir dir;
  for (std::string address : {(dir.path / "status.sock").string(), abstract_name()}) {
    SCOPED_TRACE(address);
    test::NotifyListener listener(address, "close");
    test::EnvGuard env;
    env.set("NOTIFY_SOCKET", address);
    EXPECT_EQ(error_text(notify_systemd_status("draining 3 streams")), "ok");
    // A second line would be read as another assignment: refused, nothing sent.
    EXPECT_EQ(error_text(notify_systemd_status("done\n")), "systemd status must be one line");
    EXPECT_EQ(error_text(notify_systemd_status("a\rb")), "systemd status must be one line");
    // An empty status is no error and is still sent, as a bare STATUS= assignment.
    EXPECT_EQ(error_text(notify_systemd_status("")), "ok");
    // Four calls, two datagrams: the refused texts leave no trace, so the empty status comes right
    // after the draining one.
    auto got = listener.wait_for(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0]["data"], "STATUS=draining 3 streams");
    EXPECT_EQ(got[0]["pid"], ::getpid());
    EXPECT_EQ(got[1]["data"], "STATUS=");
  }
  test::EnvGuard env;
  // With no socket a status has nowhere to go, and that counts as success.
  env.unset("NOTIFY_SOCKET");
  EXPECT_EQ(error_text(notify_systemd_status("nobody hears this")), "ok");
}

TEST(SystemdReadiness, UnitFromTheCgroupListing) {
  struct Case {
    const char* text;
    std::optional<std::string> unit;
  };
  // The first line that ends in .service gives the unit, cut after its last slash. So a.service
  // wins over b.service, and w.service is found after two lines without a unit, even with no
  // newline at the end. In w.service/extra and w.service.d the suffix is not at the end of the
  // line, so neither gives a unit. A line without any slash is taken whole.
  const std::vector<Case> cases = {
      {"0::/system.slice/gpu-zorvane-worker.service\n", "gpu-zorvane-worker.service"},
      {"12:pids:/system.slice/a.service\n11:memory:/system.slice/b.service\n", "a.service"},
      {"9:name=systemd:/\n8:pids:/user.slice\n0::/system.slice/w.service", "w.service"},
      {"0::/system.slice/w.service/extra\n", std::nullopt},
      {"0::/system.slice/w.service.d\n", std::nullopt},
      {"x.service\n", "x.service"},
      {"0::/\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(systemd_unit_from_cgroup(c.text), c.unit);
  }
}

// Every case but the last takes a setup that would be ready and spoils one condition; the number
// in its name is the row that has to answer.
TEST(SystemdReadiness, RowsInOrder) {
  test::TempDir dir;
  const fs::path service_cgroup = dir.path / "cgroup-service";
  std::ofstream(service_cgroup) << "1:name=systemd:/system.slice/x.service\n0::/system.slice/x.service\n";
  const fs::path plain_cgroup = dir.path / "cgroup-plain";
  std::ofstream(plain_cgroup) << "0::/user.slice\n";
  const std::string listening = (dir.path / "notify.sock").string();
  test::NotifyListener listener(listening, "close");
  const std::string args_file = (dir.path / "systemctl-args").string();
  const std::string path_with_fake = fake_systemctl_dir() + ":" + path_or_default();

  struct Case {
    const char* name;
    // An empty string means set but empty, which has to stay distinct from unset: cases 2 and 3
    // expect different texts.
    std::map<std::string, std::optional<std::string>> env;  // nothing: unset
    fs::path cgroup;
    SystemdHandoverSupport expected;
  };
  const std::optional<std::string> unset;
  // In case 4 the byte 0xFF can never occur in UTF-8. An unreadable listing gives the same answer
  // as one that names no unit. Case 6 pads the fake's error output with blanks and expects them
  // trimmed in the detail.
  const std::vector<Case> cases = {
      {"1 not under systemd", {{"INVOCATION_ID", unset}}, service_cgroup,
       {false, true, "worker is not supervised by systemd; MainPID transfer is not required"}},
      {"2 no socket", {{"NOTIFY_SOCKET", unset}}, service_cgroup,
       {true, false, "systemd did not expose NOTIFY_SOCKET; reinstall the unit with NotifyAccess=all"}},
      {"3 empty socket", {{"NOTIFY_SOCKET", ""}}, service_cgroup,
       {true, false, "systemd exposed an empty NOTIFY_SOCKET"}},
      {"4 not UTF-8", {{"NOTIFY_SOCKET", "/run/\xff"}}, service_cgroup,
       {true, false, "NOTIFY_SOCKET is not valid UTF-8"}},
      {"5 no unit", {}, plain_cgroup,
       {true, false, "cannot determine the worker systemd unit from /proc/self/cgroup"}},
      {"5 unreadable listing", {}, dir.path / "missing",
       {true, false, "cannot determine the worker systemd unit from /proc/self/cgroup"}},
      {"6 systemctl fails",
       {{"FAKE_SYSTEMCTL_EXIT", "1"}, {"FAKE_SYSTEMCTL_STDERR", "  Unit x.service not found.  "}},
       service_cgroup,
       {true, false, "cannot inspect NotifyAccess for systemd unit x.service: Unit x.service not found."}},
      {"7 NotifyAccess main", {{"FAKE_SYSTEMCTL_STDOUT", "main"}}, service_cgroup,
       {true, false, "systemd unit x.service has NotifyAccess=main; reinstall it with NotifyAccess=all"}},
      {"9 nobody listening", {{"NOTIFY_SOCKET", (dir.path / "nobody.sock").string()}}, service_cgroup,
       {true, false, "connect systemd notify socket: No such file or directory"}},
      {"10 ready", {}, service_cgroup,
       {true, true, "systemd notification socket is available for acknowledged MainPID transfer"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::EnvGuard env;
    env.set("INVOCATION_ID", "0123456789abcdef");
    env.set("NOTIFY_SOCKET", listening);
    env.set("PATH", path_with_fake);
    env.set("FAKE_SYSTEMCTL_STDOUT", "all");
    env.set("FAKE_SYSTEMCTL_ARGS", args_file);
    env.unset("FAKE_SYSTEMCTL_STDERR");
    env.unset("FAKE_SYSTEMCTL_EXIT");
    // Applied after the defaults above, so a case's own values win.
    for (const auto& [k, v] : c.env) {
      if (v) {
        env.set(k.c_str(), *v);
      } else {
        env.unset(k.c_str());
      }
    }
    // Removed before each check, so what is read after the loop comes from the last case, the
    // ready one, and not from an earlier query.
    fs::remove(args_file);
    EXPECT_EQ(check_systemd_handover_support_at(c.cgroup), c.expected);
  }
  // The query as systemctl gets it.
  EXPECT_EQ(test::slurp(args_file), "show\n--property=NotifyAccess\n--value\nx.service\n");

  // systemctl that cannot be started at all.
  test::EnvGuard env;
  env.set("INVOCATION_ID", "0123456789abcdef");
  env.set("NOTIFY_SOCKET", listening);
  // This directory was never made, so the lookup of systemctl fails, and the system's error text
  // takes the place that its error output has in case 6.
  env.set("PATH", (dir.path / "empty").string());
  EXPECT_EQ(check_systemd_handover_support_at(service_cgroup),
            (SystemdHandoverSupport{true, false,
                                    "cannot inspect NotifyAccess for systemd unit x.service: No such file or directory"}));
}

// Once for real: the check run by a process that lives in a "*.service" cgroup.
TEST(SystemdReadiness, FindsTheUnitOfARealServiceCgroup) {
  const std::string name = fmt::format("gpuz-readiness-{}.service", ::getpid());
  fs::path cgroup;
  // Making a directory in a cgroup file system creates a cgroup. Hosts mount the hierarchies in
  // different places, so the first root that allows it is used. The pid in the name keeps parallel
  // runs apart.
  for (const char* root : {"/sys/fs/cgroup/systemd", "/sys/fs/cgroup/unified", "/sys/fs/cgroup/pids", "/sys/fs/cgroup"}) {
    fs::path candidate = fs::path(root) / name;
    if (::mkdir(candidate.c_str(), 0755) == 0) {
      cgroup = candidate;
      break;
    }
  }
  // Creating a cgroup usually needs root, so the test is skipped where it cannot be done.
  if (cgroup.empty()) GTEST_SKIP() << "no cgroup hierarchy is writable here, so no service cgroup can be made";
  test::TempDir dir;
  const std::string listening = (dir.path / "notify.sock").string();
  test::NotifyListener listener(listening, "close");
  const std::string args_file = (dir.path / "systemctl-args").string();
  test::ProcessOptions o;
  o.own_netns = false;
  // The child gets the same variables as the ready case above, but its cgroup listing is its real
  // one.
  o.env = {{"INVOCATION_ID", "0123456789abcdef"},
           {"NOTIFY_SOCKET", listening},
           {"PATH", fake_systemctl_dir() + ":/usr/bin:/bin"},
           {"FAKE_SYSTEMCTL_STDOUT", "all"},
           {"FAKE_SYSTEMCTL_ARGS", args_file}};
  const std::string driver = gpuz::test::binary_dir() + "/tests/support/handover_driver/handover_driver";
  // The shell writes its own pid to cgroup.procs and so moves itself into the group; exec then
  // replaces it with the driver under the same pid, which is therefore inside from its first
  // instruction. After -c and the script, the next word is $0, so the cgroup path is $1 and the
  // driver $2.
  auto res = test::run_process(
      {"sh", "-c", "echo $$ > \"$1/cgroup.procs\" && exec \"$2\" readiness", "sh", cgroup.string(), driver}, o);
  ::rmdir(cgroup.c_str());
  // The group is removed before this assertion, because a failure here leaves the test. It is also
  // removed after the child has ended, since a cgroup with live processes cannot be deleted.
  ASSERT_EQ(res.exit_code, 0) << res.err;
  EXPECT_EQ(res.out, R"({"detail":"systemd notification socket is available for acknowledged MainPID transfer",)"
                     R"("ready":true,"required":true})"
                     "\n");
  // The name holds the test's own pid, so finding it in the query shows that the unit was read
  // from the child's real cgroup.
  EXPECT_EQ(test::slurp(args_file), "show\n--property=NotifyAccess\n--value\n" + name + "\n");
}
