// An enrollment token (typed by an operator or published in a file) and a
// controller address (configuration, or taken from a token). A token that parses
// is exactly its prefix, secret, "_" and pin; an address that parses gives the
// session URL the worker dials, and that URL names the same endpoint again: the
// host and port the address itself names, worked out here from its text.
#include "discovery/controller_endpoint.hpp"
#include "enroll.hpp"
#include "error.hpp"

#include "../fuzz_input.hpp"

#include <optional>
#include <string>

namespace {

// The endpoint an address names: one leading "wss://", "https://", "ws://" or
// "http://" left out, its authority (up to the first "/", "?" or "#") split at its
// first ":" into a host and a decimal port of at most one "+" and ten digits, 8443
// without a port; nothing without a host or with a port that does not read. Only
// for addresses with nothing to trim at either end.
std::optional<gpuz::ControllerEndpoint> endpoint_named(std::string_view text) {
  for (std::string_view scheme : {"wss://", "https://", "ws://", "http://"}) {
    if (text.starts_with(scheme)) {
      text.remove_prefix(scheme.size());
      break;
    }
  }
  const std::string_view authority = text.substr(0, text.find_first_of("/?#"));
  const auto colon = authority.find(':');
  gpuz::ControllerEndpoint ep{std::string(authority.substr(0, colon)), 8443};
  if (ep.host.empty()) return std::nullopt;
  if (colon == std::string_view::npos) return ep;
  std::string_view digits = authority.substr(colon + 1);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || digits.size() > 10) return std::nullopt;
  std::uint64_t port = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (port > 65535) return std::nullopt;
  ep.port = static_cast<std::uint16_t>(port);
  return ep;
}

// Whether a configured address names a controller and nothing more, worked out
// from its text: after one leading scheme, no query or fragment anywhere, and no
// path but "/" or "/ws/worker" (the path the worker adds itself). Only for
// addresses with nothing to trim at either end.
bool authority_only(std::string_view text) {
  for (std::string_view scheme : {"wss://", "https://", "ws://", "http://"}) {
    if (text.starts_with(scheme)) {
      text.remove_prefix(scheme.size());
      break;
    }
  }
  if (text.find_first_of("?#") != std::string_view::npos) return false;
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return true;
  const std::string_view path = text.substr(slash);
  return path == "/" || path == "/ws/worker";
}

// Whether trimming leaves the text as it is: a visible ASCII character at each end.
bool untrimmed(std::string_view text) {
  const auto visible = [](char c) { return c > 0x20 && c < 0x7f; };
  return !text.empty() && visible(text.front()) && visible(text.back());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = gpuz::fuzz::as_text(data, size);

  if (auto token = gpuz::parse_enrollment_token(text)) {
    GPUZ_FUZZ_CHECK(token->secret.size() == 43 && token->ca_pin.size() == 43);
    GPUZ_FUZZ_CHECK(std::string(gpuz::kEnrollTokenPrefix) + token->secret + "_" + token->ca_pin == text);
  }

  // A configured address is taken exactly when it names nothing but the controller.
  const auto configured = gpuz::validate_controller_url(text);
  if (untrimmed(text)) GPUZ_FUZZ_CHECK(configured.ok() == authority_only(text));

  auto ep = gpuz::parse_controller_endpoint(text);
  if (untrimmed(text)) {
    const auto named = endpoint_named(text);
    GPUZ_FUZZ_CHECK(ep.ok() == named.has_value());
    if (named) GPUZ_FUZZ_CHECK(ep->host == named->host && ep->port == named->port);
  }
  if (ep) {
    GPUZ_FUZZ_CHECK(!ep->host.empty());
    GPUZ_FUZZ_CHECK(ep->host.find_first_of(":/?#") == std::string::npos);
    const std::string url = gpuz::controller_ws_url(ep->host, ep->port);
    GPUZ_FUZZ_CHECK(gpuz::controller_url_or_placeholder(text) == url);
    // The URL the worker builds is one it would accept as configured.
    GPUZ_FUZZ_CHECK(gpuz::validate_controller_url(url).ok());
    auto again = gpuz::parse_controller_endpoint(url);
    GPUZ_FUZZ_CHECK(again.ok() && *again == *ep);
  } else {
    GPUZ_FUZZ_CHECK(gpuz::controller_url_or_placeholder(text) == gpuz::kPlaceholderSessionUrl);
  }
  return 0;
}
