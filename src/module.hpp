// The command module framework: the interface every command module implements,
// the per-session context handed to the modules, the error a handler returns and
// the ordered registry the router walks.
//
// Every module is `modules/<name>.{hpp,cpp}` in namespace `gpuz::modules`, its
// handlers and own state in `modules/<name>/`. A module builds on the libraries
// below it (`cache/`, `fetch/`, `workloads/`, ...) and never on another module.
#pragma once

#include "base/result.hpp"
#include "base/sync.hpp"
#include "base/task.hpp"
#include "base/task_group.hpp"
#include "config.hpp"
#include "module/envelope.hpp"
#include "module/outbound.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace gpuz {

namespace gpu {
class AsyncGpuBackend;  // the process-wide GPU backend for coroutines (src/gpu/)
}

// The availability line of one module.
struct ModuleStatus {
  std::string_view name;
  bool available = false;
  std::string detail;
};

// The failure of a command handler; `display()` is what the controller receives.
class ModuleError {
 public:
  enum class Kind { Unavailable, BadPayload, Failed, Internal };

  static ModuleError unavailable(std::string t) { return ModuleError(Kind::Unavailable, std::move(t)); }
  static ModuleError bad_payload(std::string t) { return ModuleError(Kind::BadPayload, std::move(t)); }
  static ModuleError failed(std::string t) { return ModuleError(Kind::Failed, std::move(t)); }
  // `code` is the worker's error-kind number; it stays inside the worker (the
  // benchmarks pick their operator text by it) and is shown nowhere.
  static ModuleError internal(std::string t, std::uint8_t code = 0) {
    ModuleError e(Kind::Internal, std::move(t));
    e.code_ = code;
    return e;
  }
  // The answer of a handler asked for a command outside its own list.
  static ModuleError owns_no_command(std::string_view module, std::string_view command);

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  // The error-kind code of an Internal error; 0 for the other kinds.
  std::uint8_t code() const { return code_; }
  std::string display() const;

 private:
  ModuleError(Kind k, std::string t) : kind_(k), text_(std::move(t)) {}
  Kind kind_;
  std::string text_;
  std::uint8_t code_ = 0;
};

using ModuleResult = Result<Json, ModuleError>;

// One record per controller session, built right after the WebSocket is connected
// and never changed afterwards. It holds no controller address, Docker client or LED
// handle: modules that need such things hold them themselves.
struct ModuleContext {
  std::string worker_id;  // the `nodeId` of every event the modules send
  WorkerConfig config;  // with the node's paths (`config.paths`)
  Clock::time_point session_started;
  // Absent when the session has no GPU backend. Every operation runs on the blocking
  // pool, so a module awaits it and never wraps the blocking backend itself.
  std::shared_ptr<const gpu::AsyncGpuBackend> gpu;
  OutboundSender outbound;  // the only way a module talks to the controller
  // Raising it ends the session, which then reconnects. A raise while nobody waits
  // is kept for the session's next wait.
  std::shared_ptr<Signal> reconnect;
  // The session's group: work a module runs beside its commands (its background
  // tasks, work that outlives one command) is spawned here, and the session closes
  // it after the modules' shutdown.
  std::shared_ptr<TaskGroup> tasks;
  // The controller link's group, which outlives every session: work that must go
  // on after the session that started it has closed (the exit that follows an
  // update's reply, a handover's driver) is spawned here. Absent outside a link
  // (a session run on its own); such work then falls back to `tasks`.
  std::shared_ptr<TaskGroup> lingering;
  // The delivery of the answer to the command being handled: set in the copy of
  // the session's context that the routing hands one command's handler, absent
  // everywhere else. Work that must not outrun the answer (the exit that follows
  // an update) waits on it.
  std::shared_ptr<DeliveryWatch> reply;
};

// A shared copy for work that outlives its command: texts, paths and the
// configuration are copied; the GPU backend, the queue, the reconnect signal and
// the session's and the link's groups are shared with the source.
std::shared_ptr<const ModuleContext> clone_module_context(const ModuleContext& ctx);

// One command module. All operations take the object by shared reference: one
// object serves many command tasks and its own background tasks at once, so what it
// changes lives behind its own locks.
class Module {
 public:
  virtual ~Module() = default;

  // The module's snake_case name.
  virtual std::string_view name() const = 0;
  // The exact command names the module answers.
  virtual std::span<const std::string_view> commands() const = 0;
  // Carries out one command of the module's own list. The future may be dropped at
  // any wait when the session ends; work that must outlive it goes to a task of its
  // own with `clone_module_context`.
  virtual awaitable<ModuleResult> handle(std::string_view command, Json payload, const ModuleContext& ctx) const = 0;
  // Spawns the module's background tasks for this session into the session's group
  // (`ctx->tasks`); must not wait. The session aborts and joins them when it ends,
  // after `shutdown`.
  virtual void start(std::shared_ptr<const ModuleContext> ctx) const {}
  // Availability on this node, from the module's own state and small local reads
  // (files, the GPU library); called on the blocking pool.
  virtual ModuleStatus status(const ModuleContext& ctx) const = 0;
  // Stops the module's in-flight work when the session ends.
  virtual awaitable<void> shutdown() const { co_return; }
  // Extra members for the module's entry in the host status.
  virtual std::optional<Json> report(const ModuleContext& ctx) const { return std::nullopt; }
};

// The sixteen modules, in registration order.
inline constexpr std::array<std::string_view, 16> kModuleOrder = {
    "discovery_relay", "monitor", "gpu_reintegration", "model_transfer", "docker",     "hwctl",
    "pcie",            "led",     "host",              "model_import",   "registry",   "appcontainer",
    "apps",            "selfupdate", "staging",        "bench",
};

inline constexpr std::string_view kHostStatusCommand = "cmd:host_status";

// The read-only list of the session's modules in registration order.
class ModuleRegistry {
 public:
  // Refuses (std::logic_error) a module whose name is not one of the sixteen, a
  // module out of registration order or registered twice, a command listed by two
  // modules, and a module that lists "cmd:host_status".
  explicit ModuleRegistry(std::vector<std::shared_ptr<const Module>> modules);

  const std::vector<std::shared_ptr<const Module>>& modules() const { return modules_; }
  // The module whose list holds exactly this command, or null.
  const Module* find(std::string_view command) const;

 private:
  std::vector<std::shared_ptr<const Module>> modules_;
};

}  // namespace gpuz
