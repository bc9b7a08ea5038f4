// The GPU torture test: decides whether one GPU may return to service. For the
// duration the controller asked for it first writes and reads back patterns over
// nearly all free video memory, then keeps the arithmetic units at full load;
// throughout it watches temperatures, throttle reasons, Xid errors and foreign
// compute processes and stops at the first sign of trouble. It reports progress
// while it runs and one verdict at the end, as events on the session's queue.
//
// The test is the body of a "gpu-torture" thread and reaches the GPU only through
// the test environment.
#pragma once

#include "module/outbound.hpp"
#include "reintegration/environment.hpp"

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

namespace gpuz::reintegration {

inline constexpr std::string_view kReintegrationTarget = "gpu_zorvane_worker::gpu_reintegration";
inline constexpr std::string_view kTortureProgressEvent = "worker:gpu_torture_progress";
inline constexpr std::string_view kTortureResultEvent = "worker:gpu_torture_result";

inline constexpr std::uint64_t kMinTortureSeconds = 60;
inline constexpr std::uint64_t kMaxTortureSeconds = 3600;
// The share of the test's duration given to memory passes before the compute phase.
inline constexpr double kMemoryPhaseShare = 0.4;
// A result detail longer than this many characters is cut and ends in "…".
inline constexpr std::size_t kMaxDetailChars = 500;
// Xid codes kept per test.
inline constexpr std::size_t kMaxXidCodes = 32;
// The clock-throttle reason bit of a hardware thermal slowdown.
inline constexpr std::uint64_t kHwThermalSlowdownBit = 0x40;

// The (mode, pattern) of each memory pass, cycled from the first entry.
inline constexpr std::array<std::pair<std::uint32_t, std::uint32_t>, 6> kMemoryPatterns = {{
    {0, 0x00000000},
    {0, 0xFFFFFFFF},
    {0, 0xAAAAAAAA},
    {0, 0x55555555},
    {1, 0x00000000},
    {1, 0xFFFFFFFF},
}};

// The GPUs on which a torture test is reserved or running. UUIDs are compared
// ignoring ASCII case, the way the driver matches a device, so "GPU-AB…" and
// "gpu-ab…" can never name one GPU twice. Shared by the module, its torture
// threads (through their reservation) and the burn-in threads (which yield while
// their GPU is in it).
class TortureGpus {
 public:
  // Adds the GPU; false when it was there already.
  bool insert(std::string_view gpu_uuid);
  void erase(std::string_view gpu_uuid);
  bool contains(std::string_view gpu_uuid) const;

 private:
  mutable std::mutex mu_;
  std::set<std::string, std::less<>> keys_;  // lower-cased UUIDs
};

// Holds one GPU in `TortureGpus` until dropped.
class TortureReservation {
 public:
  // The reservation, or nothing when a torture test already holds the GPU.
  static std::optional<TortureReservation> take(std::shared_ptr<TortureGpus> gpus, std::string gpu_uuid);

  TortureReservation(TortureReservation&& other) noexcept;
  TortureReservation& operator=(TortureReservation&& other) noexcept;
  TortureReservation(const TortureReservation&) = delete;
  TortureReservation& operator=(const TortureReservation&) = delete;
  ~TortureReservation();

  // Gives the GPU free for the next start.
  void drop();

 private:
  TortureReservation(std::shared_ptr<TortureGpus> gpus, std::string gpu_uuid);
  std::shared_ptr<TortureGpus> gpus_;
  std::string gpu_uuid_;
};

// Where the test's events go: the session's queue, offered without waiting.
using TortureEventSink = std::function<void(WsMessage)>;
TortureEventSink offer_to(OutboundSender out);

// What the "gpu-torture" thread is handed.
struct TortureInputs {
  std::string gpu_uuid;  // as the controller sent it
  std::uint64_t duration_sec = kMinTortureSeconds;
  std::shared_ptr<ReintegrationEnv> env;
  std::string claim_name;
  std::shared_ptr<std::atomic<bool>> cancel;
  TortureReservation reservation;
  TortureEventSink send_event;
};

// Runs the whole test on the calling thread: sends progress events while it runs,
// drops the reservation, then offers the one result event without waiting.
void run_torture_test(TortureInputs in);

// The text cut to `max_chars` Unicode characters, the last of them "…" when it was
// longer.
std::string cut_to_chars(std::string text, std::size_t max_chars);

}  // namespace gpuz::reintegration
