// The unowned-model audit of a hub holding 1000 repositories of 20 files each,
// measured two ways:
//   BM_DuSb     `du -sb` over the same 1000 repository directories (the yardstick);
//   BM_Audit    the audit: a status per name, the ownership and private-model
//               checks, the revision, the bounded size walk and the modification time.
// At the end the audit's cost is printed as a ratio of the yardstick.
#include "modules/staging/maintenance/unowned_audit.hpp"

#include "ratio_reporter.hpp"
#include "run_tool.hpp"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;

constexpr int kRepos = 1000;
constexpr int kFiles = 20;

fs::path& hub() {
  static fs::path dir;
  return dir;
}

std::vector<std::string>& du_args() {
  static std::vector<std::string> args;
  return args;
}

// Each repository as the hub layout keeps it: content in "blobs", the snapshot's
// files relative links to them, "refs/main" naming the snapshot; no ownership
// marker, so every repository is listed.
void make_hub() {
  const fs::path root = fs::temp_directory_path() / ("gpuz-bench-audit-" + std::to_string(::getpid()));
  hub() = root / "hub";
  const std::string rev(40, 'a');
  du_args() = {"du", "-sb"};
  for (int r = 0; r < kRepos; ++r) {
    const fs::path repo = hub() / ("models--org--model-" + std::to_string(r));
    fs::create_directories(repo / "blobs");
    fs::create_directories(repo / "snapshots" / rev);
    fs::create_directories(repo / "refs");
    std::ofstream(repo / "refs" / "main") << rev;
    for (int f = 0; f < kFiles; ++f) {
      const std::string blob = std::to_string(r) + "-" + std::to_string(f);
      std::ofstream(repo / "blobs" / blob) << std::string(4096 + f, 'x');
      fs::create_symlink("../../blobs/" + blob, repo / "snapshots" / rev / ("file-" + std::to_string(f) + ".bin"));
    }
    du_args().push_back(repo.string());
  }
}

void BM_DuSb(benchmark::State& state) {
  for (auto _ : state) {
    if (!gpuz::bench::run_tool(du_args())) {
      state.SkipWithError("du -sb failed");
      break;
    }
  }
}

void BM_Audit(benchmark::State& state) {
  for (auto _ : state) {
    auto reply = gpuz::modules::staging::audit_unowned_models(hub());
    if (reply["models"].size() != kRepos) {
      state.SkipWithError("the audit did not list every repository");
      break;
    }
    benchmark::DoNotOptimize(reply);
  }
}

BENCHMARK(BM_DuSb)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Audit)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  make_hub();
  benchmark::Initialize(&argc, argv);
  gpuz::bench::RatioReporter reporter({{"BM_Audit", "BM_DuSb"}});
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(hub().parent_path(), ec);
  return 0;
}
