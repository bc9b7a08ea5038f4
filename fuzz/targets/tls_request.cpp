// The data gateway's reading of requests over TLS, as any client that completes a
// handshake meets it, with no certificate and no token: the input is every byte
// of application data a client sends on one real loopback TLS connection before
// it sends its close_notify, and the server reads one request head after another
// from it, each followed by its body (at most 64 KiB), until one does not come.
// An input of odd length goes in one write; one of even length in TLS records of
// 1 + (length / 2) mod 512 bytes each, so that heads, chunk lines and bodies end
// inside records and across them.
//
// What it reads is held against the bytes by the reference reading the plain
// listener's target holds its reader to (HTTP/1.1 read apart from the server's
// parser), with this reader's limits: a request plainly well formed is read with
// its method, target, version, headers and keep-alive as sent, and exactly its
// body (its length or its chunks); the refusals of a head (a version other than
// 1.0 and 1.1, a malformed Connection list or length, a Transfer-Encoding whose
// end cannot be known or that no listener decodes, a head past the limit) are met
// at the head; a length past the cap is refused as too large before the body is
// read, and a body cut short fails its read.
#include "base/io_shards.hpp"
#include "base/runtime.hpp"
#include "net/server/http_serve.hpp"
#include "net/server/tls_serve.hpp"
#include "net/tls/tls_context.hpp"

#include "../fuzz_input.hpp"
#include "../request_reference.hpp"
#include "../wire_reference.hpp"
#include "../../tests/support/loopback_client.hpp"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

namespace net = gpuz::net;
using gpuz::awaitable;
using namespace gpuz::fuzz::request;

constexpr std::size_t kHeadLimit = 64 * 1024;
constexpr std::size_t kBodyCap = 64 * 1024;

// A self-signed certificate for 127.0.0.1 and its key, made once: the client
// verifies nothing, the server needs something to present.
net::CertChainAndKey self_signed() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  if (key == nullptr || cert == nullptr) std::abort();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600L * 24 * 365);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509_set_pubkey(cert, key);
  if (X509_sign(cert, key, EVP_sha256()) == 0) std::abort();
  net::CertChainAndKey out;
  unsigned char* der = nullptr;
  int n = i2d_X509(cert, &der);
  if (n <= 0) std::abort();
  out.chain_der.emplace_back(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
  OPENSSL_free(der);
  PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(key);
  der = nullptr;
  n = p8 == nullptr ? 0 : i2d_PKCS8_PRIV_KEY_INFO(p8, &der);
  if (n <= 0) std::abort();
  out.key_pkcs8_der.assign(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
  OPENSSL_free(der);
  PKCS8_PRIV_KEY_INFO_free(p8);
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

net::TlsContextPtr server_context() {
  auto ctx = net::make_tls_server_context();
  if (!ctx) std::abort();
  if (!net::use_cert_chain_and_key(**ctx, self_signed())) std::abort();
  return *ctx;
}

// The client: a handshake without a certificate, the bytes as application data,
// a close_notify and the end of its sending, then it reads until the server closes.
void send_over_tls(int fd, std::string_view bytes, std::size_t record) {
  static SSL_CTX* ctx = [] {
    // The library writes to the socket without MSG_NOSIGNAL: a server that closed
    // first must end a write with an error, not the process with SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);
    SSL_CTX* c = SSL_CTX_new(TLS_client_method());
    if (c == nullptr) std::abort();
    SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
    return c;
  }();
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  if (SSL_connect(ssl) == 1) {
    for (std::size_t sent = 0; sent < bytes.size();) {
      const std::size_t n = std::min(record, bytes.size() - sent);
      if (SSL_write(ssl, bytes.data() + sent, static_cast<int>(n)) <= 0) break;
      sent += n;
    }
    SSL_shutdown(ssl);
  }
  ::shutdown(fd, SHUT_WR);
  (void)gpuz::test::read_to_end(fd);
  SSL_free(ssl);
  ::close(fd);
}

struct Served {
  gpuz::Result<net::ServerRequest, net::RequestEnd> head = gpuz::Err{net::RequestEnd::Closed};
  std::optional<gpuz::Result<std::string, net::BodyReadError>> body;
};

std::vector<Served> served(std::string_view bytes, std::size_t record) {
  // On 127.0.0.1 alone: nothing from outside the host is ever fed to the reader.
  static auto listener = net::TcpServerListener::bind_loopback_v4(0, 4);
  static const net::TlsContextPtr ctx = server_context();
  if (!listener) std::abort();
  const int fd = gpuz::test::connect_loopback(listener->port());
  if (fd < 0) std::abort();
  std::thread client([fd, bytes, record] { send_over_tls(fd, bytes, record); });
  std::vector<Served> got;
  const auto loop = gpuz::next_io_shard();
  gpuz::block_on(gpuz::run_on_loop(loop, [&]() -> awaitable<void> {
    auto accepted = co_await listener->accept();
    if (!accepted) co_return;
    net::ServerConnection plain = std::move(accepted).value();
    plain.keep_to(loop);
    // Limits only a hang reaches: every byte is sent before the reads begin to matter.
    auto tls = co_await net::TlsServerConnection::accept(std::move(plain), ctx, std::chrono::seconds(60));
    if (!tls) co_return;
    for (int i = 0; i < 1000; ++i) {
      Served s;
      s.head = co_await tls->read_request_head(std::chrono::seconds(60));
      if (s.head) s.body = co_await tls->read_body(kBodyCap, std::chrono::seconds(60));
      const bool more = s.head.ok() && s.body->ok();
      got.push_back(std::move(s));
      if (!more) break;
    }
    tls->close();
  }()));
  client.join();
  return got;
}

[[noreturn]] void failed(std::size_t i, const std::string& what) {
  std::fprintf(stderr, "oracle failed: request %zu: %s\n", i, what.c_str());
  std::abort();
}

std::string body_error(const net::BodyReadError& e) {
  return (e.too_large ? "too large: " : e.malformed ? "malformed: " : e.framing_too_large ? "framing too large: " : "") +
         e.message;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto bytes = gpuz::fuzz::as_text(data, size);
  const std::size_t record = size % 2 == 1 ? std::max<std::size_t>(size, 1) : 1 + (size / 2) % 512;
  const auto got = served(bytes, record);
  // The handshake of a client without a certificate is taken: there is a reading.
  GPUZ_FUZZ_CHECK(!got.empty());
  std::string_view rest = bytes;
  for (std::size_t i = 0; i < got.size(); ++i) {
    const Served& s = got[i];
    auto [expected, taken, body, in_body] = next_request(rest, kHeadLimit, kBodyCap);
    if (std::holds_alternative<Unjudged>(expected)) return 0;
    if (const auto* refused = std::get_if<RefusedAs>(&expected)) {
      if (s.head.ok() || !refused->admits(s.head.error()))
        failed(i, std::string("must be refused as ") + end_name(refused->kind) + ", the server " +
                      (s.head.ok() ? "read its head" : std::string("ended it as ") + end_name(s.head.error())));
      return 0;
    }
    if (const auto* end = std::get_if<net::RequestEnd>(&expected)) {
      if (!in_body) {
        if (s.head.ok() || s.head.error() != *end)
          failed(i, std::string("must end the connection as ") + end_name(*end) + ", the server " +
                        (s.head.ok() ? "read its head" : std::string("ended it as ") + end_name(s.head.error())));
        return 0;
      }
      if (!s.head.ok()) failed(i, std::string("its head must be read, the server ended it as ") + end_name(s.head.error()));
      if (s.body->ok()) failed(i, std::string("its body must fail as ") + end_name(*end) + ", it was read");
      const auto& e = s.body->error();
      if (*end == net::RequestEnd::BodyTooLarge ? !e.too_large
                                                : e.too_large || e.malformed || e.framing_too_large || e.over_budget)
        failed(i, std::string("its body must fail as ") + end_name(*end) + ", it failed as " + body_error(e));
      return 0;
    }
    const auto& want = std::get<net::ServerRequest>(expected);
    if (!s.head.ok()) failed(i, want.method + " " + want.target + " was refused as " + end_name(s.head.error()));
    const auto& r = *s.head;
    GPUZ_FUZZ_CHECK(r.method == want.method && r.target == want.target && r.version == want.version);
    if (r.headers != want.headers) {
      for (const auto& [n, v] : r.headers) std::fprintf(stderr, "read:     [%s] [%s]\n", n.c_str(), v.c_str());
      for (const auto& [n, v] : want.headers) std::fprintf(stderr, "expected: [%s] [%s]\n", n.c_str(), v.c_str());
      GPUZ_FUZZ_CHECK(r.headers == want.headers);
    }
    GPUZ_FUZZ_CHECK(r.keep_alive == want.keep_alive);
    if (!s.body->ok()) failed(i, "its body was refused: " + body_error(s.body->error()));
    GPUZ_FUZZ_CHECK(**s.body == body);
    rest.remove_prefix(taken);
  }
  return 0;
}
