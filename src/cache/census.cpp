/*
 * Collects one text per running workload, from Docker containers or from the process table, and
 * searches those texts for a model's name. Each text is the command line followed by the
 * environment, joined with spaces, so both sources can be searched the same way. A container that
 * cannot be read turns the whole census into an error, because a partial list would make a model
 * in use look unused.
 */
#include "cache/census.hpp"

#include "workloads/docker_session.hpp"
#include "workloads/engines.hpp"
#include "cache/repo_id.hpp"
#include "cache/events.hpp"
#include "workloads/process/supervision.hpp"

#include <fmt/format.h>

#include <mutex>

namespace gpuz::cache {

namespace {

// A missing or non-array key gives an empty text, and entries that are not strings are skipped:
// ["--model", 7, "a/b"] becomes "--model a/b".
std::string joined_strings(const Json& config, const char* key) {
  std::string out;
  auto it = config.find(key);
  if (it == config.end() || !it->is_array()) return out;
  bool first = true;
  for (const auto& w : *it) {
    if (!w.is_string()) continue;
    if (!first) out.push_back(' ');
    out += w.get_ref<const std::string&>();
    first = false;
  }
  return out;
}

bool has_entries(const Json& config, const char* key) {
  auto it = config.find(key);
  return it != config.end() && it->is_array() && !it->empty();
}

}  // namespace

awaitable<Result<WorkloadCensus, std::string>> managed_container_census(const DockerClient& client) {
  using R = Result<WorkloadCensus, std::string>;
  auto list = co_await client.list_containers(ContainerListOptions{});
  if (!list) co_return R(Err{fmt::format("cannot list running containers: {}", list.error())});
  WorkloadCensus out;
  for (const auto& c : *list) {
    if (!workloads::is_managed_engine_container(c)) continue;
    const std::string id(c.id());
    if (id.empty()) co_return R(Err{std::string("a running managed container has no id")});
    auto inspection = co_await client.inspect_container_status(id);
    if (!inspection) {
      // The container went away between the listing and this call, so it no longer counts as
      // running; other failures end the census.
      if (inspection.error().status == 404) continue;
      co_return R(Err{fmt::format("cannot inspect running container {}: {}", id, inspection.error().message)});
    }
    auto config = inspection->find("Config");
    if (config == inspection->end() || !config->is_object())
      co_return R(Err{fmt::format("running container {} has no config", id)});
    std::string entry = joined_strings(*config, "Cmd");
    // The separator is added only when there is an environment: "serve" with "A=1" gives "serve
    // A=1".
    if (has_entries(*config, "Env")) {
      entry.push_back(' ');
      entry += joined_strings(*config, "Env");
    }
    out.push_back(std::move(entry));
  }
  co_return R(std::move(out));
}

awaitable<WorkloadCensus> process_workload_census() {
  WorkloadCensus out;
  auto& table = workloads::process_workload_table();
  {
    // The lock is held while the entries are copied into strings, so the result does not refer to
    // the table afterwards.
    std::lock_guard lk(table.m);
    for (const auto& [id, w] : table.entries) {
      if (!w.child) continue;  // its exit was collected, or it was stopped
      std::string entry = w.spawn.program;
      for (const auto& a : w.spawn.args) entry += " " + a;
      for (const auto& [k, v] : w.spawn.env) entry += fmt::format(" {}={}", k, v);
      out.push_back(std::move(entry));
    }
  }
  co_return out;
}

ModuleError census_unavailable_error(std::string_view failure) {
  return ModuleError::failed(fmt::format("workload census unavailable, nothing deleted: {}", failure));
}

awaitable<Result<WorkloadCensus, ModuleError>> take_workload_census() {
  using R = Result<WorkloadCensus, ModuleError>;
  // The process table needs no Docker client and has no failure to report, so this path returns
  // before one is opened.
  if (engine_runtime_name() == "process") co_return R(co_await process_workload_census());
  auto client = workloads::connect_docker_socket();
  if (!client) co_return R(Err{std::move(client).error()});
  auto census = co_await managed_container_census(**client);
  if (!census) co_return R(Err{census_unavailable_error(census.error())});
  co_return R(std::move(census).value());
}

// This is a plain, case-sensitive substring search, so it leans towards reporting a use: the id
// "org/m" is also found in "org/m-large". When the directory name yields no id, only the name
// itself is searched for. An empty census references nothing.
bool census_references_model(std::string_view dir_name, const WorkloadCensus& census) {
  const auto id = cache::repo_id_from_hub_dir(dir_name);
  for (const auto& text : census) {
    if (text.find(dir_name) != std::string::npos) return true;
    if (id && text.find(*id) != std::string::npos) return true;
  }
  return false;
}

}  // namespace gpuz::cache
