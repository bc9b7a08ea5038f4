// A copy import of 4 x 1 GiB selected files of a hub repository into the primary
// cache (source warm, same filesystem), through the model_import module as the
// controller drives it: preflight probe, staging with its space checks and
// progress, the flush and publication, the inventory step. The yardstick is
// `cp --reflink=never` of the same four files followed by `sync`, which makes the
// copies as durable as the import's publication does. Best of three runs each;
// prints both times and the ratio (cp time / import time: above 1 means faster).
#include "../ratio.hpp"
#include "base/runtime.hpp"
#include "base/task_group.hpp"
#include "modules/model_import.hpp"
#include "import_session.hpp"

#include "../local_servers.hpp"
#include "../run_tool.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

using namespace gpuz;
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kMiB = 1 << 20;
constexpr int kFiles = 4;
const std::string kBenchRev = "abcdefabcdefabcdefabcdefabcdefabcdefabcd";

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

void must(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "%s failed\n", what);
    std::exit(1);
  }
}

}  // namespace

int main() {
  fs::path base = fs::temp_directory_path() / fmt::format("gpuz-import-bench-{}", ::getpid());
  fs::create_directories(base / "cache" / "hub");
  base = fs::canonical(base);
  fs::path repo = base / "hf" / "models--bench--model";
  fs::path snapshot = repo / "snapshots" / kBenchRev;
  fs::create_directories(snapshot);
  fs::create_directories(repo / "refs");
  std::ofstream(repo / "refs" / "main") << kBenchRev;
  std::vector<std::string> files;
  for (int i = 0; i < kFiles; ++i) {
    files.push_back((snapshot / fmt::format("model-{:05}-of-{:05}.safetensors", i + 1, kFiles)).string());
    bench::write_random_file(files.back(), 1024 * kMiB, i + 1);
  }
  fs::path manifest = bench::write_cache_manifest(base);
  // Warm the source once.
  must(bench::run_tool({"cat", files[0], files[1], files[2], files[3]}), "cat");

  std::optional<OutboundReceiver> inbox;
  auto ctx = bench::import_session_context(manifest, inbox);
  modules::ModelImportModule module;
  auto probe = bench::probe_folder(module, repo, *ctx);
  if (!probe) return 1;

  double best_import = 1e9, best_cp = 1e9;
  for (int run = 0; run < 3; ++run) {
    fs::remove_all(base / "cache" / "hub");
    fs::create_directories(base / "cache" / "hub");
    must(bench::run_tool({"sync"}), "sync");
    Json req{{"operationId", fmt::format("bench-{}", run)}, {"path", repo.string()}, {"mode", "copy"},
             {"expected", probe->reply}, {"selectedUnitIds", probe->unit_ids}};
    auto t = std::chrono::steady_clock::now();
    auto r = block_on(module.handle("cmd:import_model_folder", req, *ctx));
    double took = seconds_since(t);
    if (!r.ok() || (*r)["status"] != "completed") {
      std::fprintf(stderr, "import failed: %s\n", r.ok() ? r->dump().c_str() : r.error().display().c_str());
      return 1;
    }
    best_import = std::min(best_import, took);
    while (inbox->try_receive()) {
    }

    fs::remove_all(base / "cp");
    fs::create_directories(base / "cp");
    must(bench::run_tool({"sync"}), "sync");
    std::vector<std::string> args = {"cp", "--reflink=never"};
    args.insert(args.end(), files.begin(), files.end());
    args.push_back((base / "cp").string());
    t = std::chrono::steady_clock::now();
    must(bench::run_tool(args), "cp");
    must(bench::run_tool({"sync"}), "sync");
    best_cp = std::min(best_cp, seconds_since(t));
  }
  block_on(ctx->tasks->close());
  std::printf("copy import of %d x 1 GiB: %.2f s\n", kFiles, best_import);
  std::printf("cp --reflink=never + sync: %.2f s\n", best_cp);
  gpuz::bench::print_ratio("copy import", "cp --reflink=never + sync", best_import, best_cp, 0.9);
  std::error_code ec;
  fs::remove_all(base, ec);
  return 0;
}
