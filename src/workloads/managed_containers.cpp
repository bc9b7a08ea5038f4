#include "workloads/managed_containers.hpp"

#include "config.hpp"
#include "workloads/workload_gpus.hpp"

#include <array>
#include <set>

namespace gpuz::workloads {

namespace {

constexpr std::array<std::string_view, 4> kManagedPrefixes = {"recipe-", "bench-infer-", "engine-test-", "infer-"};

// The listed container's name for the census and the sweep: its first name
// without leading "/", when that is a managed name and the container has an id.
std::optional<std::string> managed_name_of(const DockerContainer& c) {
  std::string_view name = strip_leading_slashes(c.first_name());
  if (name.empty() || !is_managed_container_name(name) || c.id().empty()) return std::nullopt;
  return std::string(name);
}

}  // namespace

std::string_view strip_leading_slashes(std::string_view name) {
  while (name.starts_with('/')) name.remove_prefix(1);
  return name;
}

bool is_managed_container_name(std::string_view name) {
  if (name.starts_with('/')) name.remove_prefix(1);
  for (auto p : kManagedPrefixes) {
    if (name.starts_with(p)) return true;
  }
  return false;
}

awaitable<std::vector<CensusEntry>> reconcile_managed_containers(const DockerClient& client) {
  std::vector<CensusEntry> out;
  auto list = co_await client.list_containers(ContainerListOptions{.all = true, .filters = {}});
  if (!list) co_return out;
  for (const auto& c : *list) {
    if (auto name = managed_name_of(c)) out.push_back(CensusEntry{std::string(c.id()), std::move(*name)});
  }
  co_return out;
}

std::vector<std::uint32_t> device_request_gpu_ids(const Json& inspection) {
  std::vector<std::uint32_t> ids;
  auto host = inspection.find("HostConfig");
  if (host == inspection.end() || !host->is_object()) return ids;
  auto reqs = host->find("DeviceRequests");
  if (reqs == host->end() || !reqs->is_array()) return ids;
  for (const auto& r : *reqs) {
    if (!r.is_object()) continue;
    auto dev = r.find("DeviceIDs");
    if (dev == r.end() || !dev->is_array()) continue;
    for (const auto& d : *dev) {
      if (!d.is_string()) continue;
      if (auto n = parse_u32(d.get<std::string>())) ids.push_back(*n);
    }
  }
  return ids;
}

awaitable<void> sweep_running_containers(const DockerClient& client) {
  // Built before the await: g++ 12 cannot keep an initializer list alive across one.
  ContainerListOptions running_only;
  running_only.filters.emplace_back("status", "running");
  auto list = co_await client.list_containers(std::move(running_only));
  if (!list) co_return;
  std::set<std::string> running;
  for (const auto& c : *list) {
    if (managed_name_of(c)) running.emplace(c.id());
  }
  // The registry's lock is held only inside this call, never across a request.
  const auto fresh = settle_running_containers(running);
  for (const auto& id : fresh) {
    auto inspection = co_await client.inspect_container(id);
    if (!inspection) continue;
    register_workload_gpus(id, WorkloadKind::Container, device_request_gpu_ids(*inspection));
  }
}

}  // namespace gpuz::workloads
