/*
 * Answers two controller requests about the caches: one recomputes the state, the other copies
 * what is stored. refresh_cache_status renews the stored cache status and model inventory, and
 * pull_inventory reads them back through one helper per kind, adding the container census. Each
 * helper takes its own snapshot, so the members of one reply may stem from slightly different
 * moments.
 */
#include "modules/staging/inventory/inventory_commands.hpp"

#include "workloads/container_census.hpp"
#include "cache/status.hpp"
#include "cache/events.hpp"
#include "fetch/payloads.hpp"

#include <fmt/format.h>

namespace gpuz::modules::staging {

awaitable<json::Value> refresh_cache_status(const ModuleContext& ctx, cache::nfs::OriginTimings timings) {
  // Comes first, since the status and readiness below could otherwise be computed from the
  // remembered probe.
  cache::invalidate_cache_snapshots();
  const cache::CacheLayout layout = co_await cache::primary_cache_layout(ctx.config.paths.manifest_path);
  std::vector<json::Value> status = co_await cache::cache_disks_status_json(layout, timings);
  cache::ReadinessOptions readiness;
  readiness.origin = timings;
  json::Value ready = co_await cache::cache_readiness(layout, readiness);
  // The list is passed without a move because the reply below still takes its entries from it.
  cache::publish_cache_status(status, std::move(ready));
  co_await cache::refresh_model_inventory(layout, timings);
  json::Value reply = json::Value::array();
  for (auto& entry : status) reply.push_back(std::move(entry));
  co_return reply;
}

namespace {

json::Value array_of(std::vector<json::Value> items) {
  // Starting from an array makes an empty list appear as [] and not as null.
  json::Value out = json::Value::array();
  for (auto& item : items) out.push_back(std::move(item));
  return out;
}

json::Value models_member() {
  cache::ModelInventorySnapshot snap = cache::snapshot_model_inventory();
  json::Value m = json::Value::object();
  m["models"] = array_of(std::move(snap.entries));
  m["digest"] = std::move(snap.digest);
  m["truncated"] = snap.truncated;
  return m;
}

json::Value containers_member() {
  ContainerCensus census = snapshot_container_census();
  json::Value list = json::Value::array();
  for (auto& e : census.entries) {
    json::Value c = json::Value::object();
    c["dockerContainerId"] = std::move(e.container_id);
    c["name"] = std::move(e.container_name);
    list.push_back(std::move(c));
  }
  json::Value m = json::Value::object();
  m["containers"] = std::move(list);
  m["digest"] = std::move(census.digest);
  return m;
}

json::Value cache_member() {
  cache::CacheStatusSnapshot snap = cache::snapshot_cache_status();
  // Must be computed before the lines below move snap.status away.
  const bool critical = !fetch::critical_cache_entries(snap.status).empty();
  json::Value m = json::Value::object();
  m["cacheStatus"] = array_of(std::move(snap.status));
  m["cacheReady"] = std::move(snap.ready);
  m["cacheCritical"] = critical;
  m["digest"] = std::move(snap.digest);
  return m;
}

}  // namespace

Result<json::Value, ModuleError> pull_inventory(const json::Value& payload) {
  std::vector<std::string> kinds;
  if (payload.is_object()) {
    auto it = payload.find("kinds");
    if (it != payload.end() && it->is_array()) {
      // Items that are not texts are passed over.
      for (const auto& item : *it) {
        // ["models", 5] asks for the models alone, while [5] leaves nothing and is refused below
        // like a missing member.
        if (item.is_string()) kinds.push_back(item.get<std::string>());
      }
    }
  }
  if (kinds.empty()) return Err{ModuleError::bad_payload("kinds must be a non-empty array")};
  json::Value reply = json::Value::object();
  for (const auto& kind : kinds) {
    // A kind asked twice keeps the place of its first request.
    if (kind == "models") {
      // A repeated kind is read afresh and replaces the earlier value.
      reply[kind] = models_member();
    } else if (kind == "containers") {
      reply[kind] = containers_member();
    } else if (kind == "cache") {
      reply[kind] = cache_member();
    } else {
      // One unknown kind refuses the whole request, and members already built are dropped.
      return Err{ModuleError::bad_payload(fmt::format("unknown inventory kind: {}", kind))};
    }
  }
  return reply;
}

}  // namespace gpuz::modules::staging
