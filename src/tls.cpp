#include "tls.hpp"

#include "base/text/base64.hpp"
#include "base/text/utf8.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509_vfy.h>

#include <mutex>

#include <time.h>

namespace gpuz {

namespace {

std::string sha256_pin(const unsigned char* data, std::size_t len) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(data, len, digest);
  return base64url_nopad(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

std::optional<std::string> pin_of_x509(X509* cert) {
  X509_PUBKEY* pk = X509_get_X509_PUBKEY(cert);
  if (!pk) return std::nullopt;
  unsigned char* der = nullptr;
  int len = i2d_X509_PUBKEY(pk, &der);
  if (len <= 0) return std::nullopt;
  auto pin = sha256_pin(der, static_cast<std::size_t>(len));
  OPENSSL_free(der);
  return pin;
}

X509* x509_from_der(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (x && p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    X509_free(x);
    return nullptr;
  }
  return x;
}

std::string verify_error_text(X509_STORE_CTX* ctx) {
  int err = X509_STORE_CTX_get_error(ctx);
  return X509_verify_cert_error_string(err);
}

// Forgives the validity dates of the trust anchor at the top of a path: a pinned
// certificate is trusted because it is pinned, not because of its own dates. The
// leaf's dates (also when the leaf itself is pinned) and the intermediates' dates
// still count.
int ignore_anchor_dates(int ok, X509_STORE_CTX* ctx) {
  if (ok) return ok;
  int err = X509_STORE_CTX_get_error(ctx);
  if (err != X509_V_ERR_CERT_HAS_EXPIRED && err != X509_V_ERR_CERT_NOT_YET_VALID) return ok;
  STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(ctx);
  int depth = X509_STORE_CTX_get_error_depth(ctx);
  if (!chain || depth <= 0 || depth != sk_X509_num(chain) - 1) return ok;
  X509_STORE_CTX_set_error(ctx, X509_V_OK);
  return 1;
}

enum class AnchorDates { Checked, Ignored };

// Verifies `leaf` through `intermediates` to one of the anchors of `store` for the
// given purpose. Any certificate in the store is a trust anchor, also one that is
// not self-signed (a pinned intermediate or the leaf itself).
Result<void, std::string> verify_to_store(X509_STORE* store, X509* leaf, STACK_OF(X509) * intermediates,
                                          int purpose, AnchorDates anchor_dates = AnchorDates::Checked) {
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  if (!ctx) return Err{net::take_openssl_errors()};
  Result<void, std::string> result;
  if (X509_STORE_CTX_init(ctx, store, leaf, intermediates) != 1) {
    result = Err{net::take_openssl_errors()};
  } else {
    X509_STORE_CTX_set_flags(ctx, X509_V_FLAG_PARTIAL_CHAIN);
    X509_STORE_CTX_set_purpose(ctx, purpose);
    if (anchor_dates == AnchorDates::Ignored) X509_STORE_CTX_set_verify_cb(ctx, ignore_anchor_dates);
    if (X509_verify_cert(ctx) != 1) result = Err{verify_error_text(ctx)};
  }
  X509_STORE_CTX_free(ctx);
  ERR_clear_error();
  return result;
}

// Objects a TLS context keeps alive for the callbacks installed on it.
void free_keepalive(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<std::vector<std::shared_ptr<const void>>*>(ptr);
}

void keep_alive(SSL_CTX* ctx, std::shared_ptr<const void> obj) {
  static const int idx = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, free_keepalive);
  auto* list = static_cast<std::vector<std::shared_ptr<const void>>*>(SSL_CTX_get_ex_data(ctx, idx));
  if (!list) {
    list = new std::vector<std::shared_ptr<const void>>();
    SSL_CTX_set_ex_data(ctx, idx, list);
  }
  list->push_back(std::move(obj));
}

// The presented chain of a verification: the untrusted stack that OpenSSL hands a
// verify callback holds the peer's leaf first.
STACK_OF(X509) * presented_intermediates(X509_STORE_CTX* ctx, X509* leaf) {
  STACK_OF(X509)* untrusted = X509_STORE_CTX_get0_untrusted(ctx);
  STACK_OF(X509)* out = sk_X509_new_null();
  if (!untrusted || !out) return out;
  for (int i = 0; i < sk_X509_num(untrusted); ++i) {
    X509* c = sk_X509_value(untrusted, i);
    if (i == 0 && c == leaf) continue;
    sk_X509_push(out, c);
  }
  return out;
}

// The certificate-verify callback of a context whose verifier (`arg`) has a
// `verify(leaf, intermediates)`; a refusal is recorded on the connection.
template <class Verifier>
int verify_callback(X509_STORE_CTX* ctx, void* arg) {
  const auto* verifier = static_cast<const Verifier*>(arg);
  X509* leaf = X509_STORE_CTX_get0_cert(ctx);
  STACK_OF(X509)* inters = presented_intermediates(ctx, leaf);
  auto r = verifier->verify(leaf, inters);
  sk_X509_free(inters);
  if (!r) {
    net::record_verify_failure(net::ssl_of_store_ctx(ctx), r.error());
    X509_STORE_CTX_set_error(ctx, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  X509_STORE_CTX_set_error(ctx, X509_V_OK);
  return 1;
}

int resolver_cert_callback(SSL* ssl, void* arg) {
  auto key = static_cast<const ReloadingResolver*>(arg)->current();
  if (!key) return 0;
  return SSL_use_cert_and_key(ssl, key->leaf(), key->key(), key->chain(), 1) == 1 ? 1 : 0;
}

}  // namespace

std::optional<std::string> spki_pin_of_certificate(std::string_view der) {
  X509* x = x509_from_der(der);
  if (!x) {
    ERR_clear_error();
    return std::nullopt;
  }
  auto pin = pin_of_x509(x);
  X509_free(x);
  return pin;
}

std::optional<std::string> decode_pem_body(std::string_view body) {
  return decode_base64_canonical(strip_unicode_space(body));
}

std::vector<std::string> split_pem_blocks(std::string_view pem, std::string_view label) {
  const std::string begin = fmt::format("-----BEGIN {}-----", label);
  const std::string end = fmt::format("-----END {}-----", label);
  std::vector<std::string> out;
  std::size_t pos = 0;
  for (;;) {
    auto b = pem.find(begin, pos);
    if (b == std::string_view::npos) break;
    auto body_start = b + begin.size();
    auto e = pem.find(end, body_start);
    if (e == std::string_view::npos) break;
    if (auto der = decode_pem_body(pem.substr(body_start, e - body_start))) {
      out.push_back(std::move(*der));
    }
    pos = e + end.size();
  }
  return out;
}

std::vector<std::string> split_pem_certificates(std::string_view pem) { return split_pem_blocks(pem, "CERTIFICATE"); }

std::optional<std::string> spki_pin_of_first_certificate(std::string_view pem) {
  auto certs = split_pem_certificates(pem);
  if (certs.empty()) return std::nullopt;
  return spki_pin_of_certificate(certs.front());
}

std::optional<std::string> split_pem_private_key(std::string_view pem) {
  auto keys = split_pem_blocks(pem, "PRIVATE KEY");
  if (keys.empty()) return std::nullopt;
  return std::move(keys.front());
}

bool certificate_matches_key(std::string_view cert_pem, std::string_view key_pem) {
  auto certs = split_pem_certificates(cert_pem);
  auto key_der = split_pem_private_key(key_pem);
  if (certs.empty() || !key_der) return false;
  X509* cert = x509_from_der(certs.front());
  const auto* p = reinterpret_cast<const unsigned char*>(key_der->data());
  EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(key_der->size()));
  bool same = cert && key && EVP_PKEY_eq(X509_get0_pubkey(cert), key) == 1;
  X509_free(cert);
  EVP_PKEY_free(key);
  ERR_clear_error();
  return same;
}

std::optional<CertificateValidity> first_certificate_validity(std::string_view pem) {
  auto certs = split_pem_certificates(pem);
  if (certs.empty()) return std::nullopt;
  X509* cert = x509_from_der(certs.front());
  if (!cert) {
    ERR_clear_error();
    return std::nullopt;
  }
  auto seconds = [](const ASN1_TIME* t) -> std::optional<std::int64_t> {
    struct tm tm {};
    if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return std::nullopt;
    return static_cast<std::int64_t>(::timegm(&tm));
  };
  auto from = seconds(X509_get0_notBefore(cert));
  auto to = seconds(X509_get0_notAfter(cert));
  X509_free(cert);
  ERR_clear_error();
  if (!from || !to) return std::nullopt;
  return CertificateValidity{*from, *to};
}

std::optional<std::string> pkcs8_pem_of_traditional_rsa_key(std::string_view pem) {
  if (split_pem_private_key(pem)) return std::nullopt;
  auto blocks = split_pem_blocks(pem, "RSA PRIVATE KEY");
  if (blocks.empty()) return std::nullopt;
  const auto* p = reinterpret_cast<const unsigned char*>(blocks.front().data());
  EVP_PKEY* key = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(blocks.front().size()));
  std::optional<std::string> out;
  if (key) {
    BIO* bio = BIO_new(BIO_s_mem());
    if (bio && PEM_write_bio_PKCS8PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr) == 1) {
      char* data = nullptr;
      const long len = BIO_get_mem_data(bio, &data);
      if (len > 0) out.emplace(data, static_cast<std::size_t>(len));
    }
    BIO_free(bio);
  }
  EVP_PKEY_free(key);
  ERR_clear_error();
  return out;
}

std::optional<std::string> private_key_fault(std::string_view pem) {
  auto der = split_pem_private_key(pem);
  if (!der) {
    if (pem.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") != std::string_view::npos ||
        pem.find("Proc-Type: 4,ENCRYPTED") != std::string_view::npos) {
      return std::string("the private key is encrypted; the worker needs it unencrypted");
    }
    if (pem.find("-----BEGIN PRIVATE KEY-----") != std::string_view::npos) {
      return std::string("the \"PRIVATE KEY\" block cannot be decoded (damaged base64 or no end line)");
    }
    if (pem.find("-----BEGIN RSA PRIVATE KEY-----") != std::string_view::npos) {
      return std::string("the \"RSA PRIVATE KEY\" block holds no RSA private key");
    }
    return std::string(
        "no private key: the file needs a PEM \"PRIVATE KEY\" (PKCS#8) or \"RSA PRIVATE KEY\" (PKCS#1) block");
  }
  ERR_clear_error();
  const auto* p = reinterpret_cast<const unsigned char*>(der->data());
  PKCS8_PRIV_KEY_INFO* p8 = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der->size()));
  EVP_PKEY* key = p8 ? EVP_PKCS82PKEY(p8) : nullptr;
  PKCS8_PRIV_KEY_INFO_free(p8);
  std::optional<std::string> fault;
  if (!key) fault = fmt::format("the \"PRIVATE KEY\" block holds no private key ({})", net::take_openssl_errors());
  EVP_PKEY_free(key);
  ERR_clear_error();
  return fault;
}

std::optional<std::string> certificates_fault(std::string_view pem) {
  auto certs = split_pem_certificates(pem);
  if (certs.empty()) {
    if (pem.find("-----BEGIN CERTIFICATE-----") != std::string_view::npos) {
      return std::string("the \"CERTIFICATE\" block cannot be decoded (damaged base64 or no end line)");
    }
    return std::string("no certificate: the file needs a PEM \"CERTIFICATE\" block");
  }
  for (std::size_t i = 0; i < certs.size(); ++i) {
    ERR_clear_error();
    X509* x = x509_from_der(certs[i]);
    if (!x) {
      std::string why = net::take_openssl_errors();
      return fmt::format("certificate {} of the file is no X.509 certificate{}", i + 1,
                         why.empty() ? std::string() : fmt::format(" ({})", why));
    }
    X509_free(x);
  }
  return std::nullopt;
}

Result<void, std::string> PinVerifier::verify(X509* leaf, STACK_OF(X509) * intermediates) const {
  if (!leaf) return Err{std::string(kPinNotFoundText)};
  X509* pinned = nullptr;
  if (pin_of_x509(leaf) == pin_) pinned = leaf;
  for (int i = 0; !pinned && intermediates && i < sk_X509_num(intermediates); ++i) {
    X509* c = sk_X509_value(intermediates, i);
    if (pin_of_x509(c) == pin_) pinned = c;
  }
  if (!pinned) return Err{std::string(kPinNotFoundText)};

  X509_STORE* store = X509_STORE_new();
  if (!store || X509_STORE_add_cert(store, pinned) != 1) {
    std::string why = net::take_openssl_errors();
    X509_STORE_free(store);
    return Err{fmt::format("invalid pinned CA: {}", why)};
  }
  // A second copy of the pinned certificate among the intermediates would only
  // offer OpenSSL a longer path through itself.
  STACK_OF(X509)* path = sk_X509_new_null();
  for (int i = 0; intermediates && i < sk_X509_num(intermediates); ++i) {
    X509* c = sk_X509_value(intermediates, i);
    if (X509_cmp(c, pinned) != 0) sk_X509_push(path, c);
  }
  auto r = verify_to_store(store, leaf, path, X509_PURPOSE_SSL_SERVER, AnchorDates::Ignored);
  sk_X509_free(path);
  X509_STORE_free(store);
  return r;
}

WorkerResult<net::TlsContextPtr> build_pinned_client_config(std::string_view expected_pin,
                                                           const std::optional<ClientIdentity>& client) {
  auto ctx = net::make_tls_client_context();
  if (!ctx) return Err{WorkerError::tls(ctx.error())};
  net::TlsContextPtr base = std::move(ctx).value();
  auto verifier = std::make_shared<const PinVerifier>(std::string(expected_pin));
  SSL_CTX* raw = base->native_handle();
  SSL_CTX_set_verify(raw, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(raw, verify_callback<PinVerifier>, const_cast<PinVerifier*>(verifier.get()));
  keep_alive(raw, verifier);
  if (client) {
    if (auto r = net::use_cert_chain_and_key(*base, *client); !r) return Err{WorkerError::tls(r.error())};
  }
  return base;
}

// ---- client-certificate verification of our listeners

Result<std::shared_ptr<const CaClientCertVerifier>, std::string> CaClientCertVerifier::from_pem(
    std::string_view ca_pem) {
  auto certs = split_pem_certificates(ca_pem);
  if (certs.empty()) return Err{std::string("no worker CA cert in PEM")};
  X509_STORE* store = X509_STORE_new();
  if (!store) return Err{fmt::format("client verifier: {}", net::take_openssl_errors())};
  for (const auto& der : certs) {
    X509* x = x509_from_der(der);
    if (!x) {
      X509_STORE_free(store);
      return Err{fmt::format("invalid worker CA: {}", net::take_openssl_errors())};
    }
    int ok = X509_STORE_add_cert(store, x);
    X509_free(x);
    if (ok != 1) {
      X509_STORE_free(store);
      return Err{fmt::format("invalid worker CA: {}", net::take_openssl_errors())};
    }
  }
  return std::shared_ptr<const CaClientCertVerifier>(new CaClientCertVerifier(store));
}

CaClientCertVerifier::~CaClientCertVerifier() { X509_STORE_free(store_); }

Result<void, std::string> CaClientCertVerifier::verify(X509* leaf, STACK_OF(X509) * intermediates) const {
  return verify_to_store(store_, leaf, intermediates, X509_PURPOSE_SSL_CLIENT);
}

void ReloadingClientVerifier::replace(std::shared_ptr<const ClientCertVerifier> inner) {
  std::unique_lock lk(m_);
  inner_ = std::move(inner);
}

Result<void, std::string> ReloadingClientVerifier::verify(X509* leaf, STACK_OF(X509) * intermediates) const {
  std::shared_lock lk(m_);
  if (!inner_) return Err{std::string("no worker CA verifier")};
  return inner_->verify(leaf, intermediates);
}

void ReloadingClientVerifier::install(net::ssl::context& server_ctx) {
  SSL_CTX* raw = server_ctx.native_handle();
  // Ask every client; one that presents nothing still completes the handshake.
  SSL_CTX_set_verify(raw, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_client_CA_list(raw, sk_X509_NAME_new_null());
  SSL_CTX_set_cert_verify_callback(raw, verify_callback<ReloadingClientVerifier>, this);
  keep_alive(raw, shared_from_this());
}

// ---- replaceable server certificate

Result<std::shared_ptr<const CertifiedKey>, std::string> CertifiedKey::from_pem(std::string_view chain_pem,
                                                                               std::string_view key_pem) {
  auto certs = split_pem_certificates(chain_pem);
  if (certs.empty()) return Err{std::string("no certificate in PEM")};
  auto key_der = split_pem_private_key(key_pem);
  if (!key_der) return Err{std::string("no PKCS#8 private key in PEM")};
  X509* leaf = x509_from_der(certs.front());
  if (!leaf) return Err{fmt::format("certificate: {}", net::take_openssl_errors())};
  STACK_OF(X509)* chain = sk_X509_new_null();
  auto cleanup = [&](EVP_PKEY* k) {
    X509_free(leaf);
    sk_X509_pop_free(chain, X509_free);
    EVP_PKEY_free(k);
  };
  for (std::size_t i = 1; i < certs.size(); ++i) {
    X509* c = x509_from_der(certs[i]);
    if (!c) {
      cleanup(nullptr);
      return Err{fmt::format("certificate: {}", net::take_openssl_errors())};
    }
    sk_X509_push(chain, c);
  }
  const auto* p = reinterpret_cast<const unsigned char*>(key_der->data());
  PKCS8_PRIV_KEY_INFO* p8 = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(key_der->size()));
  EVP_PKEY* key = p8 ? EVP_PKCS82PKEY(p8) : nullptr;
  PKCS8_PRIV_KEY_INFO_free(p8);
  if (!key) {
    cleanup(nullptr);
    return Err{fmt::format("private key: {}", net::take_openssl_errors())};
  }
  if (X509_check_private_key(leaf, key) != 1) {
    cleanup(key);
    ERR_clear_error();
    return Err{std::string("private key does not match the certificate")};
  }
  return std::shared_ptr<const CertifiedKey>(new CertifiedKey(leaf, chain, key));
}

CertifiedKey::~CertifiedKey() {
  X509_free(leaf_);
  sk_X509_pop_free(chain_, X509_free);
  EVP_PKEY_free(key_);
}

void ReloadingResolver::install(net::ssl::context& server_ctx) {
  SSL_CTX* raw = server_ctx.native_handle();
  SSL_CTX_set_cert_cb(raw, resolver_cert_callback, this);
  keep_alive(raw, shared_from_this());
}

}  // namespace gpuz
