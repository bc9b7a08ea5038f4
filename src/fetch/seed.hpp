// Seeding a model this node holds in its primary cache onto the node's shared
// origin, so that other nodes can stage it from there. On an NFS origin the tree
// is uploaded into "<repo dir>.staging-tmp-<revision>" in the origin's hub, which
// a later run resumes, and one RENAME publishes it; on a mounted-path origin the
// cache copy does the same on the file system. The ownership marker follows, and
// the origin is read back before the command answers.
#pragma once

#include "base/json_record.hpp"
#include "module.hpp"
#include "cache/origin/nfs/session.hpp"
#include "cache/weights/manifest.hpp"

#include <chrono>
#include <optional>
#include <string>

namespace gpuz::fetch {

inline constexpr std::uint32_t kSeedAttempts = 3;

// The waits of a seed; tests shorten the origin's.
struct SeedOptions {
  cache::nfs::OriginTimings timings;
  Clock::duration retry_pause = std::chrono::milliseconds(500);
};

struct SeedModelPayload {
  std::string hfRepo;
  std::optional<std::string> revision;
  std::optional<cache::weights::WeightsManifest> manifest;
};

json::ReadResult<SeedModelPayload> read_seed_model_payload(const json::Node& n);

// The upload's rate in bytes per second: the manifest's aggregate rate in MiB/s
// (0 counting as 1), or 1 MiB/s when the manifest cannot be read. Never unlimited.
std::uint64_t seed_rate_bytes_per_second(const std::optional<Manifest>& manifest);

// "cmd:seed_model_to_origin": the reply object, or the command's failure.
awaitable<ModuleResult> seed_model_to_origin(Json payload, const ModuleContext& ctx, SeedOptions options = {});

}  // namespace gpuz::fetch
