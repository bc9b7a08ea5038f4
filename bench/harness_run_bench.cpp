// One measured benchmark run of the stand-in harness's "bulk" profile (200 KiB of
// standard error, 10 000 event lines, a result):
//   BM_RunFunction   the run as a session makes it: the job file, the harness
//                    obtained and verified, its start in a group of its own, every
//                    event line parsed and handed to the progress callback, the
//                    standard-error tail, the wait and the clean-up;
//   BM_ShellByHand   `sh harness.sh --job F > /dev/null 2>&1` of the same file.
// Printed at the end as the shell's time over ours (above 1: ours is faster).
#include "base/runtime.hpp"
#include "benchmark/run/run.hpp"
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
using namespace gpuz;
using namespace gpuz::benchmark;

namespace {

const std::string kBuild = "20260315120000-0123456789abcdef0123456789abcdef01234567";
constexpr std::size_t kEventLines = 10000;

struct Fixture {
  fs::path dir;
  fs::path harness;
  fs::path job;  // for the shell
  std::string public_key;
};

Fixture& fixture() {
  static Fixture f = [] {
    Fixture f;
    f.dir = fs::temp_directory_path() / fmt::format("gpuz-harness-run-bench-{}", ::getpid());
    fs::create_directories(f.dir / "stage");
    fs::create_directories(f.dir / "run");
    f.harness = f.dir / "harness.sh";
    fs::copy_file(fs::path(GPUZ_SOURCE_DIR) / "tests/fakes/bench/harness.sh", f.harness);
    const std::string pub = (f.dir / "key.pub").string(), sec = (f.dir / "key.sec").string();
    if (!bench::run_tool({"minisign", "-G", "-W", "-p", pub, "-s", sec}) ||
        !bench::run_tool({"minisign", "-S", "-s", sec, "-m", f.harness.string(), "-t", "gpu-zorvane-bench@" + kBuild})) {
      throw std::runtime_error("minisign could not make the key or the signature");
    }
    std::ifstream in(pub);
    std::string line;
    std::getline(in, line);
    std::getline(in, f.public_key);
    f.job = f.dir / "job.json";
    std::ofstream(f.job) << R"({"baseUrl":"http://127.0.0.1:9","model":"org/m","profile":"bulk"})";
    return f;
  }();
  return f;
}

BenchRunEnvironment environment() {
  BenchRunEnvironment env;
  env.runtime_dir = fixture().dir / "run";
  env.harness.signing_key = fixture().public_key;
  env.harness.own_build = kBuild;
  env.harness.sources.bin = fixture().harness;
  env.harness.sources.install_dir = fixture().dir / "no-install";
  env.harness.sources.stage_dirs = {fixture().dir / "stage"};
  env.control = std::make_shared<BenchSessionControl>();
  env.docker = []() -> Result<std::shared_ptr<const DockerClient>, std::string> { return Err{std::string("none")}; };
  return env;
}

// One run; the number of progress events it handed on.
std::size_t run_once(const BenchRunEnvironment& env) {
  RunBenchmarkPayload payload;
  payload.model.hf_repo = "org/m";
  BenchStagedRun run;
  run.run.result_id = 1;
  run.run.load_profile = "bulk";
  std::size_t events = 0;
  auto report = block_on(run_measured_bench(env, payload, BenchHardwareFacts{}, BenchEngineEndpoint{"127.0.0.1", 9, ""},
                                            run, [&](const std::string&, std::optional<std::uint64_t>) { ++events; }));
  if (!std::holds_alternative<BenchOutcome::Success>(report.outcome.value)) {
    throw std::runtime_error("the bulk run did not succeed");
  }
  return events;
}

bool shell_by_hand() {
  const std::string command = fmt::format("sh {} --job {} > /dev/null 2>&1", fixture().harness.string(), fixture().job.string());
  return bench::run_tool({"sh", "-c", command});
}

void BM_RunFunction(::benchmark::State& state) {
  const auto env = environment();
  for (auto _ : state) {
    if (run_once(env) != kEventLines) throw std::runtime_error("event lines were lost");
  }
}

void BM_ShellByHand(::benchmark::State& state) {
  for (auto _ : state) {
    if (!shell_by_hand()) throw std::runtime_error("the harness failed by hand");
  }
}

// Each in ten stretches of half a second, the two interleaved in a random order;
// their medians are compared.
BENCHMARK(BM_RunFunction)->UseRealTime()->Unit(::benchmark::kMillisecond)->MinTime(0.5)->Repetitions(10);
BENCHMARK(BM_ShellByHand)->UseRealTime()->Unit(::benchmark::kMillisecond)->MinTime(0.5)->Repetitions(10);

}  // namespace

int main(int argc, char** argv) {
  gpuz::bench::initialize_interleaved(argc, argv);
  // Both sides must do the whole work: the shell must succeed and the run must
  // hand on every event line.
  if (!shell_by_hand() || run_once(environment()) != kEventLines) {
    std::fprintf(stderr, "the bulk profile did not run through\n");
    return 1;
  }
  // Within 1.1x of the shell: the shell's time over ours at least 1/1.1.
  bench::RatioReporter reporter({{"BM_RunFunction", "BM_ShellByHand", 1.0 / 1.1}});
  ::benchmark::RunSpecifiedBenchmarks(&reporter);
  ::benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(fixture().dir, ec);
  return 0;
}
