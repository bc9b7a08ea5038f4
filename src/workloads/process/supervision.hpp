// Supervision of engine processes: the table of the workloads this worker
// started, the state file that lets the next worker process kill what this one
// left running, stop, start and the exit watcher.
#pragma once

#include "base/sync.hpp"
#include "module.hpp"
#include "workloads/process/spawn.hpp"

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace gpuz::workloads {

struct ProcessWorkload {
  std::shared_ptr<EngineChild> child;  // absent once the exit was collected or the workload stopped
  ProcessSpawnRequest spawn;
  std::string name;
  std::string engine;
  std::string engine_image;
  std::optional<std::filesystem::path> state_file;
  std::optional<std::uint32_t> pgid;           // absent while no process runs
  std::optional<std::string> leader_start;     // start time of the group leader, from /proc
  ProcessExitStatus exit_status;
  std::shared_ptr<OutputRing> output = std::make_shared<OutputRing>();
  std::shared_ptr<const ModuleContext> context;  // its queue carries the "died" event
  std::uint16_t port = 0;
  bool stopped = false;
};

// The process-wide table. Its lock is held only for look-ups, changes, exit
// questions that do not wait and signals; never across a wait or a file write.
struct ProcessWorkloadTable {
  std::mutex m;
  std::map<std::string, ProcessWorkload> entries;
};
ProcessWorkloadTable& process_workload_table();

// The waits of supervision; tests shorten them.
struct ProcessSupervisionTimings {
  Clock::duration stop_grace = std::chrono::seconds(30);
  Clock::duration exit_poll = std::chrono::milliseconds(250);
  Clock::duration reap_kill_delay = std::chrono::milliseconds(500);
};
ProcessSupervisionTimings& process_supervision_timings();

// The state file of a runtime directory; only an absolute directory has one.
Result<std::filesystem::path, ProcessRuntimeError> process_state_path(const std::filesystem::path& runtime_dir);
// "{pid}:{start time}" of this worker process; fixed for its lifetime.
const std::string& supervisor_instance_token();
// Field 22 of /proc/{pid}/stat (the start time), or nothing.
std::optional<std::string> process_start_time(const std::string& pid);

// One record of the state file, and the file itself.
struct PersistedProcess {
  std::string workload_id;
  std::int32_t pgid = 0;
  std::uint16_t port = 0;
  std::string engine;
  std::string engine_image;
  std::vector<std::uint32_t> gpu_ids;
  std::optional<std::string> leader_start;
};
struct PersistedProcessState {
  std::uint32_t supervisor_pid = 0;
  std::optional<std::string> supervisor_instance_token;
  std::vector<PersistedProcess> workloads;
};
std::string serialize_process_state(const PersistedProcessState& s);
Result<PersistedProcessState, std::string> parse_process_state(std::string_view text);

// Writes the running workloads recorded against `state_file` (temporary sibling,
// then rename, under the state lock).
awaitable<Result<void, ProcessRuntimeError>> persist_process_state(std::filesystem::path state_file);
// Kills the engine groups another worker process recorded in the runtime
// directory's state file and clears it.
awaitable<Result<void, ProcessRuntimeError>> reap_stale_process_workloads(std::filesystem::path runtime_dir);

// Signals a process group; ids of 0 or below are never signalled.
void kill_process_group(std::int64_t pgid, int signal);

// Never fails; an unknown id does nothing.
awaitable<void> stop_process_workload(std::string workload_id, bool keep);
// Failed "process workload not found" / "process workload was removed", or the
// runtime's own error as an internal one.
awaitable<Result<void, ModuleError>> start_process_workload(std::string workload_id);
void start_process_supervision(std::string workload_id, std::shared_ptr<const ModuleContext> ctx);

// The node's baked engine image must be the requested one.
Result<void, ModuleError> check_process_engine_image(std::string_view image);

}  // namespace gpuz::workloads
