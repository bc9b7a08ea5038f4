#include "tls.hpp"

#include "base/runtime.hpp"
#include "net/client/https_client.hpp"
#include "support/controller/test_controller.hpp"
#include "support/standins/tls_test_server.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

using namespace gpuz;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// One PKI for every test of this file: made once per test process, removed at its exit.
const test::TestPki& pki() {
  static test::TestPki p(nlohmann::json::array({
      {{"name", "ca"}, {"ca", true}},
      {{"name", "inter"}, {"issuer", "ca"}, {"ca", true}},
      {{"name", "leaf"}, {"issuer", "inter"}, {"sans", {"127.0.0.1"}}, {"eku", "server"}},
      {{"name", "direct"}, {"issuer", "ca"}, {"sans", {"not-the-controller.example"}}, {"eku", "server"}},
      {{"name", "rsa_leaf"}, {"issuer", "ca"}, {"sans", {"127.0.0.1"}}, {"eku", "server"}, {"key", "rsa"}},
      {{"name", "expired"}, {"issuer", "ca"}, {"sans", {"127.0.0.1"}}, {"eku", "server"}, {"validity", "expired"}},
      {{"name", "client_only"}, {"issuer", "ca"}, {"eku", "client"}},
      {{"name", "foreign_ca"}, {"ca", true}},
      {{"name", "foreign_leaf"}, {"issuer", "foreign_ca"}, {"sans", {"127.0.0.1"}}, {"eku", "server"}},
      {{"name", "client_a"}, {"issuer", "ca"}, {"eku", "client"}},
      {{"name", "client_b"}, {"issuer", "foreign_ca"}, {"eku", "client"}},
      {{"name", "old_ca"}, {"ca", true}, {"validity", "expired"}},
      {{"name", "old_ca_leaf"}, {"issuer", "old_ca"}, {"sans", {"127.0.0.1"}}, {"eku", "server"}},
      {{"name", "young_ca"}, {"ca", true}, {"validity", "future"}},
      {{"name", "young_ca_leaf"}, {"issuer", "young_ca"}, {"sans", {"127.0.0.1"}}, {"eku", "server"}},
      {{"name", "old_inter"}, {"issuer", "ca"}, {"ca", true}, {"validity", "expired"}},
      {{"name", "old_inter_leaf"}, {"issuer", "old_inter"}, {"sans", {"127.0.0.1"}}, {"eku", "server"}},
  }));
  return p;
}

std::string der_of(const std::string& pem) {
  auto certs = split_pem_certificates(pem);
  return certs.empty() ? std::string() : certs.front();
}

ClientIdentity identity_of(const test::PkiEntity& e) {
  return ClientIdentity{split_pem_certificates(e.cert_pem), *split_pem_private_key(e.key_pem)};
}

Result<net::HttpsResponse, net::HttpsError> get(std::uint16_t port, net::TlsContextPtr tls) {
  net::HttpsClientOptions opts;
  opts.tls = std::move(tls);
  opts.connect_timeout = 5s;
  opts.request_timeout = 10s;
  net::HttpsClient client(opts);
  net::HttpsRequest req;
  req.host = "127.0.0.1";
  req.port = port;
  return block_on(client.send(req));
}

const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

}  // namespace

TEST(SpkiPin, EqualsTheOpensslPipelineForCaIntermediateAndLeaf) {
  for (const char* name : {"ca", "inter", "leaf", "rsa_leaf"}) {
    const auto& e = pki().at(name);
    std::string expected = test::shell_output(
        "openssl x509 -in '" + e.cert_path +
        "' -pubkey -noout | openssl pkey -pubin -outform DER | openssl dgst -sha256 -binary | basenc --base64url | "
        "tr -d '=\\n'");
    auto pin = spki_pin_of_certificate(der_of(e.cert_pem));
    ASSERT_TRUE(pin) << name;
    EXPECT_EQ(*pin, expected) << name;
    EXPECT_EQ(pin->size(), 43u) << name;
    EXPECT_EQ(spki_pin_of_first_certificate(e.cert_pem), expected) << name;
  }
  EXPECT_FALSE(spki_pin_of_certificate("not a certificate"));
}

TEST(PemBlocks, ToleratesLayoutAndSkipsUndecodableBlocks) {
  const std::string clean = pki().at("leaf").cert_pem;
  const std::string der = der_of(clean);
  ASSERT_FALSE(der.empty());
  auto with = [&](auto transform) {
    std::string s;
    for (char c : clean) transform(s, c);
    return s;
  };
  std::string crlf = with([](std::string& s, char c) { s += (c == '\n') ? std::string("\r\n") : std::string(1, c); });
  std::string indented = with([](std::string& s, char c) { s += (c == '\n') ? std::string("\n   \t") : std::string(1, c); });
  std::string commented = clean + " # the controller leaf\n";
  for (const auto& text : {crlf, indented, commented}) {
    auto certs = split_pem_certificates(text);
    ASSERT_EQ(certs.size(), 1u);
    EXPECT_EQ(certs[0], der);
  }

  // A first block with corrupt base64 is skipped; the pin is the second block's.
  std::string corrupt = "-----BEGIN CERTIFICATE-----\nMIIB*corrupt*\n-----END CERTIFICATE-----\n";
  auto certs = split_pem_certificates(corrupt + pki().at("ca").cert_pem);
  ASSERT_EQ(certs.size(), 1u);
  EXPECT_EQ(spki_pin_of_first_certificate(corrupt + pki().at("ca").cert_pem), pki().at("ca").pin);
  // Padding that is not canonical (non-zero trailing bits) is refused too.
  EXPECT_TRUE(split_pem_blocks("-----BEGIN X-----\nQR==\n-----END X-----", "X").empty());
  EXPECT_EQ(split_pem_blocks("-----BEGIN X-----\nQQ==\n-----END X-----", "X"), std::vector<std::string>{"A"});
  // A block without its end line is not taken.
  EXPECT_TRUE(split_pem_blocks("-----BEGIN X-----\nQQ==\n", "X").empty());
}

TEST(PemBlocks, FindsOnlyUnencryptedPkcs8Keys) {
  const std::string pkcs8 = pki().at("leaf").key_pem;
  ASSERT_THAT(pkcs8, HasSubstr("-----BEGIN PRIVATE KEY-----"));
  EXPECT_TRUE(split_pem_private_key(pkcs8));
  std::string rsa_pkcs1 = test::shell_output("openssl genrsa -traditional 2048 2>/dev/null");
  ASSERT_THAT(rsa_pkcs1, HasSubstr("BEGIN RSA PRIVATE KEY"));
  EXPECT_FALSE(split_pem_private_key(rsa_pkcs1));
  std::string ec_sec1 = test::shell_output("openssl ecparam -name prime256v1 -genkey -noout 2>/dev/null");
  ASSERT_THAT(ec_sec1, HasSubstr("BEGIN EC PRIVATE KEY"));
  EXPECT_FALSE(split_pem_private_key(ec_sec1));
}

// Handshakes of the pinned client configuration against servers presenting
// different chains.
TEST(PinnedClientConfig, AcceptsExactlyTheChainsThatVerifyToThePin) {
  const auto& p = pki();
  struct Case {
    const char* what;
    std::string chain;
    std::string key;
    std::string pin;
    std::string error;  // empty: accepted
  };
  std::vector<Case> cases = {
      {"pin names the CA, chain leaf+intermediate+CA", p.chain_pem({"leaf", "inter", "ca"}), p.at("leaf").key_pem,
       p.at("ca").pin, ""},
      {"pin names the intermediate", p.chain_pem({"leaf", "inter"}), p.at("leaf").key_pem, p.at("inter").pin, ""},
      {"pin names the leaf itself", p.chain_pem({"leaf"}), p.at("leaf").key_pem, p.at("leaf").pin, ""},
      {"CA sent twice among the intermediates", p.chain_pem({"direct", "ca", "ca"}), p.at("direct").key_pem,
       p.at("ca").pin, ""},
      {"leaf for another host name", p.chain_pem({"direct", "ca"}), p.at("direct").key_pem, p.at("ca").pin, ""},
      {"RSA leaf", p.chain_pem({"rsa_leaf", "ca"}), p.at("rsa_leaf").key_pem, p.at("ca").pin, ""},
      {"chain of a foreign CA", p.chain_pem({"foreign_leaf", "foreign_ca"}), p.at("foreign_leaf").key_pem,
       p.at("ca").pin, std::string(kPinNotFoundText)},
      {"CA not presented", p.chain_pem({"direct"}), p.at("direct").key_pem, p.at("ca").pin,
       std::string(kPinNotFoundText)},
      {"pinned certificate did not issue the leaf", p.chain_pem({"direct", "foreign_ca"}), p.at("direct").key_pem,
       p.at("foreign_ca").pin, "unable to get local issuer certificate"},
      {"expired leaf", p.chain_pem({"expired", "ca"}), p.at("expired").key_pem, p.at("ca").pin,
       "certificate has expired"},
      {"pinned CA expired, leaf valid", p.chain_pem({"old_ca_leaf", "old_ca"}), p.at("old_ca_leaf").key_pem,
       p.at("old_ca").pin, ""},
      {"pinned CA not yet valid, leaf valid", p.chain_pem({"young_ca_leaf", "young_ca"}),
       p.at("young_ca_leaf").key_pem, p.at("young_ca").pin, ""},
      {"pinned intermediate expired", p.chain_pem({"old_inter_leaf", "old_inter", "ca"}),
       p.at("old_inter_leaf").key_pem, p.at("old_inter").pin, ""},
      {"expired intermediate below the pinned CA", p.chain_pem({"old_inter_leaf", "old_inter", "ca"}),
       p.at("old_inter_leaf").key_pem, p.at("ca").pin, "certificate has expired"},
      {"expired leaf pinned itself", p.chain_pem({"expired", "ca"}), p.at("expired").key_pem, p.at("expired").pin,
       "certificate has expired"},
      {"leaf not for server authentication", p.chain_pem({"client_only", "ca"}), p.at("client_only").key_pem,
       p.at("ca").pin, "unsuitable certificate purpose"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::ScriptedTlsServer server(test::server_context(c.chain, c.key), test::ScriptedTlsServer::reply(kOk));
    auto tls = build_pinned_client_config(c.pin, std::nullopt);
    ASSERT_TRUE(tls);
    auto r = get(server.port(), *tls);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(r->body, "ok");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, net::HttpsErrorKind::Tls);
      EXPECT_THAT(r.error().message, HasSubstr(c.error));
      if (c.error != kPinNotFoundText) {
        EXPECT_THAT(r.error().message, Not(HasSubstr(kPinNotFoundText)));
      }
    }
  }
}

TEST(PinnedClientConfig, PresentsTheClientCertificateAndRefusesAKeyThatDoesNotMatch) {
  const auto& p = pki();
  auto server_ctx = test::server_context(p.chain_pem({"leaf", "inter", "ca"}), p.at("leaf").key_pem);
  auto verifier = std::make_shared<ReloadingClientVerifier>(*CaClientCertVerifier::from_pem(p.at("ca").cert_pem));
  verifier->install(*server_ctx);
  test::ScriptedTlsServer server(server_ctx, [](test::TlsServerConn& c) {
    c.read_request();
    std::string body = c.peer_cert_pem();
    c.write(fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}", body.size(), body));
  });

  auto with_cert = build_pinned_client_config(p.at("ca").pin, identity_of(p.at("client_a")));
  ASSERT_TRUE(with_cert) << with_cert.error().message();
  auto r = get(server.port(), *with_cert);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(der_of(r->body), der_of(p.at("client_a").cert_pem));

  auto without = build_pinned_client_config(p.at("ca").pin, std::nullopt);
  ASSERT_TRUE(without);
  auto r2 = get(server.port(), *without);
  ASSERT_TRUE(r2) << r2.error().message;
  EXPECT_EQ(r2->body, "");

  ClientIdentity mismatched{split_pem_certificates(p.at("client_a").cert_pem),
                            *split_pem_private_key(p.at("client_b").key_pem)};
  auto bad = build_pinned_client_config(p.at("ca").pin, mismatched);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), WorkerError::Kind::Tls);
  EXPECT_THAT(bad.error().message(), HasSubstr("tls: "));
}

TEST(ReloadingResolver, NewHandshakesGetTheNewCertificateWhileOpenConnectionsKeepRunning) {
  const auto& p = pki();
  auto key_a = CertifiedKey::from_pem(p.chain_pem({"leaf", "inter"}), p.at("leaf").key_pem);
  auto key_b = CertifiedKey::from_pem(p.chain_pem({"foreign_leaf"}), p.at("foreign_leaf").key_pem);
  ASSERT_TRUE(key_a) << key_a.error();
  ASSERT_TRUE(key_b) << key_b.error();
  EXPECT_FALSE(CertifiedKey::from_pem(p.at("leaf").cert_pem, p.at("direct").key_pem));

  auto ctx = net::make_tls_server_context();
  ASSERT_TRUE(ctx);
  auto resolver = std::make_shared<ReloadingResolver>(*key_a);
  resolver->install(**ctx);
  test::ScriptedTlsServer server(*ctx, [](test::TlsServerConn& c) { c.echo_lines(); });
  auto client_ctx = *net::make_tls_client_context();  // no verification: the test reads what was presented

  test::TlsTestClient first(server.port(), client_ctx);
  ASSERT_TRUE(first.connected()) << first.error();
  EXPECT_EQ(der_of(first.peer_cert_pem()), der_of(p.at("leaf").cert_pem));
  EXPECT_EQ(first.round_trip("one"), "one");

  resolver->store(*key_b);
  test::TlsTestClient second(server.port(), client_ctx);
  ASSERT_TRUE(second.connected()) << second.error();
  EXPECT_EQ(der_of(second.peer_cert_pem()), der_of(p.at("foreign_leaf").cert_pem));
  EXPECT_EQ(first.round_trip("still here"), "still here");
  EXPECT_EQ(der_of(first.peer_cert_pem()), der_of(p.at("leaf").cert_pem));
}

TEST(ReloadingClientVerifier, SwapsTheWorkerCaForNewHandshakesOnly) {
  const auto& p = pki();
  auto verifier_a = CaClientCertVerifier::from_pem(p.at("ca").cert_pem);
  auto verifier_b = CaClientCertVerifier::from_pem(p.at("foreign_ca").cert_pem);
  ASSERT_TRUE(verifier_a);
  ASSERT_TRUE(verifier_b);
  EXPECT_EQ(CaClientCertVerifier::from_pem("no pem here").error(), "no worker CA cert in PEM");

  auto server_ctx = test::server_context(p.chain_pem({"leaf", "inter"}), p.at("leaf").key_pem);
  auto reloading = std::make_shared<ReloadingClientVerifier>(*verifier_a);
  reloading->install(*server_ctx);
  test::ScriptedTlsServer server(server_ctx, [](test::TlsServerConn& c) { c.echo_lines(); });

  auto client_ctx = [&](const char* name) {
    auto ctx = *net::make_tls_client_context();
    EXPECT_TRUE(net::use_cert_chain_and_key(*ctx, identity_of(p.at(name))));
    return ctx;
  };
  // Under TLS 1.3 a refused client learns it at its first read, not in its handshake.
  auto accepted = [&](const char* name) {
    test::TlsTestClient c(server.port(), name ? client_ctx(name) : *net::make_tls_client_context());
    return c.connected() && c.round_trip("ping") == "ping";
  };

  test::TlsTestClient kept(server.port(), client_ctx("client_a"));
  ASSERT_TRUE(kept.connected()) << kept.error();
  EXPECT_EQ(kept.round_trip("before"), "before");
  EXPECT_FALSE(accepted("client_b"));
  EXPECT_TRUE(accepted(nullptr)) << "a client without a certificate completes the handshake";

  reloading->replace(*verifier_b);
  EXPECT_TRUE(accepted("client_b"));
  EXPECT_FALSE(accepted("client_a"));
  EXPECT_EQ(kept.round_trip("after"), "after");
  EXPECT_TRUE(accepted(nullptr));
  auto errors = server.handshake_errors();
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_THAT(errors[0], HasSubstr("unable to get local issuer certificate"));
}
