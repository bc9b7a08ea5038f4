#include "modules/docker/process_branch.hpp"

#include "base/text/utf8.hpp"
#include "config.hpp"
#include "modules/docker/launch.hpp"
#include "workloads/process/supervision.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <sstream>

namespace gpuz::modules::docker {

namespace {

using namespace gpuz::workloads;

constexpr auto kWaitPoll = std::chrono::milliseconds(250);
constexpr std::uint64_t kDefaultWaitMs = 600000;

Result<std::string, ModuleError> required_container_id(const Json& payload) {
  if (payload.is_object()) {
    auto it = payload.find("containerId");
    if (it != payload.end() && it->is_string()) return it->get<std::string>();
  }
  return Err{ModuleError::bad_payload("containerId is required")};
}

// A JSON integer that is not negative, however the value was built.
std::optional<std::uint64_t> unsigned_value(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  std::istringstream in{std::string(text)};
  for (std::string w; in >> w;) out.push_back(std::move(w));
  return out;
}

// The state file's path as text: a path object held in a coroutine frame across
// an early return was seen destroyed twice by the compiler.
Result<std::string, ModuleError> state_file_of(const ModuleContext& ctx) {
  auto path = process_state_path(ctx.config.paths.runtime_dir);
  if (!path) return Err{ModuleError::unavailable(path.error().message)};
  return path->string();
}

awaitable<ModuleResult> process_launch(const Json& payload, const ModuleContext& ctx) {
  const Json* image = payload.is_object() && payload.contains("image") ? &payload["image"] : nullptr;
  if (!image || !image->is_string()) co_return Err{ModuleError::bad_payload("image is required")};
  const std::string image_text = image->get<std::string>();
  if (auto ok = check_process_engine_image(image_text); !ok) co_return Err{ok.error()};
  const auto command_env = env_value("GPUZ_PROCESS_ENGINE_COMMAND");
  const std::string_view command_text =
      command_env && is_valid_utf8(*command_env) ? trim_unicode_space(*command_env) : std::string_view();
  if (command_text.empty())
    co_return Err{ModuleError::unavailable("GPUZ_PROCESS_ENGINE_COMMAND is required for process runtime")};
  // Known before an engine runs: without a state file no later worker could
  // kill what this one starts.
  auto state_file = state_file_of(ctx);
  if (!state_file) co_return Err{state_file.error()};
  auto argv = words(command_text);
  if (argv.empty()) co_return Err{ModuleError::bad_payload("process command is empty")};

  ProcessSpawnRequest req;
  req.program = argv.front();
  req.args.assign(argv.begin() + 1, argv.end());
  if (auto it = payload.find("command"); it != payload.end() && it->is_string()) {
    for (auto& w : words(it->get<std::string>())) req.args.push_back(std::move(w));
  }
  if (auto it = payload.find("env"); it != payload.end() && it->is_object()) {
    for (const auto& [k, v] : it->items())
      if (v.is_string()) req.env.emplace_back(k, v.get<std::string>());
  }
  std::vector<std::int64_t> gpu_ids;
  if (auto it = payload.find("gpuIds"); it != payload.end() && it->is_array()) {
    for (const auto& g : *it) {
      if (g.is_number_integer() && (g.is_number_unsigned() ? g.get<std::uint64_t>() <= INT64_MAX : true))
        gpu_ids.push_back(g.get<std::int64_t>());
    }
  }
  if (auto problem = launch_inputs_problem(req.args, req.env)) co_return Err{ModuleError::bad_payload(*problem)};
  req.gpus = gpu_list_text(gpu_ids);
  std::string name = "engine";
  if (auto it = payload.find("name"); it != payload.end() && it->is_string()) name = it->get<std::string>();
  std::uint16_t port = 0;
  if (auto it = payload.find("port"); it != payload.end()) {
    if (auto v = unsigned_value(*it); v && *v <= 65535) port = static_cast<std::uint16_t>(*v);
  }

  auto spawned = spawn_process_engine(req);
  if (!spawned) co_return Err{ModuleError::failed(spawned.error().message)};
  const int pid = spawned->child->pid();
  const std::string id = fmt::format("process-{}-{}", name, pid > 0 ? pid : 0);
  claim_process_gpus(id, req.gpus);
  auto shared_ctx = clone_module_context(ctx);
  {
    ProcessWorkload w;
    w.child = spawned->child;
    w.spawn = req;
    w.name = name;
    w.engine = name;
    w.engine_image = image_text;
    w.state_file = std::filesystem::path(*state_file);
    w.pgid = static_cast<std::uint32_t>(pid);
    w.leader_start = process_start_time(std::to_string(pid));
    w.output = spawned->output;
    w.context = shared_ctx;
    w.port = port;
    auto& table = process_workload_table();
    std::lock_guard lk(table.m);
    table.entries.insert_or_assign(id, std::move(w));
  }
  auto persisted = co_await persist_process_state(std::filesystem::path(*state_file));
  if (!persisted) {
    co_await stop_process_workload(id, false);
    co_return Err{ModuleError::failed(persisted.error().message)};
  }
  start_process_supervision(id, shared_ctx);
  co_return Json(id);
}

bool workload_running(const std::string& id) {
  auto& table = process_workload_table();
  std::lock_guard lk(table.m);
  auto it = table.entries.find(id);
  if (it == table.entries.end() || !it->second.child) return false;
  auto r = it->second.child->try_wait();
  return !r || !*r;
}

// The exit, once there is one: the code, or null for a signal or an unknown id.
std::optional<Json> workload_exit(const std::string& id) {
  auto& table = process_workload_table();
  std::lock_guard lk(table.m);
  auto it = table.entries.find(id);
  if (it == table.entries.end()) return Json(nullptr);
  ProcessWorkload& w = it->second;
  if (w.child) {
    auto r = w.child->try_wait();
    if (!r || !*r) return std::nullopt;
    w.exit_status = **r;
    w.child.reset();
  }
  return w.exit_status.exited_normally ? Json(w.exit_status.code) : Json(nullptr);
}

}  // namespace

awaitable<ModuleResult> run_process_docker_command(const std::string& command, const Json& payload,
                                                   const ModuleContext& ctx) {
  if (command == "cmd:docker_launch") co_return co_await process_launch(payload, ctx);
  auto id = required_container_id(payload);
  if (!id) co_return Err{id.error()};
  if (command == "cmd:docker_stop" || command == "cmd:docker_remove") {
    co_await stop_process_workload(*id, command == "cmd:docker_stop");
    co_return Json(nullptr);
  }
  if (command == "cmd:docker_start" || command == "cmd:docker_restart") {
    if (command == "cmd:docker_restart") co_await stop_process_workload(*id, true);
    auto started = co_await start_process_workload(*id);
    if (!started) co_return Err{started.error()};
    co_return Json(nullptr);
  }
  if (command == "cmd:docker_inspect") {
    Json reply = Json::object();
    reply["id"] = *id;
    reply["state"] = Json{{"running", workload_running(*id)}};
    co_return reply;
  }
  if (command == "cmd:docker_logs") {
    std::shared_ptr<OutputRing> ring;
    {
      auto& table = process_workload_table();
      std::lock_guard lk(table.m);
      if (auto it = table.entries.find(*id); it != table.entries.end()) ring = it->second.output;
    }
    co_return Json(ring ? read_output_ring(*ring) : std::string());
  }
  if (command == "cmd:docker_wait_exit") {
    std::uint64_t timeout_ms = kDefaultWaitMs;
    if (auto it = payload.find("timeoutMs"); it != payload.end()) timeout_ms = unsigned_value(*it).value_or(timeout_ms);
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      if (auto code = workload_exit(*id)) {
        Json reply = Json::object();
        reply["statusCode"] = *code;
        co_return reply;
      }
      if (Clock::now() >= deadline) co_return Err{ModuleError::failed("process wait timed out")};
      co_await sleep_for(kWaitPoll);
    }
  }
  co_return Err{ModuleError::unavailable(fmt::format("process runtime has no equivalent for {}", command))};
}

}  // namespace gpuz::modules::docker
