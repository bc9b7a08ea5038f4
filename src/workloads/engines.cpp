/*
 * Turns Docker's list of running containers into the gateway's port routes and the sampler's
 * metrics targets. Both jobs list the containers, pick theirs and inspect each pick for the
 * address it answers on, but they pick differently: routes go by container name, targets by the
 * four metrics labels. The route job also adds engines that run as plain processes, and builds its
 * map aside before moving it into the shared table. Neither keeps a listing between calls, so a
 * change shows up only at the next run.
 */
#include "workloads/engines.hpp"

#include "base/log.hpp"
#include "base/text/utf8.hpp"
#include "config.hpp"
#include "config/switches.hpp"
#include "workloads/engine_routes.hpp"
#include "workloads/managed_containers.hpp"
#include "workloads/process/supervision.hpp"

#include <array>
#include <map>

namespace gpuz::workloads {

namespace {

// Matched only at the start of a name, so "infer-" does not cover "bench-infer-" and both must be
// listed.
constexpr std::array<std::string_view, 4> kEnginePrefixes = {"recipe-", "bench-infer-", "engine-test-", "infer-"};

// An empty result means no usable address, whether the field is missing, not a string or itself
// empty; select_engine_address then tries its next candidate.
std::string address_of(const Json& network) {
  if (!network.is_object()) return {};
  auto it = network.find("IPAddress");
  return it != network.end() && it->is_string() ? it->get<std::string>() : std::string{};
}

std::optional<std::string> label(const DockerContainer& c, std::string_view key) {
  auto value = c.labels().get(key);
  if (!value) return std::nullopt;
  return std::string(*value);
}

}  // namespace

std::optional<std::string> backend_network() {
  auto v = env_value("BACKEND_DOCKER_NETWORK");
  if (!v || v->empty() || !is_valid_utf8(*v)) return std::nullopt;
  return v;
}

std::string engine_bind_ip() { return config::engine_bind_ip_setting(); }

bool is_managed_engine_container(std::string_view name) {
  for (auto p : kEnginePrefixes) {
    if (name.starts_with(p)) return true;
  }
  return false;
}

bool is_managed_engine_container(const DockerContainer& c) {
  std::string_view name = c.first_name();
  // Docker lists names with a leading slash: "/infer-a" is cut to "infer-a" before the prefix
  // test, which would otherwise not match.
  if (const auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  return is_managed_engine_container(name);
}

std::optional<std::string> select_engine_address(const Json& inspection, const std::optional<std::string>& network) {
  auto ns = inspection.find("NetworkSettings");
  if (ns == inspection.end() || !ns->is_object()) return std::nullopt;
  if (auto nets = ns->find("Networks"); nets != ns->end() && nets->is_object() && !nets->empty()) {
    if (network) {
      if (auto named = nets->find(*network); named != nets->end()) {
        if (auto a = address_of(*named); !a.empty()) return a;
      }
    }
    // The record keeps the engine's own order of its networks.
    for (const auto& [name, net] : nets->items()) {
      if (auto a = address_of(net); !a.empty()) return a;
    }
  }
  if (auto a = address_of(*ns); !a.empty()) return a;
  return std::nullopt;
}

awaitable<std::string> inspect_engine_container_host(const DockerClient& client, std::string id) {
  auto inspection = co_await client.inspect_container(std::move(id));
  if (!inspection) co_return std::string("127.0.0.1");
  // A host-network container has no address of its own and ends at the fallback, which fits
  // because it shares the host's loopback.
  co_return select_engine_address(*inspection, backend_network()).value_or("127.0.0.1");
}

std::optional<std::vector<std::uint32_t>> parse_gpu_id_list(std::string_view text) {
  std::vector<std::uint32_t> ids;
  while (true) {
    auto comma = text.find(',');
    // Without a comma, substr takes the rest. "0,,2" gives {0, 2}, an empty text gives an empty
    // list, and "0,x" gives nothing at all.
    std::string_view item = text.substr(0, comma);
    if (!item.empty()) {
      auto n = parse_u32(item);
      if (!n) return std::nullopt;
      ids.push_back(*n);
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return ids;
}

awaitable<void> rebuild_engine_routes(const DockerClient& client) {
  auto list = co_await client.list_containers(ContainerListOptions{.all = false, .filters = {}});
  if (!list) co_return;
  std::map<std::uint16_t, EngineRoute> routes;
  for (const auto& c : *list) {
    if (!is_managed_engine_container(c)) continue;
    const std::string id(c.id());
    const std::string host = co_await inspect_engine_container_host(client, id);
    bool published = false;
    for (const auto& p : c.ports()) {
      // A port that is only exposed has no host port and must not count as published, or the label
      // fallback below would be skipped.
      if (!p.public_port) continue;
      published = true;
      if (p.ip == "0.0.0.0") {
        log::warn(kDockerLogTarget, "engine still bound to 0.0.0.0 — relaunch to secure",
                  {{"container_id", std::string_view(id).substr(0, 12)}, {"port", *p.public_port}});
      }
      routes.insert_or_assign(*p.public_port, EngineRoute{id, host});
    }
    // An engine on the host network publishes nothing; it serves the port its
    // launch gave it, which its label keeps.
    if (!published) {
      if (auto text = label(c, kLabelPort)) {
        if (auto port = parse_u16(*text); port && *port > 0) routes.insert_or_assign(*port, EngineRoute{id, host});
      }
    }
  }
  // Process engines are not Docker's to list, but they serve their ports all the same.
  {
    auto& table = workloads::process_workload_table();
    // The lock covers only this copying, with no co_await inside, so the coroutine is not
    // suspended while holding it. Coming after the containers, a process engine wins when both
    // claim a port.
    std::lock_guard lk(table.m);
    for (const auto& [id, w] : table.entries) {
      if (w.child && !w.stopped && w.port > 0) routes.insert_or_assign(w.port, EngineRoute{id, "127.0.0.1"});
    }
  }
  // Replacing the whole map drops the routes of engines that have gone since the last rebuild. All
  // the waiting on Docker is over by now.
  engine_route_table().modify([&](EngineRouteTable::Routes& table) { table = std::move(routes); });
}

awaitable<std::optional<std::vector<EngineMetricsTarget>>> discover_engine_metrics_targets(const DockerClient& client) {
  auto list = co_await client.list_containers(ContainerListOptions{.all = false, .filters = {}});
  if (!list) co_return std::nullopt;
  std::vector<EngineMetricsTarget> targets;
  for (const auto& c : *list) {
    auto engine = label(c, kLabelEngine);
    auto image = label(c, kLabelImage);
    auto port_text = label(c, kLabelPort);
    auto gpu_text = label(c, kLabelGpuIds);
    if (!engine || !image || !port_text || !gpu_text) continue;
    auto port = parse_u16(*port_text);
    auto gpus = parse_gpu_id_list(*gpu_text);
    if (!port || !gpus) continue;
    // The label checks come before the inspection, so a container that is skipped costs no extra
    // Docker call.
    auto dialect = engine_metrics_dialect(*engine, *image);
    if (!dialect) continue;
    EngineMetricsTarget t;
    t.workload_id = c.id();
    t.host = co_await inspect_engine_container_host(client, t.workload_id);
    t.gpu_ids = std::move(*gpus);
    t.port = *port;
    t.dialect = *dialect;
    targets.push_back(std::move(t));
  }
  co_return targets;
}

}  // namespace gpuz::workloads
