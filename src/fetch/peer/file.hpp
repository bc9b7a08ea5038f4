// One file of the controller's per-file source plan into the plan's staging
// directory: its sources tried in order (the shared origin, LAN peers under
// transfer grants, the upstream hub) until one delivers a file of exactly the
// planned size and digest. A failed attempt keeps what arrived for the next source
// to resume; a file that fails its checks is deleted. A cancelled operation ends
// the fetch at once: no further source is tried.
#pragma once

#include "base/task.hpp"
#include "module/outbound.hpp"
#include "node/manifest.hpp"
#include "cache/origin/nfs/session.hpp"
#include "fetch/model_records.hpp"
#include "fetch/peer/client.hpp"
#include "fetch/peer/grant.hpp"
#include "fetch/progress.hpp"
#include "fetch/verify_file.hpp"
#include "fetch/progress_errors.hpp"
#include "net/client/http_client.hpp"

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace gpuz::fetch {

std::string_view source_kind_name(ModelSourceRef::Kind k);

// The base without trailing "/", then each segment of `rel_path` with everything
// but ASCII letters and digits percent-encoded (upper-case hex).
std::string peer_file_url(std::string_view base_url, std::string_view rel_path);

// The planned sources with the extra ones inserted before the first upstream entry
// (appended when there is none, and not added to an empty list).
std::vector<ModelSourceRef> planned_source_order(const std::vector<ModelSourceRef>& planned,
                                                 const std::vector<ModelSourceRef>& extra);

struct GrantRefresher {
  std::string node_id;
  OutboundSender outbound;
  std::chrono::milliseconds timeout = kGrantRefreshTimeout;
};

struct PlanFetchContext {
  std::filesystem::path staging_dir;
  std::string hf_repo;
  std::string revision;
  std::optional<SharedOrigin> origin;
  cache::nfs::OriginTimings origin_timings;
  std::map<std::string, std::shared_ptr<PeerGrantHolder>> grant_holders;
  std::optional<GrantRefresher> refresher;
  mutable std::optional<TransferProgress> progress;  // a shared handle
  std::shared_ptr<traffic::TransferPacer> pacer;
  std::optional<std::string> upstream_token;
  std::shared_ptr<StageOperation> operation;  // extra sources, cancel flag, connection budget
  net::HttpClient client;
  RetryTiming retry;
};

struct FetchedFile {
  std::uint64_t bytes = 0;
  ModelSourceRef::Kind kind = ModelSourceRef::Kind::Origin;
};

awaitable<Result<FetchedFile, PlanFetchError>> fetch_planned_file(const ModelSourcePlanFile& file,
                                                                  const PlanFetchContext& ctx);

}  // namespace gpuz::fetch
