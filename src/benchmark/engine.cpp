#include "benchmark/engine.hpp"

#include "base/process.hpp"
#include "benchmark/run/outcome.hpp"
#include "workloads/process/supervision.hpp"

#include <csignal>
#include <limits>

namespace gpuz::benchmark {

namespace {

constexpr std::size_t kEngineLogLines = 200;
constexpr int kStopGraceSeconds = 30;

class DockerBenchEngine final : public BenchEngineAccess {
 public:
  explicit DockerBenchEngine(BenchDockerConnect connect) : connect_(std::move(connect)) {}

  awaitable<void> watch(std::string id, Sender<EngineExit> tx, Clock::duration period) const override {
    co_await watch_bench_engine(std::move(id), std::move(tx), connect_, period);
  }

  awaitable<std::optional<std::string>> recent_logs(std::string id) const override {
    co_return co_await fetch_bench_engine_logs(connect_, std::move(id));
  }

  awaitable<bool> gone(std::string id) const override {
    auto client = connect_();
    if (!client) co_return false;
    auto inspection = co_await (*client)->inspect_container_status(std::move(id));
    // No answer at all: the engine could not be asked, which proves nothing.
    if (!inspection) co_return inspection.error().status != 0;
    const Json& record = *inspection;
    if (!record.is_object()) co_return true;
    auto state = record.find("State");
    if (state == record.end() || !state->is_object()) co_return true;
    co_return engine_exit_of_inspection(record).has_value();
  }

  awaitable<std::optional<EngineExit>> ended(std::string id) const override {
    auto client = connect_();
    if (!client) co_return std::nullopt;
    auto inspection = co_await (*client)->inspect_container_status(std::move(id));
    if (!inspection) co_return std::nullopt;
    co_return engine_exit_of_inspection(*inspection);
  }

  awaitable<void> take_away(std::string id) const override {
    auto client = connect_();
    if (!client) co_return;
    (void)co_await (*client)->stop_container(id, kStopGraceSeconds);
    (void)co_await (*client)->remove_container(id, true);
  }

 private:
  BenchDockerConnect connect_;
};

// How a process workload ended, as a container's exit code would say it: the
// code of a normal exit, 128 plus the signal otherwise.
EngineExit exit_of_status(const ProcessExitStatus& s) {
  EngineExit exit;
  exit.exit_code = s.exited_normally ? s.code : 128 + s.signal;
  return exit;
}

// Nothing while the workload runs; its end otherwise (no code when it is no
// longer in the table at all).
std::optional<EngineExit> process_engine_end(const std::string& id) {
  auto& table = workloads::process_workload_table();
  std::lock_guard lk(table.m);
  auto it = table.entries.find(id);
  if (it == table.entries.end()) return EngineExit{};
  const workloads::ProcessWorkload& w = it->second;
  if (w.child) {
    auto r = w.child->try_wait();
    if (!r || !*r) return std::nullopt;
    return exit_of_status(**r);
  }
  if (w.stopped || !w.pgid) return exit_of_status(w.exit_status);
  return std::nullopt;
}

class ProcessBenchEngine final : public BenchEngineAccess {
 public:
  awaitable<void> watch(std::string id, Sender<EngineExit> tx, Clock::duration period) const override {
    for (;;) {
      co_await sleep_for(period);
      if (auto end = process_engine_end(id)) {
        co_await tx.send_until(*end, Clock::time_point::max());
        co_return;
      }
    }
  }

  awaitable<std::optional<std::string>> recent_logs(std::string id) const override {
    std::shared_ptr<workloads::OutputRing> ring;
    {
      auto& table = workloads::process_workload_table();
      std::lock_guard lk(table.m);
      if (auto it = table.entries.find(id); it != table.entries.end()) ring = it->second.output;
    }
    if (!ring) co_return std::nullopt;
    const std::string text = workloads::read_output_ring(*ring);
    if (text.empty()) co_return std::nullopt;
    co_return log_tail(last_lines(text, kEngineLogLines));
  }

  awaitable<bool> gone(std::string id) const override { co_return process_engine_end(id).has_value(); }

  awaitable<std::optional<EngineExit>> ended(std::string id) const override { co_return process_engine_end(id); }

  awaitable<void> take_away(std::string id) const override {
    co_await workloads::stop_process_workload(std::move(id), false);
  }
};

}  // namespace

std::shared_ptr<const BenchEngineAccess> docker_bench_engine(BenchDockerConnect connect) {
  return std::make_shared<DockerBenchEngine>(std::move(connect));
}

std::shared_ptr<const BenchEngineAccess> process_bench_engine() { return std::make_shared<ProcessBenchEngine>(); }

std::string last_lines(std::string_view text, std::size_t lines) {
  if (lines == 0) return {};
  std::size_t end = text.size();
  if (end > 0 && text[end - 1] == '\n') --end;
  std::size_t start = end;
  std::size_t seen = 0;
  while (start > 0) {
    if (text[start - 1] == '\n' && ++seen == lines) break;
    --start;
  }
  return std::string(text.substr(start));
}

}  // namespace gpuz::benchmark
