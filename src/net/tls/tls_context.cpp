/*
 * Builds every context in one place with shared protocol limits; the client and server variants
 * then add trust, name checks or session rules. OpenSSL keeps its errors in a queue per thread, so
 * the queue is cleared before work that may fail and what it then holds becomes the returned text.
 * A string attached to the SSL object carries a verifier's reason to the code that ran the
 * handshake.
 */
#include "net/tls/tls_context.hpp"

#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

namespace gpuz::net {

namespace {

constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305";
constexpr const char* kTls13Suites = "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256";
constexpr const char* kGroups = "X25519:P-256:P-384";

void free_failure_text(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<std::string*>(ptr);
}

// The slot is registered on the first call and stays the same for the process; a second index
// would hide the strings stored under the first.
int failure_index() {
  static const int idx = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, free_failure_text);
  return idx;
}

Result<TlsContextPtr, std::string> make_context(ssl::context::method method) {
  TlsContextPtr ctx;
  try {
    ctx = std::make_shared<ssl::context>(method);
  } catch (const std::exception& e) {
    return Err{std::string(e.what())};
  }
  SSL_CTX* raw = ctx->native_handle();
  ERR_clear_error();
  if (SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(raw, TLS1_3_VERSION) != 1) {
    return Err{take_openssl_errors()};
  }
  // The cipher list governs TLS 1.2 only. TLS 1.3 suites have a list and a call of their own, so a
  // change of policy has to touch both.
  if (SSL_CTX_set_cipher_list(raw, kTls12Ciphers) != 1 || SSL_CTX_set_ciphersuites(raw, kTls13Suites) != 1 ||
      SSL_CTX_set1_groups_list(raw, kGroups) != 1) {
    return Err{take_openssl_errors()};
  }
  SSL_CTX_set_options(raw, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_verify(raw, SSL_VERIFY_NONE, nullptr);
  return ctx;
}

}  // namespace

Result<TlsContextPtr, std::string> make_tls_client_context() { return make_context(ssl::context::tls_client); }

Result<TlsContextPtr, std::string> make_tls_host_verifying_client_context(
    std::string_view host, const std::vector<std::string>& extra_ca_der) {
  auto made = make_context(ssl::context::tls_client);
  if (!made) return made;
  TlsContextPtr ctx = std::move(made).value();
  SSL_CTX* raw = ctx->native_handle();
  ERR_clear_error();
  if (SSL_CTX_set_default_verify_paths(raw) != 1) return Err{"system trust anchors: " + take_openssl_errors()};
  X509_STORE* store = SSL_CTX_get_cert_store(raw);
  for (const auto& der : extra_ca_der) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    // d2i_X509 moves the pointer it is given, hence the local p, and returns a certificate this
    // loop owns. The store takes its own reference, so ours is released whether or not the add
    // worked.
    X509* ca = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (!ca) return Err{"trust anchor: " + take_openssl_errors()};
    int added = X509_STORE_add_cert(store, ca);
    X509_free(ca);
    if (added != 1) return Err{"trust anchor: " + take_openssl_errors()};
  }
  X509_VERIFY_PARAM* param = SSL_CTX_get0_param(raw);
  const std::string name(host);
  // An IP literal is matched against the certificate's IP addresses, a name
  // against its DNS names; a certificate for another host is refused.
  int set = X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str());
  // A DNS name fails to parse as an address and leaves an error in the queue, which is cleared so
  // that it cannot show up in a later text.
  if (set != 1) {
    ERR_clear_error();
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    set = X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size());
  }
  if (set != 1) return Err{"server name: " + take_openssl_errors()};
  SSL_CTX_set_verify(raw, SSL_VERIFY_PEER, nullptr);
  return ctx;
}

Result<TlsContextPtr, std::string> make_tls_server_context() {
  auto ctx = make_context(ssl::context::tls_server);
  if (!ctx) return ctx;
  SSL_CTX* raw = ctx.value()->native_handle();
  SSL_CTX_set_options(raw, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_TICKET);
  // No session is ever resumed: a server that asks for client certificates would
  // answer a resuming client (a reverse proxy reuses its sessions by default) with
  // an internal-error alert, and every peer identity is checked on a full handshake.
  SSL_CTX_set_session_cache_mode(raw, SSL_SESS_CACHE_OFF);
  // SSL_OP_NO_TICKET stops TLS 1.2 tickets, but under TLS 1.3 it only changes their form; a count
  // of zero is what stops them being sent.
  SSL_CTX_set_num_tickets(raw, 0);
  return ctx;
}

// ERR_get_error removes the oldest entry and returns 0 when none is left, so the loop empties the
// queue in order. An entry without a reason text falls back to the formatted code in buf.
std::string take_openssl_errors() {
  std::string out;
  char buf[256];
  while (unsigned long e = ERR_get_error()) {
    ERR_error_string_n(e, buf, sizeof buf);
    const char* reason = ERR_reason_error_string(e);
    if (!out.empty()) out += ": ";
    out += reason ? reason : buf;
  }
  return out;
}

Result<void, std::string> use_cert_chain_and_key(ssl::context& ctx, const CertChainAndKey& id) {
  SSL_CTX* raw = ctx.native_handle();
  ERR_clear_error();
  if (id.chain_der.empty()) return Err{std::string("no certificate in the client chain")};
  auto der_to_x509 = [](const std::string& der) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    return d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  };
  X509* leaf = der_to_x509(id.chain_der.front());
  if (!leaf) return Err{"certificate: " + take_openssl_errors()};
  int ok = SSL_CTX_use_certificate(raw, leaf);
  X509_free(leaf);
  if (ok != 1) return Err{take_openssl_errors()};
  // Drops the intermediates of an earlier call, which the loop would otherwise add to. It acts on
  // the certificate selected by SSL_CTX_use_certificate, so it has to follow that call.
  SSL_CTX_clear_chain_certs(raw);
  for (std::size_t i = 1; i < id.chain_der.size(); ++i) {
    X509* c = der_to_x509(id.chain_der[i]);
    if (!c) return Err{"certificate: " + take_openssl_errors()};
    // add0 takes ownership on success.
    if (SSL_CTX_add0_chain_cert(raw, c) != 1) {
      X509_free(c);
      return Err{take_openssl_errors()};
    }
  }
  const auto* p = reinterpret_cast<const unsigned char*>(id.key_pkcs8_der.data());
  PKCS8_PRIV_KEY_INFO* p8 = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(id.key_pkcs8_der.size()));
  if (!p8) return Err{"private key: " + take_openssl_errors()};
  EVP_PKEY* key = EVP_PKCS82PKEY(p8);
  PKCS8_PRIV_KEY_INFO_free(p8);
  if (!key) return Err{"private key: " + take_openssl_errors()};
  ok = SSL_CTX_use_PrivateKey(raw, key);
  EVP_PKEY_free(key);
  if (ok != 1) return Err{take_openssl_errors()};
  if (SSL_CTX_check_private_key(raw) != 1) return Err{take_openssl_errors()};
  return {};
}

// Ignores a null ssl, so the result of ssl_of_store_ctx can be passed straight in. The first text
// is allocated and then belongs to the SSL object, which frees it through free_failure_text; later
// texts overwrite that string in place.
void record_verify_failure(SSL* ssl, std::string text) {
  if (!ssl) return;
  auto* old = static_cast<std::string*>(SSL_get_ex_data(ssl, failure_index()));
  if (old) {
    *old = std::move(text);
    return;
  }
  auto* s = new std::string(std::move(text));
  if (SSL_set_ex_data(ssl, failure_index(), s) != 1) delete s;
}

std::optional<std::string> recorded_verify_failure(const SSL* ssl) {
  if (!ssl) return std::nullopt;
  auto* s = static_cast<std::string*>(SSL_get_ex_data(ssl, failure_index()));
  if (!s) return std::nullopt;
  return *s;
}

SSL* ssl_of_store_ctx(X509_STORE_CTX* ctx) {
  return static_cast<SSL*>(X509_STORE_CTX_get_ex_data(ctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
}

}  // namespace gpuz::net
