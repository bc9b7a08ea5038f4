/*
 * Keeps engine processes in one shared table, notices when they exit, stops and restarts them by
 * process group, and mirrors the running ones to a state file from which a later worker ends what
 * an earlier one left behind. A start spawns the engine, fills its table entry, persists, restores
 * the route and metrics target and only then launches a watcher. A stop takes the entry out first,
 * so a watcher that looks meanwhile finds nothing and leaves. The table's lock covers short
 * sections and is let go before every await.
 */
#include "workloads/process/supervision.hpp"

#include "base/files.hpp"
#include "base/json_record.hpp"
#include "base/log.hpp"
#include "base/task.hpp"
#include "base/text/utf8.hpp"
#include "config.hpp"
#include "module/events.hpp"
#include "monitor/engine_metrics.hpp"
#include "workloads/engine_routes.hpp"
#include "workloads/workload_gpus.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace gpuz::workloads {

namespace fs = std::filesystem;
using ordered_json = nlohmann::ordered_json;

namespace {

constexpr std::string_view kSupervisionLog = "gpu_zorvane_worker::process_runtime";

std::string relative_state_path_error(const fs::path& dir_or_file) {
  return fmt::format("the runtime directory \"{}\" is not an absolute path; set GPUZ_RUNTIME_DIR to one",
                     dir_or_file.string());
}
// Between two looks at an engine that is being stopped.
constexpr auto kStopPoll = std::chrono::milliseconds(20);

// Persists run one at a time and never share the temporary file; taken before the
// table's lock.
std::mutex& process_state_lock() {
  static std::mutex m;
  return m;
}

ProcessRuntimeError io_error(std::string text) { return {ProcessRuntimeError::Kind::Io, std::move(text)}; }
ProcessRuntimeError encoding_error(std::string text) {
  return {ProcessRuntimeError::Kind::Encoding, std::move(text)};
}

// Writes the state through a temporary sibling, owner-only, and renames it over
// the file; a failed write or rename takes the temporary away again. Called with
// the state lock held.
Result<void, ProcessRuntimeError> write_state_locked(const fs::path& state_file, const std::string& bytes,
                                                     std::string_view what) {
  // A relative path would put the file wherever the worker happens to run.
  if (!state_file.is_absolute())
    return Err{io_error(fmt::format("write {}: {}", what, relative_state_path_error(state_file)))};
  std::error_code ec;
  fs::create_directories(state_file.parent_path(), ec);
  if (ec) return Err{io_error(fmt::format("create process state directory: {}", ec.message()))};
  // The temporary sits in the target's own directory because a rename cannot cross file systems;
  // the pid keeps two workers from writing to the same one.
  const fs::path temp = state_file.parent_path() / fmt::format("process-workloads.tmp-{}", ::getpid());
  auto fail = [&temp](std::string text) -> Result<void, ProcessRuntimeError> {
    ::unlink(temp.c_str());
    return Err{io_error(std::move(text))};
  };
  {
    // If this open fails, the function returns without unlinking, since whatever bears that name
    // was not opened here. The inner block closes the descriptor before the rename.
    auto fd = open_nofollow(temp, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (!fd) return Err{io_error(fmt::format("write {}: {}", what, fd.error().message()))};
    // The mode given to open applies only to a file it creates, so a temporary left by an earlier
    // run would keep its old permissions without this call.
    if (::fchmod(fd->get(), 0600) != 0) return fail(fmt::format("write {}: {}", what, last_error().message()));
    auto w = write_all_fd(fd->get(), bytes);
    if (!w) return fail(fmt::format("write {}: {}", what, w.error().message()));
  }
  if (::rename(temp.c_str(), state_file.c_str()) != 0)
    return fail(fmt::format("commit {}: {}", what, last_error().message()));
  return {};
}

// A record of the file still names the engine group it was written for: a
// leader that has gone leaves the group number unused (the kernel reuses no id
// while its group lives), a leader with another start time means the number now
// belongs to someone else.
bool group_still_ours(const PersistedProcess& w) {
  if (w.pgid <= 0) return false;
  // With no recorded start time there is nothing to compare, and the group number alone decides.
  if (!w.leader_start) return true;
  auto now = process_start_time(std::to_string(w.pgid));
  return !now || *now == *w.leader_start;
}

// Empty text means the file is accepted; other text completes the caller's "<path> is ..."
// message.
std::string why_untrusted(const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  if (st.st_uid != ::geteuid()) return "not owned by this user";
  if (st.st_mode & (S_IWGRP | S_IWOTH)) return "writable by group or others";
  return {};
}

// Polls until the child has ended, a wait fails or the deadline passes; without a deadline only
// the first two end it. The child is looked at before the clock, so an engine that exits just at
// the deadline is reported as exited. timed_out is true only when out was left untouched, which is
// how the stop knows it must use SIGKILL.
awaitable<void> wait_exit(EngineChild& child, ProcessExitStatus& out, std::optional<Clock::time_point> deadline,
                          bool& timed_out) {
  timed_out = false;
  for (;;) {
    auto r = child.try_wait();
    if (!r) {
      out = ProcessExitStatus{false, 0};
      co_return;
    }
    if (*r) {
      out = **r;
      co_return;
    }
    if (deadline && Clock::now() >= *deadline) {
      timed_out = true;
      co_return;
    }
    co_await sleep_for(kStopPoll);
  }
}

// Undoes the route and metrics target of an engine that no longer serves; start_process_workload
// enters both again.
void forget_workload(const std::string& id) {
  forget_workload_endpoints(id);
  remove_engine_metrics_target(id);
}

}  // namespace

// The single table of this process. Its entries are read and changed only with its mutex m held,
// because stops, starts, watchers and persists on the blocking pool all reach it.
ProcessWorkloadTable& process_workload_table() {
  static ProcessWorkloadTable t;
  return t;
}

// Handed out by mutable reference and read again at each use, so a changed value takes effect from
// the next poll or stop.
ProcessSupervisionTimings& process_supervision_timings() {
  static ProcessSupervisionTimings t;
  return t;
}

Result<fs::path, ProcessRuntimeError> process_state_path(const fs::path& runtime_dir) {
  if (!runtime_dir.is_absolute()) return Err{io_error(relative_state_path_error(runtime_dir))};
  return runtime_dir / "process-workloads.json";
}

// Gives the kernel's start time of a process, in clock ticks since boot, as text; "self" works as
// well as a number. Together with the pid it identifies one process even after the number is
// reused. Nothing is returned when the process is gone or the record is too short.
std::optional<std::string> process_start_time(const std::string& pid) {
  std::ifstream f("/proc/" + pid + "/stat");
  if (!f) return std::nullopt;
  std::stringstream ss;
  ss << f.rdbuf();
  const std::string stat = ss.str();
  // The command name stands in parentheses and may itself contain spaces or ")", so counting
  // begins after the last ") ". The first piece is then field 3, and the twentieth is field 22,
  // the start time.
  const auto close = stat.rfind(") ");
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(stat.substr(close + 2));
  std::string piece;
  for (int i = 0; i < 20; ++i) {
    if (!(rest >> piece)) return std::nullopt;
  }
  return piece;
}

// Identifies this run of the worker, computed once. A restarted worker can get the same pid, as
// often happens in a container, but its start time differs, so the reap can tell its own file from
// a predecessor's. The wall clock stands in when the start time cannot be read.
const std::string& supervisor_instance_token() {
  static const std::string token = [] {
    auto start = process_start_time("self");
    if (!start) {
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
      start = std::to_string(ns < 0 ? 0 : ns);
    }
    return fmt::format("{}:{}", ::getpid(), *start);
  }();
  return token;
}

std::string serialize_process_state(const PersistedProcessState& s) {
  ordered_json doc;
  doc["supervisor_pid"] = s.supervisor_pid;
  doc["supervisor_instance_token"] = s.supervisor_instance_token ? ordered_json(*s.supervisor_instance_token)
                                                                  : ordered_json(nullptr);
  ordered_json list = ordered_json::array();
  for (const auto& w : s.workloads) {
    ordered_json o;
    o["workload_id"] = w.workload_id;
    o["pgid"] = w.pgid;
    o["host"] = "127.0.0.1";
    o["port"] = w.port;
    o["engine"] = w.engine;
    o["engine_image"] = w.engine_image;
    o["gpu_ids"] = w.gpu_ids;
    // The key is left out when the time is unknown, and the parser reads a missing key and a null
    // alike.
    if (w.leader_start) o["leader_start_time"] = *w.leader_start;
    list.push_back(std::move(o));
  }
  doc["workloads"] = std::move(list);
  // By default dump throws on invalid UTF-8; replacing the bad bytes lets the other records still
  // be saved.
  return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Accepts the file as a whole or not at all: one bad record fails everything, so the reap never
// acts on part of a list. Missing keys and wrong types throw inside the JSON library and come back
// as error text through the catch below.
Result<PersistedProcessState, std::string> parse_process_state(std::string_view text) {
  try {
    auto parsed = json::parse(text);
    if (!parsed) return Err{std::move(parsed).error().message};
    const auto& doc = *parsed;
    if (!doc.is_object()) return Err{std::string("the state is not an object")};
    PersistedProcessState s;
    s.supervisor_pid = doc.at("supervisor_pid").get<std::uint32_t>();
    // The conversion above accepts other kinds of number too, so the type is checked separately:
    // -1 or 2.5 is refused here.
    if (!doc.at("supervisor_pid").is_number_unsigned()) return Err{std::string("supervisor_pid is not a pid")};
    if (auto it = doc.find("supervisor_instance_token"); it != doc.end() && !it->is_null())
      s.supervisor_instance_token = it->get<std::string>();
    for (const auto& o : doc.at("workloads")) {
      PersistedProcess w;
      w.workload_id = o.at("workload_id").get<std::string>();
      const auto& pgid = o.at("pgid");
      if (!pgid.is_number_integer()) return Err{std::string("pgid is not an integer")};
      const auto pg = pgid.get<std::int64_t>();
      // Checked at 64 bits before narrowing; 4294967297 would otherwise become group 1.
      if (pg < INT32_MIN || pg > INT32_MAX) return Err{std::string("pgid out of range")};
      w.pgid = static_cast<std::int32_t>(pg);
      // The value is not kept; the read only demands that the key exists and holds a string.
      o.at("host").get<std::string>();
      const auto port = o.at("port");
      if (!port.is_number_unsigned() || port.get<std::uint64_t>() > 65535) return Err{std::string("port out of range")};
      w.port = port.get<std::uint16_t>();
      w.engine = o.at("engine").get<std::string>();
      w.engine_image = o.at("engine_image").get<std::string>();
      if (auto g = o.find("gpu_ids"); g != o.end()) {
        for (const auto& id : *g) {
          if (!id.is_number_unsigned() || id.get<std::uint64_t>() > UINT32_MAX)
            return Err{std::string("gpu id out of range")};
          w.gpu_ids.push_back(id.get<std::uint32_t>());
        }
      }
      if (auto ls = o.find("leader_start_time"); ls != o.end() && !ls->is_null())
        w.leader_start = ls->get<std::string>();
      s.workloads.push_back(std::move(w));
    }
    return s;
  } catch (const nlohmann::json::exception& e) {
    return Err{std::string(e.what())};
  }
}

awaitable<Result<void, ProcessRuntimeError>> persist_process_state(fs::path state_file) {
  return blocking([state_file = std::move(state_file)]() -> Result<void, ProcessRuntimeError> {
    // Taken before the table is read, not just before the write. Otherwise an older snapshot could
    // be written after a newer one and bring a stopped engine back into the file.
    std::lock_guard state_lock(process_state_lock());
    PersistedProcessState s;
    s.supervisor_pid = static_cast<std::uint32_t>(::getpid());
    s.supervisor_instance_token = supervisor_instance_token();
    {
      auto& table = process_workload_table();
      std::lock_guard lk(table.m);
      for (const auto& [id, w] : table.entries) {
        // Stopped workloads have no group, and those kept in another state file belong to that
        // file's own persist.
        if (!w.pgid || w.state_file != state_file) continue;
        s.workloads.push_back(PersistedProcess{id, static_cast<std::int32_t>(*w.pgid), w.port, w.engine,
                                               w.engine_image, parse_gpu_list(w.spawn.gpus), w.leader_start});
      }
    }
    return write_state_locked(state_file, serialize_process_state(s), "process state");
  });
}

namespace {

// Replaces the records with an empty list under this worker's token, so a second reap by the same
// worker stops at the token comparison.
Result<void, ProcessRuntimeError> clear_state_file(const fs::path& path) {
  std::lock_guard state_lock(process_state_lock());
  PersistedProcessState cleared;
  cleared.supervisor_pid = static_cast<std::uint32_t>(::getpid());
  cleared.supervisor_instance_token = supervisor_instance_token();
  return write_state_locked(path, serialize_process_state(cleared), "cleared process state");
}

// Runs whole on the blocking pool: reading, the two signal passes with the pause
// between them and the cleared write.
Result<void, ProcessRuntimeError> reap_state_file(const fs::path& state_path) {
  auto read = [&state_path]() -> Result<std::optional<std::string>, ProcessRuntimeError> {
    const fs::path& path = state_path;
    // Without O_NONBLOCK, opening a FIFO placed at this path would hang before its type could be
    // checked.
    auto fd = open_nofollow(path, O_RDONLY | O_NONBLOCK);
    if (!fd) {
      // No file means that nothing was left behind, which is a success.
      if (fd.error() == std::errc::no_such_file_or_directory) return std::optional<std::string>{};
      return Err{io_error(fmt::format("read process state: {}", fd.error().message()))};
    }
    struct stat st {};
    // Examines the open descriptor rather than the path, so the file checked is the same one that
    // is read.
    if (::fstat(fd->get(), &st) != 0)
      return Err{io_error(fmt::format("read process state: {}", last_error().message()))};
    // The file decides which process groups get killed: only one this user alone
    // could have written is believed.
    if (auto why = why_untrusted(st); !why.empty())
      return Err{io_error(fmt::format("read process state: {} is {}; remove it", path.string(), why))};
    auto text = read_fd(fd->get());
    if (!text) return Err{io_error(fmt::format("read process state: {}", text.error().message()))};
    return std::optional<std::string>(std::move(text).value());
  }();
  if (!read) return Err{read.error()};
  if (!*read) return Result<void, ProcessRuntimeError>{};
  auto state = parse_process_state(**read);
  // An unreadable record ends the reap before any signal, and the file stays as it is.
  if (!state) return Err{encoding_error(fmt::format("parse process state: {}", state.error()))};
  // A matching token means this very run wrote the file, so the engines listed are its own live
  // ones and must not be killed.
  if (state->supervisor_instance_token && *state->supervisor_instance_token == supervisor_instance_token())
    return Result<void, ProcessRuntimeError>{};

  std::vector<const PersistedProcess*> ours;
  for (const auto& w : state->workloads) {
    if (group_still_ours(w)) {
      ours.push_back(&w);
    } else if (w.pgid > 0) {
      log::warn(kSupervisionLog, "recorded engine process group now belongs to another process; not signalled",
                {{"workload_id", w.workload_id}, {"pgid", std::to_string(w.pgid)}});
    }
  }
  // All groups get SIGTERM first and then share a single pause, so eight engines cost one delay,
  // not eight.
  for (const auto* w : ours) kill_process_group(w->pgid, SIGTERM);
  std::this_thread::sleep_for(process_supervision_timings().reap_kill_delay);
  for (const auto* w : ours) kill_process_group(w->pgid, SIGKILL);
  // Every recorded engine's GPUs count as held a while longer, killed or gone.
  for (const auto& w : state->workloads) {
    register_workload_gpus(w.workload_id, WorkloadKind::Process, w.gpu_ids);
    mark_workload_released(w.workload_id);
  }
  // A small file in the runtime directory, written once per connection.
  Result<void, ProcessRuntimeError> written = clear_state_file(state_path);
  return written;
}

}  // namespace

awaitable<Result<void, ProcessRuntimeError>> reap_stale_process_workloads(fs::path runtime_dir) {
  // Not a coroutine: the path crosses to the pool inside the call's own value.
  return blocking([runtime_dir = std::move(runtime_dir)]() -> Result<void, ProcessRuntimeError> {
    auto path = process_state_path(runtime_dir);
    if (!path) return Err{path.error()};
    return reap_state_file(*path);
  });
}

void kill_process_group(std::int64_t pgid, int signal) {
  // A negative argument to kill addresses a group. Zero would mean the worker's own group, and a
  // larger number would not survive the narrowing, so both are ignored.
  if (pgid <= 0 || pgid > INT32_MAX) return;
  ::kill(-static_cast<pid_t>(pgid), signal);
}

// Stops an engine and returns once its leader has ended or can no longer be waited for. With keep
// the entry goes back as stopped and can be started again; without it the workload is gone. An
// unknown id does nothing, and so does a second stop while the first is still waiting.
awaitable<void> stop_process_workload(std::string workload_id, bool keep) {
  auto& table = process_workload_table();
  std::optional<ProcessWorkload> taken;
  {
    std::lock_guard lk(table.m);
    auto it = table.entries.find(workload_id);
    if (it == table.entries.end()) co_return;
    // Moving the entry out gives this call sole ownership of it, so the waits below need no lock.
    // A start during that time reports the workload as not found.
    taken = std::move(it->second);
    table.entries.erase(it);
  }
  ProcessWorkload& w = *taken;
  mark_workload_released(workload_id);
  if (w.pgid) kill_process_group(*w.pgid, SIGTERM);
  if (w.child) {
    bool timed_out = false;
    co_await wait_exit(*w.child, w.exit_status, Clock::now() + process_supervision_timings().stop_grace, timed_out);
    if (timed_out) {
      if (w.pgid) kill_process_group(*w.pgid, SIGKILL);
      // No deadline this time, since SIGKILL cannot be caught or ignored by the engine.
      co_await wait_exit(*w.child, w.exit_status, std::nullopt, timed_out);
    }
  }
  // Whatever the engine started in its group outlives its leader otherwise.
  if (w.pgid) kill_process_group(*w.pgid, SIGKILL);
  w.child.reset();
  // Without a group number the persist below leaves this workload out, and no later call can
  // signal a number that has been reused.
  w.pgid.reset();
  w.leader_start.reset();
  forget_workload(workload_id);
  // Copied first, because w may be moved back into the table before the path is needed.
  const auto state_file = w.state_file;
  if (keep) {
    w.stopped = true;
    std::lock_guard lk(table.m);
    table.entries.insert_or_assign(workload_id, std::move(w));
  }
  if (state_file) {
    auto p = co_await persist_process_state(*state_file);
    if (!p)
      log::warn(kSupervisionLog, "could not persist stopped process workload",
                {{"error", p.error().message}, {"workload_id", workload_id}});
  }
}

namespace {

// Sleeps, then looks the workload up by id each round, holding no reference to the entry between
// rounds. It leaves when the entry is missing or is stopped without a child, and otherwise handles
// one exit and ends.
awaitable<void> process_exit_watcher(std::string workload_id, std::shared_ptr<const ModuleContext> ctx) {
  auto& table = process_workload_table();
  for (;;) {
    co_await sleep_for(process_supervision_timings().exit_poll);
    std::string name;
    std::optional<fs::path> state_file;
    {
      std::lock_guard lk(table.m);
      auto it = table.entries.find(workload_id);
      if (it == table.entries.end()) co_return;
      ProcessWorkload& w = it->second;
      ProcessExitStatus exit = w.exit_status;
      if (w.child) {
        auto r = w.child->try_wait();
        // A failed wait is treated like a running engine and tried again at the next poll; leaving
        // the block releases the lock before the sleep.
        if (!r || !*r) continue;
        exit = **r;
      }
      if (w.stopped) {
        if (!w.child) co_return;
        continue;
      }
      // The leader is gone, but processes it started may still run in its group and hold GPU
      // memory.
      if (w.pgid) kill_process_group(*w.pgid, SIGKILL);
      w.exit_status = exit;
      w.child.reset();
      w.pgid.reset();
      w.leader_start.reset();
      w.stopped = true;
      // Copied out under the lock, because the entry may be removed once the lock is released.
      name = w.name;
      state_file = w.state_file;
    }
    forget_workload(workload_id);
    mark_workload_released(workload_id);
    if (state_file) {
      auto p = co_await persist_process_state(*state_file);
      if (!p)
        log::warn(kSupervisionLog, "could not persist exited process workload",
                  {{"error", p.error().message}, {"workload_id", workload_id}});
    }
    // A requested stop ends the watcher earlier, so "died" reports an exit found by polling. The
    // event follows the persist, and a failed persist does not hold it back.
    if (ctx) emit_container_event(ctx->outbound, ContainerEvent{ctx->worker_id, "died", workload_id, name});
    co_return;
  }
}

}  // namespace

void start_process_supervision(std::string workload_id, std::shared_ptr<const ModuleContext> ctx) {
  spawn("process-exit-watcher", process_exit_watcher(std::move(workload_id), std::move(ctx)));
}

// Starts a workload again from the request kept in its table entry. The entry is copied under the
// lock, the engine is spawned without it, and the entry is then looked up afresh because a stop
// may have removed it in between.
awaitable<Result<void, ModuleError>> start_process_workload(std::string workload_id) {
  auto& table = process_workload_table();
  ProcessSpawnRequest req;
  std::shared_ptr<const ModuleContext> ctx;
  std::optional<fs::path> state_file;
  std::string engine, engine_image;
  std::uint16_t port = 0;
  {
    std::lock_guard lk(table.m);
    auto it = table.entries.find(workload_id);
    if (it == table.entries.end()) co_return Err{ModuleError::failed("process workload not found")};
    const ProcessWorkload& w = it->second;
    if (w.child) {
      auto r = w.child->try_wait();
      // An engine that still runs, or whose state cannot be read, makes the start succeed without
      // spawning a second one.
      if (!r || !*r) co_return Result<void, ModuleError>{};
    }
    req = w.spawn;
    ctx = w.context;
    state_file = w.state_file;
    engine = w.engine;
    engine_image = w.engine_image;
    port = w.port;
  }
  auto spawned = spawn_process_engine(req);
  if (!spawned) co_return Err{ModuleError::internal(spawned.error().message)};
  const int pid = spawned->child->pid();
  claim_process_gpus(workload_id, req.gpus);
  bool removed = false;
  {
    std::lock_guard lk(table.m);
    auto it = table.entries.find(workload_id);
    if (it == table.entries.end()) {
      removed = true;
    } else {
      ProcessWorkload& w = it->second;
      w.child = spawned->child;
      // The engine was spawned as leader of its own group, so its pid is also the group number.
      w.pgid = static_cast<std::uint32_t>(pid);
      // Saved with the group number so that a later reap can tell this leader from another process
      // that got the same pid.
      w.leader_start = process_start_time(std::to_string(pid));
      w.output = spawned->output;
      w.exit_status = ProcessExitStatus{};
      w.stopped = false;
    }
  }
  if (removed) {
    // Nothing could stop this engine once the start returns: end it here.
    kill_process_group(pid, SIGKILL);
    mark_workload_released(workload_id);
    ProcessExitStatus ignored;
    bool timed_out = false;
    // Collects the killed child's exit, but gives up after five seconds so the caller gets its
    // error either way.
    co_await wait_exit(*spawned->child, ignored, Clock::now() + std::chrono::seconds(5), timed_out);
    co_return Err{ModuleError::failed("process workload was removed")};
  }
  if (state_file) {
    auto p = co_await persist_process_state(*state_file);
    if (!p) co_return Err{ModuleError::internal(p.error().message)};
  }
  // A stop forgot the engine's gateway route; the restarted engine serves the
  // same port again.
  if (port != 0) record_engine_route(port, workload_id, "127.0.0.1");
  if (auto dialect = engine_metrics_dialect(engine, engine_image)) {
    register_engine_metrics_target(
        EngineMetricsTarget{workload_id, "127.0.0.1", parse_gpu_list(req.gpus), port, *dialect});
  } else {
    // An engine with no known metrics dialect must not keep a target registered under the same id.
    remove_engine_metrics_target(workload_id);
  }
  // Comes after the entry holds its child: a watcher that found it still stopped and childless
  // would leave at once.
  start_process_supervision(workload_id, std::move(ctx));
  co_return Result<void, ModuleError>{};
}

Result<void, ModuleError> check_process_engine_image(std::string_view image) {
  const auto baked = env_value("GPUZ_ENGINE_IMAGE_DIGEST");
  if (!baked || !is_valid_utf8(*baked) || trim_unicode_space(*baked).empty())
    return Err{ModuleError::unavailable("GPUZ_ENGINE_IMAGE_DIGEST is required for process runtime")};
  // Compared byte for byte and untrimmed; trimming above serves only to treat a blank value as
  // missing.
  if (*baked != image)
    return Err{ModuleError::unavailable(fmt::format("engine mismatch: baked={}, requested={}", *baked, image))};
  return {};
}

}  // namespace gpuz::workloads
