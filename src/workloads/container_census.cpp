/*
 * Holds one census for the whole process behind a poisonable lock: publishing sorts and digests
 * the new list before locking, then replaces list and digest together, and a snapshot copies both
 * under the same lock.
 */
#include "workloads/container_census.hpp"

#include "base/fnv1a.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

namespace gpuz {

PoisonMutex<ContainerCensus>& container_census_slot() {
  // Never deleted, so a thread still running at process exit can lock it.
  static auto* s = new PoisonMutex<ContainerCensus>();
  return *s;
}

std::string container_census_text(const std::vector<CensusEntry>& sorted_entries) {
  std::string text;
  for (const auto& e : sorted_entries) {
    // Each entry adds at least the '/', so an empty text marks the first entry even when ids are
    // empty.
    if (!text.empty()) text += '\n';
    text += e.container_id;
    text += '/';
    text += e.container_name;
  }
  return text;
}

std::string container_census_digest(std::string_view census_text) { return fnv1a_standard_hex(census_text); }

void publish_container_census(std::vector<CensusEntry> entries) {
  std::sort(entries.begin(), entries.end(),
            [](const CensusEntry& a, const CensusEntry& b) { return a.container_id < b.container_id; });
  std::string digest = container_census_digest(container_census_text(entries));
  auto g = container_census_slot().lock();
  // A holder failed half-way: keep the old census rather than mix the two.
  if (g.poisoned()) return;
  g->entries = std::move(entries);
  g->digest = std::move(digest);
}

ContainerCensus snapshot_container_census() {
  auto g = container_census_slot().lock();
  if (g.poisoned()) return {};
  return *g;
}

}  // namespace gpuz
