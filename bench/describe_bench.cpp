// Describing a model snapshot of 4 x 256 MiB in the hub layout (content in
// "blobs", the snapshot's files links to them), against the standard tools in the
// same run:
//   cold: the description with no verification marker, every file hashed, the
//   files dropped from the page cache before each run, against `openssl dgst
//   -sha256` and `sha256sum` of the same four files, also cold;
//   warm: the description proven by the marker the cold one wrote (the listing
//   checked, nothing read), against the two tools over the same files with the
//   page cache warm.
// Each figure is the best of its runs; the ratio is tool time / our time (above 1
// means faster). The cold answer is checked against `sha256sum` first.
#include "modules/staging/inventory/describe_files.hpp"
#include "cache/weights/verify.hpp"

#include "local_servers.hpp"
#include "run_tool.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

using namespace gpuz;
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kMiB = 1 << 20;
constexpr int kFiles = 4;
const std::string kRev = "0123456789abcdef0123456789abcdef01234567";

void run_or_die(const std::vector<std::string>& args) {
  if (!bench::run_tool(args)) bench::die(args[0] + " failed");
}

// The first word of each line `sha256sum` prints for `files`.
std::vector<std::string> sha256sum_digests(const std::vector<std::string>& files) {
  std::string cmd = "sha256sum";
  for (const auto& f : files) cmd += " '" + f + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) bench::die("cannot run sha256sum");
  std::vector<std::string> out;
  std::array<char, 4096> line{};
  while (std::fgets(line.data(), line.size(), p)) out.emplace_back(line.data(), 64);
  if (::pclose(p) != 0) bench::die("sha256sum failed");
  return out;
}

}  // namespace

int main() {
  const fs::path dir = fs::temp_directory_path() / fmt::format("gpuz-describe-bench-{}", ::getpid());
  const fs::path repo = dir / "hub" / "models--bench--model";
  const fs::path snapshot = repo / "snapshots" / kRev;
  fs::create_directories(repo / "blobs");
  fs::create_directories(snapshot);
  std::vector<std::string> blobs;
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = fmt::format("model-{:05}-of-{:05}.safetensors", i + 1, kFiles);
    const fs::path blob = repo / "blobs" / fmt::format("blob{}", i);
    bench::write_random_file(blob, 256 * kMiB, 300 + i);
    fs::create_symlink(fs::path("../../blobs") / blob.filename(), snapshot / name);
    blobs.push_back(blob.string());
  }

  auto describe = [&] {
    auto r = modules::staging::build_model_description(repo, snapshot, "bench");
    if (!r) bench::die("description failed: " + r.error());
    return std::move(r).value();
  };
  // The answer first: the digests sha256sum gives, in the snapshot's name order
  // (the blobs were written in that order).
  const auto want = sha256sum_digests(blobs);
  const auto first = describe();
  for (int i = 0; i < kFiles; ++i) {
    if (first.files.at(i).sha256 != want.at(i)) bench::die("the description disagrees with sha256sum");
  }

  auto cold = [&] {
    fs::remove(cache::weights::verification_marker_path(repo));
    for (const auto& b : blobs) bench::drop_from_page_cache(b);
  };
  auto drop = [&] {
    for (const auto& b : blobs) bench::drop_from_page_cache(b);
  };
  std::vector<std::string> openssl = {"openssl", "dgst", "-sha256"};
  std::vector<std::string> sha256sum = {"sha256sum"};
  openssl.insert(openssl.end(), blobs.begin(), blobs.end());
  sha256sum.insert(sha256sum.end(), blobs.begin(), blobs.end());

  const double ours_cold = bench::best_of(3, cold, [&] { describe(); });
  const double openssl_cold = bench::best_of(3, drop, [&] { run_or_die(openssl); });
  const double sha256sum_cold = bench::best_of(3, drop, [&] { run_or_die(sha256sum); });
  std::printf("%d x 256 MiB snapshot, cold (best of 3)\n", kFiles);
  std::printf("  build_model_description    %.3f s  %.0f MiB/s\n", ours_cold, kFiles * 256 / ours_cold);
  std::printf("  openssl dgst -sha256       %.3f s  ratio %.2fx\n", openssl_cold, openssl_cold / ours_cold);
  std::printf("  sha256sum                  %.3f s  ratio %.2fx\n", sha256sum_cold, sha256sum_cold / ours_cold);

  // Warm: the last cold run left its marker; the tools read from the page cache.
  auto nothing = [] {};
  run_or_die(sha256sum);
  const auto marker_time = fs::last_write_time(cache::weights::verification_marker_path(repo));
  const double ours_warm = bench::best_of(20, nothing, [&] {
    if (describe().root_sha256 != first.root_sha256) bench::die("the warm description changed");
  });
  if (fs::last_write_time(cache::weights::verification_marker_path(repo)) != marker_time) {
    bench::die("the warm description rewrote the marker: it did not take the fast path");
  }
  const double openssl_warm = bench::best_of(3, nothing, [&] { run_or_die(openssl); });
  const double sha256sum_warm = bench::best_of(3, nothing, [&] { run_or_die(sha256sum); });
  std::printf("%d x 256 MiB snapshot, warm, proven by the marker (best of 20; tools best of 3)\n", kFiles);
  std::printf("  build_model_description    %.6f s\n", ours_warm);
  std::printf("  openssl dgst -sha256       %.3f s  ratio %.0fx\n", openssl_warm, openssl_warm / ours_warm);
  std::printf("  sha256sum                  %.3f s  ratio %.0fx\n", sha256sum_warm, sha256sum_warm / ours_warm);
  fs::remove_all(dir);
  return 0;
}
