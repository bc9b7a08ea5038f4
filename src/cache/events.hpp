// How the controller learns what this node's caches hold: the process-wide model
// inventory with its "worker:models_event" differences, and the cache status slot
// whose digest the heartbeat carries. Shared by the staging module's tasks and
// commands, model staging, seeding and import.
#pragma once

#include "base/json_record.hpp"
#include "base/runtime.hpp"
#include "base/semaphore.hpp"
#include "module.hpp"
#include "cache/config.hpp"
#include "cache/origin/nfs/session.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gpuz::cache {

inline constexpr std::string_view kModelsEvent = "worker:models_event";

// Held by every rebuild of the model inventory from before it reads the old
// inventory until the new one is stored, so that the old snapshot of each models
// event is the new one of the rebuild before it.
class InventoryRefreshLock {
 public:
  static awaitable<Semaphore::Permit> acquire();
};

// A copy of the process-wide model inventory.
struct ModelInventorySnapshot {
  std::vector<json::Value> entries;
  std::string digest;
  bool truncated = false;
};
// Empty when the inventory's lock was poisoned.
ModelInventorySnapshot snapshot_model_inventory();

// What identifies an inventory entry between two snapshots: hfRepo, revision
// ("" when absent), disk ("primary" when absent), the quants joined by "," and the
// compact text of privateMetadata, joined by NUL. Nothing without a string hfRepo.
// Sizes are not part of it.
std::optional<std::string> model_entry_key(const json::Value& entry);

// The "worker:models_event" payload for the step from `before` to `after`, or
// nothing when no entry came or went and the truncated flag stayed. "external"
// with nothing added is sent as "removed".
std::optional<Json> models_event_payload(std::string_view node_id, const ModelInventorySnapshot& before,
                                         const ModelInventorySnapshot& after, std::string_view reason);

// Rebuilds the inventory under the refresh lock; sends nothing.
awaitable<void> refresh_model_inventory(const cache::CacheLayout& layout, cache::nfs::OriginTimings timings = {});

// The node's cache layout from the manifest at that path, resolved on the blocking pool.
awaitable<cache::CacheLayout> primary_cache_layout(std::filesystem::path manifest_path);

// Rebuilds the inventory under the refresh lock and offers the difference to the
// session's queue (a full queue drops it with a warning; the new inventory stays).
awaitable<void> emit_models_event(std::string_view reason, const ModuleContext& ctx,
                                  cache::nfs::OriginTimings timings = {});
// The same for a caller outside a module's command: the node id, the queue and the
// node manifest given as they are.
awaitable<void> emit_models_event_to(std::string reason, std::string node_id, OutboundSender outbound,
                                     std::filesystem::path manifest_path, cache::nfs::OriginTimings timings = {});

// The cache status slot: the status list, the readiness object and their digest.
struct CacheStatusSnapshot {
  std::vector<json::Value> status;
  std::string digest;  // "" before the first publication
  json::Value ready;   // null before the first publication
};

// Stores the list and the readiness with the FNV-1a digest of the compact text of
// {"status": list, "ready": ready}.
void publish_cache_status(std::vector<json::Value> status, json::Value ready);
// A copy; the start values when the slot's lock was poisoned.
CacheStatusSnapshot snapshot_cache_status();

// Forgets the shared origin's probe outcome and listing, so the next readiness
// check and inventory ask the origin again.
void invalidate_cache_snapshots();

}  // namespace gpuz::cache
