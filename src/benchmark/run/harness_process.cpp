#include "benchmark/run/harness_process.hpp"

#include "base/process.hpp"
#include "base/sync.hpp"
#include "base/task.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <iterator>
#include <utility>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace gpuz::benchmark {

namespace {

constexpr int kTextBusyAttempts = 5;
constexpr auto kTextBusyPause = std::chrono::milliseconds(20);
// Room in each of the harness's pipes: a burst of output waits there while the
// worker is busy elsewhere, so the harness goes on rather than stalling until the
// worker next reads. Far below the line limit, and the system's cap for a pipe
// an unprivileged process may ask for; when refused, the pipe keeps its size.
constexpr int kHarnessPipeBytes = 1 << 20;

HarnessExit exit_of_status(int status) {
  HarnessExit e;
  if (WIFEXITED(status)) e.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) e.signal = WTERMSIG(status);
  return e;
}

Result<int, std::error_code> wait_pid(int pid) {
  int status = 0;
  for (;;) {
    if (::waitpid(pid, &status, 0) == pid) return status;
    if (errno != EINTR) return Err{last_error()};
  }
}

// Whether `pid` was reaped now (or needs no reaping); false while it runs.
bool reaped_now(int pid) {
  if (pid <= 0) return true;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  return r != 0;
}

// The guard blocks reading its standard input, the lifeline; the lifeline's end
// (the worker gone, or done with the run) makes it SIGKILL its own process group,
// itself included. Only the shell's built-ins run: nothing to look up or load.
// A harness that cleans up by signalling its whole group (`kill -TERM 0`,
// `os.killpg`) signals the guard too: every signal such a clean-up may send is
// held back from the guard's first instruction and then ignored, so only SIGKILL
// ends it and it still ends the group when the worker goes. The job-control stops
// (`kill -TSTP 0`) are among them: a stopped guard would never read the lifeline's
// end. SIGSTOP is out of reach: it can be neither held back nor ignored.
constexpr const char* kGuardScript =
    "trap '' HUP INT QUIT TERM USR1 USR2 PIPE ALRM TSTP TTIN TTOU; read -r line; kill -KILL 0";
constexpr int kGuardHeldSignals[] = {SIGHUP,  SIGINT,  SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2,
                                     SIGPIPE, SIGALRM, SIGTSTP, SIGTTIN, SIGTTOU};

Result<BenchHarnessGuard, std::error_code> start_guard(int harness_group) {
  CommandSpec spec;
  spec.argv = {"/bin/sh", "-c", kGuardScript};
  spec.clear_env = true;
  spec.cwd = "/";
  spec.stdin_pipe = true;
  // Anything the shell says goes where the worker's own lines go.
  spec.inherit_output = true;
  spec.join_process_group = harness_group;
  spec.held_signals.assign(std::begin(kGuardHeldSignals), std::end(kGuardHeldSignals));
  auto guard = spawn_command(spec);
  if (!guard) return Err{guard.error()};
  return BenchHarnessGuard{guard->pid, std::move(guard->in)};
}

}  // namespace

BenchHarnessChild::~BenchHarnessChild() {
  if (reaped_.load()) return;
  kill_group();
  const int harness = reaped_now(pid_) ? -1 : pid_;
  const int guard = reaped_now(guard_.pid) ? -1 : guard_.pid;
  if (harness < 0 && guard < 0) return;
  // Killed but not yet gone: their reaping must not hold this thread.
  spawn("bench harness reap", [](int pid, int guard_pid) -> awaitable<void> {
    auto reap = [pid, guard_pid] {
      if (pid > 0) (void)wait_pid(pid);
      if (guard_pid > 0) (void)wait_pid(guard_pid);
    };
    co_await blocking(std::move(reap));
  }(harness, guard));
}

void BenchHarnessChild::kill_group() {
  if (reaped_.load() || pid_ <= 0) return;
  ::kill(-pid_, SIGKILL);
}

bool BenchHarnessChild::exited() const {
  if (reaped_.load()) return true;
  siginfo_t info{};
  for (;;) {
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0) return info.si_pid == pid_;
    if (errno != EINTR) return true;  // not our child any more: nothing left to wait for
  }
}

awaitable<Result<HarnessExit, std::error_code>> BenchHarnessChild::reap() {
  kill_group();
  // A harness already seen to have exited is reaped here and now: a hand-over to
  // the blocking pool and back costs two wake-ups for a call that cannot block.
  int now_status = 0;
  pid_t reaped;
  do {
    reaped = ::waitpid(pid_, &now_status, WNOHANG);
  } while (reaped < 0 && errno == EINTR);
  if (reaped < 0) co_return Err{last_error()};
  // The guard was killed with the group: reaped here when it is gone already,
  // else on the blocking pool, a moment at most.
  const int guard = std::exchange(guard_.pid, -1);
  const bool guard_reaped = reaped_now(guard);
  if (reaped == pid_) {
    reaped_.store(true);
    if (!guard_reaped) {
      auto reap_guard = [guard] { (void)wait_pid(guard); };
      co_await blocking(std::move(reap_guard));
    }
    co_return exit_of_status(now_status);
  }
  const int pid = pid_;
  auto reap = [pid, guard, guard_reaped] {
    if (!guard_reaped) (void)wait_pid(guard);
    return wait_pid(pid);
  };
  auto status = co_await blocking(std::move(reap));
  if (!status) co_return Err{status.error()};
  reaped_.store(true);
  co_return exit_of_status(*status);
}

awaitable<Result<std::unique_ptr<BenchHarnessChild>, std::string>> start_bench_harness(
    const std::filesystem::path& harness, const std::filesystem::path& job) {
  CommandSpec spec;
  spec.argv = {harness.string(), "--job", job.string()};
  spec.inherit_stdin = true;
  spec.new_process_group = true;
  for (int attempt = 1;; ++attempt) {
    auto child = spawn_command(spec);
    if (child) {
      // Our own unreaped child: its id cannot name another process here. A
      // process descriptor is always close-on-exec.
      // (The C library's header for it lacks C linkage in C++, hence the call.)
      UniqueFd exit_watch(static_cast<int>(::syscall(SYS_pidfd_open, child->pid, 0)));
      for (const UniqueFd* pipe : {&child->out, &child->err}) {
        if (*pipe) (void)::fcntl(pipe->get(), F_SETPIPE_SZ, kHarnessPipeBytes);
      }
      auto started = std::make_unique<BenchHarnessChild>(child->pid, std::move(child->out), std::move(child->err),
                                                         std::move(exit_watch));
      auto guard = start_guard(child->pid);
      // Dropped, the harness is killed with its group and reaped.
      if (!guard) co_return Err{fmt::format("cannot spawn bench: its guard did not start: {}", guard.error().message())};
      started->set_guard(std::move(*guard));
      co_return std::move(started);
    }
    if (child.error() != std::errc::text_file_busy || attempt == kTextBusyAttempts) {
      co_return Err{fmt::format("cannot spawn bench: {}", child.error().message())};
    }
    co_await sleep_for(kTextBusyPause);
  }
}

}  // namespace gpuz::benchmark
