// One browse of a folder holding 10 000 subfolders, measured two ways:
//   BM_FindSort     `find DIR -maxdepth 1 -type d | sort` through the shell (the yardstick);
//   BM_HostBrowse   the host module's listing (canonical path, verdict and an open test
//                   per child, sorted by name).
// At the end the browse's cost is printed as a ratio of the yardstick.
#include "modules/host.hpp"

#include "ratio_reporter.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

namespace {

constexpr int kFolders = 10000;

std::string& folder() {
  static std::string dir;
  return dir;
}

void make_tree() {
  auto dir = std::filesystem::temp_directory_path() / ("gpuz-bench-browse-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  for (int i = 0; i < kFolders; ++i) std::filesystem::create_directory(dir / ("model-" + std::to_string(i)));
  folder() = std::filesystem::canonical(dir).string();
}

void BM_FindSort(benchmark::State& state) {
  std::string cmd = "find '" + folder() + "' -maxdepth 1 -type d | sort";
  for (auto _ : state) {
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) {
      state.SkipWithError("popen failed");
      break;
    }
    char buf[65536];
    std::size_t lines = 0;
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) {
      for (std::size_t i = 0; i < n; ++i) lines += buf[i] == '\n';
    }
    if (::pclose(p) != 0 || lines != kFolders + 1) {
      state.SkipWithError("find | sort failed");
      break;
    }
  }
}

void BM_HostBrowse(benchmark::State& state) {
  for (auto _ : state) {
    auto reply = gpuz::modules::host_browse(folder());
    if (reply["dirs"].size() != kFolders) {
      state.SkipWithError("the browse did not list every folder");
      break;
    }
    benchmark::DoNotOptimize(reply);
  }
}

BENCHMARK(BM_FindSort)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HostBrowse)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  make_tree();
  benchmark::Initialize(&argc, argv);
  gpuz::bench::RatioReporter reporter({{"BM_HostBrowse", "BM_FindSort"}});
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::error_code ec;
  std::filesystem::remove_all(folder(), ec);
  return 0;
}
