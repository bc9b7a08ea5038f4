/*
 * Checks the job file that tells the benchmark harness what to run: its exact JSON text, its name
 * and how a failed write ends. The helpers build small inputs, bench_job_json turns them into
 * JSON, bench_job_path names the file and write_bench_job_file stores it. Text is compared whole,
 * so a changed key order fails as much as a changed value. The last test works on a full file
 * system of its own.
 */
#include "benchmark/run/job.hpp"

#include "base/files.hpp"
#include "support/process/mount_ns.hpp"
#include "support/scoped.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace gpuz;
using namespace gpuz::benchmark;
namespace fs = std::filesystem;

namespace {

// Sets just the model, so the first expected text also fixes what an untouched payload yields: a
// null objective, maxParallel 4 and gpuIds [0].
RunBenchmarkPayload payload() {
  RunBenchmarkPayload p;
  p.model.hf_repo = "org/model";
  return p;
}

BenchStagedRun staged(std::int64_t result_id) {
  BenchStagedRun r;
  r.run.benchmark_id = 3;
  r.run.result_id = result_id;
  r.run.load_profile = "chat";
  return r;
}

// Host and port end up in baseUrl; the third value, "c1", appears nowhere in the expected JSON.
const BenchEngineEndpoint kEngine{"127.0.0.1", 18000, "c1"};

}  // namespace

TEST(BenchJobFile, KeysInTheHarnessOrderOptionalOnesOnlyWhenKnown) {
  BenchHardwareFacts bare;
  bare.cpu_physical_cores = 16;
  // An unset objective or pruning is written as null, while an unset clock, PCIe fact or corpus
  // directory leaves its key out altogether.
  EXPECT_EQ(bench_job_json(payload(), bare, kEngine, staged(1)).dump(),
            R"({"baseUrl":"http://127.0.0.1:18000","model":"org/model","profile":"chat","objective":null,)"
            R"("pruning":null,"maxParallel":4,"gpuIds":[0],"cpuPhysicalCores":16})");

  auto full = payload();
  full.objective = "latency";
  full.max_parallel_requests = 9;
  full.gpu_ids = std::vector<std::int64_t>{2, 5};
  auto run = staged(2);
  // Pruning is passed on as nested JSON, not as a quoted string.
  run.run.pruning = Json::parse(R"({"bar":[1,2]})");
  run.corpus_dir = "/var/lib/gpu-zorvane/prompt-corpus/chat";
  BenchHardwareFacts facts;
  facts.locked_clock_mhz = 1410;
  facts.cpu_physical_cores = 32;
  facts.pcie_min_gen = 4;
  facts.pcie_min_width = 16;
  facts.pcie_bandwidth_gbps = 24.5;
  EXPECT_EQ(bench_job_json(full, facts, kEngine, run).dump(),
            R"({"baseUrl":"http://127.0.0.1:18000","model":"org/model","profile":"chat","objective":"latency",)"
            R"("pruning":{"bar":[1,2]},"maxParallel":9,"gpuIds":[2,5],"lockedClockMhz":1410,"cpuPhysicalCores":32,)"
            R"("pcieMinGen":4,"pcieMinWidth":16,"pcieBandwidthGbps":24.5,)"
            R"("corpusDir":"/var/lib/gpu-zorvane/prompt-corpus/chat"})");

  // An empty list is not the same as an unset one: unset gives [0], empty stays [].
  auto none = payload();
  none.gpu_ids = std::vector<std::int64_t>{};
  EXPECT_EQ(bench_job_json(none, bare, kEngine, staged(1))["gpuIds"].dump(), "[]");
}

TEST(BenchJobFile, WrittenCompactlyUnderANameOfItsRunAndTime) {
  test::TempDir dir;
  EXPECT_EQ(bench_job_path(dir.path, 77, 1700000000123), dir.path / "bench-job-77-1700000000123.json");
  EXPECT_NE(bench_job_path(dir.path, 77, 5), bench_job_path(dir.path, 78, 5)) << "two runs of one session";

  const auto path = bench_job_path(dir.path, 77, 5);
  BenchHardwareFacts facts;
  const auto job = bench_job_json(payload(), facts, kEngine, staged(77));
  // The temporary stream closes at the end of this statement, so the spaces are on disk before the
  // job is written. They outnumber the job's bytes, so a write without truncation would leave some
  // behind and fail the comparison below.
  std::ofstream(path) << std::string(5000, ' ');  // an old file is replaced whole
  auto written = write_bench_job_file(path, job);
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(*written, path);
  EXPECT_EQ(test::slurp(path), job.dump());

  const auto missing = dir.path / "no-such-dir" / "bench-job-1-1.json";
  auto failed = write_bench_job_file(missing, job);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "cannot write job file: No such file or directory");
  EXPECT_FALSE(fs::exists(dir.path / "no-such-dir")) << "the directory is not created";
}

// A full runtime folder (a 1 MiB tmpfs, filled, in a private mount namespace of a
// child process): the job cannot be written, the run is refused with the reason,
// and no empty job file is left behind for nobody to remove.
TEST(BenchJobFile, AJobRefusedByAFullFolderLeavesNoFile) {
  test::TempDir dir;
  const fs::path mnt = dir.path / "run";
  fs::create_directories(mnt);
  const auto job = bench_job_json(payload(), BenchHardwareFacts{}, kEngine, staged(77));
  // The body runs in the child process, where a failed expectation would not count in this one, so
  // it reports back through the returned string.
  const std::string got = test::in_private_mounts([&]() -> std::string {
    if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=1m") != 0) return "mount failed";
    const int fd = ::open((mnt / "fill").c_str(), O_WRONLY | O_CREAT, 0600);
    char block[4096] = {};
    // 256 blocks of 4096 bytes make 1 MiB; the bound of 1024 merely stops the loop if the file
    // system never fills up.
    for (int i = 0; i < 1024 && ::write(fd, block, sizeof block) > 0; ++i) {
    }
    ::close(fd);
    const auto path = bench_job_path(mnt, 77, 5);
    auto written = write_bench_job_file(path, job);
    std::string out = written ? std::string("written") : written.error();
    // symlink_status does not follow links, so even a dangling link under this name would count as
    // left behind.
    return out + (fs::exists(fs::symlink_status(path)) ? "|left" : "|none");
  });
  EXPECT_EQ(got, "cannot write job file: No space left on device|none");
}
