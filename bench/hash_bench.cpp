// Hashing throughput of model weights, against the standard tools in the same run:
//   one 1 GiB file: `sha256_file_with_progress` against `openssl dgst -sha256` and
//   `sha256sum` (page cache warm for all three, best of three runs each: the same
//   library underneath, so the gap is the reading path);
//   a cold verification of an 8 x 256 MiB snapshot (files hashed in parallel on the
//   blocking pool) against one `openssl dgst -sha256` of the same 8 files, the
//   files dropped from the page cache before every run.
// Prints each time and the ratio (tool time / our time: above 1 means faster).
#include "base/runtime.hpp"
#include "cache/weights/manifest.hpp"
#include "cache/weights/verify.hpp"
#include "local_servers.hpp"
#include "ratio.hpp"
#include "run_tool.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <thread>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace gpuz;
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kMiB = 1 << 20;

// Runs a tool with its output discarded; the run must succeed.
void run_tool(std::vector<std::string> args) {
  if (!gpuz::bench::run_tool(args)) {
    std::fprintf(stderr, "%s failed\n", args[0].c_str());
    std::exit(1);
  }
}

}  // namespace

int main() {
  fs::path dir = fs::temp_directory_path() / fmt::format("gpuz-hash-bench-{}", ::getpid());
  fs::create_directories(dir);
  auto nothing = [] {};

  // One 1 GiB file, warm.
  fs::path big = dir / "big.bin";
  bench::write_random_file(big, 1024 * kMiB, 1);
  auto ours_once = [&] {
    auto r = cache::weights::sha256_file_with_progress(big, [](std::uint64_t) -> Result<void, cache::weights::WeightsError> { return {}; });
    if (!r) std::abort();
  };
  ours_once();  // warms the page cache
  double ours = bench::best_of(3, nothing, ours_once);
  double openssl = bench::best_of(3, nothing, [&] { run_tool({"openssl", "dgst", "-sha256", big.string()}); });
  double sha256sum = bench::best_of(3, nothing, [&] { run_tool({"sha256sum", big.string()}); });
  std::printf("1 GiB file, page cache warm (best of 3)\n");
  std::printf("  sha256_file_with_progress  %.3f s  %.0f MiB/s\n", ours, 1024 / ours);
  std::printf("  openssl dgst -sha256       %.3f s  ratio %.2fx\n", openssl, openssl / ours);
  std::printf("  sha256sum                  %.3f s  ratio %.2fx\n", sha256sum, sha256sum / ours);
  bench::print_ratio("sha256_file_with_progress", "openssl dgst -sha256", ours, openssl, 1.0);
  fs::remove(big);

  // A snapshot of 8 x 256 MiB, cold.
  fs::path repo = dir / "hub" / "models--bench--model";
  fs::path content = repo / "snapshots" / std::string(64, '0');
  fs::create_directories(content);
  cache::weights::WeightsManifest manifest;
  std::vector<std::string> files;
  for (int i = 0; i < 8; ++i) {
    fs::path f = content / fmt::format("model-{:05}-of-00008.safetensors", i + 1);
    bench::write_random_file(f, 256 * kMiB, 100 + i);
    auto digest = cache::weights::sha256_file_with_progress(f, [](std::uint64_t) -> Result<void, cache::weights::WeightsError> { return {}; });
    manifest.files.push_back({f.filename().string(), *digest, 256 * kMiB});
    manifest.total_size += 256 * kMiB;
    files.push_back(f.string());
  }
  manifest.root_sha256 = cache::weights::manifest_root_sha256(manifest.files);
  auto drop_all = [&] {
    for (const auto& f : files) bench::drop_from_page_cache(f);
  };
  unsigned parallel = std::max(1u, std::min(8u, std::thread::hardware_concurrency() / 2));
  double verify = bench::best_of(3, drop_all, [&] {
    cache::weights::VerifyRequest req;
    req.repo_dir = repo;
    req.content_dir = content;
    req.manifest = manifest;
    req.node_id = "bench";
    req.full_check = true;
    auto r = block_on(cache::weights::verify_weights(std::move(req), parallel));
    if (!r) {
      std::fprintf(stderr, "verification failed: %s\n", r.error().text().c_str());
      std::exit(1);
    }
  });
  std::vector<std::string> dgst = {"openssl", "dgst", "-sha256"};
  dgst.insert(dgst.end(), files.begin(), files.end());
  double openssl8 = bench::best_of(3, drop_all, [&] { run_tool(dgst); });
  std::printf("8 x 256 MiB snapshot, cold (best of 3), %u files at a time\n", parallel);
  std::printf("  verify_weights             %.3f s  %.0f MiB/s\n", verify, 2048 / verify);
  std::printf("  openssl dgst -sha256 (8)   %.3f s  ratio %.2fx\n", openssl8, openssl8 / verify);
  bench::print_ratio("verify_weights", "openssl dgst -sha256 (8)", verify, openssl8, 1.0);
  fs::remove_all(dir);
  return 0;
}
