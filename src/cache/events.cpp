/*
 * Compares copies of the model inventory taken around a rebuild and offers the difference as an
 * event, and keeps the latest cache status with its digest. The first copy, the rebuild and the
 * second copy happen under one permit of a single-permit semaphore, so that no other rebuild
 * taking that permit can fall between them. Inventory and status sit behind separate mutexes, held
 * here just long enough to copy or assign.
 */
#include "cache/events.hpp"

#include "base/text/ascii.hpp"
#include "base/fnv1a.hpp"
#include "base/poison.hpp"
#include "config.hpp"
#include "cache/inventory.hpp"
#include "cache/status.hpp"

#include <unordered_map>

namespace gpuz::cache {

namespace {

PoisonMutex<CacheStatusSnapshot>& status_slot() {
  static auto* slot = new PoisonMutex<CacheStatusSnapshot>();  // lives for the process
  return *slot;
}

using KeyedEntries = std::unordered_map<std::string, const json::Value*>;

// The map points into the given vector, which must outlive it and stay unchanged while it is in
// use.
KeyedEntries index_entries(const std::vector<json::Value>& entries) {
  KeyedEntries out;
  for (const auto& e : entries) {
    if (auto key = model_entry_key(e)) out[*key] = &e;  // of two with one key, the later wins
  }
  return out;
}

Json removed_entry(const json::Value& old) {
  Json r = Json::object();
  // A const lookup needs the key to exist; it does, because index_entries leaves out entries
  // without a string hfRepo.
  r["hfRepo"] = old["hfRepo"];
  for (const char* k : {"revision", "disk"}) {
    if (auto it = old.find(k); it != old.end() && it->is_string()) r[k] = *it;
  }
  return r;
}

}  // namespace

awaitable<Semaphore::Permit> InventoryRefreshLock::acquire() {
  static auto* lock = new std::shared_ptr<Semaphore>(Semaphore::make(1));  // lives for the process
  auto permit = co_await (*lock)->acquire();
  // The lock is never closed, so a permit always comes.
  co_return std::move(*permit);
}

ModelInventorySnapshot snapshot_model_inventory() {
  auto state = cache::lock_inventory_state();
  // When both copies around a rebuild come out empty this way they compare equal, and no event is
  // sent.
  if (state.poisoned()) return {};
  return ModelInventorySnapshot{state->entries, state->fingerprint, state->truncated};
}

std::optional<std::string> model_entry_key(const json::Value& entry) {
  auto parts = cache::inventory_key_parts(entry);
  if (!parts.hf_repo) return std::nullopt;
  std::string key = *parts.hf_repo;
  for (const std::string* p : {&parts.revision, &parts.disk, &parts.quants, &parts.private_metadata}) {
    // The separator keeps neighbouring parts apart: without it revision "ab" with disk "c" would
    // give the same key as "a" with "bc".
    key.push_back('\0');
    key += *p;
  }
  return key;
}

// Entries are matched by key alone, so a model whose revision goes from r1 to r2 appears twice: in
// full under added, and as a short r1 record under removed.
std::optional<Json> models_event_payload(std::string_view node_id, const ModelInventorySnapshot& before,
                                         const ModelInventorySnapshot& after, std::string_view reason) {
  const KeyedEntries old_keys = index_entries(before.entries);
  const KeyedEntries new_keys = index_entries(after.entries);
  Json added = Json::array();
  Json removed = Json::array();
  for (const auto& [key, entry] : new_keys) {
    if (!old_keys.contains(key)) added.push_back(*entry);
  }
  for (const auto& [key, entry] : old_keys) {
    if (!new_keys.contains(key)) removed.push_back(removed_entry(*entry));
  }
  if (added.empty() && removed.empty() && before.truncated == after.truncated) return std::nullopt;
  Json p = Json::object();
  p["nodeId"] = node_id;
  if (!added.empty()) p["added"] = std::move(added);
  if (!removed.empty()) p["removed"] = std::move(removed);
  // The payload is asked rather than the added array, which may have been moved from by now.
  p["reason"] = reason == "external" && !p.contains("added") ? std::string_view("removed") : reason;
  p["truncated"] = after.truncated;
  return p;
}

awaitable<void> refresh_model_inventory(const cache::CacheLayout& layout, cache::nfs::OriginTimings timings) {
  // The permit is a local of the coroutine, so it stays held across the rebuild and is given back
  // when the coroutine ends.
  auto permit = co_await InventoryRefreshLock::acquire();
  co_await cache::build_cache_inventory(layout, timings);
}

awaitable<cache::CacheLayout> primary_cache_layout(std::filesystem::path manifest_path) {
  auto resolve = [path = std::move(manifest_path)] { return cache::primary_cache_dir_for_manifest(path); };
  co_return co_await blocking(std::move(resolve));
}

awaitable<void> emit_models_event(std::string_view reason, const ModuleContext& ctx,
                                  cache::nfs::OriginTimings timings) {
  co_await emit_models_event_to(std::string(reason), ctx.worker_id, ctx.outbound, ctx.config.paths.manifest_path,
                                timings);
}

awaitable<void> emit_models_event_to(std::string why, std::string node_id, OutboundSender outbound,
                                     std::filesystem::path manifest_path, cache::nfs::OriginTimings timings) {
  const cache::CacheLayout layout = co_await primary_cache_layout(std::move(manifest_path));
  ModelInventorySnapshot before, after;
  {
    auto permit = co_await InventoryRefreshLock::acquire();
    // Must come after the permit: a copy taken earlier could miss another task's rebuild, and that
    // task's changes would be reported a second time here.
    before = snapshot_model_inventory();
    co_await cache::build_cache_inventory(layout, timings);
    after = snapshot_model_inventory();
  }
  // The permit is already released; the comparison works on private copies, so other rebuilds need
  // not wait for it.
  auto payload = models_event_payload(node_id, before, after, why);
  if (!payload) co_return;
  outbound.offer(make_event(std::string(kModelsEvent), std::move(*payload)));
}

void publish_cache_status(std::vector<json::Value> status, json::Value ready) {
  Json whole = Json::object();
  whole["status"] = Json(status);
  whole["ready"] = ready;
  // Computed before the lock is taken and before the list is moved into the slot. The replace
  // handler keeps invalid UTF-8 from making the dump throw.
  std::string digest = fnv1a_standard_hex(whole.dump(-1, ' ', false, Json::error_handler_t::replace));
  auto slot = status_slot().lock();
  if (slot.poisoned()) return;
  *slot = CacheStatusSnapshot{std::move(status), std::move(digest), std::move(ready)};
}

CacheStatusSnapshot snapshot_cache_status() {
  auto slot = status_slot().lock();
  if (slot.poisoned()) return {};
  return *slot;
}

void invalidate_cache_snapshots() {
  cache::clear_origin_probe_cache();
  cache::clear_origin_inventory();
}

}  // namespace gpuz::cache
