/*
 * Finds controllers by sending small JSON queries over UDP and checking the announcements that
 * come back. Both forms of discovery share one loop, which repeats a pass of sends and hands each
 * datagram received in between to a callback that decides whether to stop. The broadcast form
 * sends to two fixed targets and either takes the first valid answer or merges answers until the
 * deadline. The directed form first resolves configured addresses, accepts only datagrams from
 * endpoints it queried, and keeps a per-address outcome from which it explains an empty result.
 * State lives in the coroutine frame of one operation, and the callbacks refer to it there. Only
 * `AddressReportLimiter` remembers anything between calls.
 */
#include "discovery.hpp"

#include "base/clock.hpp"
#include "base/json_record.hpp"
#include "base/text/duration.hpp"
#include "discovery/controller_endpoint.hpp"
#include "net/udp_socket.hpp"

#include <algorithm>
#include <array>
#include <functional>

namespace gpuz {

namespace {

using net::udp;
using json::Need;
using json::Node;
using json::RecordSpec;
using json::UnknownKeys;
using Status = Result<void, json::ReadError>;

// UDP may drop a query or its answer without a sign, so the query is repeated at this pace until
// the deadline.
constexpr auto kResendInterval = std::chrono::seconds(1);

// A datagram with its sender. The directed pass compares `from` with the endpoints it queried; the
// broadcast pass looks only at the bytes.
struct Received {
  udp::endpoint from;
  std::string bytes;
};

// One datagram, or nothing when none came within `limit` or the receive failed.
awaitable<std::optional<Received>> receive_one(udp::socket& sock, Clock::duration limit) {
  // One byte more than a datagram may hold: a longer one fills it and is seen as
  // too long, where a buffer of the exact size would cut it to a valid prefix.
  std::array<char, kDiscoveryDatagramBuffer + 1> buf;
  // Filled in by the receive, like `buf`; both are locals of this coroutine, so they stay in place
  // while it is suspended.
  udp::endpoint from;
  auto op = sock.async_receive_from(asio::buffer(buf), from, asio::as_tuple(use_awaitable));
  auto r = co_await with_timeout(limit, std::move(op));
  // The wait ran out. The caller treats this like a failed receive and checks its own clock to see
  // what is due.
  if (!r) co_return std::nullopt;
  auto [ec, n] = *r;
  // With the limit at 4096, a datagram of 5000 bytes fills the 4097-byte buffer, so `n` is over
  // the limit or `ec` is set, and it is dropped either way.
  if (ec || n > kDiscoveryDatagramBuffer) co_return std::nullopt;
  co_return Received{from, std::string(buf.data(), n)};
}

// The tuple form hands a failure back as a value instead of throwing, so one unreachable target
// does not end the pass over the others.
awaitable<boost::system::error_code> send_one(udp::socket& sock, const std::string& bytes, const udp::endpoint& to) {
  auto [ec, n] = co_await sock.async_send_to(asio::buffer(bytes), to, asio::as_tuple(use_awaitable));
  (void)n;
  co_return ec;
}

// For broadcasts, where one target may fail, for instance on a host without a LAN route, while the
// other still works.
awaitable<void> send_ignoring_errors(udp::socket& sock, const std::string& bytes, const udp::endpoint& to) {
  (void)co_await send_one(sock, bytes, to);
}

// The common receive loop: a pass of sends, then datagrams are taken as they come
// until the deadline, with a new pass of sends once a second. Answers do not
// trigger sends of their own: with several responders on the LAN (controllers and
// the relays of other nodes) every answer would otherwise multiply the queries.
awaitable<void> query_loop(udp::socket& sock, Clock::duration deadline,
                           const std::function<awaitable<void>()>& send_pass,
                           const std::function<bool(const Received&)>& handle) {
  // The deadline is fixed once as a point in time, so incoming datagrams cannot extend it. With
  // 2.5 s, passes leave at about 0, 1 and 2 s, and the last wait is about 0.5 s.
  const auto end = Clock::now() + deadline;
  auto next_pass = Clock::now();
  for (;;) {
    // True on the first turn, so at least one pass is sent even with a deadline of zero.
    if (Clock::now() >= next_pass) {
      co_await send_pass();
      // Counted from the end of the pass, so a slow pass delays the next one instead of causing a
      // burst of catch-up sends.
      next_pass = Clock::now() + kResendInterval;
    }
    // Read again because the sends above may have taken time.
    const auto now = Clock::now();
    if (now >= end) co_return;
    // Waits for whichever comes first, the next pass or the deadline. An empty result just leads
    // to another turn, where the clock decides between sending and stopping.
    auto got = co_await receive_one(sock, std::min(end, next_pass) - now);
    if (got && handle(*got)) co_return;
  }
}

// Port 0 lets the system pick a free port; answers come back to it because the queries leave from
// the same socket.
std::optional<udp::socket> bind_client(const asio::any_io_executor& ex, bool broadcast) {
  auto sock = net::open_bound_udp(ex, udp::endpoint(asio::ip::address_v4::any(), 0), broadcast);
  if (!sock) return std::nullopt;
  return std::move(sock).value();
}

// Loopback is queried as well, so that a controller on this same host can be found without relying
// on the broadcast reaching it.
std::vector<udp::endpoint> broadcast_targets(std::uint16_t port) {
  return {udp::endpoint(asio::ip::make_address_v4(kBroadcastTarget), port),
          udp::endpoint(asio::ip::make_address_v4(kLoopbackTarget), port)};
}

// Runs a broadcast discovery; `handle` sees every accepted announcement and says
// whether the operation is done.
awaitable<void> broadcast_discovery(Clock::duration deadline, const std::string& cluster, std::uint16_t port,
                                    const std::function<bool(DiscoveredController)>& handle) {
  // Encoded once, so every pass repeats the same bytes, `ts` included; the directed pass encodes
  // anew instead.
  auto query = encode_discovery_query(cluster, std::nullopt);
  if (!query) co_return;
  auto sock = bind_client(co_await asio::this_coro::executor, true);
  if (!sock) co_return;
  const auto targets = broadcast_targets(port);
  // A coroutine lambda reads its captures through the closure object, not from its own frame.
  // Keeping it in a named local that outlives `query_loop` keeps those captures valid across each
  // suspension.
  std::function<awaitable<void>()> send_pass = [&]() -> awaitable<void> {
    for (const auto& t : targets) co_await send_ignoring_errors(*sock, *query, t);
  };
  std::function<bool(const Received&)> on_datagram = [&](const Received& r) {
    // A datagram that is no valid announcement for this cluster never reaches `handle`, and the
    // loop keeps listening.
    auto found = parse_discovery_announce(r.bytes, cluster);
    return found ? handle(std::move(*found)) : false;
  };
  co_await query_loop(*sock, deadline, send_pass, on_datagram);
}

// Equality covers the host as well as the endpoint: two names for one IP address stay two targets,
// because each query carries its own host as `directed_to`.
struct DirectedTarget {
  udp::endpoint endpoint;
  std::string host;
  bool operator==(const DirectedTarget&) const = default;
};

// What a directed pass learnt of one configured address.
struct AddressOutcome {
  std::optional<DirectedAddressProblem> problem;  // set once it failed for good
  std::optional<std::string> send_error;          // the last failed send of a query to it
};

// Builds the list of distinct targets and, in parallel, `target_addresses`, where entry k holds
// the indices of the addresses that led to target k. `outcomes` must already have one entry per
// address. An address that fails here gets its final problem and the rest are still tried.
awaitable<std::vector<DirectedTarget>> resolve_targets(const std::vector<std::string>& addresses, std::uint16_t port,
                                                       std::vector<AddressOutcome>& outcomes,
                                                       std::vector<std::vector<std::size_t>>& target_addresses) {
  std::vector<DirectedTarget> targets;
  udp::resolver resolver(co_await asio::this_coro::executor);
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    const auto& address = addresses[i];
    auto ep = parse_controller_endpoint(address);
    if (!ep) {
      outcomes[i].problem =
          DirectedAddressProblem{DirectedAddressProblem::Kind::Unparsable, address, ep.error().message()};
      continue;
    }
    // No address-configuration filter: a node with only a loopback interface must
    // still reach a controller on its own loopback.
    auto [ec, results] = co_await resolver.async_resolve(ep->host, std::to_string(port), udp::resolver::flags(),
                                                         asio::as_tuple(use_awaitable));
    if (ec || results.empty()) {
      outcomes[i].problem = DirectedAddressProblem{
          DirectedAddressProblem::Kind::Unreachable, address,
          fmt::format("cannot resolve {}: {}", ep->host, ec ? ec.message() : std::string("no address"))};
      continue;
    }
    // One name may resolve to several endpoints, and each becomes a target of its own.
    for (const auto& entry : results) {
      DirectedTarget t{entry.endpoint(), ep->host};
      // Entries that share host and endpoint share a target. If addresses 0 and 1 differ only in
      // their port, both point at the same target, whose index list becomes {0, 1}, and one query
      // serves both.
      auto at = std::find(targets.begin(), targets.end(), t);
      if (at == targets.end()) {
        targets.push_back(std::move(t));
        target_addresses.emplace_back();
        // `push_back` may have moved the storage, so the iterator is taken afresh.
        at = targets.end() - 1;
      }
      target_addresses[static_cast<std::size_t>(at - targets.begin())].push_back(i);
    }
  }
  co_return targets;
}

// The parameters are taken by value because the coroutine may run after its caller's arguments are
// gone. `problems` may be null when no reasons are wanted; otherwise it must stay valid until the
// operation finishes.
awaitable<std::optional<DiscoveredController>> discover_controllers_impl(
    Clock::duration deadline, std::string cluster, std::vector<std::string> addresses, std::uint16_t port,
    std::vector<DirectedAddressProblem>* problems) {
  std::vector<AddressOutcome> outcomes(addresses.size());
  std::vector<std::vector<std::size_t>> target_addresses;  // per target: the addresses that gave it
  // Why each address gave nothing, in the configured order; only for a pass that
  // found nothing.
  auto report = [&] {
    if (!problems) return;
    for (std::size_t i = 0; i < addresses.size(); ++i) {
      // The most specific reason wins: a parse or resolution failure, then a failed send, then
      // plain silence until the deadline.
      if (outcomes[i].problem) {
        // Moved out of `outcomes`, so `report` may run only once; each path through this function
        // calls it at most once.
        problems->push_back(std::move(*outcomes[i].problem));
      } else if (outcomes[i].send_error) {
        problems->push_back(DirectedAddressProblem{DirectedAddressProblem::Kind::Unreachable, addresses[i],
                                                   fmt::format("cannot send the discovery query: {}",
                                                               *outcomes[i].send_error)});
      } else {
        problems->push_back(DirectedAddressProblem{
            DirectedAddressProblem::Kind::Unreachable, addresses[i],
            fmt::format("no discovery answer on UDP port {} within {}", port, duration_text(deadline))});
      }
    }
  };
  auto targets = co_await resolve_targets(addresses, port, outcomes, target_addresses);
  if (targets.empty()) {
    report();
    co_return std::nullopt;
  }
  auto sock = bind_client(co_await asio::this_coro::executor, false);
  if (!sock) {
    // Addresses that already failed to parse or resolve keep that reason; only the others are
    // blamed on the socket.
    for (auto& o : outcomes)
      if (!o.problem) o.send_error = "no UDP socket";
    report();
    co_return std::nullopt;
  }
  std::optional<DiscoveredController> result;
  std::function<awaitable<void>()> send_pass = [&]() -> awaitable<void> {
    for (std::size_t k = 0; k < targets.size(); ++k) {
      const auto& t = targets[k];
      // Encoded afresh each pass, so `ts` tells when this very query left.
      auto query = encode_discovery_query(cluster, t.host);
      if (!query) continue;
      auto ec = co_await send_one(*sock, *query, t.endpoint);
      if (ec) {
        // A failure counts against each address that shares this target. It is remembered even if
        // later sends succeed, but shows up only when the whole pass finds nothing.
        for (std::size_t i : target_addresses[k]) outcomes[i].send_error = ec.message();
      }
    }
  };
  std::function<bool(const Received&)> on_datagram = [&](const Received& r) {
    // Address and port must both match a queried endpoint, so an answer sent from another port is
    // ignored.
    bool queried = std::any_of(targets.begin(), targets.end(),
                               [&](const DirectedTarget& t) { return t.endpoint == r.from; });
    if (!queried) return false;
    // An invalid announcement leaves `result` empty, and the loop goes on.
    result = parse_discovery_announce(r.bytes, cluster);
    return result.has_value();
  };
  co_await query_loop(*sock, deadline, send_pass, on_datagram);
  if (!result) report();
  co_return result;
}

awaitable<std::optional<DiscoveredController>> discover_first_impl(Clock::duration deadline, std::string cluster,
                                                                   std::uint16_t port) {
  std::optional<DiscoveredController> first;
  std::function<bool(DiscoveredController)> take_first = [&](DiscoveredController found) {
    first = std::move(found);
    // Ends the loop at the first accepted announcement.
    return true;
  };
  co_await broadcast_discovery(deadline, cluster, port, take_first);
  co_return first;
}

awaitable<std::vector<DiscoveredController>> discover_all_impl(Clock::duration deadline, std::string cluster,
                                                               std::uint16_t port) {
  std::vector<DiscoveredController> list;
  std::function<bool(DiscoveredController)> collect = [&](DiscoveredController found) {
    merge_discovered(list, std::move(found));
    // Never ends the loop early, so this operation lasts the full deadline even when answers
    // arrive at once.
    return false;
  };
  co_await broadcast_discovery(deadline, cluster, port, collect);
  co_return list;
}

}  // namespace

std::string_view enrollment_mode_text(EnrollmentMode mode) {
  switch (mode) {
    case EnrollmentMode::Approval: return "approval";
    case EnrollmentMode::Automatic: return "automatic";
    // Covers `Disabled` and any value outside the enumeration.
    default: return "disabled";
  }
}

std::string_view enrollment_mode_debug(EnrollmentMode mode) {
  switch (mode) {
    case EnrollmentMode::Approval: return "Approval";
    case EnrollmentMode::Automatic: return "Automatic";
    default: return "Disabled";
  }
}

std::optional<EnrollmentMode> parse_enrollment_mode(std::string_view text) {
  if (text == "disabled") return EnrollmentMode::Disabled;
  if (text == "approval") return EnrollmentMode::Approval;
  if (text == "automatic") return EnrollmentMode::Automatic;
  return std::nullopt;
}

// `directed_to` is left out altogether when not given, rather than sent as null.
std::optional<std::string> encode_discovery_query(std::string_view cluster,
                                                  std::optional<std::string_view> directed_to) {
  json::Value q = json::Value::object();
  q["v"] = kDiscoveryProtocolVersion;
  q["kind"] = kDiscoveryQueryKind;
  q["cluster"] = cluster;
  if (directed_to) q["directed_to"] = *directed_to;
  q["ts"] = epoch_millis_now();
  auto text = json::dump_compact(q);
  if (!text) return std::nullopt;
  return std::move(text).value();
}

// Works in two stages: the record reader checks the structure and types, then the values are
// compared with what this node expects. Members not in `spec` are skipped, so an announcement may
// carry additional ones.
std::optional<DiscoveredController> parse_discovery_announce(std::string_view datagram, std::string_view cluster) {
  static const RecordSpec spec{"struct Announce",
                               {{"v", Need::Required},
                                {"kind", Need::Required},
                                {"cluster", Need::Required},
                                {"host", Need::Required},
                                {"mtls_port", Need::Required},
                                {"spki_pin", Need::Required},
                                {"enrollment_mode", Need::Required},
                                {"enrollment_expires_at", Need::Default}},
                               UnknownKeys::Skip};
  auto doc = json::parse_document(datagram);
  if (!doc || !doc->root().is_object()) return std::nullopt;
  std::uint64_t v = 0;
  std::string kind, announced_cluster, mode_text;
  DiscoveredController out;
  auto r = json::read_record(doc->node(), spec, [&](std::size_t field, const Node& n) -> Status {
    // `field` is the position in the `spec` list above, so the cases must be kept in step with its
    // order. The default case is `enrollment_expires_at`, the one member that may be absent.
    switch (field) {
      case 0: return json::into(v, json::read_u64(n));
      case 1: return json::into(kind, json::read_string(n));
      case 2: return json::into(announced_cluster, json::read_string(n));
      case 3: return json::into(out.host, json::read_string(n));
      case 4: return json::into(out.mtls_port, json::read_u16(n));
      case 5: return json::into(out.spki_pin, json::read_string(n));
      case 6: return json::into(mode_text, json::read_string(n));
      default: return json::into(out.enrollment_expires_at, json::read_optional(n, json::read_string));
    }
  });
  if (!r) return std::nullopt;
  auto mode = parse_enrollment_mode(mode_text);
  if (!mode) return std::nullopt;
  out.enrollment_mode = *mode;
  if (v != kDiscoveryProtocolVersion || kind != kDiscoveryAnnounceKind || announced_cluster != cluster ||
      out.host.empty() || out.mtls_port == 0 || out.spki_pin.empty()) {
    return std::nullopt;
  }
  return out;
}

void merge_discovered(std::vector<DiscoveredController>& list, DiscoveredController found) {
  // The pin identifies a controller, so answers from different hosts with the same pin count as
  // one. If a pin is stored as Disabled and then announced as Approval, the entry is replaced in
  // its place; a later Automatic changes nothing.
  auto same_pin = std::find_if(list.begin(), list.end(),
                               [&](const DiscoveredController& c) { return c.spki_pin == found.spki_pin; });
  if (same_pin == list.end()) {
    list.push_back(std::move(found));
  } else if (same_pin->enrollment_mode == EnrollmentMode::Disabled &&
             found.enrollment_mode != EnrollmentMode::Disabled) {
    *same_pin = std::move(found);
  }
}

awaitable<std::optional<DiscoveredController>> discover_controllers(Clock::duration deadline, std::string cluster,
                                                                    std::vector<std::string> addresses,
                                                                    std::uint16_t discovery_port) {
  return discover_controllers_impl(deadline, std::move(cluster), std::move(addresses), discovery_port, nullptr);
}

awaitable<std::optional<DiscoveredController>> discover_controllers(Clock::duration deadline, std::string cluster,
                                                                    std::vector<std::string> addresses,
                                                                    std::uint16_t discovery_port,
                                                                    std::vector<DirectedAddressProblem>& problems) {
  return discover_controllers_impl(deadline, std::move(cluster), std::move(addresses), discovery_port, &problems);
}

// A refused call leaves the stored time alone, so frequent calls cannot postpone the next report.
// With an interval of 60 s, calls at 0, 30 and 60 s give true, false and true.
bool AddressReportLimiter::should_report(const std::string& address, Clock::time_point now) {
  for (auto& [a, at] : last_) {
    if (a != address) continue;
    if (now - at < interval_) return false;
    at = now;
    return true;
  }
  // First sight of this address. Entries are never removed, so the list grows with the number of
  // distinct addresses.
  last_.emplace_back(address, now);
  return true;
}

awaitable<std::optional<DiscoveredController>> discover_first_by_broadcast(Clock::duration deadline,
                                                                           std::string cluster,
                                                                           std::uint16_t discovery_port) {
  return discover_first_impl(deadline, std::move(cluster), discovery_port);
}

awaitable<std::vector<DiscoveredController>> discover_all_by_broadcast(Clock::duration deadline, std::string cluster,
                                                                       std::uint16_t discovery_port) {
  return discover_all_impl(deadline, std::move(cluster), discovery_port);
}

}  // namespace gpuz
