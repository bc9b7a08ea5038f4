// The table of local inference engines the data gateway routes to: host port →
// {workload id, host}. Written by the engine launch and removal code; the
// inference-traffic gate reads only whether it holds any entry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace gpuz {

struct EngineRoute {
  std::string workload_id;
  std::string host;
};

class EngineRouteTable {
 public:
  using Routes = std::map<std::uint16_t, EngineRoute>;

  // Inserts or replaces the entry of `port`.
  void record(std::uint16_t port, std::string workload_id, std::string host);
  // Removes every entry whose workload id equals `workload_id` byte for byte.
  void forget_workload(std::string_view workload_id);
  // The number of entries; nothing when a writer failed while holding the table
  // (the lock is poisoned), which the reader must then treat as unknown.
  std::optional<std::size_t> count() const;
  // The route of one host port; nothing when there is none or the table is poisoned.
  std::optional<EngineRoute> lookup(std::uint16_t port) const;

  // Changes the routes under the write lock. An exception escaping `fn` poisons the
  // table: later writes are ignored and readers are told. A poisoned table skips `fn`.
  template <class F>
  void modify(F&& fn) {
    std::function<void()> hook;
    {
      std::unique_lock lk(m_);
      if (poisoned_) return;
      bool had = !routes_.empty();
      try {
        fn(routes_);
      } catch (...) {
        poisoned_ = true;
        throw;
      }
      if (had && routes_.empty()) hook = on_emptied_;
    }
    if (hook) hook();
  }

  // Called, outside the lock, each time a change leaves the table empty. Whoever
  // waits on the routes (the inference-traffic gate) sets it when it is created.
  void set_on_emptied(std::function<void()> hook) {
    std::unique_lock lk(m_);
    on_emptied_ = std::move(hook);
  }

 private:
  mutable std::shared_mutex m_;
  Routes routes_;
  bool poisoned_ = false;
  std::function<void()> on_emptied_;
};

// The process-wide table, created empty on first use.
EngineRouteTable& engine_route_table();

void record_engine_route(std::uint16_t port, std::string workload_id, std::string host);
void forget_workload_endpoints(std::string_view workload_id);

}  // namespace gpuz
