// A private copy import of a raw folder of 4 x 1 GiB files into the primary cache
// (source warm, same filesystem), through the model_import module as the controller
// drives it: preflight probe, hashing into the content proof, the resumable copy
// verified against each file's hash, the record and the flush and publication. The
// yardstick does the same work with the standard tools: `sha256sum` of the four
// files, then `cp --reflink=never` of them and `sync`. Three runs each; prints the
// medians and the ratio (the tools' time / the import's: above 1 means faster).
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
constexpr int kRuns = 3;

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
  fs::path base = fs::temp_directory_path() / fmt::format("gpuz-private-import-bench-{}", ::getpid());
  fs::create_directories(base / "cache" / "hub");
  base = fs::canonical(base);
  fs::path raw = base / "raw-model";
  fs::create_directories(raw);
  std::vector<std::string> files;
  for (int i = 0; i < kFiles; ++i) {
    files.push_back((raw / fmt::format("model-{:05}-of-{:05}.safetensors", i + 1, kFiles)).string());
    bench::write_random_file(files.back(), 1024 * kMiB, i + 11);
  }
  std::ofstream(raw / "config.json") << R"({"num_attention_heads": 32, "hidden_size": 4096})";
  fs::path manifest = bench::write_cache_manifest(base);
  must(bench::run_tool({"cat", files[0], files[1], files[2], files[3]}), "cat");

  std::optional<OutboundReceiver> inbox;
  auto ctx = bench::import_session_context(manifest, inbox);
  modules::ModelImportModule module;
  auto probe = bench::probe_folder(module, raw, *ctx);
  if (!probe) return 1;

  std::vector<double> imports, tools;
  for (int run = 0; run < kRuns; ++run) {
    fs::remove_all(base / "cache" / "hub");
    fs::create_directories(base / "cache" / "hub");
    must(bench::run_tool({"sync"}), "sync");
    Json req{{"operationId", fmt::format("bench-{}", run)}, {"path", raw.string()}, {"mode", "copy"},
             {"slug", probe->reply["suggestedSlug"]}, {"expected", probe->reply},
             {"selectedUnitIds", probe->unit_ids}};
    auto t = std::chrono::steady_clock::now();
    auto r = block_on(module.handle("cmd:import_model_folder", req, *ctx));
    double took = seconds_since(t);
    if (!r.ok() || (*r)["status"] != "completed") {
      std::fprintf(stderr, "import failed: %s\n", r.ok() ? r->dump().c_str() : r.error().display().c_str());
      return 1;
    }
    imports.push_back(took);
    while (inbox->try_receive()) {
    }

    fs::remove_all(base / "cp");
    fs::create_directories(base / "cp");
    must(bench::run_tool({"sync"}), "sync");
    std::vector<std::string> hash = {"sha256sum"};
    hash.insert(hash.end(), files.begin(), files.end());
    std::vector<std::string> copy = {"cp", "--reflink=never"};
    copy.insert(copy.end(), files.begin(), files.end());
    copy.push_back((base / "cp").string());
    t = std::chrono::steady_clock::now();
    must(bench::run_tool(hash), "sha256sum");
    must(bench::run_tool(copy), "cp");
    must(bench::run_tool({"sync"}), "sync");
    tools.push_back(seconds_since(t));
  }
  block_on(ctx->tasks->close());
  const double ours = bench::median(imports), standard = bench::median(tools);
  std::printf("private copy import of %d x 1 GiB (median of %d): %.2f s\n", kFiles, kRuns, ours);
  std::printf("sha256sum + cp --reflink=never + sync (median of %d): %.2f s\n", kRuns, standard);
  gpuz::bench::print_ratio("private copy import", "sha256sum + cp --reflink=never + sync", ours, standard, 1.0);
  std::error_code ec;
  fs::remove_all(base, ec);
  return 0;
}
