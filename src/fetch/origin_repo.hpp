// The whole repository from the shared origin into a cache hub, when there is no
// referenced cache to link from and no per-file plan. A mounted-path origin is a
// cache copy; an NFS origin is read with the worker's own client into
// "<repo>.staging-tmp" beside the repository (marked with the origin revision it
// belongs to), resumed file by file after any interruption, up to 3 attempts per
// call, and renamed into place when complete.
#pragma once

#include "base/task.hpp"
#include "node/manifest.hpp"
#include "cache/copy.hpp"
#include "cache/origin/nfs/session.hpp"
#include "cache/origin/nfs/walk.hpp"
#include "cache/weights/verify.hpp"
#include "traffic/pacer.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

namespace gpuz::fetch {

inline constexpr std::uint32_t kOriginFetchAttempts = 3;
inline constexpr std::size_t kOriginFetchParallel = 3;

struct OriginRepoFetch {
  SharedOrigin origin;
  std::string hf_repo;
  std::filesystem::path destination;  // the repository directory in the target hub
  std::shared_ptr<traffic::TransferPacer> pacer;
  cache::CopyProgressSink sink;  // resumed, received, discarded and reset counts
  // Looked at before every chunk; a set flag ends the fetch with the cancellation.
  std::shared_ptr<const std::atomic<bool>> cancel;
  cache::nfs::OriginTimings timings;
  std::chrono::milliseconds retry_delay{500};
  // When set, receives the SHA-256 of every file read through the striped reader,
  // taken as its bytes arrived, tied to the published file.
  std::shared_ptr<std::vector<cache::weights::ArrivedDigest>> arrived;
};

awaitable<Result<void, cache::CopyError>> fetch_origin_repo(OriginRepoFetch req);

// The rest of one origin file into `local`, resumed at its length (a longer one is
// discarded first): ranges of 8 MiB or more through the striped reader, shorter
// ones with exact reads on a session of its own. Uses the request's pacer, sink,
// cancel flag and timings.
awaitable<Result<void, cache::CopyError>> fetch_origin_file(const OriginRepoFetch& req, const SharedOriginNfs& origin,
                                                     const cache::nfs::OriginRepoFile& file,
                                                     const std::filesystem::path& local);

}  // namespace gpuz::fetch
