// Runs the built executable from outside, the way an operator or systemd would.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace gpuz::test {

struct ProcessResult {
  int exit_code = -1;   // the exit status, or 128 + signal
  std::string out;      // standard output
  std::string err;      // standard error
  bool timed_out = false;  // killed at the end of its time limit
};

struct ProcessOptions {
  std::map<std::string, std::string> env;  // set on top of the inherited environment
  std::vector<std::string> unset;          // removed from the inherited environment
  std::optional<std::string> stdin_data;
  int timeout_seconds = 60;
  bool own_netns = true;  // run inside a private network namespace (unshare -n)
};

// A program and its arguments (and environment, when one is given in place of the
// inherited one), laid out for exec before a fork. A child forked from a program with
// threads may not allocate: another thread may have held the allocator's lock at the
// moment of the fork, and the child would wait for it forever.
class ExecImage {
 public:
  explicit ExecImage(std::vector<std::string> args, std::optional<std::vector<std::string>> env = std::nullopt);
  ExecImage(const ExecImage&) = delete;
  ExecImage& operator=(const ExecImage&) = delete;
  // In the forked child: runs the program (looked up in PATH); exits 127 when it cannot.
  [[noreturn]] void exec() const;

 private:
  std::vector<std::string> args_;
  std::vector<std::string> env_;
  std::vector<char*> argv_;
  std::vector<char*> envp_;
  bool own_env_ = false;
};

// Runs `args` (args[0] is the program) and collects its output.
ProcessResult run_process(const std::vector<std::string>& args, const ProcessOptions& opts = {});

// A running child whose output goes to files, for daemons.
class Daemon {
 public:
  Daemon(const std::vector<std::string>& args, const ProcessOptions& opts = {});
  ~Daemon();
  int pid() const { return pid_; }
  void signal(int sig);
  // Waits for exit up to the timeout; nothing when it is still running.
  std::optional<int> wait(int timeout_ms);
  std::string out() const;
  std::string err() const;
  // Polls standard error until it contains `text` or the timeout passes.
  bool wait_for_err(const std::string& text, int timeout_ms) const;

 private:
  int pid_ = -1;
  std::optional<int> status_;
  std::string dir_;
};

std::string worker_bin();
// A shell script, run as `unshare -m -n sh -c SCRIPT sh WORKER DIR`, that starts the
// daemon in private mount and network namespaces (a tmpfs over the node lock's folder,
// loopback up) with its standard error in DIR/daemon.err, waits until that holds
// every one of `lines` (polled every 50 ms, `tries` times at most), sends SIGTERM
// and prints "daemon exit {status}".
std::string daemon_until_lines_script(const std::vector<std::string>& lines, int tries);
// The stand-in inference engine this build makes (tests/fakes/engine).
std::string fake_engine_bin();
// The port a fake engine started with "--port 0" reports on its first line,
// waited for while it runs (up to two minutes); 0 when it reported none.
std::uint16_t fake_engine_port(const Daemon& engine);
std::string make_temp_dir();
// The text of /proc/<pid>/<name>, empty once the process is gone: a process may
// end or be reaped between the open and the read, which then fails with ESRCH.
std::string process_file(int pid, const std::string& name);
// Whether process `pid` still runs: its stat file is there and it is not a zombie
// waiting to be reaped. A process reaped while it is read counts as gone.
bool process_running(int pid);
// The processes of group `pgid` that have not ended (a zombie has).
std::vector<int> process_group_members(int pgid);

// How long the tests run inside a namespace may take together: only a hang takes
// this long, even on a loaded machine, and it ends before CTest's own limit so
// that the output of the tests inside is still reported.
inline constexpr int kInsideTestsLimitSeconds = 540;

// Runs this test binary's disabled tests that match `filter` inside the network
// namespace `netns` (where a service of the test run lives), and fails the calling
// test with their output unless they all pass.
void expect_disabled_tests_pass_in_netns(const std::string& netns, const std::string& filter);
// The same in a private mount namespace (and a network namespace of its own) with
// an empty tmpfs over each of `dirs`.
void expect_disabled_tests_pass_over_tmpfs(const std::vector<std::string>& dirs, const std::string& filter);

}  // namespace gpuz::test
