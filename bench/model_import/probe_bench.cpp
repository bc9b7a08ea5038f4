// The probe of a folder of raw weights holding 100 000 files in 1 000 folders (a
// warm cache: the tree is walked once before the runs), measured two ways:
//   BM_FindSizes   `find DIR -type f -printf '%s\n' | awk` summing the sizes (the yardstick);
//   BM_Probe       the model-folder probe: every folder read whole and sorted, every
//                  entry checked and looked at, sizes summed, the unit id and modes.
// At the end the probe's cost is printed as a ratio of the yardstick.
#include "import/probe.hpp"

#include "../ratio_reporter.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

namespace {

constexpr int kFolders = 1000;
constexpr int kFilesPerFolder = 100;

struct Tree {
  std::filesystem::path base;
  std::string folder;
  std::uint64_t total = 0;
  gpuz::Manifest manifest;
};

Tree& tree() {
  static Tree t;
  return t;
}

void make_tree() {
  Tree& t = tree();
  t.base = std::filesystem::temp_directory_path() / ("gpuz-bench-probe-" + std::to_string(::getpid()));
  std::filesystem::create_directories(t.base / "primary");
  std::filesystem::path raw = t.base / "raw-model";
  for (int d = 0; d < kFolders; ++d) {
    std::filesystem::path dir = raw / ("shard-" + std::to_string(d));
    std::filesystem::create_directories(dir);
    for (int f = 0; f < kFilesPerFolder; ++f) {
      std::string content(static_cast<std::size_t>(f % 7 + 1), 'w');
      std::ofstream(dir / ("part-" + std::to_string(f) + ".bin"), std::ios::binary) << content;
      t.total += content.size();
    }
  }
  t.base = std::filesystem::canonical(t.base);
  t.folder = (t.base / "raw-model").string();
  t.manifest.cacheDisks = {gpuz::CacheDisk{(t.base / "primary").string()}};
}

void BM_FindSizes(benchmark::State& state) {
  std::string cmd = "find '" + tree().folder + "' -type f -printf '%s\\n' | awk '{s+=$1} END {print s}'";
  for (auto _ : state) {
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) {
      state.SkipWithError("popen failed");
      break;
    }
    char buf[64] = {};
    std::size_t n = std::fread(buf, 1, sizeof buf - 1, p);
    if (::pclose(p) != 0 || std::strtoull(std::string(buf, n).c_str(), nullptr, 10) != tree().total) {
      state.SkipWithError("find | awk failed");
      break;
    }
  }
}

void BM_Probe(benchmark::State& state) {
  const Tree& t = tree();
  for (auto _ : state) {
    auto probe = gpuz::import::probe_model_folder(t.folder, t.manifest, t.base / "manifest.json",
                                                        gpuz::import::never_cancelled());
    if (!probe || probe->response.totalBytes != t.total) {
      state.SkipWithError(probe ? "the probe's total differs" : probe.error().display().c_str());
      break;
    }
    benchmark::DoNotOptimize(probe);
  }
}

BENCHMARK(BM_FindSizes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Probe)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  make_tree();
  // Warm the dentry and inode caches so both sides read from memory.
  std::system(("find '" + tree().folder + "' -type f -printf '%s\\n' > /dev/null").c_str());
  benchmark::Initialize(&argc, argv);
  gpuz::bench::RatioReporter reporter({{"BM_Probe", "BM_FindSizes"}});
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::error_code ec;
  std::filesystem::remove_all(tree().base, ec);
  return 0;
}
