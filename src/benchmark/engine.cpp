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

  awaitable<bool> take_away(std::string id, int stop_grace_seconds) const override {
    auto client = connect_();
    if (!client) co_return false;
    (void)co_await (*client)->stop_container(id, stop_grace_seconds);
    auto removed = co_await (*client)->remove_container(id, true);
    co_return removed || removal_settled(removed.error());
  }

  awaitable<std::vector<std::string>> take_away_launched(std::string launch_name,
                                                         int stop_grace_seconds) const override {
    std::vector<std::string> gone;
    auto client = connect_();
    if (!client) co_return gone;
    for (const auto& [id, name] : co_await containers_named(**client, launch_name + "-")) {
      log::info(kEngineLog, "taking away the engine of a benchmark launch given up", {{"container", name}, {"id", id}});
      (void)co_await (*client)->stop_container(id, stop_grace_seconds);
      auto removed = co_await (*client)->remove_container(id, true);
      if (removed || removal_settled(removed.error())) gone.push_back(id);
    }
    co_return gone;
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

  awaitable<bool> take_away(std::string id, int) const override {
    co_await workloads::stop_process_workload(std::move(id), false);
    co_return true;
  }
};

}  // namespace

std::shared_ptr<const BenchEngineAccess> docker_bench_engine(BenchDockerConnect connect) {
  return std::make_shared<DockerBenchEngine>(std::move(connect));
}

std::shared_ptr<const BenchEngineAccess> process_bench_engine() { return std::make_shared<ProcessBenchEngine>(); }

namespace {

constexpr std::string_view kLedgerFile = "bench-engines";
// Far more than the launches one node ever has under way at once.
constexpr std::uint64_t kLedgerReadLimit = 1 << 20;
std::mutex g_ledger_m;

// One launch of the ledger: its name, and the container it made once Docker
// created it (empty before, and on the lines of a worker that did not note it).
struct LedgerLine {
  std::string launch;
  std::string container;
  bool operator==(const LedgerLine&) const = default;
};

// The launches the ledger holds; nothing when it cannot be read, which is said.
// It lives in a folder others may write: it is opened as any input is, never
// through a link, never blocking on a FIFO, and only as a regular file.
std::optional<std::vector<LedgerLine>> read_ledger(const std::filesystem::path& file) {
  std::vector<LedgerLine> lines;
  auto text = read_input_file(file, kLedgerReadLimit, /*follow_links=*/false);
  if (!text) {
    if (text.error().is_not_found()) return lines;
    log::warn(kEngineLog, "cannot read the record of this node's benchmark engines",
              {{"path", file.string()}, {"error", text.error().message()}});
    return std::nullopt;
  }
  std::string_view rest = *text;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    if (!line.starts_with(kBenchEngineNamePrefix)) continue;
    LedgerLine entry;
    const auto space = line.find(' ');
    entry.launch = std::string(line.substr(0, space));
    if (space != std::string_view::npos) entry.container = std::string(line.substr(space + 1));
    lines.push_back(std::move(entry));
  }
  return lines;
}

// Written over whatever stands at the path (a link or a FIFO included: the
// write replaces it, never goes through it).
void write_ledger(const std::filesystem::path& file, const std::vector<LedgerLine>& lines) {
  if (lines.empty()) {
    std::error_code ec;
    std::filesystem::remove(file, ec);
    return;
  }
  std::string text;
  for (const auto& l : lines) text += l.container.empty() ? l.launch + "\n" : l.launch + " " + l.container + "\n";
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  if (auto w = write_file_atomic(file, text); !w) {
    log::warn(kEngineLog, "could not record the benchmark engines of this node",
              {{"path", file.string()}, {"error", w.error().message()}});
  }
}

// Whether `id`, as the engine lists it, is the container `noted` names (the
// full id, or a prefix of it as short ids are).
bool same_container(std::string_view id, std::string_view noted) { return !noted.empty() && id.starts_with(noted); }

}  // namespace

void note_bench_launch(const std::filesystem::path& runtime_dir, const std::string& launch_name) {
  std::lock_guard lk(g_ledger_m);
  const auto file = runtime_dir / kLedgerFile;
  // An unreadable ledger holds nothing that can be kept: a fresh one replaces it.
  auto lines = read_ledger(file).value_or(std::vector<LedgerLine>{});
  lines.push_back(LedgerLine{launch_name, {}});
  write_ledger(file, lines);
}

void note_bench_engine(const std::filesystem::path& runtime_dir, const std::string& launch_name,
                       const std::string& container_id) {
  std::lock_guard lk(g_ledger_m);
  const auto file = runtime_dir / kLedgerFile;
  auto lines = read_ledger(file).value_or(std::vector<LedgerLine>{});
  // Noted as Docker created it, and again once the launch answered with it.
  if (std::find(lines.begin(), lines.end(), LedgerLine{launch_name, container_id}) != lines.end()) return;
  auto it = std::find(lines.begin(), lines.end(), LedgerLine{launch_name, {}});
  if (it != lines.end()) {
    it->container = container_id;
  } else {
    lines.push_back(LedgerLine{launch_name, container_id});
  }
  write_ledger(file, lines);
}

void forget_bench_launch(const std::filesystem::path& runtime_dir, const std::string& launch_name,
                         const std::string& container_id) {
  std::lock_guard lk(g_ledger_m);
  const auto file = runtime_dir / kLedgerFile;
  auto lines = read_ledger(file);
  if (!lines) return;
  auto it = std::find(lines->begin(), lines->end(), LedgerLine{launch_name, container_id});
  if (it == lines->end()) return;
  lines->erase(it);
  write_ledger(file, *lines);
}

awaitable<std::size_t> remove_leftover_bench_engines(std::filesystem::path runtime_dir, BenchDockerConnect connect) {
  const auto file = runtime_dir / kLedgerFile;
  // Named first: g++ 12 destroys a lambda made inside a co_await expression twice.
  auto read = [file] {
    std::lock_guard lk(g_ledger_m);
    return read_ledger(file).value_or(std::vector<LedgerLine>{});
  };
  auto lines = co_await blocking(std::move(read));
  if (lines.empty()) co_return 0;
  auto client = connect();
  if (!client) co_return 0;
  // An engine that cannot be asked keeps the ledger for the next start.
  auto listed = co_await list_named(**client, std::string(kBenchEngineNamePrefix));
  if (!listed) co_return 0;
  std::size_t removed = 0;
  // The lines read that go: their container is removed, or no longer there.
  std::vector<LedgerLine> settled;
  for (const auto& line : lines) {
    bool keep = false;
    for (const auto& [id, name] : containers_named(*listed, line.launch + "-")) {
      // Another node on the same Docker engine may run a launch of the same
      // recipe and benchmark under the same name: only the container this node
      // noted is its own. A look-alike of a line without one may be this node's
      // engine all the same: the line stays, and the next start names it again.
      if (line.container.empty()) {
        log::warn(kEngineLog,
                  "benchmark engine left in place: this node's record names its launch but not its container, and "
                  "another node on this Docker engine may own it; remove it by hand if it is this node's",
                  {{"container", name}, {"id", id}});
        keep = true;
        continue;
      }
      if (!same_container(id, line.container)) continue;
      if (auto r = co_await (*client)->remove_container(id, true); !r && !removal_settled(r.error())) {
        log::warn(kEngineLog, "could not remove a benchmark engine left by an earlier worker; the next start tries again",
                  {{"container", name}, {"id", id}, {"error", r.error().message}});
        keep = true;
        continue;
      }
      log::warn(kEngineLog, "removed a benchmark engine left by an earlier worker", {{"container", name}, {"id", id}});
      ++removed;
    }
    if (!keep) settled.push_back(line);
  }
  auto settle = [file, settled] {
    std::lock_guard lk(g_ledger_m);
    auto now = read_ledger(file);
    if (!now) return;
    // Only the lines settled above go: a launch noted since stays.
    for (const auto& l : settled) {
      if (auto it = std::find(now->begin(), now->end(), l); it != now->end()) now->erase(it);
    }
    write_ledger(file, *now);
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
