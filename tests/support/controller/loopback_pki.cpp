/*
 * Builds one set of certificates on first use and draws the server contexts' chains and keys from
 * it.
 */
#include "support/controller/loopback_pki.hpp"

#include "support/standins/tls_test_server.hpp"

namespace gpuz::test {

const TestPki& loopback_pki() {
  static TestPki p(nlohmann::json::array({
      {{"name", "ca"}, {"ca", true}},
      {{"name", "leaf"}, {"issuer", "ca"}, {"sans", {"127.0.0.1"}}, {"eku", "server"}},
      {{"name", "other"}, {"ca", true}},
      {{"name", "foreign"}, {"issuer", "other"}, {"sans", {"127.0.0.1"}}, {"eku", "server"}},
  }));
  return p;
}

net::TlsContextPtr loopback_server_context(const std::string& leaf, const std::string& ca) {
  // The leaf goes first, as TLS expects; with "foreign" pass "other", since the default `ca` did
  // not issue it.
  return server_context(loopback_pki().chain_pem({leaf, ca}), loopback_pki().at(leaf).key_pem);
}

}  // namespace gpuz::test
