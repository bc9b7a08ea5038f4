// The inference-traffic gate: whether bulk transfers of model data may run freely,
// must hold a floor rate, or must pause because inference is busy on this node, and
// the wake-up of paused transfers when that decision may have changed.
#pragma once

#include "base/sync.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>

namespace gpuz::traffic {

struct TransferAllowance {
  enum class Kind { Unrestricted, Paused, Limited };
  Kind kind = Kind::Unrestricted;
  std::uint64_t bytes_per_second = 0;  // only for Limited

  static TransferAllowance unrestricted() { return {}; }
  static TransferAllowance paused() { return {Kind::Paused, 0}; }
  static TransferAllowance limited(std::uint64_t rate) { return {Kind::Limited, rate}; }
  bool operator==(const TransferAllowance&) const = default;
};

// The number of routed local engines; nothing when the route table cannot be read.
using RouteCount = std::function<std::optional<std::size_t>()>;

class InferenceTrafficGate {
 public:
  explicit InferenceTrafficGate(RouteCount routes) : routes_(std::move(routes)) {}
  InferenceTrafficGate(const InferenceTrafficGate&) = delete;
  InferenceTrafficGate& operator=(const InferenceTrafficGate&) = delete;

  // Busy when streams are in flight or the controller says inference runs; until
  // the controller has sent pressure on this connection, also when any engine is
  // routed (or the routes cannot be read). Busy with floor 0 pauses.
  TransferAllowance current() const;
  // Waits while paused; then nothing for unrestricted, or the floor rate. Only
  // cancellation of the awaiting task ends the wait otherwise.
  awaitable<std::optional<std::uint64_t>> await_allowance();

  void set_pressure(bool active, std::uint64_t floor_bytes_per_second);
  // The connection that sent pressure ended; the conservative rule applies again.
  void clear_configured();

  void begin_stream();
  // Ends one stream; a release without a matching begin leaves the count at zero.
  void release_stream();

  std::uint32_t active_streams() const { return streams_.load(std::memory_order_relaxed); }
  bool pressure_configured() const { return configured_.load(std::memory_order_relaxed); }
  bool pressure_active() const { return active_.load(std::memory_order_relaxed); }
  std::uint64_t floor() const { return floor_.load(std::memory_order_relaxed); }

  // Releases every transfer waiting right now so it decides again.
  void wake() { wake_.notify_all(); }

 private:
  RouteCount routes_;
  std::atomic<std::uint32_t> streams_{0};
  std::atomic<bool> active_{false};
  std::atomic<bool> configured_{false};
  std::atomic<std::uint64_t> floor_{0};
  Notify wake_;
};

// The gate of the process, reading the process-wide engine route table.
InferenceTrafficGate& inference_traffic_gate();

TransferAllowance current_transfer_allowance();
awaitable<std::optional<std::uint64_t>> await_transfer_allowance();
void set_inference_pressure(bool active, std::uint64_t floor_bytes_per_second);
void clear_inference_pressure_configured();
void begin_inference_stream();
void release_inference_stream();

}  // namespace gpuz::traffic
