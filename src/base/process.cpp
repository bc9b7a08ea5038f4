#include "base/process.hpp"

#include "base/files.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace gpuz {

namespace {

// `env` is the child's whole environment: its search path is the one the child
// would use itself.
std::optional<std::string> resolve_program(const std::string& name, const std::map<std::string, std::string>& env) {
  if (name.find('/') != std::string::npos) return name;
  std::string path;
  if (auto it = env.find("PATH"); it != env.end()) {
    path = it->second;
  } else {
    path = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
  }
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t colon = path.find(':', pos);
    std::string dir = path.substr(pos, colon == std::string::npos ? std::string::npos : colon - pos);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string::npos) break;
    pos = colon + 1;
  }
  return std::nullopt;
}

// Whether the child heads a process group of its own, which a kill then ends whole.
bool leads_own_group(const CommandSpec& spec) { return spec.new_process_group && spec.join_process_group <= 0; }

std::map<std::string, std::string> build_env(const CommandSpec& spec) {
  std::map<std::string, std::string> env;
  if (!spec.clear_env) {
    for (char** e = environ; *e; ++e) {
      std::string kv(*e);
      auto eq = kv.find('=');
      if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
  }
  for (const auto& k : spec.env_remove) env.erase(k);
  for (const auto& [k, v] : spec.env) env[k] = v;
  return env;
}

}  // namespace

// The child of one run, for a kill from another thread: its pid is known from the
// fork until it has been reaped (a zombie keeps its pid, so the kill never reaches
// a stranger).
struct ChildWatch {
  std::mutex m;
  pid_t pid = 0;
  bool kill_requested = false;
  bool group = true;

  void kill_locked() {
    if (pid > 0) ::kill(group ? -pid : pid, SIGKILL);
  }
  void started(pid_t p) {
    std::lock_guard lk(m);
    pid = p;
    if (kill_requested) kill_locked();
  }
  void reaped() {
    std::lock_guard lk(m);
    pid = 0;
  }
  void kill() {
    std::lock_guard lk(m);
    kill_requested = true;
    kill_locked();
  }
};

namespace {

Result<CommandOutput, std::error_code> run_command_watched(const CommandSpec& spec, ChildWatch* watch);

}  // namespace

Result<CommandOutput, std::error_code> run_command_blocking(const CommandSpec& spec) {
  return run_command_watched(spec, nullptr);
}

namespace {

// Starts the command with only descriptors 0-2 set up for it. Standard
// input is a pipe with `stdin_data`, the worker's own with `inherit_stdin`, else
// /dev/null; standard output and error are pipes whose read ends come back.
struct StartedChild {
  pid_t pid = -1;
  UniqueFd out_r, err_r, in_w;
};

Result<StartedChild, std::error_code> start_child(const CommandSpec& spec) {
  if (spec.argv.empty()) return Err{std::make_error_code(std::errc::invalid_argument)};
  // Each string reaches the child as a C string: one holding a NUL would arrive cut
  // short, and a variable name holding "=" would set another variable, so the child
  // would get other arguments or variables than the ones asked for. Refused, never cut.
  auto holds_nul = [](const std::string& s) { return s.find('\0') != std::string::npos; };
  auto unusable_variable = [&](const auto& kv) {
    return kv.first.empty() || kv.first.find('=') != std::string::npos || holds_nul(kv.first) || holds_nul(kv.second);
  };
  if (std::any_of(spec.argv.begin(), spec.argv.end(), holds_nul) ||
      std::any_of(spec.env.begin(), spec.env.end(), unusable_variable)) {
    return Err{std::make_error_code(std::errc::invalid_argument)};
  }
  const auto env = build_env(spec);
  auto program = resolve_program(spec.argv[0], env);
  if (!program) return Err{std::make_error_code(std::errc::no_such_file_or_directory)};

  std::vector<std::string> env_strings;
  env_strings.reserve(env.size());
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> argv, envp;
  for (const auto& a : spec.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : env_strings) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  std::string cwd = spec.cwd ? spec.cwd->string() : std::string();

  int in_pipe[2] = {-1, -1}, out_pipe[2], err_pipe[2];
  UniqueFd out_r, out_w, err_r, err_w;
  if (spec.inherit_output) {
    // Copies above 2 of the worker's own streams, so the slots can be set in any order.
    int own_out = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
    if (own_out < 0) return Err{last_error()};
    out_w.reset(own_out);
    int own_err = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
    if (own_err < 0) return Err{last_error()};
    err_w.reset(own_err);
  } else {
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) return Err{last_error()};
    out_r.reset(out_pipe[0]);
    out_w.reset(out_pipe[1]);
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) return Err{last_error()};
    err_r.reset(err_pipe[0]);
    err_w.reset(err_pipe[1]);
  }
  UniqueFd in_r, in_w;
  if (spec.stdin_data || spec.stdin_pipe) {
    if (::pipe2(in_pipe, O_CLOEXEC) != 0) return Err{last_error()};
    in_r.reset(in_pipe[0]);
    in_w.reset(in_pipe[1]);
  } else if (spec.inherit_stdin) {
    int own = ::fcntl(0, F_DUPFD_CLOEXEC, 3);
    if (own < 0) own = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (own < 0) return Err{last_error()};
    in_r.reset(own);
  } else {
    int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (devnull < 0) return Err{last_error()};
    in_r.reset(devnull);
  }
  // The child's three streams are set in order: a source below 3 (a worker started
  // with a standard stream closed) is first moved above them, so that setting one
  // slot cannot clobber the source of another.
  for (UniqueFd* fd : {&in_r, &out_w, &err_w}) {
    if (fd->get() >= 3) continue;
    int moved = ::fcntl(fd->get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return Err{last_error()};
    fd->reset(moved);
  }

  // Started the way vfork starts a child: the worker's memory is shared until the
  // exec instead of copied, so the start costs the same however large the worker
  // is, and no scheduler thread meets copy-on-write faults afterwards. The C
  // library reports a failed exec (or chdir) as the start's error.
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (int e = ::posix_spawn_file_actions_init(&actions); e != 0) return Err{std::error_code(e, std::system_category())};
  if (int e = ::posix_spawnattr_init(&attr); e != 0) {
    ::posix_spawn_file_actions_destroy(&actions);
    return Err{std::error_code(e, std::system_category())};
  }
  int e = ::posix_spawn_file_actions_adddup2(&actions, in_r.get(), 0);
  if (e == 0) e = ::posix_spawn_file_actions_adddup2(&actions, out_w.get(), 1);
  if (e == 0) e = ::posix_spawn_file_actions_adddup2(&actions, err_w.get(), 2);
  // Every descriptor of the worker is close-on-exec already; this also keeps one
  // opened without the flag by a library from reaching the child.
  if (e == 0) e = ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (e == 0 && !cwd.empty()) e = ::posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  short flags = POSIX_SPAWN_SETSIGMASK;
  sigset_t held;
  sigemptyset(&held);
  for (int sig : spec.held_signals) sigaddset(&held, sig);
  if (e == 0) e = ::posix_spawnattr_setsigmask(&attr, &held);
  if (spec.join_process_group > 0 || spec.new_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    if (e == 0) e = ::posix_spawnattr_setpgroup(&attr, std::max(spec.join_process_group, 0));
  }
  if (e == 0) e = ::posix_spawnattr_setflags(&attr, flags);
  pid_t pid = -1;
  if (e == 0) e = ::posix_spawn(&pid, program->c_str(), &actions, &attr, argv.data(), envp.data());
  ::posix_spawnattr_destroy(&attr);
  ::posix_spawn_file_actions_destroy(&actions);
  if (e != 0) return Err{std::error_code(e, std::system_category())};
  out_w.reset();
  err_w.reset();
  in_r.reset();

  StartedChild c;
  c.pid = pid;
  c.out_r = std::move(out_r);
  c.err_r = std::move(err_r);
  c.in_w = std::move(in_w);
  return c;
}

Result<CommandOutput, std::error_code> run_command_watched(const CommandSpec& spec, ChildWatch* watch) {
  auto started = start_child(spec);
  if (!started) return Err{started.error()};
  const pid_t pid = started->pid;
  UniqueFd out_r = std::move(started->out_r), err_r = std::move(started->err_r), in_w = std::move(started->in_w);
  if (watch) {
    watch->group = leads_own_group(spec);
    watch->started(pid);
  }

  CommandOutput result;
  auto deadline = spec.timeout.count() > 0 ? std::optional(std::chrono::steady_clock::now() + spec.timeout)
                                           : std::nullopt;
  std::size_t in_off = 0;
  const std::string empty;
  const std::string& input = spec.stdin_data ? *spec.stdin_data : empty;
  if (in_w && input.empty()) in_w.reset();
  if (in_w) ::fcntl(in_w.get(), F_SETFL, O_NONBLOCK);
  char buf[65536];
  while (out_r || err_r) {
    pollfd fds[3];
    int nfds = 0;
    int idx_out = -1, idx_err = -1, idx_in = -1;
    if (out_r) { idx_out = nfds; fds[nfds++] = {out_r.get(), POLLIN, 0}; }
    if (err_r) { idx_err = nfds; fds[nfds++] = {err_r.get(), POLLIN, 0}; }
    if (in_w) { idx_in = nfds; fds[nfds++] = {in_w.get(), POLLOUT, 0}; }
    int wait_ms = -1;
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        result.timed_out = true;
        ::kill(leads_own_group(spec) ? -pid : pid, SIGKILL);
        break;
      }
      wait_ms = static_cast<int>(left.count());
    }
    int r = ::poll(fds, static_cast<nfds_t>(nfds), wait_ms);
    if (r < 0 && errno != EINTR) break;
    if (r <= 0) continue;
    auto drain = [&](int idx, UniqueFd& fd, std::string& sink) {
      if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
      ssize_t got = ::read(fd.get(), buf, sizeof buf);
      if (got < 0 && errno == EINTR) return;
      if (got <= 0) {
        fd.reset();
        return;
      }
      if (spec.keep_tail) {
        // The end of a long output is what tells how it went: keep a window of the
        // newest bytes, trimmed only once it holds a cap (or a read) more, so that
        // the trimming costs little per read.
        sink.append(buf, static_cast<std::size_t>(got));
        if (sink.size() > spec.output_cap + std::max(spec.output_cap, sizeof buf)) {
          sink.erase(0, sink.size() - spec.output_cap);
          result.truncated = true;
        }
        return;
      }
      std::size_t keep = std::min<std::size_t>(static_cast<std::size_t>(got), spec.output_cap - std::min(spec.output_cap, sink.size()));
      sink.append(buf, keep);
      if (keep < static_cast<std::size_t>(got)) result.truncated = true;
    };
    drain(idx_out, out_r, result.out);
    drain(idx_err, err_r, result.err);
    if (idx_in >= 0 && (fds[idx_in].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t w = ::write(in_w.get(), input.data() + in_off, input.size() - in_off);
      if (w > 0) in_off += static_cast<std::size_t>(w);
      if (w < 0 && errno != EAGAIN && errno != EINTR) in_w.reset();
      if (in_off >= input.size()) in_w.reset();
    }
  }
  in_w.reset();
  if (spec.keep_tail) {
    for (std::string* sink : {&result.out, &result.err}) {
      if (sink->size() > spec.output_cap) {
        sink->erase(0, sink->size() - spec.output_cap);
        result.truncated = true;
      }
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (watch) watch->reaped();
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.term_signal = WTERMSIG(status);
  }
  return result;
}

}  // namespace

Result<RunningChild, std::error_code> spawn_command(const CommandSpec& spec) {
  auto started = start_child(spec);
  if (!started) return Err{started.error()};
  RunningChild c;
  c.pid = started->pid;
  c.out = std::move(started->out_r);
  c.err = std::move(started->err_r);
  c.in = std::move(started->in_w);
  return c;
}

awaitable<Result<CommandOutput, std::error_code>> run_command_killed_on_abort(CommandSpec spec) {
  auto watch = std::make_shared<ChildWatch>();
  auto job = [spec = std::move(spec), watch] { return run_command_watched(spec, watch.get()); };
  using R = Result<CommandOutput, std::error_code>;
  auto init = [watch](auto handler, decltype(job) f) {
    using H = std::decay_t<decltype(handler)>;
    // An abort of the awaiting task kills the child; the job then sees its pipes
    // close, reaps it and completes as usual.
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) slot.assign([watch](asio::cancellation_type) { watch->kill(); });
    detail::submit_blocking(std::make_unique<detail::BlockingJobImpl<decltype(job), H>>(std::move(f), std::move(handler)));
  };
  auto value = co_await asio::async_initiate<decltype(use_awaitable), void(std::exception_ptr, std::optional<R>)>(
      init, use_awaitable, std::move(job));
  co_return std::move(*value);
}

// Not a coroutine itself: the command description moves into the job right away, so a caller's
// temporary spec may end before the command runs.
awaitable<Result<CommandOutput, std::error_code>> run_command(CommandSpec spec) {
  return blocking([spec = std::move(spec)] { return run_command_blocking(spec); });
}

std::string exit_status_text(const ProcessExitStatus& s) {
  if (s.exited_normally || s.signal == 0) return "exit status: " + std::to_string(s.code);
  const char* abbrev = ::sigabbrev_np(s.signal);
  std::string text = "signal: " + std::to_string(s.signal);
  if (abbrev) text += std::string(" (SIG") + abbrev + ")";
  if (s.core_dumped) text += " (core dumped)";
  return text;
}

Result<std::optional<ProcessExitStatus>, std::error_code> try_reap_child(int pid) {
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return Err{last_error()};
  if (r == 0) return std::optional<ProcessExitStatus>{};
  ProcessExitStatus s;
  if (WIFEXITED(status)) {
    s.exited_normally = true;
    s.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    s.signal = WTERMSIG(status);
    s.core_dumped = WCOREDUMP(status);
  }
  return std::optional<ProcessExitStatus>{s};
}

Result<std::optional<ProcessExitStatus>, std::error_code> ReapedChild::try_wait() {
  std::lock_guard lk(m_);
  if (reaped_) return reaped_;
  auto r = try_reap_child(pid_);
  if (!r) return Err{r.error()};
  reaped_ = *r;
  return reaped_;
}

}  // namespace gpuz
