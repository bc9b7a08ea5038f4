// Admission of the listeners' connections: a fixed number of permits per listener,
// taken without waiting (a connection beyond the limit is closed unanswered, never
// queued), a share of them that one source address may hold at most, a smaller
// share that one source network may hold of the connections that have not yet
// proved who sends them, the order in which those are ended when a listener is
// full, the counts of served and refused connections, and the socket traffic class
// that marks a connection as bulk or interactive.
#pragma once

#include "base/semaphore.hpp"
#include "base/sync.hpp"
#include "base/task.hpp"

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <vector>

namespace gpuz::gateway {

struct ListenerCounters {
  std::atomic<std::uint64_t> active_connections{0};
  std::atomic<std::uint64_t> rejected_connections{0};
};

// The network a source address counts in among connections still opening: its
// /24 for IPv4, its /64 for IPv6, and an IPv4-mapped IPv6 address as the IPv4
// address it maps ("10.1.2.0/24", "2001:db8:0:1::/64"). A host on a LAN can take
// as many addresses of its network as it likes, but seldom an address of another
// network. Text that is no address (empty among it) counts as itself.
std::string source_network(const std::string& address);

// The connections each source address (or each source network) holds on one
// listener. The permits are taken before any credential is shown (a TLS
// handshake, a token), so without a share per address one host on the LAN could
// hold them all with idle connections and lock out the controller's relay traffic
// and every peer. Counted per network, each network also knows what each of its
// addresses holds, and how many the busiest of them holds: a host of a caller's
// own network must not cost the caller its places.
class SourceShares {
 public:
  // What one share is counted against: the address itself, or its network (see
  // `source_network`).
  enum class Counted { per_address, per_network };
  explicit SourceShares(Counted counted = Counted::per_address) : counting_(counted) {}

  // What `address`'s connections are counted against: the address, or its network.
  std::string counted_as(const std::string& address) const;

  // A held share, given back when it goes.
  class Share {
   public:
    Share() = default;
    Share(std::shared_ptr<SourceShares> owner, std::string counted, std::string address)
        : owner_(std::move(owner)), counted_(std::move(counted)), address_(std::move(address)) {}
    Share(Share&& o) noexcept = default;
    Share& operator=(Share&& o) noexcept {
      if (this != &o) {
        release();
        owner_ = std::move(o.owner_);
        counted_ = std::move(o.counted_);
        address_ = std::move(o.address_);
      }
      return *this;
    }
    ~Share() { release(); }
    void release();
    // What the share is counted against (see `counted_as`); empty for none.
    const std::string& counted() const { return counted_; }
    // The address that holds it.
    const std::string& address() const { return address_; }

   private:
    std::shared_ptr<SourceShares> owner_;
    std::string counted_;
    std::string address_;
  };

  // A share for `address` while it (or its network) holds fewer than `limit`;
  // none otherwise.
  static std::optional<Share> try_take(const std::shared_ptr<SourceShares>& self, const std::string& address,
                                       std::uint64_t limit);
  // How many connections `address` (or its network) holds now.
  std::uint64_t held(const std::string& address);
  // How many connections hold shares counted against `counted` (a `counted_as`).
  std::uint64_t held_counted(const std::string& counted);
  // How many the address (or network) that holds most holds now.
  std::uint64_t most_held();

  // Where the connections of `address`, counted against `counted` (its
  // `counted_as`), stand now: how many `counted` holds, how many of those the
  // address itself holds, and how many the busiest address of `counted` holds.
  // Counted per address, the three are one.
  struct Standing {
    std::uint64_t counted = 0;
    std::uint64_t address = 0;
    std::uint64_t busiest_address = 0;
  };
  Standing standing(const std::string& counted, const std::string& address);

 private:
  // What one address or network holds; for a network, also what each of its
  // addresses holds, and how many of its addresses hold each count (the busiest
  // is then known at once, however often places come and go).
  struct Held {
    std::uint64_t n = 0;
    std::unordered_map<std::string, std::uint64_t> by_address;
    std::vector<std::uint64_t> addresses_holding;  // [k]: how many addresses hold k
    std::uint64_t busiest = 0;
  };
  void count_address(Held& held, const std::string& address, bool taken);

  const Counted counting_;
  std::mutex m_;
  std::unordered_map<std::string, Held> held_;
};

// The share of a listener's permits one address may hold while its connections
// are still opening: a quarter, at least one. A connection that proved who sends
// it gives its address's share back (see `ConnectionPermit::request_came`).
std::uint64_t per_source_limit(std::uint64_t max_connections);

// A connection is still opening until it proves who sends it: a TLS handshake
// with a client certificate of the node's CA, or a request with the data token
// (or the scrape token where it is accepted) or a valid transfer grant.
// Finishing a handshake without a certificate, or a request that gets a 401, a 404 or the reachability
// probe's 204, costs nothing and proves nothing. Connections still opening hold at
// most three quarters of the permits (the last quarter is kept for connections
// that proved who they are) and one network (see `source_network`) at most an
// eighth of them.
std::uint64_t opening_limit(std::uint64_t max_connections);
std::uint64_t per_source_opening_limit(std::uint64_t max_connections);

struct ListenerAdmission;
class ConnectionPermit;

// A permit when one is free and the source address (empty: unknown) holds less
// than its share, and, where connections still opening are limited apart, when
// one of their permits is free and the address's network holds less than its
// opening share.
// Where that is not so, a connection still opening is ended to make room (see
// `OpeningConnections` for which). A
// connection ended, or refused for want of one to end, is counted as refused and,
// when the count is a power of two, named in a warning with its address; the
// caller closes a refused connection.
std::optional<ConnectionPermit> admit_connection(const ListenerAdmission& admission, std::string_view listener,
                                                 const std::string& source = {});

// The connections of one listener that are still opening, the one quiet longest
// first: the one whose last request (or, before any, its accept) is the oldest.
// When a new connection finds the listener, the places of connections still
// opening, its address's share or its network's opening share full, the quietest
// connection still opening (of that address, or of the busiest address of that
// network, where its share is what is full) is ended to make room: its places go
// to the new one at once, and the task serving it is aborted. So no number of
// addresses that never prove who they are can keep a caller with a token, a grant
// or a peer certificate out; a connection that proved it is never ended to make
// room.
//
// A connection that has not made its first request yet is passed over, unless its
// network holds the most places among connections still opening and its address
// as many as the busiest address of its network (or every one left is such a
// connection): a caller has its handshake and first request to prove who it is,
// however fast a flood reconnects, while a flood's own connections find no shelter
// in staying silent. Networks: a flood spread over a few hundred addresses of its
// LAN, one connection each, would otherwise hold no more per address than a
// caller of another network does, and that caller would go as soon as it was the
// quietest. Addresses inside a network: one host of a caller's own network, from
// one address, ends only its own connections, as it would if it were alone.
//
// A connection still opening is ended even in the middle of an answer: until it
// proves who sends it, every answer it gets is a refusal, the probe's 204 or a
// 400, and one that is never read (requests sent ahead, no byte taken back) would
// otherwise keep its places for as long as the write waits.
class OpeningConnections {
 public:
  // What one admitted connection holds, and where it stands.
  struct Held {
    std::string source;
    Semaphore::Permit permit;
    SourceShares::Share share;
    Semaphore::Permit opening_permit;
    SourceShares::Share opening_share;
    std::shared_ptr<ListenerCounters> counters;  // counted active while set
    bool proved = false;
    bool spoke = false;  // a request came that proved nothing
    bool ended = false;  // ended to make room: it serves nothing more
    TaskHandle task;
    std::list<std::shared_ptr<Held>>::iterator place;  // in `quiet_`, while still opening
  };

  // How many connections are still opening.
  std::size_t size();

 private:
  friend class ConnectionPermit;
  friend std::optional<ConnectionPermit> admit_connection(const ListenerAdmission&, std::string_view,
                                                          const std::string&);
  std::mutex m_;
  std::list<std::shared_ptr<Held>> quiet_;  // the one quiet longest first
};

struct ListenerAdmission {
  std::uint64_t max_connections = 0;
  std::shared_ptr<ListenerCounters> counters;
  std::shared_ptr<Semaphore> semaphore;
  // The connections per source address; none: no share per address.
  std::shared_ptr<SourceShares> sources;
  std::uint64_t per_source_limit = 0;
  // The permits and shares of connections still opening (a listener's shares are
  // counted per network); none: not limited apart.
  std::shared_ptr<Semaphore> opening;
  std::shared_ptr<SourceShares> opening_sources;
  std::uint64_t per_source_opening_limit = 0;
  // The connections still opening, which a full listener ends to make room; none:
  // a full listener refuses.
  std::shared_ptr<OpeningConnections> opening_connections;
  Clock::duration tls_handshake_timeout = std::chrono::seconds(10);
  Clock::duration header_read_timeout = std::chrono::seconds(15);
};

// What every start of one listener shares for the life of the process: its
// counters (never reset), its permits (as many as its connection limit), the
// shares per source address, and the permits and shares per source network of
// connections still opening (`opening_limit` of its limit).
struct ListenerShared {
  std::shared_ptr<ListenerCounters> counters;
  std::shared_ptr<Semaphore> semaphore;
  std::shared_ptr<SourceShares> sources;
  std::shared_ptr<Semaphore> opening;
  std::shared_ptr<SourceShares> opening_sources;
  std::shared_ptr<OpeningConnections> opening_connections;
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

// Held by a connection's task for its whole life: one permit of its listener,
// counted as an active connection until it goes, or until admission ends the
// connection to make room (its places then go to the connection admitted instead).
class ConnectionPermit {
 public:
  ConnectionPermit(ConnectionPermit&&) noexcept = default;
  ConnectionPermit& operator=(ConnectionPermit&& o) noexcept;
  ~ConnectionPermit();

  // Whether the connection proved who sends it.
  bool proved() const { return proved_; }

  // A request came, which proved who sends it (`proves`) or not. A connection
  // that proved it (by a request, or by its client certificate) no longer counts
  // among those still opening, nor against its address's share, and is never
  // ended to make room; its permit stays until it ends. One that did not is the last to
  // be ended among those still opening. False when the connection was already
  // ended to make room: it must serve nothing more.
  bool request_came(bool proves);

  // What tells admission which task serves the connection, so that it can end the
  // connection to make room; taken before the permit goes to that task.
  class Task {
   public:
    // `task` serves the connection: admission ends it by aborting `task` (at once,
    // when it already ended it).
    void is(const TaskHandle& task) const;

   private:
    friend class ConnectionPermit;
    std::shared_ptr<OpeningConnections::Held> held_;
    std::shared_ptr<OpeningConnections> opening_;
  };
  Task task() const;

 private:
  friend std::optional<ConnectionPermit> admit_connection(const ListenerAdmission&, std::string_view,
                                                          const std::string&);
  ConnectionPermit(std::shared_ptr<OpeningConnections::Held> held, std::shared_ptr<OpeningConnections> opening);
  static void served_by(OpeningConnections::Held& held, OpeningConnections& opening, const TaskHandle& task);
  void release();
  std::shared_ptr<OpeningConnections::Held> held_;
  // The listener's connections still opening; none when admission keeps no list.
  std::shared_ptr<OpeningConnections> opening_;
  bool proved_ = false;  // a copy, read by the connection's task alone
};

// The peer's IP address of a connected socket as text; empty when it cannot be read.
std::string peer_address(int fd);

// Marks the socket bulk (priority 1, type of service 0x20) or interactive (6,
// 0x88). Both options are always tried; an error (the last one) only when both
// failed.
std::optional<std::error_code> set_socket_traffic_class(int fd, bool bulk);

}  // namespace gpuz::gateway
