// The process-wide record of which managed workload containers exist, with a digest
// that lets the controller notice a change from the heartbeat alone.
#pragma once

#include "base/poison.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace gpuz {

struct CensusEntry {
  std::string container_id;
  std::string container_name;
  bool operator==(const CensusEntry&) const = default;
};

struct ContainerCensus {
  std::vector<CensusEntry> entries;  // sorted by container id
  std::string digest;                // 16 lower-case hex digits; "" before the first publication
};

// One "{id}/{name}" line per entry, joined by "\n", no newline after the last.
std::string container_census_text(const std::vector<CensusEntry>& sorted_entries);
// 64-bit FNV-1a of the text, as 16 lower-case hex digits.
std::string container_census_digest(std::string_view census_text);

// Sorts the entries, computes the digest and replaces the slot's content.
void publish_container_census(std::vector<CensusEntry> entries);
// A copy of the slot; no entries and "" when the lock was poisoned.
ContainerCensus snapshot_container_census();

// The process-wide slot itself, created on first use.
PoisonMutex<ContainerCensus>& container_census_slot();

}  // namespace gpuz
