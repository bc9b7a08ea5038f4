// Making room in a cache root before a model is staged into it: the repositories
// that could go are listed oldest use first, the controller is asked which of them
// may be deleted, and only those it names are removed, in its order, until enough
// is free. Eviction never fails a staging: whatever it frees, staging goes on.
#pragma once

#include "base/task.hpp"
#include "module/outbound.hpp"
#include "module/pending_requests.hpp"
#include "node/manifest.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gpuz::cache {

inline constexpr std::string_view kEvictionAdviceRequest = "worker:eviction_advice_request";
inline constexpr std::chrono::seconds kEvictionAdviceWait{15};
inline constexpr std::size_t kMaxEvictionCandidates = 512;

struct EvictionCandidate {
  std::string hf_repo;
  std::optional<std::string> revision;
  double size_gb = 0;
  std::uint64_t last_used_at = 0;
  bool owned = false;
};

// "{node}-{epoch ms}-{seq}", the sequence process-wide from 1.
std::string next_eviction_request_id(std::string_view node_id);

// The event payload: requestId, diskId, neededGb, candidates; no nodeId.
Json eviction_advice_payload(std::string_view request_id, std::string_view disk_id, double needed_gb,
                             const std::vector<EvictionCandidate>& candidates);

// The controller's allowed list, in its order; empty when no answer came in time,
// the request could not be sent or the reply table is unusable. Never fails.
awaitable<EvictionAdvice> request_eviction_advice(const OutboundSender& outbound, std::string_view node_id,
                                                  std::string_view disk_id, double needed_gb,
                                                  std::vector<EvictionCandidate> candidates,
                                                  std::chrono::milliseconds max_wait);

// One repository directory of a hub.
struct HubModelDir {
  std::string name;
  std::filesystem::path path;
  std::uint64_t size = 0;
  std::int64_t mtime = 0;
};

// Directories beginning "models--" in listing order, metadata followed through
// links. Staging directories ("<repo>.staging-tmp…") and the marker files beside
// repositories are not repositories and are left out, so a staging in progress is
// never offered for deletion.
std::vector<HubModelDir> list_hub_model_dirs(const std::filesystem::path& hub);

struct EvictionRequest {
  std::filesystem::path root;           // the target cache root (host path)
  std::optional<double> budget_gb;      // the root's budget
  EvictionPolicy policy;                // floor and allowUnmanaged
  std::uint64_t needed = 0;             // bytes the staging will add
  std::vector<std::string> census;      // texts of the running workloads
  std::string node_id;
  OutboundSender outbound;
  std::chrono::milliseconds advice_wait = kEvictionAdviceWait;
  // Awaited once when at least one repository was deleted ("evicted" models event).
  std::function<awaitable<void>()> on_evicted;
};

struct EvictionOutcome {
  std::uint64_t deficit = 0;
  std::uint64_t freed = 0;
  std::vector<std::string> evicted;  // directory names, in deletion order
  bool asked = false;                // an advice request was sent
};

awaitable<EvictionOutcome> evict_for_staging(EvictionRequest req);

}  // namespace gpuz::cache
