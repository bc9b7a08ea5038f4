// Costs of the process-wide transfer and journal services:
//   BM_ReadyAwait            a plain co_await of an operation that is already done (the floor);
//   BM_PaceUnrestricted      pace_transfer per chunk when no rate applies;
//   BM_PaceLimited           pace_transfer per chunk with a rate (lock and slot arithmetic; the
//                            rate is so high that no chunk ever has to sleep);
//   BM_JournalSerialize      the file's bytes of a full journal (64 GPUs x 256 events, 32
//                            segments, 32 losses);
//   BM_PlainWriteFsync       writing those bytes to a file and fsyncing it (the floor);
//   BM_JournalWrite          serializing and writing them the journal's atomic way.
// Each is printed as a ratio of its floor at the end.
#include "base/runtime.hpp"
#include "traffic/pacer.hpp"
#include "monitor/xid_journal.hpp"

#include "ratio_reporter.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <map>

#include <fcntl.h>
#include <unistd.h>

using namespace gpuz;
using namespace gpuz::traffic;

namespace {

constexpr int kBatch = 10'000;

awaitable<int> ready(int v) { co_return v; }

// Runs `batch` awaits of `op` in one coroutine; the benchmark's time is per batch.
template <class Op>
void run_batches(benchmark::State& state, Op op) {
  for (auto _ : state) {
    block_on([](Op& o) -> awaitable<void> {
      for (int i = 0; i < kBatch; ++i) co_await o(i);
    }(op));
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_ReadyAwait(benchmark::State& state) {
  auto op = [](int i) -> awaitable<void> { benchmark::DoNotOptimize(co_await ready(i)); };
  run_batches(state, op);
}

InferenceTrafficGate& quiet_gate() {
  static InferenceTrafficGate gate([] { return std::optional<std::size_t>(0); });
  return gate;
}

void BM_PaceUnrestricted(benchmark::State& state) {
  TransferPacer pacer(std::nullopt, quiet_gate(), PacerClock::steady());
  auto op = [&pacer](int) { return pacer.pace(1 << 16); };
  run_batches(state, op);
}

void BM_PaceLimited(benchmark::State& state) {
  TransferPacer pacer(std::uint64_t{1} << 62, quiet_gate(), PacerClock::steady());
  auto op = [&pacer](int) { return pacer.pace(1 << 16); };
  run_batches(state, op);
}

XidJournalState full_journal() {
  XidJournalState s;
  s.boot_id = "4f1f8e36-2d8a-4a8e-9a55-0e3c0b3f6a11";
  for (int g = 0; g < 64; ++g) {
    GpuJournal j;
    for (int e = 0; e < 256; ++e) j.events.push_back({79, 1'765'000'000'000 + g * 1000 + e});
    for (int c = 0; c < 32; ++c) j.coverage.push_back({1'765'000'000'000 + c * 60'000, 1'765'000'030'000 + c * 60'000});
    for (int l = 0; l < 32; ++l) j.losses.push_back({1'765'000'000'000 + l, 1'765'000'000'500 + l, 3, XidLossReason::Unattributed});
    char uuid[64];
    std::snprintf(uuid, sizeof uuid, "GPU-%08x-1b2c-4d5e-8f90-%012d", g * 2654435761u, g);
    s.gpus.emplace(uuid, std::move(j));
  }
  return s;
}

std::filesystem::path bench_dir() {
  static std::filesystem::path dir = [] {
    auto d = std::filesystem::temp_directory_path() / ("gpuz-bench-xid-" + std::to_string(::getpid()));
    std::filesystem::create_directories(d);
    return d;
  }();
  return dir;
}

void BM_JournalSerialize(benchmark::State& state) {
  XidJournalState s = full_journal();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto out = serialize_persisted_journal(s);
    bytes = out->size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void BM_PlainWriteFsync(benchmark::State& state) {
  std::string bytes = *serialize_persisted_journal(full_journal());
  auto path = bench_dir() / "plain.json";
  for (auto _ : state) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) || ::fsync(fd) != 0) {
      state.SkipWithError("plain write failed");
    }
    if (fd >= 0) ::close(fd);
  }
}

void BM_JournalWrite(benchmark::State& state) {
  XidJournalState s = full_journal();
  auto path = bench_dir() / "xid-journal.json";
  for (auto _ : state) {
    auto bytes = serialize_persisted_journal(s);
    if (!write_journal_atomically(path, *bytes)) state.SkipWithError("journal write failed");
  }
}

BENCHMARK(BM_ReadyAwait)->UseRealTime();
BENCHMARK(BM_PaceUnrestricted)->UseRealTime();
BENCHMARK(BM_PaceLimited)->UseRealTime();
BENCHMARK(BM_JournalSerialize);
BENCHMARK(BM_PlainWriteFsync)->UseRealTime();
BENCHMARK(BM_JournalWrite)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  gpuz::bench::RatioReporter reporter({{"BM_PaceUnrestricted", "BM_ReadyAwait"},
                                       {"BM_PaceLimited", "BM_ReadyAwait"},
                                       {"BM_JournalWrite", "BM_PlainWriteFsync"}});
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::error_code ec;
  std::filesystem::remove_all(bench_dir(), ec);
  return 0;
}
