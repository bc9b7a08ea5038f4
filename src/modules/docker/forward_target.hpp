// Which URLs "cmd:http_forward" may reach: http and https only, never a
// link-local address, loopback and "localhost" always, every other host only when
// the node's operator lists it. The host is read as a browser reads it (names in
// lower case, IPv4 in every numeric form a resolver would also accept, IPv6 in its
// canonical form), and the request then goes to exactly the host that was checked.
#pragma once

#include "base/result.hpp"
#include "workloads/docker_session.hpp"

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gpuz::modules::docker {

// A target that passed the check.
struct ForwardTarget {
  std::string host;  // canonical: a lower-case name, dotted IPv4, or IPv6 without brackets
  std::uint16_t port = 0;  // the URL's port, else the scheme's default
  // The URL to send: scheme, userinfo, canonical host, port, path and query as
  // given; no fragment.
  std::string url;
};

// The check in its order: parse; scheme; host present; link-local refused,
// loopback allowed; "localhost" allowed; else the allow-list (an entry without
// port allows every port of its host). The error is the refusal's text.
Result<ForwardTarget, std::string> check_http_forward_target(std::string_view url,
                                                            const std::vector<ForwardAllowedHost>& allowed);

// The same link-local refusal for an address a name resolved to (an allowed name
// may lead to the cloud metadata address): IPv4 169.254.0.0/16, IPv6 fe80::/10, and
// an IPv4 link-local address written inside IPv6. Nothing when it may be reached.
std::optional<std::string> forward_address_refusal(const boost::asio::ip::address& address);

}  // namespace gpuz::modules::docker
