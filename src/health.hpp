// The local health endpoint: a tiny plain-HTTP listener (127.0.0.1:8001 by
// default) that tells local tooling, probes and the service manager what state
// the worker is in. Every connection gets one JSON object and is closed.
#pragma once

#include "base/poison.hpp"
#include "base/runtime.hpp"
#include "base/sync.hpp"
#include "net/server/http_server.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace gpuz {

enum class HealthMode : std::uint8_t { Worker = 0, AwaitingEnrollment = 1, ExplicitTokenRequired = 2 };

// The controller speaks another protocol revision than this build.
struct ProtocolMismatchRecord {
  std::string expected_revision;
  std::string received_revision;
};

// The record behind the endpoint. The mode and the count are single words read and
// written without a lock (a reader may see them from different moments); the
// protocol-mismatch record is kept under its lock and wins over the mode.
struct HealthState {
  std::atomic<std::uint8_t> mode{static_cast<std::uint8_t>(HealthMode::Worker)};
  std::atomic<std::uint64_t> controller_count{0};
  PoisonMutex<std::optional<ProtocolMismatchRecord>> protocol_mismatch;

  HealthMode load_mode() const { return static_cast<HealthMode>(mode.load(std::memory_order_relaxed)); }
  void store_mode(HealthMode m) { mode.store(static_cast<std::uint8_t>(m), std::memory_order_relaxed); }
};

// The process-wide health state, created on first use.
HealthState& health_state();

// True: awaiting enrollment, the protocol-mismatch record cleared (count kept).
// False: working normally, count 0 (the protocol-mismatch record kept).
void set_health_mode(bool awaiting_enrollment);
// Awaiting an explicit enrollment token: count 0, protocol-mismatch record cleared.
void set_health_explicit_token_required();
// The locked protocol-mismatch record; callers read, set or clear it under the guard.
PoisonMutex<std::optional<ProtocolMismatchRecord>>::Guard lock_health_state();

// The JSON body the endpoint sends for the current state.
std::string health_body();


// The endpoint's waits; tests shorten them.
struct HealthTimings {
  // The most a connection waits for its request, and then for its answer to go out.
  Clock::duration request = std::chrono::seconds(5);
  // How long the rest of a request is read and dropped after the answer.
  Clock::duration drain = std::chrono::seconds(2);
  // After a failed accept: the first pause, doubled after each further failure.
  Clock::duration first_backoff = std::chrono::milliseconds(50);
  Clock::duration max_backoff = std::chrono::seconds(5);
  // Between two attempts to take the port back during a handover.
  Clock::duration handover_retry = std::chrono::seconds(1);
};

// The endpoint task: binds, serves, yields its port during a handover and takes
// it back. Ends only when the port is unavailable outside a handover.
awaitable<void> run_health_endpoint(std::string bind, std::uint16_t port, HealthTimings timings = {});

// Answers one connection. The read is bounded in time, so a client that sends
// nothing cannot hold its connection open.
awaitable<void> serve_health_request(net::HttpConnection connection, HealthTimings timings = {});

}  // namespace gpuz
