// "cmd:stage_resources" through the staging module's handler, against the standard
// tools, in one run and on the same 1 GiB of weights (four files of 256 MiB served
// by nginx on loopback): the command with a per-file plan (operation registered,
// target locked, digests checked while receiving, the files published into the
// snapshot, the inventory refreshed) against `curl -Z` of the four files followed
// by `openssl dgst -sha256` of them, and against the ranged download alone of the
// same plan (the same files, as many at a time and the same connection budget as
// the command, digests included, nothing synced or published): what the command
// adds to the transfer itself. That last ratio is taken from runs of the two in
// turns, as the load of a shared machine drifts between two stretches of runs.
#include "base/bounded_jobs.hpp"
#include "fetch/chunked.hpp"
#include "fetch/model.hpp"
#include "fetch_tools.hpp"
#include "local_servers.hpp"
#include "node/manifest.hpp"
#include "module.hpp"
#include "modules/staging.hpp"
#include "ratio_reporter.hpp"
#include "run_tool.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using gpuz::bench::die;

constexpr std::uint64_t kMiB = 1 << 20;
constexpr std::uint64_t kFileSize = 256 * kMiB;
constexpr int kFiles = 4;
const std::string kRev = "0123456789abcdef0123456789abcdef01234567";

struct Setup {
  fs::path dir;
  fs::path www;
  std::unique_ptr<gpuz::bench::Nginx> nginx;
  std::vector<std::string> urls;
  std::vector<std::string> digests;
  Json payload;
  std::shared_ptr<gpuz::ModuleContext> ctx;
  std::optional<std::pair<gpuz::OutboundSender, gpuz::OutboundReceiver>> queue;
  gpuz::modules::StagingModule module;
  int runs = 0;
};

Setup* g = nullptr;

void setup() {
  g = new Setup;
  g->dir = fs::temp_directory_path() / fmt::format("stage-command-bench-{}", ::getpid());
  g->www = g->dir / "www";
  fs::create_directories(g->www);
  gpuz::bench::make_world_readable(g->dir);
  gpuz::bench::make_world_readable(g->www);
  g->nginx = std::make_unique<gpuz::bench::Nginx>(g->dir / "nginx", g->www);
  Json files = Json::array();
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = fmt::format("model{}of{}.bin", i + 1, kFiles);
    const fs::path file = g->www / name;
    gpuz::bench::write_random_file(file, kFileSize, 300 + i);
    g->urls.push_back(g->nginx->url("/" + name));
    g->digests.push_back(gpuz::bench::sha256_of(file));
    files.push_back({{"relPath", name},
                     {"sizeBytes", kFileSize},
                     {"integrity", {{"algorithm", "sha256"}, {"digest", g->digests.back()}}},
                     {"sources", Json::array({{{"kind", "upstream"}, {"url", g->urls.back()}}})}});
  }
  gpuz::Manifest m;
  m.dataRoot = (g->dir / "data").string();
  gpuz::CacheDisk disk;
  disk.hostPath = (g->dir / "cache").string();
  m.cacheDisks.push_back(disk);
  if (!gpuz::persist_node_manifest(m, g->dir / "manifest.json")) die("cannot write a node manifest");
  g->payload = Json{{"model", {{"hfRepo", "bench/weights"}, {"source", "hf"}, {"downloadable", true}, {"revision", kRev}}},
                    {"sourcePlan", {{"files", files}}},
                    {"targetStorage", "primary"}};
  g->queue.emplace(gpuz::OutboundQueue::make(1 << 16));
  g->ctx = std::make_shared<gpuz::ModuleContext>();
  g->ctx->worker_id = "bench-node";
  g->ctx->config.paths.manifest_path = g->dir / "manifest.json";
  g->ctx->config.paths.runtime_dir = g->dir / "run";
  g->ctx->session_started = gpuz::Clock::now();
  g->ctx->outbound = g->queue->first;
  g->ctx->reconnect = std::make_shared<gpuz::Signal>();
  g->ctx->tasks = std::make_shared<gpuz::TaskGroup>();
}

void clear(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

// What an earlier run left to the disk (its writes, and the release of the blocks
// of the files it removed) is done before the next run is timed: the command's
// syncs would otherwise wait for it, and a run without syncs would not.
void settle_the_disk() { ::sync(); }

// An emptied cache and the payload of the next run: each run is its own operation,
// and the events the last one sent are dropped unread.
Json next_stage_payload() {
  clear(g->dir / "cache");
  fs::create_directories(g->dir / "cache");
  settle_the_disk();
  Json payload = g->payload;
  payload["operationId"] = fmt::format("bench-{}", ++g->runs);
  while (g->queue->second.try_receive()) {
  }
  return payload;
}

// One "cmd:stage_resources" of the plan; the error text on failure.
std::optional<std::string> run_stage(Json payload) {
  auto r = gpuz::block_on(g->module.handle("cmd:stage_resources", std::move(payload), *g->ctx));
  if (!r) return r.error().display();
  return std::nullopt;
}

void BM_StageResourcesCommand(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    Json payload = next_stage_payload();
    state.ResumeTiming();
    if (auto e = run_stage(std::move(payload))) {
      state.SkipWithError(e->c_str());
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFiles * kFileSize));
}

void BM_CurlThenOpensslDgst(benchmark::State& state) {
  gpuz::bench::curl_then_openssl_dgst(state, g->dir / "curl", g->urls, kFiles * kFileSize);
}

void fresh_folder(const fs::path& out) {
  clear(out);
  fs::create_directories(out);
  settle_the_disk();
}

// The plan's files into `out` through the ranged download the command uses: at
// most as many files at a time as a plan fetch runs, all of them sharing one
// budget of the command's default 8 connections, each file's digest computed along
// the way, nothing synced or published. The error text on failure.
std::optional<std::string> run_ranged(const fs::path& out) {
  namespace fetch = gpuz::fetch;
  auto budget = std::make_shared<fetch::ConnectionBudget>(8);
  std::vector<std::optional<std::string>> digests(kFiles);
  std::function<gpuz::awaitable<gpuz::Result<void, std::string>>(std::size_t)> job =
      [&](std::size_t i) -> gpuz::awaitable<gpuz::Result<void, std::string>> {
    fetch::DownloadSource source;
    source.url = g->urls[i];
    const fetch::DownloadTarget target{out / fmt::format("f{}", i), kFileSize, nullptr};
    const fetch::TransferObserver observer;
    auto r = co_await fetch::download_ranged_parts(source, target, budget, observer);
    if (!r) co_return gpuz::Err{r.error().display()};
    digests[i] = std::move(r).value();
    co_return gpuz::Result<void, std::string>();
  };
  auto r = gpuz::block_on(gpuz::run_bounded_jobs<std::string>(kFiles, fetch::kPlanFilesAtOnce, job));
  if (!r) return r.error();
  for (int i = 0; i < kFiles; ++i) {
    if (digests[i] != g->digests[i]) return std::string("the ranged download gave a wrong or no digest");
  }
  return std::nullopt;
}

void BM_RangedDownloadSamePlan(benchmark::State& state) {
  const fs::path out = g->dir / "ranged";
  for (auto _ : state) {
    state.PauseTiming();
    fresh_folder(out);
    state.ResumeTiming();
    if (auto e = run_ranged(out)) {
      state.SkipWithError(e->c_str());
      break;
    }
  }
  clear(out);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFiles * kFileSize));
}

// The command against the ranged download alone of the same plan, run in turns
// (which of the two goes first alternates), so that both see the same load of a
// shared machine rather than two stretches of it; the ratio is of the medians.
void command_against_download_in_turns(int pairs) {
  const fs::path out = g->dir / "ranged";
  std::vector<double> command, download;
  auto seconds_of = [](auto&& run) {
    const auto t0 = std::chrono::steady_clock::now();
    if (auto e = run()) die(fmt::format("a run in turns failed: {}", *e));
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  };
  auto one_command = [&] {
    Json payload = next_stage_payload();
    command.push_back(seconds_of([&] { return run_stage(std::move(payload)); }));
  };
  auto one_download = [&] {
    fresh_folder(out);
    download.push_back(seconds_of([&] { return run_ranged(out); }));
    // Its files go at once: their unsynced pages are dropped instead of being
    // written out while the command runs next.
    clear(out);
  };
  for (int i = 0; i < pairs; ++i) {
    if (i % 2 == 0) {
      one_command();
      one_download();
    } else {
      one_download();
      one_command();
    }
  }
  clear(out);
  std::printf("in turns, %d each: the command's median %.0f ms, the ranged download's alone %.0f ms\n", pairs,
              gpuz::bench::median(command) * 1e3, gpuz::bench::median(download) * 1e3);
  gpuz::bench::print_ratio("BM_StageResourcesCommand (in turns)", "BM_RangedDownloadSamePlan (in turns)",
                           gpuz::bench::median(command), gpuz::bench::median(download), 0.85);
}

BENCHMARK(BM_StageResourcesCommand)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_CurlThenOpensslDgst)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_RangedDownloadSamePlan)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  setup();
  benchmark::Initialize(&argc, argv);
  gpuz::bench::RatioReporter reporter({{"BM_StageResourcesCommand", "BM_CurlThenOpensslDgst"}});
  benchmark::RunSpecifiedBenchmarks(&reporter);
  command_against_download_in_turns(5);
  benchmark::Shutdown();
  gpuz::block_on(g->ctx->tasks->close());
  g->nginx.reset();
  clear(g->dir);
  return 0;
}
