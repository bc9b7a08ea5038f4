// The one test PKI of the loopback TLS tests (HTTPS client, WebSocket, downloads
// and later the gateway): made once per test process, removed at its exit.
//   "ca"      a root CA
//   "leaf"    a server certificate for 127.0.0.1 issued by "ca"
//   "other"   a second, unrelated root CA
//   "foreign" a server certificate for 127.0.0.1 issued by "other"
#pragma once

#include "net/tls/tls_context.hpp"
#include "support/controller/test_controller.hpp"

namespace gpuz::test {

const TestPki& loopback_pki();

// A server context presenting `leaf` with its issuer `ca` behind it.
net::TlsContextPtr loopback_server_context(const std::string& leaf = "leaf", const std::string& ca = "ca");

}  // namespace gpuz::test
