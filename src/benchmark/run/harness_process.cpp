#include "benchmark/run/harness_process.hpp"

#include "base/process.hpp"
#include "base/sync.hpp"
#include "base/task.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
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

}  // namespace

BenchHarnessChild::~BenchHarnessChild() {
  if (reaped_.load()) return;
  kill_group();
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) return;
  // Killed but not yet gone: its reaping must not hold this thread.
  spawn("bench harness reap", [](int pid) -> awaitable<void> {
    auto reap = [pid] { (void)wait_pid(pid); };
    co_await blocking(std::move(reap));
  }(pid_));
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
  if (reaped == pid_) {
    reaped_.store(true);
    co_return exit_of_status(now_status);
  }
  const int pid = pid_;
  auto reap = [pid] { return wait_pid(pid); };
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
      co_return std::make_unique<BenchHarnessChild>(child->pid, std::move(child->out), std::move(child->err),
                                                    std::move(exit_watch));
    }
    if (child.error() != std::errc::text_file_busy || attempt == kTextBusyAttempts) {
      co_return Err{fmt::format("cannot spawn bench: {}", child.error().message())};
    }
    co_await sleep_for(kTextBusyPause);
  }
}

}  // namespace gpuz::benchmark
