// The model staging task: makes one model revision present and verified in one
// cache of this node. It picks the target cache, checks whether the model is
// already there, makes room through the controller's eviction advice, fills the
// repository from exactly one source (a referenced read-only cache, the
// controller's per-file plan, or the shared origin), verifies it against its
// weights manifest, marks it as the worker's own and refreshes the inventory.
// Dropping the task at any await releases everything it holds: the watch
// suppression, disk reservations, origin sessions and transfers.
#pragma once

#include "base/result.hpp"
#include "base/task.hpp"
#include "module/outbound.hpp"
#include "cache/eviction.hpp"
#include "cache/origin/nfs/session.hpp"
#include "fetch/model_records.hpp"
#include "fetch/peer/client.hpp"
#include "fetch/peer/grant.hpp"
#include "fetch/progress_errors.hpp"
#include "fetch/stage_operation.hpp"
#include "net/client/http_client.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gpuz::fetch {

inline constexpr std::size_t kPlanFilesAtOnce = 3;
inline constexpr std::string_view kPlanStagingDir = ".staging-tmp";

// The waits and clients of one staging; tests shorten the waits and trust their
// own certificate authorities.
struct StageModelTuning {
  cache::nfs::OriginTimings origin_timings;
  std::chrono::milliseconds origin_retry_delay{500};
  RetryTiming retry;
  std::chrono::milliseconds advice_wait = cache::kEvictionAdviceWait;
  std::chrono::milliseconds grant_refresh_timeout = kGrantRefreshTimeout;
  net::HttpClientOptions http;
};

struct StageModelRequest {
  std::string node_id;
  std::filesystem::path manifest_path;  // the node manifest
  OutboundSender outbound;
  ModelRef model;
  std::optional<std::string> hf_token;  // for upstream sources
  std::optional<ModelSourcePlan> plan;
  bool direct_download = false;
  bool shared_target = false;  // stage into the mounted-path shared origin
  std::optional<std::string> operation_id;
  std::shared_ptr<StageOperation> operation;
  StageModelTuning tuning;
};

struct StagedModel {
  std::string target_dir;      // host path of the cache the model is in
  std::string container_path;  // the primary cache root's container path
};

awaitable<Result<StagedModel, StageError>> stage_model(StageModelRequest req);

// Sets access and modification times to now (whole seconds): eviction reads the
// modification time as the last use. Errors are ignored.
void touch_repo_dir(const std::filesystem::path& repo_dir);

// The model's revision when given, else its manifest's root hash, else none.
std::optional<std::string> model_exact_revision(const ModelRef& model);

// The size of snapshots/<revision>/<relPath> of the repository when it is a
// regular file (links followed); none for a path that is not a canonical relative
// path, or for anything else.
std::optional<std::uint64_t> planned_file_size_in_snapshot(const std::filesystem::path& repo_dir,
                                                           std::string_view revision, std::string_view rel_path);

// The planned files not already in the revision's snapshot with exactly their size,
// in plan order.
std::vector<ModelSourcePlanFile> missing_planned_files(const std::filesystem::path& repo_dir,
                                                       std::string_view revision,
                                                       const std::vector<ModelSourcePlanFile>& files);

// The plan's own checks, in order; the first failure's text.
Result<void, std::string> check_source_plan(const ModelSourcePlan& plan, const std::optional<std::string>& revision);

// The label of a plan staging from the bytes each kind delivered: the most bytes
// wins, compared in the order peer, origin, upstream, a later kind winning a tie.
std::string_view plan_source_label(std::uint64_t peer, std::uint64_t origin, std::uint64_t upstream);

}  // namespace gpuz::fetch
