// The `monitor` command module: the node's GPU telemetry. Its start launches the
// heartbeat, the error-report drain and the GPU sampler; its commands switch the
// two-second live view on and off, take a crash diagnostic of the GPUs and read the
// Xid error journal.
#pragma once

#include "base/poison.hpp"
#include "monitor/engine_metrics.hpp"
#include "module.hpp"

#include <array>
#include <memory>
#include <optional>

namespace gpuz::modules {

inline constexpr std::string_view kGpuLiveStartCommand = "cmd:gpu_live_start";
inline constexpr std::string_view kGpuLiveStopCommand = "cmd:gpu_live_stop";
inline constexpr std::string_view kGpuCrashDiagnosticCommand = "cmd:gpu_crash_diagnostic";
inline constexpr std::string_view kGpuXidJournalCommand = "cmd:gpu_xid_journal";

class MonitorModule final : public Module {
 public:
  // Task periods; tests shorten them.
  struct Periods {
    Clock::duration sampler = std::chrono::seconds(5);
    Clock::duration live = std::chrono::seconds(2);
    Clock::duration heartbeat = std::chrono::seconds(10);
    Clock::duration drain = std::chrono::seconds(30);
  };

  MonitorModule() : MonitorModule(Periods{}, engine_metrics_http_fetch()) {}
  MonitorModule(Periods periods, EngineMetricsFetch fetch)
      : periods_(periods), fetch_(std::move(fetch)), live_(std::make_shared<PoisonMutex<std::optional<TaskHandle>>>()) {}

  std::string_view name() const override { return "monitor"; }
  std::span<const std::string_view> commands() const override { return kCommands; }
  awaitable<ModuleResult> handle(std::string_view command, Json payload, const ModuleContext& ctx) const override;
  // Heartbeat, error-report drain and GPU sampler, in this order.
  void start(std::shared_ptr<const ModuleContext> ctx) const override;
  ModuleStatus status(const ModuleContext& ctx) const override;

 private:
  static constexpr std::array<std::string_view, 4> kCommands = {kGpuLiveStartCommand, kGpuLiveStopCommand,
                                                                kGpuCrashDiagnosticCommand, kGpuXidJournalCommand};
  Periods periods_;
  EngineMetricsFetch fetch_;
  // The running live-statistics task of this session, if any. Dropping the module
  // leaves that task running: it ends by itself once the session's queue closed.
  std::shared_ptr<PoisonMutex<std::optional<TaskHandle>>> live_;
};

// The selection of a crash diagnostic: the elements of "gpuIds" that are JSON
// integers in 0 ..= 2^32 - 1, in order; empty (all GPUs) when it is not an array.
std::vector<std::uint32_t> crash_diagnostic_selection(const Json& payload);

// The UUIDs and start of an Xid journal query, or the bad-payload text.
struct XidJournalQuery {
  std::vector<std::string> uuids;
  std::int64_t since = 0;
};
Result<XidJournalQuery, std::string> parse_xid_journal_query(const Json& payload);

}  // namespace gpuz::modules
