#include "benchmark/engine.hpp"

#include "base/log.hpp"
#include "base/files.hpp"
#include "base/process.hpp"
#include "base/runtime.hpp"
#include "benchmark/run/outcome.hpp"
#include "workloads/process/supervision.hpp"

#include <algorithm>
#include <csignal>
#include <mutex>
#include <limits>

namespace gpuz::benchmark {

namespace {

constexpr std::size_t kEngineLogLines = 200;
constexpr std::string_view kEngineLog = "gpu_zorvane_worker::benchmark";

// The (id, name) of every container of `listed` whose name starts with `prefix`.
std::vector<std::pair<std::string, std::string>> containers_named(const std::vector<DockerContainer>& listed,
                                                                  std::string_view prefix) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& c : listed) {
    // The engine's filter matches anywhere in a name; only the start counts here.
    for (std::string_view name : c.names()) {
      if (name.starts_with('/')) name.remove_prefix(1);
      if (name.starts_with(prefix)) {
        out.emplace_back(std::string(c.id()), std::string(name));
        break;
      }
    }
  }
  return out;
}

// Every container, running or not, the engine's name filter keeps for
// `prefix`; an error when the list cannot be had.
awaitable<Result<std::vector<DockerContainer>, std::string>> list_named(const DockerClient& client,
                                                                      std::string prefix) {
  ContainerListOptions opts;
  opts.all = true;
  opts.filters = {{"name", std::move(prefix)}};
  co_return co_await client.list_containers(std::move(opts));
}

// The (id, name) of every container, running or not, whose name starts with
// `prefix`; none when the list cannot be had.
awaitable<std::vector<std::pair<std::string, std::string>>> containers_named(const DockerClient& client,
                                                                            std::string prefix) {
  auto listed = co_await list_named(client, prefix);
  if (!listed) co_return std::vector<std::pair<std::string, std::string>>{};
  co_return containers_named(*listed, prefix);
}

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

  awaitable<void> take_away(std::string id, int stop_grace_seconds) const override {
    auto client = connect_();
    if (!client) co_return;
    (void)co_await (*client)->stop_container(id, stop_grace_seconds);
    (void)co_await (*client)->remove_container(id, true);
  }

  awaitable<void> take_away_launched(std::string launch_name, int stop_grace_seconds) const override {
    auto client = connect_();
    if (!client) co_return;
    for (const auto& [id, name] : co_await containers_named(**client, launch_name + "-")) {
      log::info(kEngineLog, "taking away the engine of a benchmark launch given up", {{"container", name}, {"id", id}});
      (void)co_await (*client)->stop_container(id, stop_grace_seconds);
      (void)co_await (*client)->remove_container(id, true);
    }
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

  awaitable<void> take_away(std::string id, int) const override {
    co_await workloads::stop_process_workload(std::move(id), false);
  }
};

}  // namespace

std::shared_ptr<const BenchEngineAccess> docker_bench_engine(BenchDockerConnect connect) {
  return std::make_shared<DockerBenchEngine>(std::move(connect));
}

std::shared_ptr<const BenchEngineAccess> process_bench_engine() { return std::make_shared<ProcessBenchEngine>(); }

namespace {

constexpr std::string_view kLedgerFile = "bench-engines";
std::mutex g_ledger_m;

std::vector<std::string> ledger_names(const std::filesystem::path& file) {
  std::vector<std::string> names;
  auto text = read_file(file);
  if (!text) return names;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    if (line.starts_with(kBenchEngineNamePrefix)) names.emplace_back(line);
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
  }
  return names;
}

void write_ledger(const std::filesystem::path& file, const std::vector<std::string>& names) {
  if (names.empty()) {
    std::error_code ec;
    std::filesystem::remove(file, ec);
    return;
  }
  std::string text;
  for (const auto& n : names) text += n + "\n";
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  if (auto w = write_file_atomic(file, text); !w) {
    log::warn(kEngineLog, "could not record the benchmark engines of this node",
              {{"path", file.string()}, {"error", w.error().message()}});
  }
}

}  // namespace

void note_bench_launch(const std::filesystem::path& runtime_dir, const std::string& launch_name) {
  std::lock_guard lk(g_ledger_m);
  const auto file = runtime_dir / kLedgerFile;
  auto names = ledger_names(file);
  names.push_back(launch_name);
  write_ledger(file, names);
}

void forget_bench_launch(const std::filesystem::path& runtime_dir, const std::string& launch_name) {
  std::lock_guard lk(g_ledger_m);
  const auto file = runtime_dir / kLedgerFile;
  auto names = ledger_names(file);
  auto it = std::find(names.begin(), names.end(), launch_name);
  if (it == names.end()) return;
  names.erase(it);
  write_ledger(file, names);
}

awaitable<std::size_t> remove_leftover_bench_engines(std::filesystem::path runtime_dir, BenchDockerConnect connect) {
  const auto file = runtime_dir / kLedgerFile;
  // Named first: g++ 12 destroys a lambda made inside a co_await expression twice.
  auto read = [file] {
    std::lock_guard lk(g_ledger_m);
    return ledger_names(file);
  };
  auto names = co_await blocking(std::move(read));
  if (names.empty()) co_return 0;
  auto client = connect();
  if (!client) co_return 0;
  // An engine that cannot be asked keeps the ledger for the next start.
  auto listed = co_await list_named(**client, std::string(kBenchEngineNamePrefix));
  if (!listed) co_return 0;
  std::size_t removed = 0;
  for (const auto& launch : names) {
    for (const auto& [id, name] : containers_named(*listed, launch + "-")) {
      if (auto r = co_await (*client)->remove_container(id, true); !r) {
        log::warn(kEngineLog, "could not remove a benchmark engine left by an earlier worker",
                  {{"container", name}, {"id", id}, {"error", r.error().message}});
        continue;
      }
      log::warn(kEngineLog, "removed a benchmark engine left by an earlier worker", {{"container", name}, {"id", id}});
      ++removed;
    }
  }
  auto settle = [file, names] {
    std::lock_guard lk(g_ledger_m);
    auto now = ledger_names(file);
    // Only the names read above go: a launch noted since stays.
    for (const auto& n : names) {
      if (auto it = std::find(now.begin(), now.end(), n); it != now.end()) now.erase(it);
    }
    write_ledger(file, now);
  };
  co_await blocking(std::move(settle));
  co_return removed;
}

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
