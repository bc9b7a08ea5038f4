#include "handover/takeover.hpp"

#include "base/log.hpp"
#include "base/sync.hpp"
#include "handover/prepare.hpp"
#include "handover/systemd.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <unistd.h>

namespace gpuz::handover {

namespace {

constexpr std::string_view kTakeoverLog = "gpu_zorvane_worker::handover";
constexpr int kTakeoverFailedExit = 70;

[[noreturn]] void exit_without_the_node(const WorkerError& e) {
  log::error(kTakeoverLog, "replacement could not acquire the node lock after old generation exit",
             {{"error", e.message()}});
  // The plain process exit, whatever the log filter let through: nothing else is
  // shut down first; standard streams are flushed.
  std::fflush(nullptr);
  std::_Exit(kTakeoverFailedExit);
}

}  // namespace

awaitable<void> run_handover_takeover(std::string lock_path, std::shared_ptr<NodeLockHolder> holder) {
  NodeLock taken;
  for (;;) {
    // Taking the lock writes and syncs the pid into the lock file: file work.
    auto lock = co_await blocking([&lock_path] { return acquire_node_lock(lock_path); });
    if (lock) {
      taken = std::move(lock).value();
      break;
    }
    if (lock.error().kind() != WorkerError::Kind::NodeLockBusy) exit_without_the_node(lock.error());
    co_await sleep_for(kTakeoverPollInterval);
  }
  std::optional<UniqueFd> fd;
  {
    std::lock_guard g(taken.holder->m);
    fd = std::move(taken.holder->fd);
    taken.holder->fd.reset();
  }
  {
    std::lock_guard g(holder->m);
    // Any descriptor it held before closes here; the lock now lives as long as the holder.
    holder->fd = std::move(fd);
  }

  auto main_pid = co_await transfer_systemd_main_pid_async(static_cast<std::uint32_t>(::getpid()));
  if (!main_pid) {
    log::error(kTakeoverLog, "replacement acquired the node lock but could not refresh systemd MainPID",
               {{"error", handover_error_text(main_pid.error())}});
  }
  auto completed = co_await blocking([] { return advance_replacement_handover(HandoverState::Complete); });
  if (!completed) {
    log::error(kTakeoverLog, "replacement owns the node lock but could not complete its handover record",
               {{"error", handover_error_text(completed.error())}});
    co_return;
  }
  set_handover_finished();
}

}  // namespace gpuz::handover
