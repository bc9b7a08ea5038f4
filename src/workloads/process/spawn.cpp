/*
 * Turns a spawn request into a running child whose two output pipes are drained by reader tasks
 * into one bounded ring. The environment is laid down in layers: chosen variables of the worker,
 * then those of the request, then the GPU selection, a later layer replacing an earlier one.
 * Readers and the returned engine share the ring by pointer, so it lives as long as either needs
 * it, and its count of ended streams tells a waiter when both pipes are done. GPU lists travel as
 * comma-separated text and become numbers again when they are registered.
 */
#include "workloads/process/spawn.hpp"

#include "base/text/ascii.hpp"
#include "base/process.hpp"
#include "base/sync.hpp"
#include "config.hpp"
#include "base/task.hpp"
#include "base/text/utf8.hpp"
#include "workloads/workload_gpus.hpp"

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <charconv>

#include <signal.h>
#include <string.h>
#include <sys/wait.h>

namespace gpuz::workloads {

namespace {

constexpr std::array<std::string_view, 3> kKeptEnvNames = {"PATH", "HOME", "LD_LIBRARY_PATH"};
constexpr std::array<std::string_view, 5> kKeptEnvPrefixes = {"CUDA_", "NVIDIA_", "NCCL_", "HF_", "TRANSFORMERS_"};

bool kept_worker_variable(std::string_view name) {
  for (auto n : kKeptEnvNames)
    if (name == n) return true;
  for (auto p : kKeptEnvPrefixes)
    if (name.starts_with(p)) return true;
  return false;
}

awaitable<void> run_output_reader(UniqueFd fd, std::shared_ptr<OutputRing> ring) {
  // The stream takes over the raw descriptor here and closes it when the coroutine ends.
  asio::posix::stream_descriptor pipe(co_await asio::this_coro::executor, fd.release());
  std::array<char, kOutputReadChunk> buf;
  for (;;) {
    boost::system::error_code ec;
    const std::size_t n =
        co_await pipe.async_read_some(asio::buffer(buf), asio::redirect_error(use_awaitable, ec));
    // A read error counts as the end too; otherwise wait_for_output_end would use up its whole
    // limit waiting for a second stream.
    if (ec || n == 0) {
      ring->stream_ended();
      co_return;
    }
    ring->append(std::string_view(buf.data(), n));
  }
}

}  // namespace

void OutputRing::append(std::string_view chunk) {
  std::lock_guard lk(m_);
  // A chunk that fills the ring by itself replaces the old content, and only its last
  // kOutputRingCapacity bytes stay.
  if (chunk.size() >= kOutputRingCapacity) {
    data_.clear();
    chunk.remove_prefix(chunk.size() - kOutputRingCapacity);
  } else if (data_.size() + chunk.size() > kOutputRingCapacity) {
    // Drops just the overflow from the front: 262000 bytes held and 1000 arriving make 263000, so
    // the oldest 856 go.
    data_.erase(data_.begin(), data_.begin() + static_cast<std::ptrdiff_t>(data_.size() + chunk.size() -
                                                                           kOutputRingCapacity));
  }
  data_.insert(data_.end(), chunk.begin(), chunk.end());
}

std::string OutputRing::bytes() const {
  std::lock_guard lk(m_);
  return std::string(data_.begin(), data_.end());
}

void OutputRing::stream_ended() {
  std::lock_guard lk(m_);
  ++ended_;
}

std::size_t OutputRing::ended_streams() const {
  std::lock_guard lk(m_);
  return ended_;
}

std::string read_output_ring(const OutputRing& ring) { return utf8_lossy(ring.bytes()); }

awaitable<void> wait_for_output_end(const OutputRing& ring, std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  while (ring.ended_streams() < 2 && Clock::now() < until) co_await sleep_for(std::chrono::milliseconds(5));
}

std::map<std::string, std::string> engine_environment(const std::vector<std::string>& worker_env,
                                                      const ProcessSpawnRequest& req) {
  std::map<std::string, std::string> env;
  for (const auto& entry : worker_env) {
    const auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    // Split at the first "=", so a value may itself contain the sign.
    std::string name = entry.substr(0, eq);
    if (kept_worker_variable(name)) env[std::move(name)] = entry.substr(eq + 1);
  }
  for (const auto& [name, value] : req.env) {
    if (name.starts_with("GPUZ_")) continue;
    env[name] = value;
  }
  // Set last, so it wins over a value from the worker or the request, even when the GPU text is
  // empty.
  env["CUDA_VISIBLE_DEVICES"] = req.gpus;
  return env;
}

Result<SpawnedEngine, ProcessRuntimeError> spawn_process_engine(const ProcessSpawnRequest& req) {
  const std::vector<std::string> worker_env = env_entries();
  CommandSpec spec;
  spec.argv.push_back(req.program);
  spec.argv.insert(spec.argv.end(), req.args.begin(), req.args.end());
  spec.clear_env = true;
  spec.env = engine_environment(worker_env, req);
  spec.inherit_stdin = true;
  spec.new_process_group = true;
  auto started = spawn_command(spec);
  if (!started) {
    return Err{ProcessRuntimeError{ProcessRuntimeError::Kind::Spawn,
                                   fmt::format("spawn engine process: {}", started.error().message())}};
  }
  SpawnedEngine out;
  out.child = std::make_shared<EngineChild>(started->pid);
  out.output = std::make_shared<OutputRing>();
  spawn("engine-stdout", run_output_reader(std::move(started->out), out.output));
  spawn("engine-stderr", run_output_reader(std::move(started->err), out.output));
  return out;
}

std::string gpu_list_text(const std::vector<std::int64_t>& gpu_ids) {
  std::string out;
  for (std::size_t i = 0; i < gpu_ids.size(); ++i) {
    if (i) out += ',';
    out += std::to_string(gpu_ids[i]);
  }
  return out;
}

std::vector<std::uint32_t> parse_gpu_list(std::string_view text) {
  std::vector<std::uint32_t> out;
  if (text.empty()) return out;
  std::size_t pos = 0;
  for (;;) {
    const auto comma = text.find(',', pos);
    std::string_view piece = text.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    piece = trim_unicode_space(piece);
    std::uint32_t v = 0;
    // A piece counts only when the number fills it after trimming: "0, 1,x,3a,2" gives 0, 1 and 2.
    // Signs and values above 32 bits are dropped the same way, without an error.
    auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), v);
    if (!piece.empty() && ec == std::errc() && end == piece.data() + piece.size()) out.push_back(v);
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return out;
}

void claim_process_gpus(std::string_view workload_id, std::string_view gpus) {
  register_workload_gpus(workload_id, WorkloadKind::Process, parse_gpu_list(gpus));
}

}  // namespace gpuz::workloads
