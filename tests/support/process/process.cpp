/*
 * Starts child processes for tests in two ways. run_process feeds the input, collects both outputs
 * through pipes and returns when they end or time runs out; Daemon leaves its child running with
 * its outputs in files that can be read meanwhile. Both first build the wrapped command and the
 * environment into an ExecImage, then fork and exec it. The /proc helpers look at processes from
 * outside, and the last functions run this test binary again inside another namespace, using
 * run_process.
 */
#include "support/process/process.hpp"

#include "support/fixed_paths.hpp"

#include "base/files.hpp"

#include "support/scoped.hpp"
#include "support/build_paths.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace gpuz::test {

namespace {

// The second "sh" becomes $0 of the inner shell, so "$@" holds exactly the command: {"worker",
// "run"} ends in exec "worker" "run". Thanks to exec the shell is replaced, and the exit status is
// the command's own.
std::vector<std::string> wrap_args(const std::vector<std::string>& args, bool own_netns) {
  if (!own_netns) return args;
  std::vector<std::string> w = {"unshare", "-n", "sh", "-c", "ip link set lo up 2>/dev/null; exec \"$@\"", "sh"};
  w.insert(w.end(), args.begin(), args.end());
  return w;
}

// Starts from the test's own environment, removes the names in unset, then applies env. The order
// matters: a name listed in both ends up set. Entries are split at the first '=', so a value may
// contain more of them.
std::vector<std::string> build_env(const ProcessOptions& opts) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq == std::string::npos) continue;
    env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& u : opts.unset) env.erase(u);
  for (const auto& [k, v] : opts.env) env[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

// Follows the shell's convention: exit status 3 stays 3, and a death by SIGTERM, 15, becomes 143.
int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

// Lays out the null-terminated pointer arrays that exec needs before the fork, so the child has no
// memory to allocate; in a threaded program another thread may have held the allocator's lock at
// the fork. The pointers lead into args_ and env_, which therefore must not change afterwards.
ExecImage::ExecImage(std::vector<std::string> args, std::optional<std::vector<std::string>> env)
    : args_(std::move(args)), own_env_(env.has_value()) {
  if (env) env_ = std::move(*env);
  for (auto& a : args_) argv_.push_back(a.data());
  argv_.push_back(nullptr);
  for (auto& e : env_) envp_.push_back(e.data());
  envp_.push_back(nullptr);
}

void ExecImage::exec() const {
  if (own_env_) {
    ::execvpe(argv_[0], argv_.data(), envp_.data());
  } else {
    ::execvp(argv_[0], argv_.data());
  }
  // Reached only when exec failed; 127 is what shells report for a command not found. _exit skips
  // the exit handlers and stream buffers the child inherited from the test.
  _exit(127);
}

std::string worker_bin() { return gpuz::test::worker_binary(); }

// Builds a script that starts the worker, waits until its standard error matches each of the
// lines, and then stops it with SIGTERM. Each try sleeps 0.05 s, so 200 tries give about 10 s; the
// daemon is stopped even when the lines did not appear. The lines are grep patterns inside double
// quotes, and at least one is needed to form the condition. The daemon's status is printed as
// "daemon exit N", since the script itself ends with that echo.
std::string daemon_until_lines_script(const std::vector<std::string>& lines, int tries) {
  std::string all;
  for (const auto& line : lines) {
    if (!all.empty()) all += " && ";
    all += fmt::format("grep -q \"{}\" \"$dir/daemon.err\"", line);
  }
  return fmt::format(R"(
set -u
worker="$1"; dir="$2"
{} || {{ echo "no node folders of its own"; exit 90; }}
ip link set lo up || {{ echo "no loopback"; exit 91; }}
"$worker" run 2>"$dir/daemon.err" &
pid=$!
i=0
while [ $i -lt {} ]; do
  if {}; then break; fi
  i=$((i + 1))
  sleep 0.05
done
kill -TERM "$pid"
wait "$pid"
echo "daemon exit $?"
)",
                     cover_node_folders(), tries, all);
}

std::string fake_engine_bin() { return gpuz::test::binary_dir() + "/tests/fakes/engine/fake_engine"; }

std::uint16_t fake_engine_port(const Daemon& engine) {
  // A sanitized stand-in on a loaded machine may take a while to start; one that
  // ended or hung reports nothing.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  for (;;) {
    // Sampled before the output is read: an engine that printed its port and then ended between
    // the two steps is still recognised. The newline is required because a half-written "port 80"
    // could be the start of "port 8001".
    const bool ended = !process_running(engine.pid());
    const std::string out = engine.out();
    if (auto p = out.find("port "); p != std::string::npos && out.find('\n', p) != std::string::npos)
      return static_cast<std::uint16_t>(std::stoi(out.substr(p + 5)));
    if (ended || std::chrono::steady_clock::now() >= deadline) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Gives an empty string when nothing could be read, for instance because the process has gone; the
// callers below treat that as no such process.
std::string process_file(int pid, const std::string& name) {
  auto text = read_input_file("/proc/" + std::to_string(pid) + "/" + name, 1 << 20);
  return text ? std::move(*text) : std::string();
}

bool process_running(int pid) {
  const std::string stat = process_file(pid, "stat");
  // The command name stands in parentheses and may itself contain spaces or parentheses, so the
  // last ") " is searched: in "42 (a) b) S 1" the state is S. A zombie, Z, counts as not running.
  const auto close = stat.rfind(") ");
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

std::vector<int> process_group_members(int pgid) {
  std::vector<int> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    int pid = 0;
    // Entries of /proc that do not start with a number are not processes.
    if (std::from_chars(name.data(), name.data() + name.size(), pid).ec != std::errc{}) continue;
    const std::string stat = process_file(pid, "stat");
    const auto paren = stat.rfind(')');
    // A process that ended since the directory was listed yields no text and is passed over.
    if (paren == std::string::npos) continue;
    std::istringstream rest(stat.substr(paren + 1));
    char state = 0;
    int ppid = 0, group = 0;
    // The fields after the name are state, parent pid and process group, in that order.
    rest >> state >> ppid >> group;
    if (group == pgid && state != 'Z' && state != 'X') out.push_back(pid);
  }
  return out;
}

std::string make_temp_dir() {
  // mkdtemp replaces the six X in place, so the string must be writable and holds the final path
  // afterwards.
  std::string tmpl = "/tmp/gpuz-test-XXXXXX";
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

ProcessResult run_process(const std::vector<std::string>& args, const ProcessOptions& opts) {
  int out_pipe[2], err_pipe[2], in_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) || ::pipe2(err_pipe, O_CLOEXEC) || ::pipe2(in_pipe, O_CLOEXEC))
    throw std::runtime_error("pipe failed");
  const ExecImage image(wrap_args(args, opts.own_netns), build_env(opts));
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in_pipe[0], 0);
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    image.exec();
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  ::close(in_pipe[0]);
  if (opts.stdin_data) {
    const std::string& d = *opts.stdin_data;
    std::size_t off = 0;
    while (off < d.size()) {
      ssize_t n = ::write(in_pipe[1], d.data() + off, d.size() - off);
      // The child may stop reading before it has taken all its input; the rest is then dropped and
      // its output is still collected.
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
  }
  ::close(in_pipe[1]);
  ProcessResult r;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(opts.timeout_seconds);
  bool out_open = true, err_open = true;
  char buf[4096];
  // Runs until both outputs reach their end, not until the child exits: a descendant that keeps
  // one of them open holds the loop until the deadline.
  while (out_open || err_open) {
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    deadline - std::chrono::steady_clock::now())
                                    .count());
    if (left <= 0) {
      ::kill(pid, SIGKILL);
      // What was read up to here stays in the result, so a test can show it next to timed_out.
      r.timed_out = true;
      break;
    }
    ::poll(fds, 2, left);
    for (int i = 0; i < 2; ++i) {
      // A hang-up has to be read as well: remaining data comes first, and only then does read
      // return 0 to mark the end.
      if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
        ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n <= 0) {
          (i == 0 ? out_open : err_open) = false;
          fds[i].fd = -1;
        } else {
          (i == 0 ? r.out : r.err).append(buf, static_cast<std::size_t>(n));
        }
      }
    }
    if (!out_open) out_pipe[0] = -1;
    if (!err_open) err_pipe[0] = -1;
  }
  if (out_pipe[0] >= 0) ::close(out_pipe[0]);
  if (err_pipe[0] >= 0) ::close(err_pipe[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.exit_code = decode_status(status);
  return r;
}

// The outputs go to files rather than pipes, so the child cannot stall on a full pipe while nobody
// reads. It also becomes leader of its own process group, which lets signal reach its descendants
// without hitting the test. Standard input is empty from the start.
Daemon::Daemon(const std::vector<std::string>& args, const ProcessOptions& opts) {
  dir_ = make_temp_dir();
  const ExecImage image(wrap_args(args, opts.own_netns), build_env(opts));
  const std::string out_path = dir_ + "/out";
  const std::string err_path = dir_ + "/err";
  pid_ = ::fork();
  if (pid_ == 0) {
    ::setpgid(0, 0);
    int in = ::open("/dev/null", O_RDONLY);
    int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    image.exec();
  }
}

Daemon::~Daemon() {
  if (!status_) {
    ::kill(pid_, SIGKILL);
    wait(5000);
  }
  std::string cmd = "rm -rf '" + dir_ + "'";
  (void)std::system(cmd.c_str());
}

void Daemon::signal(int sig) {
  // The worker runs under `unshare`, which waits for it: signal the whole group.
  ::kill(-pid_, sig);
}

std::optional<int> Daemon::wait(int timeout_ms) {
  // The status can be collected from the kernel once only, so it is kept for later calls. A
  // timeout of 0 still checks the child once.
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      status_ = decode_status(status);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string Daemon::out() const { return slurp(dir_ + "/out"); }
std::string Daemon::err() const { return slurp(dir_ + "/err"); }

bool Daemon::wait_for_err(const std::string& text, int timeout_ms) const {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    if (err().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One more look after the deadline catches text written during the last sleep, and makes a
  // timeout of 0 a single check.
  return err().find(text) != std::string::npos;
}

namespace {

// Runs this binary's disabled tests matching `filter` behind the `wrapper` argv.
void expect_disabled_tests_pass_behind(std::vector<std::string> wrapper, const std::string& filter,
                                       int timeout_seconds, bool own_netns) {
  // readlink adds no terminator, so the length n is used to build the path below. /proc/self/exe
  // finds this binary whatever the working directory or the name it was started under.
  char buf[4096] = {};
  auto n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  ASSERT_GT(n, 0) << "cannot find the test binary";
  ProcessOptions opts;
  opts.own_netns = own_netns;
  opts.timeout_seconds = timeout_seconds;
  wrapper.insert(wrapper.end(), {std::string(buf, static_cast<std::size_t>(n)), "--gtest_also_run_disabled_tests",
                                 "--gtest_filter=" + filter});
  auto r = run_process(wrapper, opts);
  EXPECT_FALSE(r.timed_out) << "the tests inside did not end within " << timeout_seconds << " s and were killed";
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.out.find("FAILED"), std::string::npos) << r.out << r.err;
  // Exit status 0 is not enough: the summary must be there too, to show that the wrapper really
  // reached the tests.
  EXPECT_NE(r.out.find("[  PASSED  ]"), std::string::npos) << r.out << r.err;
  // A filter that matches nothing passes with nothing run: that proves nothing.
  EXPECT_EQ(r.out.find("[  PASSED  ] 0 tests."), std::string::npos) << "no test matched " << filter << "\n" << r.out;
}

}  // namespace

void expect_disabled_tests_pass_in_netns(const std::string& netns, const std::string& filter) {
  // No extra namespace is asked for, because the wrapper itself enters the named one.
  expect_disabled_tests_pass_behind({"ip", "netns", "exec", netns}, filter, kInsideTestsLimitSeconds, false);
}

void expect_disabled_tests_pass_over_tmpfs(const std::vector<std::string>& dirs, const std::string& filter) {
  // The test binary's path is the first argument after the script and so becomes $0, its flags
  // "$@"; the final exec runs it over the fresh mounts. Each mount is chained with &&, so a failed
  // one keeps the tests from running and shows as a non-zero status. Folder names are put in
  // single quotes and must not contain one.
  std::string script = "set -e";
  for (const auto& d : dirs) script += " && mount -t tmpfs tmpfs '" + d + "'";
  script += " && exec \"$0\" \"$@\"";
  expect_disabled_tests_pass_behind({"unshare", "-m", "--propagation", "private", "sh", "-c", script}, filter,
                                    kInsideTestsLimitSeconds, true);
}

}  // namespace gpuz::test
