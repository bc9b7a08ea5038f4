// Admission of the listeners' connections: a fixed number of permits per listener,
// taken without waiting (a connection beyond the limit is closed unanswered, never
// queued), the counts of served and refused connections, and the socket traffic
// class that marks a connection as bulk or interactive.
#pragma once

#include "base/semaphore.hpp"
#include "base/sync.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>

namespace gpuz::gateway {

struct ListenerCounters {
  std::atomic<std::uint64_t> active_connections{0};
  std::atomic<std::uint64_t> rejected_connections{0};
};

// The process-wide counters of the model-transfer listener, never reset.
const std::shared_ptr<ListenerCounters>& model_transfer_counters();
// Its process-wide permits, as many as the model-transfer connection limit.
const std::shared_ptr<Semaphore>& model_transfer_semaphore();

// The data gateway's, with as many permits as its connection limit.
const std::shared_ptr<ListenerCounters>& data_gateway_counters();
const std::shared_ptr<Semaphore>& data_gateway_semaphore();

struct ListenerAdmission {
  std::uint64_t max_connections = 0;
  std::shared_ptr<ListenerCounters> counters;
  std::shared_ptr<Semaphore> semaphore;
  Clock::duration tls_handshake_timeout = std::chrono::seconds(10);
  Clock::duration header_read_timeout = std::chrono::seconds(15);
};

// Held by a connection's task for its whole life: one permit of its listener,
// counted as an active connection until it goes.
class ConnectionPermit {
 public:
  ConnectionPermit(Semaphore::Permit permit, std::shared_ptr<ListenerCounters> counters);
  ConnectionPermit(ConnectionPermit&&) noexcept = default;
  ConnectionPermit& operator=(ConnectionPermit&&) noexcept = default;
  ~ConnectionPermit();

 private:
  struct Release {
    void operator()(ListenerCounters* c) const { c->active_connections.fetch_sub(1); }
  };
  Semaphore::Permit permit_;
  std::shared_ptr<ListenerCounters> counters_;
  std::unique_ptr<ListenerCounters, Release> active_;
};

// A permit when one is free. Otherwise the refusal is counted and, when the count
// is a power of two, named in a warning; the caller closes the connection.
std::optional<ConnectionPermit> admit_connection(const ListenerAdmission& admission, std::string_view listener);

// Marks the socket bulk (priority 1, type of service 0x20) or interactive (6,
// 0x88). Both options are always tried; an error (the last one) only when both
// failed.
std::optional<std::error_code> set_socket_traffic_class(int fd, bool bulk);

}  // namespace gpuz::gateway
