/*
 * Builds the list of models found in the node's cache roots and on its shared origin, and stores
 * it with a fingerprint in one process-wide state. The local scan runs first, on the blocking
 * pool, and the origin's listing fills whatever room is left under the limit. For an NFS origin
 * that listing may come from a single cached slot. The state is replaced in one step under its
 * mutex, after the last wait, so readers see either the old inventory or the new one. GGUF files
 * are also grouped by quant, and the group keys become part of an entry's identity.
 */
#include "cache/inventory.hpp"

#include "base/fnv1a.hpp"
#include "base/log.hpp"
#include "base/saturating.hpp"
#include "base/sync.hpp"
#include "cache/layout.hpp"
#include "cache/origin/local.hpp"
#include "cache/space.hpp"
#include "cache/repo_id.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <limits>
#include <map>

namespace gpuz::cache {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kInventoryLog = "gpu_zorvane_worker::cache";

const RE2& quant_pattern() {
  // A tag must stand between separators or at an end of the name, in either case: "model-Q4_K_M"
  // gives "Q4_K_M", while "modelq4" gives nothing.
  static const RE2 re("(?i)(?:^|[-_.])((?:[it]?q\\d(?:_[a-z0-9]+)*)|(?:bf|fp|f)(?:16|32)|mxfp4)(?:[-_.]|$)");
  return re;
}

struct OriginCacheSlot {
  bool filled = false;
  std::string key;
  std::vector<OriginListingEntry> listing;
  // The number of entries asked for, not the number held; comparing the two tells whether the
  // listing may have been cut short.
  std::size_t limit = 0;
  Clock::time_point taken;
};

PoisonMutex<OriginCacheSlot>& origin_cache() {
  static PoisonMutex<OriginCacheSlot> slot;
  return slot;
}

PoisonMutex<ModelInventoryState>& inventory_state() {
  static PoisonMutex<ModelInventoryState> state;
  return state;
}

// A null counts as absent here, so an entry whose revision is null gets the same key as one
// without a revision.
std::string string_or_empty(const json::Value& entry, const char* key) {
  auto it = entry.find(key);
  return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string{};
}

json::Value base_entry(const std::string& id, const std::optional<std::string>& revision, std::uint64_t size,
                       std::string_view disk) {
  json::Value e = json::Value::object();
  e["hfRepo"] = id;
  e["revision"] = revision ? json::Value(*revision) : json::Value(nullptr);
  e["sizeGb"] = gb_value(size);
  e["sizeBytes"] = size;
  e["disk"] = disk;
  return e;
}

}  // namespace

// The last tag in the file name wins, and directories are ignored: "llama-f16-Q8_0.gguf" gives
// "Q8_0". Each match also consumes the separator after it, but the next search starts a new text
// there, so the pattern's start anchor takes its place. A name without a tag is its own label.
std::string quant_label(std::string_view relative_path) {
  std::string_view name = relative_path;
  if (auto slash = name.rfind('/'); slash != std::string_view::npos) name = name.substr(slash + 1);
  if (name.ends_with(".gguf")) {
    name.remove_suffix(5);
  } else if (name.ends_with(".GGUF")) {
    name.remove_suffix(5);
  }
  re2::StringPiece input(name.data(), name.size());
  re2::StringPiece tag;
  std::string last;
  while (RE2::FindAndConsume(&input, quant_pattern(), &tag)) last.assign(tag.data(), tag.size());
  return last.empty() ? std::string(name) : last;
}

// Snapshots are visited with the current revision first, and the first one to hold a group key
// owns that group. The same weights in an older snapshot therefore neither add files nor count
// twice.
std::vector<QuantGroup> group_gguf_quants(const fs::path& repo_dir) {
  std::vector<QuantGroup> groups;
  std::error_code ec;
  fs::directory_iterator it(repo_dir / "snapshots", ec);
  if (ec) return groups;
  std::vector<std::string> snapshots;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    // Names that the conversion would alter are left out, since the name is kept as text and
    // returned as the group's revision.
    if (lossy_utf8(name) != name) continue;
    std::error_code dec;
    if (fs::is_directory(it->path(), dec)) snapshots.push_back(std::move(name));
  }
  std::sort(snapshots.begin(), snapshots.end());
  if (auto current = resolve_repo_revision(repo_dir)) {
    auto pos = std::find(snapshots.begin(), snapshots.end(), *current);
    // Brings the current revision to the front and keeps the order of the rest: a, b, c with c
    // current becomes c, a, b.
    if (pos != snapshots.end()) std::rotate(snapshots.begin(), pos, pos + 1);
  }
  for (const auto& snap : snapshots) {
    const fs::path dir = repo_dir / "snapshots" / snap;
    std::vector<std::string> files;
    collect_gguf_weight_files(dir, std::nullopt, files);
    for (const auto& rel : files) {
      const std::string key = gguf_shard_base_name(rel);
      std::error_code sec;
      auto size = fs::file_size(dir / rel, sec);
      // A file whose size cannot be read still belongs to its group but adds no bytes.
      const std::uint64_t bytes = sec ? 0 : size;
      auto g = std::find_if(groups.begin(), groups.end(), [&](const QuantGroup& q) { return q.groupKey == key; });
      if (g != groups.end()) {
        // Further shards join only from the owning snapshot: two shards of 4 and 3 bytes make one
        // group of 7.
        if (g->revision == snap && std::find(g->files.begin(), g->files.end(), rel) == g->files.end()) {
          g->files.push_back(rel);
          g->weightBytes = saturating_add(g->weightBytes, bytes);
        }
        continue;
      }
      groups.push_back({key, quant_label(rel), {rel}, bytes, snap});
    }
  }
  for (auto& g : groups) std::sort(g.files.begin(), g.files.end());
  // Lightest first, so the cut below drops the heaviest groups.
  std::stable_sort(groups.begin(), groups.end(), [](const QuantGroup& a, const QuantGroup& b) {
    if (a.weightBytes != b.weightBytes) return a.weightBytes < b.weightBytes;
    return a.label < b.label;
  });
  if (groups.size() > kMaxQuantGroups) groups.resize(kMaxQuantGroups);
  return groups;
}

json::Value quant_groups_to_json(const std::vector<QuantGroup>& groups) {
  json::Value out = json::Value::array();
  for (const auto& g : groups) {
    json::Value o = json::Value::object();
    o["groupKey"] = g.groupKey;
    o["label"] = g.label;
    o["files"] = g.files;
    o["weightBytes"] = g.weightBytes;
    o["revision"] = g.revision;
    out.push_back(std::move(o));
  }
  return out;
}

InventoryKeyParts inventory_key_parts(const json::Value& e) {
  InventoryKeyParts parts;
  if (auto it = e.find("hfRepo"); it != e.end() && it->is_string()) parts.hf_repo = it->get<std::string>();
  parts.revision = string_or_empty(e, "revision");
  if (auto it = e.find("disk"); it != e.end() && it->is_string()) parts.disk = it->get<std::string>();
  if (auto it = e.find("quants"); it != e.end() && it->is_array()) {
    bool first = true;
    for (const auto& q : *it) {
      if (!q.is_string()) continue;
      if (!first) parts.quants += ",";
      parts.quants += q.get<std::string>();
      first = false;
    }
  }
  if (auto it = e.find("privateMetadata"); it != e.end()) {
    // An explicit null becomes the text "null" and so differs from a missing key, which leaves the
    // field at its start value.
    parts.private_metadata = it->dump(-1, ' ', false, json::Value::error_handler_t::replace);
  }
  return parts;
}

// Sorting the lines makes the result independent of the order of the entries. A line looks like
// "org/m@abc@primary@@" when there are no quants and no private metadata; sizes are left out, so a
// change of size alone keeps the fingerprint.
std::string inventory_fingerprint(const std::vector<json::Value>& entries) {
  std::vector<std::string> lines;
  lines.reserve(entries.size());
  for (const auto& e : entries) {
    auto p = inventory_key_parts(e);
    lines.push_back(p.hf_repo.value_or("") + "@" + p.revision + "@" + p.disk + "@" + p.quants + "@" +
                    p.private_metadata);
  }
  std::sort(lines.begin(), lines.end());
  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) joined += "\n";
    joined += lines[i];
  }
  return fnv1a_hex(joined);
}

PoisonMutex<ModelInventoryState>::Guard lock_inventory_state() { return inventory_state().lock(); }

std::optional<std::vector<OriginListingEntry>> cached_origin_inventory(const std::string& key, std::size_t limit,
                                                                       Clock::duration max_age, Clock::time_point now) {
  auto slot = origin_cache().lock();
  if (slot.poisoned() || !slot->filled) return std::nullopt;
  if (slot->key != key || now - slot->taken > max_age) return std::nullopt;
  // A listing shorter than its own limit was complete and can serve a larger request. One taken
  // with limit 10 that holds 7 entries answers a request for 50; one that holds 10 may have been
  // cut and does not.
  if (slot->limit < limit && slot->listing.size() >= slot->limit) return std::nullopt;
  std::vector<OriginListingEntry> out(slot->listing.begin(),
                                      slot->listing.begin() + static_cast<std::ptrdiff_t>(
                                                                  std::min(limit, slot->listing.size())));
  return out;
}

void store_origin_inventory(const std::string& key, std::vector<OriginListingEntry> listing, std::size_t limit,
                            Clock::time_point now) {
  auto slot = origin_cache().lock();
  // The whole slot is overwritten next, so nothing half-written by an earlier holder can remain.
  slot.clear_poison();
  *slot = OriginCacheSlot{true, key, std::move(listing), limit, now};
}

void clear_origin_inventory() {
  auto slot = origin_cache().lock();
  slot.clear_poison();
  *slot = OriginCacheSlot{};
}

// Sets the truncated flag but does not reset it, so the caller must pass it in as false. The
// primary root comes first and has first claim on the limit.
std::vector<json::Value> scan_local_inventory(const CacheLayout& layout, std::size_t limit, bool& truncated) {
  std::vector<json::Value> out;
  std::vector<std::pair<fs::path, std::string_view>> roots{{layout.primary.hostPath, "primary"}};
  for (const auto& r : layout.referenced) roots.emplace_back(r, "extra");
  for (const auto& [root, disk] : roots) {
    const fs::path hub = hub_dir(root);
    auto names = list_hub_repo_dirs(hub);
    // Sorted so that the same directories make the same list and a limit cuts it at the same
    // place.
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
      // A copy, link or seed in flight holds refs and a snapshot too; it is not a
      // model of its own.
      if (is_staging_dir_name(name)) continue;
      const fs::path repo = hub / name;
      if (!repo_snapshot_present(repo)) continue;
      // Tested once another repository with a snapshot has turned up, so a hub with exactly the
      // limit is not reported as truncated.
      if (out.size() >= limit) {
        truncated = true;
        return out;
      }
      auto model = read_local_hub_repo(hub, name);
      if (!model) continue;
      json::Value e = base_entry(model->repo_id, model->revision, model->size, disk);
      if (model->private_metadata) e["privateMetadata"] = std::move(*model->private_metadata);
      auto groups = group_gguf_quants(repo);
      if (!groups.empty()) {
        json::Value keys = json::Value::array();
        for (const auto& g : groups) keys.push_back(g.groupKey);
        // These keys enter the entry's identity, so a new quant in a known repository shows up as
        // a changed entry.
        e["quants"] = std::move(keys);
        e["quantSelections"] = quant_groups_to_json(groups);
      }
      out.push_back(std::move(e));
    }
  }
  return out;
}

awaitable<void> build_cache_inventory(const CacheLayout& layout, nfs::OriginTimings timings) {
  // The layout is copied into the closure, which runs on another thread.
  auto scan = [layout]() {
    bool truncated = false;
    auto entries = scan_local_inventory(layout, kInventoryLimit, truncated);
    return std::pair{std::move(entries), truncated};
  };
  auto [entries, truncated] = co_await blocking(std::move(scan));

  if (!truncated && layout.shared_origin && layout.shared_origin_inventory) {
    const SharedOrigin& origin = *layout.shared_origin;
    const std::string key = shared_origin_display(origin);
    const std::size_t room = kInventoryLimit > entries.size() ? kInventoryLimit - entries.size() : 0;
    // One more than fits, to tell a full inventory from a cut one: with a limit of 500 and 490
    // local entries it asks for 11, and if an eleventh comes, the loop below sets the flag.
    const std::size_t want = room + 1;
    std::optional<std::vector<OriginListingEntry>> listing;
    const bool is_nfs = std::holds_alternative<SharedOriginNfs>(origin);
    if (is_nfs) listing = cached_origin_inventory(key, want, kOriginInventoryMaxAge);
    if (!listing) {
      auto bounded = co_await with_timeout(timings.inventory, list_origin_models(origin, want, timings));
      // A timeout is turned into an ordinary listing error, so both end in the same warning and
      // the local entries are still stored.
      Result<std::vector<OriginListingEntry>, std::string> listed =
          bounded ? std::move(*bounded)
                  : Result<std::vector<OriginListingEntry>, std::string>(Err{fmt::format(
                        "origin listing did not finish within {} s",
                        std::chrono::duration_cast<std::chrono::seconds>(timings.inventory).count())});
      if (listed) {
        // The cache gets its own copy, because the loop below moves the private metadata out of
        // the listing.
        if (is_nfs) store_origin_inventory(key, listed.value(), want);
        listing = std::move(listed).value();
      } else {
        log::warn(kInventoryLog, "shared origin inventory unavailable", {{"error", listed.error()}, {"origin", key}});
      }
    }
    if (listing) {
      for (auto& m : *listing) {
        if (entries.size() >= kInventoryLimit) {
          truncated = true;
          break;
        }
        if (m.repo_id.starts_with("gpuz/") && !m.private_metadata) continue;
        json::Value e = base_entry(m.repo_id, m.revision, m.size, "shared");
        if (m.private_metadata) e["privateMetadata"] = std::move(*m.private_metadata);
        entries.push_back(std::move(e));
      }
    }
  }

  // Computed before the entries are moved away and before the lock is taken, which keeps the time
  // under the mutex short.
  std::string fingerprint = inventory_fingerprint(entries);
  auto state = lock_inventory_state();
  if (state.poisoned()) co_return;
  state->entries = std::move(entries);
  state->fingerprint = std::move(fingerprint);
  state->truncated = truncated;
}

}  // namespace gpuz::cache
