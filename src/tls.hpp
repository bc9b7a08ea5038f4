// Trust in the controller through one SPKI pin, the PEM readers of the identity
// files, and the two server-side TLS components whose content the data gateway
// swaps while its listeners keep running.
#pragma once

#include "base/result.hpp"
#include "error.hpp"
#include "net/tls/tls_context.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace gpuz {

// The refusal of a controller chain without the pinned key. The run loop looks for
// this exact text in connection errors.
inline constexpr std::string_view kPinNotFoundText = "SPKI pin not found in server chain";

// The SPKI pin of a DER certificate: base64url (no padding) of the SHA-256 of its
// DER SubjectPublicKeyInfo, 43 characters. Nothing when the bytes are no X.509.
std::optional<std::string> spki_pin_of_certificate(std::string_view der);

// The bytes of a PEM body: standard base64 once every Unicode white-space
// character is removed; nothing when that is not canonical base64.
std::optional<std::string> decode_pem_body(std::string_view body);

// The DER contents of every "-----BEGIN {label}-----" ... "-----END {label}-----"
// block in text order. White space inside a block is ignored; a block whose base64
// is not canonical standard base64 is skipped.
std::vector<std::string> split_pem_blocks(std::string_view pem, std::string_view label);
// The pin of the first decodable CERTIFICATE block; nothing when there is none or
// it is no certificate.
std::optional<std::string> spki_pin_of_first_certificate(std::string_view pem);
std::vector<std::string> split_pem_certificates(std::string_view pem);
// The first decodable unencrypted PKCS#8 "PRIVATE KEY" block.
std::optional<std::string> split_pem_private_key(std::string_view pem);

// Whether the first certificate of `cert_pem` is for the public key of the PKCS#8
// key of `key_pem`; false when either cannot be read.
bool certificate_matches_key(std::string_view cert_pem, std::string_view key_pem);

// The same key in PKCS#8 PEM ("PRIVATE KEY") when `pem` holds no PKCS#8 block but
// a traditional RSA key ("RSA PRIVATE KEY", PKCS#1, as `openssl rsa -traditional`
// writes it). Nothing otherwise: a PKCS#8 text is used as it is, and one without a
// readable key of either form is left for `private_key_fault` to describe.
std::optional<std::string> pkcs8_pem_of_traditional_rsa_key(std::string_view pem);

// The validity period of a certificate, in Unix seconds (UTC).
struct CertificateValidity {
  std::int64_t not_before = 0;
  std::int64_t not_after = 0;
};
// The dates of the first certificate of `pem`; nothing when it cannot be read.
std::optional<CertificateValidity> first_certificate_validity(std::string_view pem);

// Why `pem` gives no usable unencrypted PKCS#8 private key (no key block, an
// encrypted one, a block that holds no key); nothing when it gives one.
std::optional<std::string> private_key_fault(std::string_view pem);

// Why the certificates of `pem` cannot be used (no certificate block, or a block
// that is no X.509 certificate); nothing when there is at least one and every one
// can be read.
std::optional<std::string> certificates_fault(std::string_view pem);

// The server-certificate check of every connection to the controller: the chain
// is accepted only when one of its certificates (leaf first, then the intermediates
// as presented) carries the pin, and the leaf verifies up to that certificate as
// the only trust anchor, for server authentication, at the current time. The
// anchor's own validity dates are not checked (trust comes from the pin, so an
// expired controller CA still lets its renewal and recovery run); the leaf's and
// the intermediates' are. The host name is not checked; revocation is not checked.
class PinVerifier {
 public:
  explicit PinVerifier(std::string pin) : pin_(std::move(pin)) {}
  const std::string& pin() const { return pin_; }
  // The reason is kPinNotFoundText, "invalid pinned CA: {}" or OpenSSL's path
  // validation text ("certificate has expired", ...).
  Result<void, std::string> verify(X509* leaf, STACK_OF(X509) * intermediates) const;

 private:
  std::string pin_;
};

// The client certificate a connection to the controller presents: the chain of
// "cert.pem" (leaf first) and the PKCS#8 key of "key.pem".
using ClientIdentity = net::CertChainAndKey;

// The one TLS client configuration for the controller: TLS 1.3 or 1.2, trust only
// through `PinVerifier` with `expected_pin`, the client certificate when given.
// Every call builds a new configuration. A refusal is `WorkerError` Tls.
WorkerResult<net::TlsContextPtr> build_pinned_client_config(std::string_view expected_pin,
                                                           const std::optional<ClientIdentity>& client);

// Checks a client certificate chain presented to one of our TLS servers.
class ClientCertVerifier {
 public:
  virtual ~ClientCertVerifier() = default;
  virtual Result<void, std::string> verify(X509* leaf, STACK_OF(X509) * intermediates) const = 0;
};

// Accepts client chains that verify, for client authentication, to one of the
// certificates of a CA PEM text (each CERTIFICATE block a trust anchor).
class CaClientCertVerifier final : public ClientCertVerifier {
 public:
  // Errors: "no worker CA cert in PEM", "invalid worker CA: {}", "client verifier: {}".
  static Result<std::shared_ptr<const CaClientCertVerifier>, std::string> from_pem(std::string_view ca_pem);
  ~CaClientCertVerifier() override;
  Result<void, std::string> verify(X509* leaf, STACK_OF(X509) * intermediates) const override;

 private:
  explicit CaClientCertVerifier(X509_STORE* store) : store_(store) {}
  X509_STORE* store_;
};

// The client-certificate check of a listener whose CA can be replaced while it
// runs: servers ask every client for a certificate (naming no CA), a client without
// one still completes the handshake, and a presented chain is checked by the inner
// verifier current when its check starts.
class ReloadingClientVerifier : public std::enable_shared_from_this<ReloadingClientVerifier> {
 public:
  explicit ReloadingClientVerifier(std::shared_ptr<const ClientCertVerifier> inner) : inner_(std::move(inner)) {}
  // Takes effect for checks that start afterwards.
  void replace(std::shared_ptr<const ClientCertVerifier> inner);
  Result<void, std::string> verify(X509* leaf, STACK_OF(X509) * intermediates) const;
  // Makes a server context ask for and check client certificates through this
  // verifier; the context keeps the verifier alive.
  void install(net::ssl::context& server_ctx);

 private:
  mutable std::shared_mutex m_;
  std::shared_ptr<const ClientCertVerifier> inner_;
};

// A server certificate chain with its signing key, ready for handshakes.
class CertifiedKey {
 public:
  // From the PEM chain (leaf first) and a PKCS#8 PEM key that matches the leaf.
  static Result<std::shared_ptr<const CertifiedKey>, std::string> from_pem(std::string_view chain_pem,
                                                                          std::string_view key_pem);
  ~CertifiedKey();
  CertifiedKey(const CertifiedKey&) = delete;
  CertifiedKey& operator=(const CertifiedKey&) = delete;
  X509* leaf() const { return leaf_; }
  STACK_OF(X509) * chain() const { return chain_; }
  EVP_PKEY* key() const { return key_; }

 private:
  CertifiedKey(X509* leaf, STACK_OF(X509) * chain, EVP_PKEY* key) : leaf_(leaf), chain_(chain), key_(key) {}
  X509* leaf_;
  STACK_OF(X509) * chain_;
  EVP_PKEY* key_;
};

// The server certificate of a listener, replaceable while it runs: each handshake
// takes the key current when it starts and keeps it; loads never wait.
class ReloadingResolver : public std::enable_shared_from_this<ReloadingResolver> {
 public:
  explicit ReloadingResolver(std::shared_ptr<const CertifiedKey> key) : current_(std::move(key)) {}
  void store(std::shared_ptr<const CertifiedKey> key) { current_.store(std::move(key)); }
  std::shared_ptr<const CertifiedKey> current() const { return current_.load(); }
  // Makes a server context present the current key in every handshake; the
  // context keeps the resolver alive.
  void install(net::ssl::context& server_ctx);

 private:
  std::atomic<std::shared_ptr<const CertifiedKey>> current_;
};

}  // namespace gpuz
