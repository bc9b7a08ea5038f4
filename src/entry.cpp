#include "entry.hpp"

#include "base/descriptors.hpp"
#include "base/log.hpp"
#include "base/running_tasks.hpp"
#include "base/runtime_stop.hpp"
#include "base/with_task_group.hpp"
#include "node/build_info.hpp"
#include "config.hpp"
#include "handover/claim.hpp"
#include "handover/takeover.hpp"
#include "selfupdate/handover_mode.hpp"
#include "selfupdate/marker.hpp"
#include "node_lock.hpp"
#include "node_lock/pending_pid.hpp"
#include "entry/shutdown_signals.hpp"
#include "entry/startup_checks.hpp"
#include "entry/worker.hpp"

#include <cstdio>
#include <iostream>

#include <unistd.h>

namespace gpuz {

namespace {

constexpr std::string_view kEntryLog = "gpu_zorvane_worker";
// How long the end of the process waits for a scheduler thread to leave the handler
// it is in; handlers never block, so only a thread starved of CPU takes long.
constexpr auto kSchedulerStopLimit = std::chrono::seconds(5);

void write_out(int fd, const std::string& s) { (void)write_all_fd(fd, s); }

// The descriptor limit as the process's first step left it, told once the log is there.
std::optional<Result<DescriptorLimit, std::error_code>>& descriptor_limit_at_start() {
  static std::optional<Result<DescriptorLimit, std::error_code>> limit;
  return limit;
}

void log_descriptor_limit() {
  const auto& limit = descriptor_limit_at_start();
  if (!limit) return;
  if (!*limit) {
    log::warn(kEntryLog, "could not raise the limit of open descriptors to its hard limit",
              {{"error", limit->error().message()}});
  } else if ((*limit)->before != (*limit)->now) {
    log::info(kEntryLog, "raised the limit of open descriptors to its hard limit",
              {{"from", (*limit)->before}, {"to", (*limit)->now}});
  }
}

}  // namespace

std::optional<std::string> flag_value(const Args& args, std::string_view name) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const auto& a = args[i];
    if (a == name) {
      if (i + 1 < args.size()) return args[i + 1];
      return std::nullopt;
    }
    if (a.size() > name.size() && a.compare(0, name.size(), name) == 0 && a[name.size()] == '=') {
      return a.substr(name.size() + 1);
    }
  }
  return std::nullopt;
}

bool has_flag(const Args& args, std::string_view name) {
  for (const auto& a : args)
    if (a == name) return true;
  return false;
}

namespace {

awaitable<WorkerResult<void>> run_guarded_worker(std::string lock_path, TaskGroup& probation,
                                                 ShutdownSignals& signals) {
  auto guard = co_await gpuz::selfupdate::guard_crash_loop(gpuz::selfupdate::GuardedStart::Daemon, std::move(lock_path), probation);
  if (!guard.proceed) co_return Err{WorkerError::crash_loop_rolled_back()};
  co_return co_await run_worker(signals);
}

awaitable<WorkerResult<void>> run_daemon_with(ShutdownSignals& signals) {
  // All three live until the worker returns: the lock, and the group of what runs
  // beside the worker (the takeover of a replacement, the update's probation).
  const std::optional<handover::HandoverEnv> handover_env = handover::read_handover_env();
  const std::string lock_path = node_lock_path();
  NodeLock held;
  TaskGroup beside;
  name_task_group(beside, "daemon");
  auto lock = acquire_node_lock(lock_path);
  if (lock) {
    if (handover_env) {
      // A replacement must find its predecessor alive and holding the lock; the lock
      // taken here goes again as this returns.
      co_return Err{WorkerError::node_lock(lock_path, "handover replacement started without a live lock holder")};
    }
    held = std::move(lock).value();
    if (held.holder->pid_pending) {
      // The lock folder was full: the lock holds the node, and the pid follows once
      // there is room.
      beside.spawn("node lock pid", write_node_lock_pid_once_room(lock_path, held.holder));
    }
  } else if (lock.error().kind() == WorkerError::Kind::NodeLockBusy && handover_env) {
    // Hashing the executable is file work: off the scheduler.
    auto info = co_await blocking([] { return collect_build_info(); });
    if (!info) co_return Err{std::move(info).error()};
    // The claim may wait on the old generation's state lock: keep it off the scheduler.
    auto claimed = co_await blocking([&] {
      return handover::claim_handover(read_node_paths().runtime_dir, *handover_env, info->artifactSha256);
    });
    if (!claimed) co_return Err{handover::box_handover_error(lock_path, claimed.error())};
    // The node is ours by the claim; the holder stays empty until the old generation
    // lets the lock go and the takeover puts the descriptor in.
    held = NodeLock{lock_path, std::make_shared<NodeLockHolder>()};
    beside.spawn("handover takeover",
                 handover::run_handover_takeover(lock_path, held.holder, selfupdate::node_abort_rollback()));
  } else {
    co_return Err{std::move(lock).error()};
  }
  // What runs beside the worker ends with it, however the worker ends.
  co_return co_await with_task_group(beside, run_guarded_worker(lock_path, beside, signals));
}

}  // namespace

awaitable<WorkerResult<void>> run_daemon(const Args&) {
  // The stop signals (SIGTERM, SIGINT, SIGHUP) are the daemon's from its first step
  // to its last: one that comes while it starts, or again while it stops, never
  // ends it halfway.
  auto signals = ShutdownSignals::catch_now(co_await asio::this_coro::executor);
  log_descriptor_limit();
  std::optional<WorkerResult<void>> result;
  std::exception_ptr escaped;
  try {
    result.emplace(co_await run_daemon_with(*signals));
  } catch (...) {
    escaped = std::current_exception();
  }
  co_await signals->close();
  if (escaped) std::rethrow_exception(escaped);
  co_return std::move(*result);
}

namespace {

void init_logging_from_settings() {
  static const RuntimeSettings settings = read_runtime_settings();
  log::init_logging(settings.log_filter ? settings.log_filter->c_str() : nullptr,
                    settings.log_format ? settings.log_format->c_str() : nullptr);
}

// The runtime's own settings that fell back (the scheduler's thread count was taken
// before the log existed), named once the log is there.
void log_runtime_setting_fallbacks() {
  log_setting_fallbacks(runtime_setting_fallbacks(read_runtime_settings(), scheduler_thread_count(nullptr)));
}

}  // namespace

awaitable<ProcessEnd> worker_main(Args args) {
  if (has_flag(args, "--build-info")) {
    auto info = co_await blocking([] { return collect_build_info(); });
    if (!info) {
      init_logging_from_settings();
      // The reason goes last, whatever the log filter, as for every failed command.
      co_return ProcessEnd{1, fmt::format("cannot inspect the running executable: {}", info.error().message())};
    }
    write_out(1, write_build_info_json(*info) + "\n");
    co_return ProcessEnd{0};
  }
  if (has_flag(args, "--version") || has_flag(args, "-V")) {
    write_out(1, fmt::format("gpu-zorvane-worker {}\n", build::kBuildId));
    co_return ProcessEnd{0};
  }
  init_logging_from_settings();
  log_runtime_setting_fallbacks();
  for (const auto& a : args) {
    if (a == "--insecure" || a == "--no-verify" || a == "--allow-plaintext") {
      co_return ProcessEnd{1, fmt::format("refused: {} does not exist. The worker\u2194controller channel is always "
                                          "wss+mTLS with an SPKI-pinned CA \u2014 there is no degraded mode.",
                                          a)};
    }
  }
  std::string sub = args.empty() ? "run" : args.front();
  WorkerResult<void> result;
  if (sub == "run") {
    result = co_await run_daemon(args);
  } else if (sub == "enroll") {
    result = co_await run_enroll_subcommand(args);
  } else if (sub == "apply") {
    result = co_await run_apply_subcommand(args);
  } else if (sub == "install-manifest") {
    result = co_await run_install_manifest_subcommand(args);
  } else {
    co_return ProcessEnd{1, fmt::format("unknown subcommand '{}' (expected: enroll | apply | install-manifest | run)", sub)};
  }
  if (!result) {
    // The guard has logged the rollback; nothing else is printed.
    if (result.error().kind() == WorkerError::Kind::CrashLoopRolledBack) {
      co_return ProcessEnd{exit_code_for(result.error())};
    }
    co_return ProcessEnd{exit_code_for(result.error()), result.error().message()};
  }
  co_return ProcessEnd{0};
}

int run_async_main(int argc, char** argv) {
  // First of all, before any thread starts (each inherits it): a reason or a log
  // line whose reader went fails quietly, and the status stays the command's own.
  hold_pipe_signal_for_good();
  // The listeners hold a descriptor per connection and more: a node started by
  // hand (a soft limit of 1 024 is common) gets the room its service unit gives.
  descriptor_limit_at_start() = raise_descriptor_limit();
  Args args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  try {
    // The scheduler starts with the configured thread count before any task runs.
    const RuntimeSettings settings = read_runtime_settings();
    start_scheduler(scheduler_thread_count(settings.worker_threads ? settings.worker_threads->c_str() : nullptr));
  } catch (const std::exception& e) {
    // Without its threads the process can do nothing at all (a thread limit, say).
    write_out(2, fmt::format("Failed building the Runtime: {}\n", e.what()));
    return 1;
  }
  ProcessEnd end{1};
  try {
    end = block_on(worker_main(std::move(args)));
  } catch (const std::exception& e) {
    end.last_words = e.what();
  }
  // The exit that follows runs the static destructors and the libraries' own exit
  // handlers (the TLS library frees its tables there): no handler of the scheduler
  // may run beside it, releasing a connection's last objects after their library
  // has gone. A thread still in a handler after the limit is left to the exit.
  if (!stop_scheduler(kSchedulerStopLimit)) {
    log::warn(kEntryLog, "a scheduler thread was still busy at exit");
  }
  // The reason the command failed goes last, after every line of its threads.
  if (end.last_words) write_final_error(*end.last_words, end.code);
  return end.code;
}

}  // namespace gpuz
