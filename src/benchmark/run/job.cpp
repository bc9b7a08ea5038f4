/*
 * Describes one benchmark run as a JSON job and puts it on disk for the harness. The functions
 * share no state: the object built from the payload, host facts, engine endpoint and staged run,
 * and the path formed from the result id and a time, are what the writing step takes.
 */
#include "benchmark/run/job.hpp"

#include "base/files.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace gpuz::benchmark {

Json bench_job_json(const RunBenchmarkPayload& payload, const BenchHardwareFacts& facts,
                    const BenchEngineEndpoint& engine, const BenchStagedRun& run) {
  Json j = Json::object();
  j["baseUrl"] = fmt::format("http://{}:{}", engine.host, engine.api_port);
  j["model"] = payload.model.hf_repo;
  j["profile"] = run.run.load_profile;
  // Objective and pruning stay in the job as null when unset, while unknown clock, PCIe and corpus
  // values leave their keys out.
  j["objective"] = payload.objective ? Json(*payload.objective) : Json(nullptr);
  j["pruning"] = run.run.pruning ? *run.run.pruning : Json(nullptr);
  j["maxParallel"] = payload.max_parallel_requests;
  Json gpus = Json::array();
  if (payload.gpu_ids) {
    for (auto id : *payload.gpu_ids) gpus.push_back(id);
  } else {
    // Without a GPU list the job names GPU 0; a list that is given but empty stays an empty array.
    gpus.push_back(0);
  }
  j["gpuIds"] = std::move(gpus);
  if (facts.locked_clock_mhz) j["lockedClockMhz"] = *facts.locked_clock_mhz;
  j["cpuPhysicalCores"] = facts.cpu_physical_cores;
  if (facts.pcie_min_gen) j["pcieMinGen"] = *facts.pcie_min_gen;
  if (facts.pcie_min_width) j["pcieMinWidth"] = *facts.pcie_min_width;
  if (facts.pcie_bandwidth_gbps) j["pcieBandwidthGbps"] = *facts.pcie_bandwidth_gbps;
  if (run.corpus_dir) j["corpusDir"] = run.corpus_dir->string();
  return j;
}

std::filesystem::path bench_job_path(const std::filesystem::path& runtime_dir, std::int64_t result_id,
                                     std::uint64_t millis) {
  return runtime_dir / fmt::format("bench-job-{}-{}.json", result_id, millis);
}

Result<std::filesystem::path, std::string> write_bench_job_file(const std::filesystem::path& path, const Json& job) {
  auto fail = [](const std::error_code& ec) {
    return Err{fmt::format("cannot write job file: {}", ec.message())};
  };
  // Texts from the controller are UTF-8 already; a replacement keeps a stray byte
  // from failing the run.
  const std::string text = job.dump(-1, ' ', false, Json::error_handler_t::replace);
  auto fd = open_nofollow(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!fd) return fail(fd.error());
  std::size_t off = 0;
  // A write may take only part of the text: if 600 of 1000 bytes go out, the next pass starts at
  // offset 600 with 400 left.
  while (off < text.size()) {
    const ssize_t n = ::write(fd->get(), text.data() + off, text.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before the removal, whose own system calls may overwrite errno.
      const auto error = last_error();
      // A job cut short (a full runtime folder takes not even its first byte) is
      // no job: nothing would ever read or remove it.
      std::error_code ec;
      std::filesystem::remove(path, ec);
      return fail(error);
    }
    off += static_cast<std::size_t>(n);
  }
  return path;
}

}  // namespace gpuz::benchmark
