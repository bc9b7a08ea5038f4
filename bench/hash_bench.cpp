// Hashing throughput of model weights, against the standard tools in the same run:
//   one 1 GiB file: `sha256_file_with_progress` against `openssl dgst -sha256` and
//   `sha256sum` (page cache warm for all three, best of three runs each: the same
//   library underneath, so the gap is the reading path);
//   a cold verification of an 8 x 256 MiB snapshot (files hashed in parallel on the
//   blocking pool) against one `openssl dgst -sha256` of the same 8 files, the
//   files dropped from the page cache before every run.
// Prints each time and the ratio (tool time / our time: above 1 means faster).
#include "base/runtime.hpp"
#include "modules/weights.hpp"
#include "modules/weights/verify.hpp"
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

void write_random_file(const fs::path& p, std::uint64_t bytes, std::uint32_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<std::uint64_t> block(kMiB / 8);
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) std::abort();
  for (std::uint64_t done = 0; done < bytes; done += kMiB) {
    for (auto& w : block) w = rng();
    if (::write(fd, block.data(), kMiB) != static_cast<ssize_t>(kMiB)) std::abort();
  }
  ::fsync(fd);
  ::close(fd);
}

// Drops the file's pages from the page cache (only this file: other work on the
// machine keeps its cache).
void drop_cache(const fs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  ::fdatasync(fd);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
}

double seconds(const std::function<void()>& fn) {
  auto t0 = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Runs a tool with its output discarded; the run must succeed.
void run_tool(std::vector<std::string> args) {
  if (!gpuz::bench::run_tool(args)) {
    std::fprintf(stderr, "%s failed\n", args[0].c_str());
    std::exit(1);
  }
}

double best_of(int runs, const std::function<void()>& prepare, const std::function<void()>& fn) {
  double best = 1e30;
  for (int i = 0; i < runs; ++i) {
    prepare();
    best = std::min(best, seconds(fn));
  }
  return best;
}

}  // namespace

int main() {
  fs::path dir = fs::temp_directory_path() / fmt::format("gpuz-hash-bench-{}", ::getpid());
  fs::create_directories(dir);
  auto nothing = [] {};

  // One 1 GiB file, warm.
  fs::path big = dir / "big.bin";
  write_random_file(big, 1024 * kMiB, 1);
  auto ours_once = [&] {
    auto r = weights::sha256_file_with_progress(big, [](std::uint64_t) -> Result<void, weights::WeightsError> { return {}; });
    if (!r) std::abort();
  };
  ours_once();  // warms the page cache
  double ours = best_of(3, nothing, ours_once);
  double openssl = best_of(3, nothing, [&] { run_tool({"openssl", "dgst", "-sha256", big.string()}); });
  double sha256sum = best_of(3, nothing, [&] { run_tool({"sha256sum", big.string()}); });
  std::printf("1 GiB file, page cache warm (best of 3)\n");
  std::printf("  sha256_file_with_progress  %.3f s  %.0f MiB/s\n", ours, 1024 / ours);
  std::printf("  openssl dgst -sha256       %.3f s  ratio %.2fx\n", openssl, openssl / ours);
  std::printf("  sha256sum                  %.3f s  ratio %.2fx\n", sha256sum, sha256sum / ours);
  fs::remove(big);

  // A snapshot of 8 x 256 MiB, cold.
  fs::path repo = dir / "hub" / "models--bench--model";
  fs::path content = repo / "snapshots" / std::string(64, '0');
  fs::create_directories(content);
  weights::WeightsManifest manifest;
  std::vector<std::string> files;
  for (int i = 0; i < 8; ++i) {
    fs::path f = content / fmt::format("model-{:05}-of-00008.safetensors", i + 1);
    write_random_file(f, 256 * kMiB, 100 + i);
    auto digest = weights::sha256_file_with_progress(f, [](std::uint64_t) -> Result<void, weights::WeightsError> { return {}; });
    manifest.files.push_back({f.filename().string(), *digest, 256 * kMiB});
    manifest.total_size += 256 * kMiB;
    files.push_back(f.string());
  }
  manifest.root_sha256 = weights::manifest_root_sha256(manifest.files);
  auto drop_all = [&] {
    for (const auto& f : files) drop_cache(f);
  };
  unsigned parallel = std::max(1u, std::min(8u, std::thread::hardware_concurrency() / 2));
  double verify = best_of(3, drop_all, [&] {
    weights::VerifyRequest req;
    req.repo_dir = repo;
    req.content_dir = content;
    req.manifest = manifest;
    req.node_id = "bench";
    req.full_check = true;
    auto r = block_on(weights::verify_weights(std::move(req), parallel));
    if (!r) {
      std::fprintf(stderr, "verification failed: %s\n", r.error().text().c_str());
      std::exit(1);
    }
  });
  std::vector<std::string> dgst = {"openssl", "dgst", "-sha256"};
  dgst.insert(dgst.end(), files.begin(), files.end());
  double openssl8 = best_of(3, drop_all, [&] { run_tool(dgst); });
  std::printf("8 x 256 MiB snapshot, cold (best of 3), %u files at a time\n", parallel);
  std::printf("  verify_weights             %.3f s  %.0f MiB/s\n", verify, 2048 / verify);
  std::printf("  openssl dgst -sha256 (8)   %.3f s  ratio %.2fx\n", openssl8, openssl8 / verify);
  fs::remove_all(dir);
  return 0;
}
