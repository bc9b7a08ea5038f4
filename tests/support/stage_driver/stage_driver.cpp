// One model staging of the worker's library as a program of its own, so that a
// test can kill it mid-transfer and run it again:
//   stage_driver DESCRIPTION.json
// The description names the node manifest (cache disks, shared origin), the model
// and optionally a per-file source plan:
//   {"manifest": PATH, "nodeId": TEXT, "operationId": TEXT,
//    "model": {"hfRepo", "source", "downloadable", "revision"},
//    "plan": {"files": [{"relPath", "sizeBytes", "integrity": {"algorithm", "digest"},
//                        "sources": [...]}]},
//    "rateBytesPerSec": N, "maxConnections": N}
// Every "worker:activity" record the staging sends is printed as it is sent, one
// line each: "activity {json}". The last line is "staged" (exit 0) or
// "failed: {message}" (exit 1).
#include "base/bounded_jobs.hpp"
#include "base/runtime.hpp"
#include "modules/cache/config.hpp"
#include "modules/cache/copy.hpp"
#include "modules/cache/layout.hpp"
#include "modules/cache/origin/listing.hpp"
#include "modules/cache/plan_publish.hpp"
#include "modules/staging/chunked.hpp"
#include "modules/staging/origin_repo.hpp"
#include "modules/staging/peer/file.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

using namespace gpuz;
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

struct Description {
  fs::path manifest;
  std::string node_id = "node-1";
  std::optional<std::string> operation_id;
  std::string hf_repo;
  std::string revision;
  std::optional<std::vector<staging::ModelSourcePlanFile>> plan;
  std::optional<std::uint64_t> rate;
  std::uint64_t max_connections = 8;
};

Result<staging::ModelSourcePlanFile, std::string> read_plan_file(const Json& f) {
  staging::ModelSourcePlanFile p;
  p.rel_path = f.at("relPath").get<std::string>();
  p.size_bytes = f.at("sizeBytes").get<std::uint64_t>();
  const auto& integrity = f.at("integrity");
  p.integrity.algorithm = integrity.at("algorithm").get<std::string>() == "git-blob-sha1"
                              ? staging::FileIntegrity::Algorithm::GitBlobSha1
                              : staging::FileIntegrity::Algorithm::Sha256;
  p.integrity.digest = integrity.at("digest").get<std::string>();
  p.integrity.planned_size = p.size_bytes;
  for (const auto& s : f.at("sources")) {
    auto r = staging::read_model_source_ref(s);
    if (!r) return Err{r.error()};
    p.sources.push_back(std::move(r).value());
  }
  return p;
}

Result<Description, std::string> read_description(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  Json j = Json::parse(text.str(), nullptr, false);
  if (!j.is_object()) return Err{fmt::format("{} holds no JSON object", path.string())};
  try {
    Description d;
    d.manifest = j.at("manifest").get<std::string>();
    d.node_id = j.value("nodeId", d.node_id);
    if (j.contains("operationId")) d.operation_id = j["operationId"].get<std::string>();
    d.hf_repo = j.at("model").at("hfRepo").get<std::string>();
    d.revision = j.at("model").value("revision", std::string());
    if (j.contains("plan")) {
      d.plan.emplace();
      for (const auto& f : j["plan"].at("files")) {
        auto r = read_plan_file(f);
        if (!r) return Err{r.error()};
        d.plan->push_back(std::move(r).value());
      }
    }
    if (j.contains("rateBytesPerSec")) d.rate = j["rateBytesPerSec"].get<std::uint64_t>();
    d.max_connections = j.value("maxConnections", d.max_connections);
    return d;
  } catch (const std::exception& e) {
    return Err{fmt::format("description: {}", e.what())};
  }
}

// The per-file plan fetch of a staging: what earlier runs left is measured and
// reported as resumed, the missing files fetched 3 at a time and published.
awaitable<Result<void, std::string>> stage_from_plan(const Description& d, const fs::path& hub,
                                                     const std::optional<SharedOrigin>& origin,
                                                     const std::shared_ptr<staging::StageOperation>& op,
                                                     const OutboundSender& out) {
  using R = Result<void, std::string>;
  const fs::path repo = hub / cache::hub_repo_dir_name(d.hf_repo);
  const fs::path staging_dir = hub / ".staging-tmp" / cache::hub_repo_dir_name(d.hf_repo) / d.revision;
  std::error_code ec;
  fs::create_directories(staging_dir, ec);
  if (ec) co_return R(Err{fmt::format("create per-file staging directory: {}", ec.message())});
  std::vector<staging::ModelSourcePlanFile> missing;
  for (const auto& f : *d.plan) {
    const fs::path published = repo / "snapshots" / d.revision / f.rel_path;
    std::error_code sec;
    if (fs::is_regular_file(published, sec) && fs::file_size(published, sec) == f.size_bytes) continue;
    missing.push_back(f);
  }
  staging::TransferProgressInit init;
  init.node_id = d.node_id;
  init.operation_id = d.operation_id;
  init.name = d.hf_repo;
  init.outbound = out;
  init.operation = op;
  for (const auto& f : missing) init.total_bytes += f.size_bytes;
  init.total_files = missing.size();
  staging::TransferProgress progress(std::move(init));
  for (const auto& f : missing) {
    progress.seed_file(f.rel_path, f.size_bytes, staging::resumed_partial_bytes(staging_dir / f.rel_path, f.size_bytes));
  }
  staging::PlanFetchContext ctx;
  ctx.staging_dir = staging_dir;
  ctx.hf_repo = d.hf_repo;
  ctx.revision = d.revision;
  ctx.origin = origin;
  ctx.progress = progress;
  ctx.pacer = op->pacer();
  ctx.operation = op;
  auto fetch = [&](std::size_t i) -> awaitable<Result<void, std::string>> {
    auto r = co_await staging::fetch_planned_file(missing[i], ctx);
    if (!r) co_return R(Err{r.error().text()});
    co_return R();
  };
  if (auto r = co_await run_bounded_jobs<std::string>(missing.size(), 3, fetch); !r) co_return r;
  std::vector<cache::PlannedFile> fetched;
  for (const auto& f : missing) fetched.push_back({f.rel_path, f.size_bytes});
  co_return co_await cache::publish_planned_files(repo, d.revision, staging_dir, std::move(fetched));
}

// The whole repository from the shared origin: a cache copy from a mounted path, the
// resumable NFS fetch otherwise.
awaitable<Result<void, std::string>> stage_from_origin(const Description& d, const fs::path& hub,
                                                       const SharedOrigin& origin,
                                                       const std::shared_ptr<staging::StageOperation>& op,
                                                       const OutboundSender& out) {
  using R = Result<void, std::string>;
  auto described = co_await cache::describe_origin_model(origin, d.hf_repo);
  if (!described) co_return R(Err{described.error()});
  if (!*described) co_return R(Err{fmt::format("{} is absent from the shared origin", d.hf_repo)});
  staging::TransferProgressInit init;
  init.node_id = d.node_id;
  init.operation_id = d.operation_id;
  init.name = d.hf_repo;
  init.fixed_detail = "copying from shared cache";
  init.outbound = out;
  init.operation = op;
  init.total_bytes = (*described)->total_bytes;
  init.total_files = 1;
  staging::TransferProgress progress(std::move(init));
  cache::CopyProgressSink sink = [progress](staging::TransferEvent e, std::uint64_t n) mutable {
    progress.record_file_transfer("", staging::kSharedLabel, e, n);
  };
  const fs::path repo = hub / cache::hub_repo_dir_name(d.hf_repo);
  Result<void, staging::CopyError> r;
  if (const auto* path = std::get_if<SharedOriginPath>(&origin)) {
    r = co_await cache::stage_repo_copy(cache::hub_repo_path(path->hostPath, d.hf_repo), repo, sink, op->pacer(),
                                        op->cancel_flag());
  } else {
    staging::OriginRepoFetch req;
    req.origin = origin;
    req.hf_repo = d.hf_repo;
    req.destination = repo;
    req.pacer = op->pacer();
    req.sink = sink;
    req.cancel = op->cancel_flag();
    r = co_await staging::fetch_origin_repo(req);
  }
  if (!r) co_return R(Err{staging::fmt_copy_error(r.error())});
  co_return R();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: stage_driver DESCRIPTION.json\n");
    return 2;
  }
  auto desc = read_description(argv[1]);
  if (!desc) {
    std::printf("failed: %s\n", desc.error().c_str());
    return 1;
  }
  const Description& d = *desc;
  auto [out, in] = OutboundQueue::make(kOutboundQueueCapacity);
  // Prints every activity record as it is sent, until the staging ended and the
  // queue is empty.
  std::atomic<bool> finished{false};
  std::thread printer([&finished, &in] {
    for (;;) {
      const bool last = finished.load();
      while (auto m = in.try_receive()) {
        if (m->type != staging::kActivityEvent) continue;
        std::printf("activity %s\n", m->payload.dump().c_str());
        std::fflush(stdout);
      }
      if (last) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  auto op = std::make_shared<staging::StageOperation>(traffic::new_transfer_pacer(d.rate), d.max_connections);
  const cache::CacheLayout layout = cache::primary_cache_dir_for_manifest(d.manifest);
  const fs::path hub = cache::hub_dir(layout.primary.hostPath);
  auto result = block_on([&]() -> awaitable<Result<void, std::string>> {
    std::error_code ec;
    fs::create_directories(hub, ec);
    if (ec) co_return Result<void, std::string>(Err{fmt::format("create primary hub: {}", ec.message())});
    if (d.plan) co_return co_await stage_from_plan(d, hub, layout.shared_origin, op, out);
    if (!layout.shared_origin) co_return Result<void, std::string>(Err{std::string("no plan and no shared origin")});
    co_return co_await stage_from_origin(d, hub, *layout.shared_origin, op, out);
  }());
  finished = true;
  printer.join();
  if (!result) {
    std::printf("failed: %s\n", result.error().c_str());
    return 1;
  }
  std::printf("staged\n");
  return 0;
}
