// A controller address split into host and port, and the session URL made from it.
// Every connection to the controller (session, enrollment, claims, renewal, directed
// discovery) starts from one of these.
#pragma once

#include "error.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace gpuz {

// The controller's mutual-TLS port.
inline constexpr std::uint16_t kDefaultControllerPort = 8443;

struct ControllerEndpoint {
  std::string host;  // never empty
  std::uint16_t port = kDefaultControllerPort;
  bool operator==(const ControllerEndpoint&) const = default;
};

// The address trimmed and without one leading "wss://", "https://", "ws://" or
// "http://": its authority and whatever follows it.
std::string_view controller_address_rest(std::string_view address);

// Trims, drops one leading "wss://", "https://", "ws://" or "http://", keeps what
// comes before the first "/", "?" or "#" (where an address's authority ends), and
// splits it at its first ":" (no ":": port 8443).
// Config "bad port in {}" or "no host in {}" with the address as given.
WorkerResult<ControllerEndpoint> parse_controller_endpoint(std::string_view address);

// "wss://{host}:{port}/ws/worker", the host inserted unchanged.
std::string controller_ws_url(std::string_view host, std::uint16_t port);

// The session URL of an address; an address that does not parse gives a URL whose
// host never resolves, so the attempt fails as an ordinary connection error.
std::string controller_url_or_placeholder(std::string_view address);

// The session URL of an address that does not parse.
inline constexpr std::string_view kPlaceholderSessionUrl = "wss://unparsable-controller-address.invalid:0/ws/worker";

}  // namespace gpuz
