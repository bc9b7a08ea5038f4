// One browse of a folder holding 10 000 subfolders, measured two ways:
//   BM_ReaddirSort  the yardstick: what `find DIR -maxdepth 1 -type d | sort` does,
//                   in this process (the folder read, each entry's type checked with
//                   lstat, the names sorted), so that no program start is measured;
//   BM_HostBrowse   the host module's listing (canonical path, verdict and an open test
//                   per child, sorted by name).
// At the end the ratio is printed (the yardstick's time over the browse's).
#include "modules/host.hpp"

#include "ratio_reporter.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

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

void BM_ReaddirSort(benchmark::State& state) {
  for (auto _ : state) {
    DIR* d = ::opendir(folder().c_str());
    if (!d) {
      state.SkipWithError("opendir failed");
      break;
    }
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(d)) {
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      struct stat st {};
      const std::string path = folder() + "/" + e->d_name;
      if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) names.emplace_back(name);
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    if (names.size() != kFolders) {
      state.SkipWithError("the listing missed folders");
      break;
    }
    benchmark::DoNotOptimize(names);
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

BENCHMARK(BM_ReaddirSort)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HostBrowse)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  make_tree();
  benchmark::Initialize(&argc, argv);
  gpuz::bench::RatioReporter reporter({{"BM_HostBrowse", "BM_ReaddirSort"}});
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::error_code ec;
  std::filesystem::remove_all(folder(), ec);
  return 0;
}
