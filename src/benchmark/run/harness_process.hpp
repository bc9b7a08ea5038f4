// The benchmark harness as a child process: started from the staged, verified
// file with "--job" and the job file, standard input inherited, both outputs
// piped to the worker, in a process group of its own so that one SIGKILL reaches
// the harness and everything it started. A guard in that group ends it with the
// worker: a worker killed outright (SIGKILL, a crash) never gets to kill the
// group itself, and a harness left running would drive load at an engine address
// that the next worker may give to another engine.
#pragma once

#include "base/files.hpp"
#include "base/result.hpp"
#include "base/runtime.hpp"

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

namespace gpuz::benchmark {

// How the harness ended: its exit status, or the signal that killed it.
struct HarnessExit {
  int code = -1;    // -1 when killed by a signal
  int signal = 0;
  bool succeeded() const { return signal == 0 && code == 0; }
};

// The guard of a harness's group: a small process of that group blocked reading
// a pipe whose only write end the worker holds. When the worker ends, however it
// ends, the kernel closes that end; the guard then reads the pipe's end and
// SIGKILLs its group, the harness and everything it started with it. The worker
// kills the guard with the group whenever it kills the harness.
struct BenchHarnessGuard {
  int pid = -1;
  UniqueFd lifeline;  // the pipe's write end, never written to
};

class BenchHarnessChild {
 public:
  // `exit_watch`: a descriptor that turns readable once the harness has exited
  // (a process descriptor), or none when the kernel gives none.
  BenchHarnessChild(int pid, UniqueFd out, UniqueFd err, UniqueFd exit_watch = {})
      : pid_(pid), out_(std::move(out)), err_(std::move(err)), exit_watch_(std::move(exit_watch)) {}
  // Takes the guard of the harness's group, killed and reaped with the harness.
  void set_guard(BenchHarnessGuard guard) { guard_ = std::move(guard); }
  BenchHarnessChild(const BenchHarnessChild&) = delete;
  BenchHarnessChild& operator=(const BenchHarnessChild&) = delete;
  // A harness nobody waited for is killed with its group and reaped in the
  // background, so neither it nor its children outlive the run.
  ~BenchHarnessChild();

  int pid() const { return pid_; }
  UniqueFd take_stdout() { return std::move(out_); }
  UniqueFd take_stderr() { return std::move(err_); }
  // Readable once the harness has exited; invalid when there is none (then
  // `exited` is asked instead).
  UniqueFd take_exit_watch() { return std::move(exit_watch_); }
  // Whether the harness has exited, without reaping it: an exited but unreaped
  // harness keeps its id, and so its group's, from being reused.
  bool exited() const;
  // SIGKILL to the harness's process group; nothing once it was reaped (its id
  // may belong to another process by then).
  void kill_group();
  // Ends the run's processes and gives the harness's exit: whatever is left in
  // the harness's group (a background job, a child still holding a pipe, the
  // guard) is killed first, while the unreaped harness still holds the group's
  // id, then the harness and its guard are reaped (waiting on the blocking pool
  // when they still run).
  awaitable<Result<HarnessExit, std::error_code>> reap();

 private:
  int pid_;
  UniqueFd out_;
  UniqueFd err_;
  UniqueFd exit_watch_;
  BenchHarnessGuard guard_;
  std::atomic<bool> reaped_{false};
};

// `kill_bench_process_group`: kills the harness and every process of its group.
inline void kill_bench_process_group(BenchHarnessChild& child) { child.kill_group(); }

// Starts `harness --job {job}` and its guard. "Text file busy" (another thread's
// fork briefly holding the just-closed write descriptor of the staged file) is
// retried for up to 100 ms. Fails with "cannot spawn bench: {reason}"; a harness
// whose guard could not start is killed, never left without one.
awaitable<Result<std::unique_ptr<BenchHarnessChild>, std::string>> start_bench_harness(
    const std::filesystem::path& harness, const std::filesystem::path& job);

}  // namespace gpuz::benchmark
