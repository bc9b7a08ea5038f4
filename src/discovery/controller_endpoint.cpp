#include "discovery/controller_endpoint.hpp"

#include "base/text/userinfo.hpp"
#include "config.hpp"

namespace gpuz {

std::string_view controller_address_rest(std::string_view address) {
  std::string_view rest = trim(address);
  for (std::string_view scheme : {"wss://", "https://", "ws://", "http://"}) {
    if (rest.substr(0, scheme.size()) == scheme) {
      rest.remove_prefix(scheme.size());
      break;
    }
  }
  return rest;
}

WorkerResult<ControllerEndpoint> parse_controller_endpoint(std::string_view address) {
  std::string_view rest = controller_address_rest(address);
  // The authority ends at a query or fragment as it does at a path: a host read
  // through "?" would name one machine here and another to the URL the session dials.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  ControllerEndpoint ep;
  if (auto colon = rest.find(':'); colon != std::string_view::npos) {
    ep.host = std::string(rest.substr(0, colon));
    auto port = parse_u16(rest.substr(colon + 1));
    if (!port) return Err{WorkerError::config(fmt::format("bad port in {}", hide_userinfo(address)))};
    ep.port = *port;
  } else {
    ep.host = std::string(rest);
  }
  if (ep.host.empty()) return Err{WorkerError::config(fmt::format("no host in {}", hide_userinfo(address)))};
  return ep;
}

std::string controller_ws_url(std::string_view host, std::uint16_t port) {
  return fmt::format("wss://{}:{}/ws/worker", host, port);
}

std::string controller_url_or_placeholder(std::string_view address) {
  auto ep = parse_controller_endpoint(address);
  if (!ep) return std::string(kPlaceholderSessionUrl);
  return controller_ws_url(ep->host, ep->port);
}

}  // namespace gpuz
