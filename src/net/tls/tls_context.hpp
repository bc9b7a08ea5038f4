// TLS contexts over OpenSSL: the protocol versions, suites and groups every
// connection of the worker uses, client certificates, and the record through which
// a custom certificate verifier tells the transport why it refused a peer.
#pragma once

#include "base/result.hpp"

#include <boost/asio/ssl/context.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/ssl.h>

namespace gpuz::net {

namespace ssl = boost::asio::ssl;

// A TLS configuration shared by every connection made from it.
using TlsContextPtr = std::shared_ptr<ssl::context>;

// A client context: TLS 1.3 preferred, TLS 1.2 allowed, ECDHE suites with AEAD
// ciphers only, no ALPN, no certificate verification yet (the caller installs its
// own verifier). The error is OpenSSL's text.
Result<TlsContextPtr, std::string> make_tls_client_context();

// A client context that trusts the system's certificate authorities plus the
// given CA certificates (DER) and accepts only a server certificate for `host` (a
// DNS name, or an IP literal matched against the certificate's IP addresses). The
// error is OpenSSL's text.
Result<TlsContextPtr, std::string> make_tls_host_verifying_client_context(
    std::string_view host, const std::vector<std::string>& extra_ca_der);

// A server context with the same protocol settings.
Result<TlsContextPtr, std::string> make_tls_server_context();

// A certificate chain (DER, leaf first) and its PKCS#8 DER private key.
struct CertChainAndKey {
  std::vector<std::string> chain_der;
  std::string key_pkcs8_der;
};

// Installs a chain and key on a context (the client certificate of a client
// context, the certificate of a server context). A key OpenSSL cannot load or that
// does not match the leaf is refused with OpenSSL's text.
Result<void, std::string> use_cert_chain_and_key(ssl::context& ctx, const CertChainAndKey& id);

// The texts of OpenSSL's error queue for this thread, joined by ": ", and the queue
// cleared. Empty when the queue holds nothing.
std::string take_openssl_errors();

// A custom verifier records why it refused the peer on the connection itself, so
// that the transport can report it beside OpenSSL's generic "certificate verify
// failed". The latest record wins.
void record_verify_failure(SSL* ssl, std::string text);
std::optional<std::string> recorded_verify_failure(const SSL* ssl);

// The connection (SSL object) behind a certificate store context during
// verification, or nullptr outside a handshake.
SSL* ssl_of_store_ctx(X509_STORE_CTX* ctx);

}  // namespace gpuz::net
