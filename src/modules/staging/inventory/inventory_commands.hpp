// The two commands by which the controller reads the node's caches: a fresh
// cache status (republished for the heartbeat, inventory rebuilt) and a copy of
// the stored model inventory, container census and cache status.
#pragma once

#include "base/json_record.hpp"
#include "base/runtime.hpp"
#include "module.hpp"
#include "cache/origin/nfs/session.hpp"

namespace gpuz::modules::staging {

// "cmd:refresh_cache_status": forgets the shared origin's cached probe and listing,
// recomputes the status list and the readiness, publishes both, rebuilds the model
// inventory (without a models event) and answers the status list as an array.
awaitable<json::Value> refresh_cache_status(const ModuleContext& ctx, cache::nfs::OriginTimings timings = {});

// "cmd:pull_inventory": {"kinds": [...]} to one member per kind ("models",
// "containers", "cache") in the order of first request; copies only.
Result<json::Value, ModuleError> pull_inventory(const json::Value& payload);

}  // namespace gpuz::modules::staging
