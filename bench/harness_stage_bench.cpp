// Obtaining a verified 256 MiB benchmark harness from a local path:
//   BM_ObtainVerifiedHarness  the run's harness step: the file and its signature
//                             read, BLAKE2b-512 over the bytes, the Ed25519 check and
//                             the build binding, the private 0700 copy written;
//   BM_MinisignAndInstall     the tools doing the same: `minisign -Vm` of the file
//                             with the same key, then `install -m 0700` of it.
// Page cache warm for both; each run's staged copy is removed before the next.
// Printed at the end as the tools' time over ours (above 1: ours is faster).
#include "base/runtime.hpp"
#include "benchmark/harness.hpp"
#include "local_servers.hpp"
#include "ratio_reporter.hpp"
#include "run_tool.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include <unistd.h>

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kHarnessBytes = 256ull << 20;
const std::string kBuild = "20260315120000-0123456789abcdef0123456789abcdef01234567";

struct Fixture {
  fs::path dir;
  fs::path harness;
  fs::path stage;
  std::string public_key;
};

Fixture& fixture() {
  static Fixture f = [] {
    Fixture f;
    f.dir = fs::temp_directory_path() / fmt::format("gpuz-harness-bench-{}", ::getpid());
    f.harness = f.dir / "gpu-zorvane-bench";
    f.stage = f.dir / "stage";
    fs::create_directories(f.stage);
    gpuz::bench::write_random_file(f.harness, kHarnessBytes, 11);
    const std::string pub = (f.dir / "key.pub").string(), sec = (f.dir / "key.sec").string();
    if (!gpuz::bench::run_tool({"minisign", "-G", "-W", "-p", pub, "-s", sec}) ||
        !gpuz::bench::run_tool(
            {"minisign", "-S", "-s", sec, "-m", f.harness.string(), "-t", "gpu-zorvane-bench@" + kBuild})) {
      throw std::runtime_error("minisign could not make the key or the signature");
    }
    std::ifstream in(pub);
    std::string line;
    std::getline(in, line);
    std::getline(in, f.public_key);
    return f;
  }();
  return f;
}

gpuz::benchmark::HarnessRequest harness_request() {
  gpuz::benchmark::HarnessRequest r;
  r.signing_key = fixture().public_key;
  r.own_build = kBuild;
  r.sources.bin = fixture().harness;
  r.sources.stage_dirs = {fixture().stage};
  return r;
}

gpuz::Result<fs::path, std::string> obtain_once(const gpuz::benchmark::HarnessRequest& r) {
  return gpuz::block_on([&]() -> gpuz::awaitable<gpuz::Result<fs::path, std::string>> {
    co_return co_await gpuz::benchmark::obtain_bench_harness(r);
  }());
}

void BM_ObtainVerifiedHarness(::benchmark::State& state) {
  const auto request = harness_request();
  for (auto _ : state) {
    auto staged = obtain_once(request);
    if (!staged) throw std::runtime_error(staged.error());
    state.PauseTiming();
    fs::remove(*staged);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kHarnessBytes));
}

void BM_MinisignAndInstall(::benchmark::State& state) {
  const fs::path target = fixture().stage / "gpu-zorvane-bench.installed";
  for (auto _ : state) {
    if (!gpuz::bench::run_tool({"minisign", "-Vm", fixture().harness.string(), "-P", fixture().public_key, "-q"}) ||
        !gpuz::bench::run_tool({"install", "-m", "0700", fixture().harness.string(), target.string()})) {
      throw std::runtime_error("minisign or install failed");
    }
    state.PauseTiming();
    fs::remove(target);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kHarnessBytes));
}

BENCHMARK(BM_ObtainVerifiedHarness)->UseRealTime()->Unit(::benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_MinisignAndInstall)->UseRealTime()->Unit(::benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  ::benchmark::Initialize(&argc, argv);
  // Both sides must do the whole work: ours must stage the very bytes it verified.
  auto staged = obtain_once(harness_request());
  if (!staged) {
    std::fprintf(stderr, "the harness was not obtained: %s\n", staged.error().c_str());
    return 1;
  }
  if (fs::file_size(*staged) != kHarnessBytes) {
    std::fprintf(stderr, "the staged harness is incomplete\n");
    return 1;
  }
  fs::remove(*staged);
  gpuz::bench::RatioReporter reporter({{"BM_ObtainVerifiedHarness", "BM_MinisignAndInstall", 0.9}});
  ::benchmark::RunSpecifiedBenchmarks(&reporter);
  ::benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(fixture().dir, ec);
  return 0;
}
