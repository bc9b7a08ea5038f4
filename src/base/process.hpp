// External command lines. Every child is started through here: it gets only the
// descriptors it is given (0, 1, 2), never a lock, a listening socket or any other
// descriptor of the worker, whether or not that descriptor was close-on-exec.
#pragma once

#include "base/files.hpp"
#include "base/result.hpp"
#include "base/runtime.hpp"

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace gpuz {

struct CommandSpec {
  std::vector<std::string> argv;              // argv[0] is looked up on PATH when it has no "/"
  std::map<std::string, std::string> env;     // set on top of the worker's environment
  std::vector<std::string> env_remove;        // removed from it
  bool clear_env = false;                     // start from an empty environment instead
  std::optional<std::string> stdin_data;      // nothing: standard input is /dev/null
  bool inherit_stdin = false;                 // without stdin_data: the worker's own standard input
  bool inherit_output = false;                // the worker's own standard output and error, not pipes
  std::optional<std::filesystem::path> cwd;
  bool new_process_group = true;              // a timeout then ends the whole group
  int join_process_group = 0;                 // > 0: joins this group of the worker's session instead
  bool stdin_pipe = false;                    // `spawn_command` only: standard input is a pipe whose
                                              // write end comes back (with no stdin_data)
  std::vector<int> held_signals;              // blocked in the child from its first instruction on
                                              // (the worker's other children start with none blocked)
  std::chrono::milliseconds timeout{0};       // 0: no limit
  std::size_t output_cap = 16u << 20;         // bytes kept per stream; the rest is read and dropped
  bool keep_tail = false;                     // keep the last `output_cap` bytes instead of the first
};

struct CommandOutput {
  int exit_code = -1;      // exit status, or -1 when ended by a signal
  int term_signal = 0;     // the signal that ended it, 0 otherwise
  std::string out;
  std::string err;
  bool timed_out = false;  // killed because the limit passed
  bool truncated = false;  // some output went over the cap
};

// How a child process ended.
struct ProcessExitStatus {
  bool exited_normally = false;
  int code = 0;  // 0 when a signal ended it
  int signal = 0;  // the ending signal, 0 for a normal exit
  bool core_dumped = false;
};

// As the system reports the end: "exit status: 1", "signal: 9 (SIGKILL)", with
// " (core dumped)" after a signal that left a core.
std::string exit_status_text(const ProcessExitStatus& s);

// Reaps the child `pid` when it has ended, without waiting: its exit, or nothing
// while it runs. A child is reaped once; asking again after that is an error (ECHILD).
Result<std::optional<ProcessExitStatus>, std::error_code> try_reap_child(int pid);

// A child this process started, reaped at most once: its exit is kept, so asking
// again after the reap gives the same answer instead of an error.
class ReapedChild {
 public:
  explicit ReapedChild(int pid) : pid_(pid) {}
  ReapedChild(const ReapedChild&) = delete;
  ReapedChild& operator=(const ReapedChild&) = delete;
  int pid() const { return pid_; }
  // Without waiting: the exit once the child has ended (reaped then), nothing while
  // it runs; errors of the question itself come back as the error.
  Result<std::optional<ProcessExitStatus>, std::error_code> try_wait();

 private:
  std::mutex m_;
  int pid_;
  std::optional<ProcessExitStatus> reaped_;
};

// A child started by `spawn_command` and left running: the caller reads its
// output pipes (none with `inherit_output`) and reaps it (waitpid) itself.
struct RunningChild {
  int pid = -1;
  UniqueFd out;
  UniqueFd err;
  UniqueFd in;  // the write end of its standard input, with `stdin_pipe`
};

// Starts the command and returns at once; `timeout` and `output_cap` do not apply.
Result<RunningChild, std::error_code> spawn_command(const CommandSpec& spec);

// Runs to completion on the calling thread (call it through `blocking`).
Result<CommandOutput, std::error_code> run_command_blocking(const CommandSpec& spec);

// The same on the blocking pool.
awaitable<Result<CommandOutput, std::error_code>> run_command(CommandSpec spec);

// The same, but an abort of the awaiting task kills the child (its process group
// with `new_process_group`) and reaps it before the task goes on: for programs
// without a time limit that must not outlive the command that started them.
awaitable<Result<CommandOutput, std::error_code>> run_command_killed_on_abort(CommandSpec spec);

}  // namespace gpuz
