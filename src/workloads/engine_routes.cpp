/*
 * Keeps engine routes by host port for the whole process. Writes go through `modify`, which takes
 * the exclusive lock and runs the emptied hook; reads share the lock and return nothing once the
 * table is poisoned.
 */
#include "workloads/engine_routes.hpp"


namespace gpuz {

void EngineRouteTable::record(std::uint16_t port, std::string workload_id, std::string host) {
  modify([&](Routes& r) { r.insert_or_assign(port, EngineRoute{std::move(workload_id), std::move(host)}); });
}

void EngineRouteTable::forget_workload(std::string_view workload_id) {
  // The map is keyed by port, so the whole of it is scanned; one workload may hold several ports.
  modify([&](Routes& r) { std::erase_if(r, [&](const auto& e) { return e.second.workload_id == workload_id; }); });
}

std::optional<std::size_t> EngineRouteTable::count() const {
  std::shared_lock lk(m_);
  if (poisoned_) return std::nullopt;
  return routes_.size();
}

std::optional<EngineRoute> EngineRouteTable::lookup(std::uint16_t port) const {
  std::shared_lock lk(m_);
  if (poisoned_) return std::nullopt;
  auto it = routes_.find(port);
  if (it == routes_.end()) return std::nullopt;
  // Returns a copy, which stays valid after the lock is released.
  return it->second;
}

EngineRouteTable& engine_route_table() {
  // Never deleted, so code running during static destruction can still use it.
  static auto* table = new EngineRouteTable();
  return *table;
}

void record_engine_route(std::uint16_t port, std::string workload_id, std::string host) {
  engine_route_table().record(port, std::move(workload_id), std::move(host));
}

void forget_workload_endpoints(std::string_view workload_id) { engine_route_table().forget_workload(workload_id); }

}  // namespace gpuz
