// Model staging against the standard tools, in one run and on the same 1 GiB of
// weights (four files of 256 MiB):
//   a per-file plan staged from two nginx peers (each file planned from one peer
//   first and the other second; digests checked while receiving, the files
//   published into the snapshot) against `curl -Z` of the four files followed by
//   `openssl dgst -sha256` of them;
//   the whole repository fetched from nfs-ganesha over NFSv3 against `cp -r` of it
//   on the server side (this machine's kernel has no NFS client to mount with).
// Each staging is one run of the stage driver (tests/support/stage_driver), the
// program the resume tests kill, into an emptied cache. Everything runs inside the
// NFS server's network namespace; nginx listens on its loopback.
#include "fetch_tools.hpp"
#include "local_servers.hpp"
#include "node/manifest.hpp"
#include "ratio_reporter.hpp"
#include "run_tool.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using gpuz::bench::die;

constexpr std::uint64_t kMiB = 1 << 20;
constexpr std::uint64_t kFileSize = 256 * kMiB;
constexpr int kFiles = 4;
const std::string kRev = "0123456789abcdef0123456789abcdef01234567";
const std::string kRepoDir = "models--bench--weights";

struct Setup {
  fs::path dir;       // below the export: the served files, the origin hub, the caches
  fs::path www;       // the files nginx serves
  fs::path origin;    // <dir>/hub/<repo>
  std::unique_ptr<gpuz::bench::Nginx> peers[2];
  std::vector<std::string> urls;
  fs::path plan_json, nfs_json;
};

Setup* g = nullptr;

void write_json(const fs::path& p, const Json& j) { std::ofstream(p) << j.dump(); }

void setup(const std::string& export_path) {
  g = new Setup;
  g->dir = fs::path(export_path) / fmt::format("stage-bench-{}", ::getpid());
  g->www = g->dir / "www";
  g->origin = g->dir / "hub" / kRepoDir;
  fs::create_directories(g->www);
  fs::create_directories(g->origin / "blobs");
  fs::create_directories(g->origin / "snapshots" / kRev);
  fs::create_directories(g->origin / "refs");
  std::ofstream(g->origin / "refs" / "main") << kRev;
  gpuz::bench::make_world_readable(g->dir);
  gpuz::bench::make_world_readable(g->www);
  Json files = Json::array();
  for (int p = 0; p < 2; ++p) g->peers[p] = std::make_unique<gpuz::bench::Nginx>(g->dir / fmt::format("nginx-{}", p), g->www);
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = fmt::format("model{}of{}.bin", i + 1, kFiles);
    const fs::path file = g->www / name;
    gpuz::bench::write_random_file(file, kFileSize, 100 + i);
    const std::string digest = gpuz::bench::sha256_of(file);
    // The origin repository holds the same content: its blob a hard link of the file.
    fs::create_hard_link(file, g->origin / "blobs" / digest);
    fs::create_symlink("../../blobs/" + digest, g->origin / "snapshots" / kRev / name);
    g->urls.push_back(g->peers[i % 2]->url("/" + name));
    Json sources = Json::array();
    for (int k = 0; k < 2; ++k) {
      const int p = (i + k) % 2;
      sources.push_back({{"kind", "peer"},
                         {"baseUrl", g->peers[p]->url("")},
                         {"grant", fmt::format("grant-{}", p)},
                         {"source", fmt::format("node-{}", p)}});
    }
    files.push_back({{"relPath", name},
                     {"sizeBytes", kFileSize},
                     {"integrity", {{"algorithm", "sha256"}, {"digest", digest}}},
                     {"sources", sources}});
  }
  // Two nodes: one without a shared origin (the plan), one with the NFS export.
  gpuz::Manifest m;
  m.dataRoot = (g->dir / "data").string();
  gpuz::CacheDisk disk;
  disk.hostPath = (g->dir / "cache").string();
  m.cacheDisks.push_back(disk);
  if (!gpuz::persist_node_manifest(m, g->dir / "plan-manifest.json")) die("cannot write a node manifest");
  gpuz::SharedOriginNfs nfs;
  nfs.host = "127.0.0.1";
  nfs.export_ = export_path;
  nfs.subpath = g->dir.filename().string();
  nfs.nfsPort = 2049;
  nfs.mountPort = 20048;
  m.sharedOrigin = gpuz::SharedOrigin(nfs);
  if (!gpuz::persist_node_manifest(m, g->dir / "nfs-manifest.json")) die("cannot write a node manifest");
  g->plan_json = g->dir / "plan.json";
  write_json(g->plan_json, {{"manifest", (g->dir / "plan-manifest.json").string()},
                            {"model", {{"hfRepo", "bench/weights"}, {"source", "hf"}, {"downloadable", true},
                                       {"revision", kRev}}},
                            {"sourcePlan", {{"files", files}}}});
  g->nfs_json = g->dir / "nfs.json";
  write_json(g->nfs_json, {{"manifest", (g->dir / "nfs-manifest.json").string()},
                           {"model", {{"hfRepo", "bench/weights"}, {"source", "hf"}, {"downloadable", true}}}});
}

void clear(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

void stage(benchmark::State& state, const fs::path& description) {
  for (auto _ : state) {
    state.PauseTiming();
    clear(g->dir / "cache");
    fs::create_directories(g->dir / "cache");
    state.ResumeTiming();
    if (!gpuz::bench::run_tool({GPUZ_STAGE_DRIVER, description.string()})) {
      state.SkipWithError("the staging failed (run the stage driver by hand to see why)");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFiles * kFileSize));
}

void BM_StagePlanTwoPeers(benchmark::State& state) { stage(state, g->plan_json); }

void BM_CurlThenOpensslDgst(benchmark::State& state) {
  gpuz::bench::curl_then_openssl_dgst(state, g->dir / "curl", g->urls, kFiles * kFileSize);
}

void BM_StageNfsWholeRepository(benchmark::State& state) { stage(state, g->nfs_json); }

void BM_CpRServerSide(benchmark::State& state) {
  const fs::path out = g->dir / "cp";
  for (auto _ : state) {
    state.PauseTiming();
    clear(out);
    state.ResumeTiming();
    if (!gpuz::bench::run_tool({"cp", "-r", g->origin.string(), out.string()})) {
      state.SkipWithError("cp failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFiles * kFileSize));
}

BENCHMARK(BM_StagePlanTwoPeers)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_CurlThenOpensslDgst)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_StageNfsWholeRepository)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_CpRServerSide)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--inside") {
    setup(argv[2]);
    int one = 1;
    char* none[] = {argv[0], nullptr};
    benchmark::Initialize(&one, none);
    gpuz::bench::RatioReporter reporter(
        {{"BM_StagePlanTwoPeers", "BM_CurlThenOpensslDgst"}, {"BM_StageNfsWholeRepository", "BM_CpRServerSide"}});
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    g->peers[0].reset();
    g->peers[1].reset();
    clear(g->dir);
    return 0;
  }
  return gpuz::bench::run_inside_nfs_service("stage_bench", GPUZ_SOURCE_DIR);
}
