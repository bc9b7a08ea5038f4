// LAN discovery of controllers: small JSON datagrams over UDP. A worker asks with a
// query naming its cluster; a controller (or another node's discovery relay) answers
// with an announcement of its address, mutual-TLS port, CA pin and enrollment mode.
//
// None of the discovery operations reports an error: a socket, resolution or
// encoding failure gives "nothing found", and the callers log the outcome.
#pragma once

#include "base/runtime.hpp"
#include "base/sync.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gpuz {

inline constexpr std::string_view kDiscoveryQueryKind = "duvevodive.query";
inline constexpr std::string_view kDiscoveryAnnounceKind = "duvevodive.announce";
inline constexpr std::uint64_t kDiscoveryProtocolVersion = 2;
// The longest datagram accepted; a longer one is ignored (never read cut short).
inline constexpr std::size_t kDiscoveryDatagramBuffer = 4096;
// Where broadcast queries go, in this order, on the discovery port.
inline constexpr std::string_view kBroadcastTarget = "255.255.255.255";
inline constexpr std::string_view kLoopbackTarget = "127.0.0.1";

enum class EnrollmentMode { Disabled, Approval, Automatic };

// "disabled", "approval", "automatic": the wire form.
std::string_view enrollment_mode_text(EnrollmentMode mode);
// "Disabled", "Approval", "Automatic": the form log fields show.
std::string_view enrollment_mode_debug(EnrollmentMode mode);
// The wire form exactly (case matters).
std::optional<EnrollmentMode> parse_enrollment_mode(std::string_view text);

// An accepted announcement.
struct DiscoveredController {
  std::string host;      // never empty
  std::string spki_pin;  // never empty; compared with the CA the controller hands out later
  std::optional<std::string> enrollment_expires_at;
  std::uint16_t mtls_port = 0;  // never 0
  EnrollmentMode enrollment_mode = EnrollmentMode::Disabled;
  bool operator==(const DiscoveredController&) const = default;
};

// A query datagram: {"v":2,"kind":"duvevodive.query","cluster":..,["directed_to":..,]"ts":..}
// compact, in that order. Nothing when the texts cannot be encoded (invalid UTF-8).
std::optional<std::string> encode_discovery_query(std::string_view cluster,
                                                  std::optional<std::string_view> directed_to);

// An announcement for `cluster`, or nothing: not one JSON object, a member repeated,
// missing or of the wrong type, an unknown enrollment mode, trailing bytes, another
// version, kind or cluster, an empty host or pin, port 0.
std::optional<DiscoveredController> parse_discovery_announce(std::string_view datagram, std::string_view cluster);

// Directed discovery: queries each address (a controller address as configured:
// scheme, port and path are dropped, the host is resolved on the discovery port)
// with its host as `directed_to`, and gives the first valid answer that comes from
// one of the queried socket addresses. Nothing at once when no address resolves.
awaitable<std::optional<DiscoveredController>> discover_controllers(Clock::duration deadline, std::string cluster,
                                                                    std::vector<std::string> addresses,
                                                                    std::uint16_t discovery_port);

// Why one configured address gave nothing in a directed pass.
struct DirectedAddressProblem {
  enum class Kind {
    Unparsable,   // no host and port can be taken from it
    Unreachable,  // its host did not resolve, the query could not be sent, or no answer came
  };
  Kind kind = Kind::Unreachable;
  std::string address;  // as configured
  std::string reason;
};

// The same pass; when it finds nothing, `problems` gets one entry for each address,
// in the configured order, saying why that address gave nothing.
awaitable<std::optional<DiscoveredController>> discover_controllers(Clock::duration deadline, std::string cluster,
                                                                    std::vector<std::string> addresses,
                                                                    std::uint16_t discovery_port,
                                                                    std::vector<DirectedAddressProblem>& problems);

// The warnings that name a configured controller address the node cannot use.
inline constexpr std::string_view kControllerAddressUnparsable =
    "GPUZ_CONTROLLER_URLS entry cannot be parsed; it is skipped (expected wss://HOST:PORT)";
inline constexpr std::string_view kControllerAddressUnreachable = "GPUZ_CONTROLLER_URLS entry could not be reached";

// At most one report per configured address per interval: a node that waits for
// ever names each address it cannot use without a line on every pass.
class AddressReportLimiter {
 public:
  explicit AddressReportLimiter(Clock::duration interval = std::chrono::minutes(1)) : interval_(interval) {}
  // True when `address` was not reported within the interval before `now` (the
  // report then counts as made).
  bool should_report(const std::string& address, Clock::time_point now);

 private:
  Clock::duration interval_;
  std::vector<std::pair<std::string, Clock::time_point>> last_;
};

// Broadcast discovery (to 255.255.255.255 and 127.0.0.1): the first valid answer.
awaitable<std::optional<DiscoveredController>> discover_first_by_broadcast(Clock::duration deadline,
                                                                           std::string cluster,
                                                                           std::uint16_t discovery_port);

// Broadcast discovery that collects until the deadline: one entry per CA pin, in
// order of first arrival; a later answer replaces an entry only when the stored one
// is disabled and the new one is not.
awaitable<std::vector<DiscoveredController>> discover_all_by_broadcast(Clock::duration deadline, std::string cluster,
                                                                       std::uint16_t discovery_port);

// The collection rule of `discover_all_by_broadcast` for one accepted answer.
void merge_discovered(std::vector<DiscoveredController>& list, DiscoveredController found);

}  // namespace gpuz
