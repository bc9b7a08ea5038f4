// The process-wide error-report queue: failures of any part of the worker, waiting
// for the next controller connection to carry them away. Recording never waits;
// repeats of one report become an occurrence count, and what the queue had to give
// up is counted so that a storm of failures stays visible at bounded memory.
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gpuz {

// The report's classification; the numeric value is the stored one, the name is
// sent to the controller as the report's "tag".
enum class ErrorReportKind : std::uint8_t {
  Unhandled,
  GpuUnknownModel,
  GpuNvml,
  HardwareRgb,
  HardwareHost,
  Docker,
  EngineLaunch,
  BenchArtifact,
  ModelTransfer,
  StorageOrigin,
  StorageDisk,
  WorkerLink,
  Proxy,
  Db,
  CentralLink,
};

inline constexpr std::array<std::string_view, 15> kErrorReportKindNames = {
    "unhandled",  "gpu.unknown_model", "gpu.nvml",       "hardware.rgb",    "hardware.host",
    "docker",     "engine.launch",     "bench.artifact", "model.transfer",  "storage.origin",
    "storage.disk", "worker.link",     "proxy",          "db",              "central.link",
};

std::string_view error_report_kind_name(ErrorReportKind kind);

inline constexpr std::size_t kErrorReportMessageLimit = 200;
inline constexpr std::size_t kErrorReportDetailLimit = 4000;
inline constexpr std::size_t kErrorReportFrameLimit = 400;
inline constexpr std::size_t kErrorReportMaxFrames = 8;
inline constexpr std::size_t kErrorReportQueueCapacity = 64;

struct ErrorReport {
  std::string message;
  std::string detail;
  std::vector<std::string> frames;
  std::optional<nlohmann::ordered_json> context;
  std::uint32_t occurrences = 1;
  ErrorReportKind kind = ErrorReportKind::Unhandled;
};

// The longest prefix of `text` of at most `limit` bytes that does not end inside a
// UTF-8 character.
std::string cut_utf8(std::string_view text, std::size_t limit);

class ErrorReportQueue {
 public:
  ErrorReportQueue();
  ErrorReportQueue(const ErrorReportQueue&) = delete;
  ErrorReportQueue& operator=(const ErrorReportQueue&) = delete;

  // Queues the report, or merges it into a queued one of the same kind, message and
  // detail. False when the queue was busy (held by anyone, the calling thread
  // included): the report is then only counted as lost. Never waits.
  bool record(ErrorReportKind kind, std::string_view message, std::string_view detail,
              std::vector<std::string> frames, std::optional<nlohmann::ordered_json> context);

  // Everything queued, oldest first, leaving the queue empty. Waits (briefly) for a
  // recorder that holds the queue; never call it while holding the queue.
  std::vector<ErrorReport> take_all();
  // Everything queued, oldest first, or nothing when the queue is busy. Never waits.
  std::optional<std::vector<ErrorReport>> try_take_all();
  // Puts unsent reports back after `lost` is added to the lost-report count: each
  // merges into a queued duplicate or goes to the newest end, pushing the oldest out
  // of a full queue. When the queue is busy their occurrences are counted as lost.
  void requeue(std::vector<ErrorReport> reports, std::uint32_t lost);
  // Adds to the lost-report count, stopping at the largest 32-bit value.
  void add_lost(std::uint64_t n);

  // The lost-report count, reset to zero in the same step.
  std::uint32_t take_lost();
  std::uint32_t lost() const { return lost_.load(std::memory_order_relaxed); }

  // Runs `fn` while holding the queue, as a recorder does; recording from inside
  // `fn` finds the queue busy. The crash handler can fire in exactly such a spot.
  template <class F>
  void while_held(F&& fn) {
    while (busy_.test_and_set(std::memory_order_acquire)) {
    }
    struct Release {
      std::atomic_flag& f;
      ~Release() { f.clear(std::memory_order_release); }
    } release{busy_};
    fn();
  }

 private:
  // A flag rather than a mutex: the crash handler may run on the thread that holds
  // the queue, and a mutex cannot safely be asked whether its own thread holds it.
  std::atomic_flag busy_ = ATOMIC_FLAG_INIT;
  std::vector<ErrorReport> reports_;  // oldest first
  std::atomic<std::uint32_t> lost_{0};
};

// The queue of the process, created on first use.
ErrorReportQueue& error_report_queue();

bool record_error_report(ErrorReportKind kind, std::string_view message, std::string_view detail,
                         std::vector<std::string> frames = {},
                         std::optional<nlohmann::ordered_json> context = std::nullopt);

}  // namespace gpuz
