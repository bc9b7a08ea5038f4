// Pacing of bulk transfers: every chunk of a transfer waits for its slot so that
// all transfers sharing one pacer stay within the lower of the operation's own limit
// and the floor the inference-traffic gate allows, and waits while the gate pauses.
#pragma once

#include "base/sync.hpp"
#include "traffic/gate.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace gpuz::traffic {

// The clock a pacer reads and sleeps on; tests hand in a manual one.
struct PacerClock {
  std::function<Clock::time_point()> now;
  std::function<awaitable<void>(Clock::time_point)> sleep_until;
  static PacerClock steady();
};

class TransferPacer {
 public:
  // `limit` 0 (or none) means the operation has no limit of its own.
  TransferPacer(std::optional<std::uint64_t> limit, InferenceTrafficGate& gate, PacerClock clock);
  // The operation the pacer's transfers belong to: its first pause for inference
  // traffic is logged with this id, and so is the resumption that ends it.
  void set_operation(std::string operation_id);
  TransferPacer(const TransferPacer&) = delete;
  TransferPacer& operator=(const TransferPacer&) = delete;

  // Completes when a chunk of `bytes` may be moved.
  awaitable<void> pace(std::uint64_t bytes);

  std::uint64_t limit() const { return limit_.load(std::memory_order_acquire); }
  // A new limit of the operation's own (0: none), read by every later chunk.
  void set_limit(std::uint64_t limit) { limit_.store(limit, std::memory_order_release); }
  // Moves the next free slot to now under the pacer's lock, so that a changed
  // limit applies from the next chunk without the backlog of the old one.
  awaitable<void> reset_next_slot();

 private:
  std::atomic<std::uint64_t> limit_;
  InferenceTrafficGate& gate_;
  PacerClock clock_;
  // A task-friendly lock: held only for the slot arithmetic, never while sleeping.
  Signal lock_;
  Clock::time_point next_free_;
  std::mutex said_m_;
  std::string operation_;
  bool said_paused_ = false;
  bool said_resumed_ = false;
};

// A pacer on the process-wide gate and the monotonic clock, for one operation.
std::shared_ptr<TransferPacer> new_transfer_pacer(std::optional<std::uint64_t> limit,
                                                  std::string operation_id = std::string());

inline awaitable<void> pace_transfer(TransferPacer& pacer, std::uint64_t bytes) { return pacer.pace(bytes); }

}  // namespace gpuz::traffic
