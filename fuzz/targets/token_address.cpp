// An enrollment token (typed by an operator or published in a file) and a
// controller address (configuration, or taken from a token). A token that parses
// is exactly its prefix, secret, "_" and pin; an address that parses gives the
// session URL the worker dials, and that URL names the same endpoint again.
#include "discovery/controller_endpoint.hpp"
#include "enroll.hpp"
#include "error.hpp"

#include "../fuzz_input.hpp"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = gpuz::fuzz::as_text(data, size);

  if (auto token = gpuz::parse_enrollment_token(text)) {
    GPUZ_FUZZ_CHECK(token->secret.size() == 43 && token->ca_pin.size() == 43);
    GPUZ_FUZZ_CHECK(std::string(gpuz::kEnrollTokenPrefix) + token->secret + "_" + token->ca_pin == text);
  }

  (void)gpuz::validate_controller_url(text);

  if (auto ep = gpuz::parse_controller_endpoint(text)) {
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
