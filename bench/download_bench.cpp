// Downloading a 1 GiB file from nginx on a loopback port the bench picks, against
// the standard tools in the same run:
//   ranged with a budget of 8 connections (the digest computed along the way, as
//   in a staging) against `aria2c -x8 -s8` of the same URL;
//   one stream (digest included) against `curl -s -o` of the same URL.
// Best of three runs each, the destination removed before every run. Prints each
// time and the ratio (tool time / our time: above 1 means faster).
// `download_bench single` or `download_bench ranged` runs only our side three
// times and prints each time (for profiling).
#include "base/runtime.hpp"
#include "local_servers.hpp"
#include "ratio.hpp"
#include "fetch/chunked.hpp"
#include "run_tool.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <unistd.h>

using namespace gpuz;
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kMiB = 1 << 20;
constexpr std::uint64_t kSize = 1024 * kMiB;

void run_tool(std::vector<std::string> args) {
  if (!bench::run_tool(std::move(args))) bench::die("download_bench: a yardstick tool failed");
}

double best_of_three(const std::function<void()>& prepare, const std::function<void()>& fn) {
  double best = 1e9;
  for (int i = 0; i < 3; ++i) {
    prepare();
    auto t0 = std::chrono::steady_clock::now();
    fn();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string only = argc > 1 ? argv[1] : "";
  const fs::path dir = fs::temp_directory_path() / fmt::format("gpuz-download-bench-{}", ::getpid());
  fs::create_directories(dir / "www");
  fs::create_directories(dir / "out");
  bench::make_world_readable(dir);
  bench::make_world_readable(dir / "www");
  bench::write_random_file(dir / "www" / "weights.bin", kSize);
  auto nginx = std::make_unique<bench::Nginx>(dir, dir / "www");
  const std::string url = nginx->url("/weights.bin");
  const fs::path out = dir / "out" / "weights.bin";
  auto clear = [&] {
    std::error_code ec;
    fs::remove(out, ec);
    fetch::remove_sidecar_files(out);
  };
  auto ours = [&](std::uint64_t connections) {
    fetch::DownloadSource source;
    source.url = url;
    fetch::DownloadTarget target{out, kSize, nullptr};
    auto budget = std::make_shared<fetch::ConnectionBudget>(connections);
    fetch::TransferObserver observer;
    auto r = block_on(fetch::download_ranged_parts(source, target, budget, observer));
    if (!r || !*r) bench::die("download_bench: our download failed or gave no digest");
  };

  if (!only.empty()) {
    for (int i = 0; i < 3; ++i) {
      clear();
      auto t0 = std::chrono::steady_clock::now();
      ours(only == "single" ? 1 : 8);
      std::printf("%s %.3f\n", only.c_str(), std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    nginx.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
  }
  const double ranged = best_of_three(clear, [&] { ours(8); });
  const double aria2 = best_of_three(clear, [&] {
    run_tool({"aria2c", "-q", "-x8", "-s8", "--allow-overwrite=true", "-d", (dir / "out").string(), "-o",
              "weights.bin", url});
  });
  const double single = best_of_three(clear, [&] { ours(1); });
  const double curl = best_of_three(clear, [&] { run_tool({"curl", "-s", "-o", out.string(), url}); });

  nginx.reset();
  std::error_code ec;
  fs::remove_all(dir, ec);

  const double gib = static_cast<double>(kSize) / (1 << 30);
  std::printf("ranged, 8 connections, digest included  %7.3f s  %6.2f GiB/s\n", ranged, gib / ranged);
  std::printf("aria2c -x8 -s8                          %7.3f s  %6.2f GiB/s\n", aria2, gib / aria2);
  std::printf("one stream, digest included             %7.3f s  %6.2f GiB/s\n", single, gib / single);
  std::printf("curl -s -o                              %7.3f s  %6.2f GiB/s\n", curl, gib / curl);
  bench::print_ratio("ranged, 8 connections", "aria2c -x8 -s8", ranged, aria2, 1.0);
  bench::print_ratio("one stream", "curl -s -o", single, curl, 1.0);
  return 0;
}
