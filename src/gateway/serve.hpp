// Admission of the listeners' connections: a fixed number of permits per listener,
// taken without waiting (a connection beyond the limit is closed unanswered, never
// queued), a share of them that one source address may hold at most, a smaller
// share for connections still opening, the counts of served and refused
// connections, and the socket traffic class that marks a connection as bulk or
// interactive.
#pragma once

#include "base/semaphore.hpp"
#include "base/sync.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>

namespace gpuz::gateway {

struct ListenerCounters {
  std::atomic<std::uint64_t> active_connections{0};
  std::atomic<std::uint64_t> rejected_connections{0};
};

// The connections each source address holds on one listener. The permits are
// taken before any credential is shown (a TLS handshake, a token), so without a
// share per address one host on the LAN could hold them all with idle
// connections and lock out the controller's relay traffic and every peer.
class SourceShares {
 public:
  // A held share, given back when it goes.
  class Share {
   public:
    Share() = default;
    Share(std::shared_ptr<SourceShares> owner, std::string address)
        : owner_(std::move(owner)), address_(std::move(address)) {}
    Share(Share&& o) noexcept = default;
    Share& operator=(Share&& o) noexcept {
      if (this != &o) {
        release();
        owner_ = std::move(o.owner_);
        address_ = std::move(o.address_);
      }
      return *this;
    }
    ~Share() { release(); }
    void release();

   private:
    std::shared_ptr<SourceShares> owner_;
    std::string address_;
  };

  // A share for `address` while it holds fewer than `limit`; none otherwise.
  static std::optional<Share> try_take(const std::shared_ptr<SourceShares>& self, const std::string& address,
                                       std::uint64_t limit);
  // How many connections `address` holds now.
  std::uint64_t held(const std::string& address);

 private:
  std::mutex m_;
  std::unordered_map<std::string, std::uint64_t> held_;
};

// The share of a listener's permits one address may hold: a quarter, at least one.
std::uint64_t per_source_limit(std::uint64_t max_connections);

// A connection is still opening until it shows it speaks the listener's protocol:
// a finished TLS handshake on the data gateway, a complete request head on the
// model-transfer listener. Idle sockets never get that far, so connections still
// opening hold at most three quarters of the permits (the last quarter is kept for
// connections past their opening) and one address at most an eighth of them: idle
// sockets from a few addresses cannot take what authenticated callers need.
std::uint64_t opening_limit(std::uint64_t max_connections);
std::uint64_t per_source_opening_limit(std::uint64_t max_connections);

struct ListenerAdmission {
  std::uint64_t max_connections = 0;
  std::shared_ptr<ListenerCounters> counters;
  std::shared_ptr<Semaphore> semaphore;
  // The connections per source address; none: no share per address.
  std::shared_ptr<SourceShares> sources;
  std::uint64_t per_source_limit = 0;
  // The permits and shares of connections still opening; none: not limited apart.
  std::shared_ptr<Semaphore> opening;
  std::shared_ptr<SourceShares> opening_sources;
  std::uint64_t per_source_opening_limit = 0;
  Clock::duration tls_handshake_timeout = std::chrono::seconds(10);
  Clock::duration header_read_timeout = std::chrono::seconds(15);
};

// What every start of one listener shares for the life of the process: its
// counters (never reset), its permits (as many as its connection limit), the
// shares per source address, and the permits and shares of connections still
// opening (`opening_limit` of its limit).
struct ListenerShared {
  std::shared_ptr<ListenerCounters> counters;
  std::shared_ptr<Semaphore> semaphore;
  std::shared_ptr<SourceShares> sources;
  std::shared_ptr<Semaphore> opening;
  std::shared_ptr<SourceShares> opening_sources;
};

// The model-transfer listener's and the data gateway's.
const ListenerShared& model_transfer_shared();
const ListenerShared& data_gateway_shared();

const std::shared_ptr<ListenerCounters>& model_transfer_counters();
const std::shared_ptr<SourceShares>& model_transfer_opening_sources();
const std::shared_ptr<ListenerCounters>& data_gateway_counters();
const std::shared_ptr<SourceShares>& data_gateway_sources();
const std::shared_ptr<SourceShares>& data_gateway_opening_sources();

// The admission of a listener with `shared` pieces and a limit of
// `max_connections`, with the shares per address and of connections still opening
// that limit gives; its timeouts are the defaults, for the caller to set.
ListenerAdmission admission_for(const ListenerShared& shared, std::uint64_t max_connections);

// What a connection still opening holds besides its permit.
struct OpeningHold {
  Semaphore::Permit permit;
  SourceShares::Share share;
};

// Held by a connection's task for its whole life: one permit of its listener,
// counted as an active connection until it goes.
class ConnectionPermit {
 public:
  ConnectionPermit(Semaphore::Permit permit, std::shared_ptr<ListenerCounters> counters,
                   SourceShares::Share share = {}, OpeningHold opening = {});
  ConnectionPermit(ConnectionPermit&&) noexcept = default;
  ConnectionPermit& operator=(ConnectionPermit&&) noexcept = default;
  ~ConnectionPermit();

  // The connection got past its opening: it no longer counts among those still
  // opening. Its permit stays until it ends.
  void opened();

 private:
  struct Release {
    void operator()(ListenerCounters* c) const { c->active_connections.fetch_sub(1); }
  };
  Semaphore::Permit permit_;
  SourceShares::Share share_;
  OpeningHold opening_;
  std::shared_ptr<ListenerCounters> counters_;
  std::unique_ptr<ListenerCounters, Release> active_;
};

// A permit when one is free and the source address (empty: unknown) holds less
// than its share, and, where connections still opening are limited apart, when
// one of their permits is free and the address holds less than its opening share.
// Otherwise the refusal is counted and, when the count is a power
// of two, named in a warning with the address; the caller closes the connection.
std::optional<ConnectionPermit> admit_connection(const ListenerAdmission& admission, std::string_view listener,
                                                 const std::string& source = {});

// The peer's IP address of a connected socket as text; empty when it cannot be read.
std::string peer_address(int fd);

// Marks the socket bulk (priority 1, type of service 0x20) or interactive (6,
// 0x88). Both options are always tried; an error (the last one) only when both
// failed.
std::optional<std::error_code> set_socket_traffic_class(int fd, bool bulk);

}  // namespace gpuz::gateway
