// The watch of a TLS client whose sending ended, on every protocol version and
// cipher the listeners accept: the probe reaches a client that reads on without
// disturbing what follows, and a client that went is seen to go.
#include "net/server/tls_serve.hpp"

#include "base/io_shards.hpp"
#include "base/result.hpp"
#include "support/co_test.hpp"
#include "support/controller/loopback_pki.hpp"
#include "support/loopback_client.hpp"

#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/ssl.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace gpuz;
using namespace std::chrono_literals;

namespace {

// A wait that ends once `seen` holds, or after about 20 s: far longer than the
// event takes even on a loaded machine, and well before TCP keepalive (a minute
// of silence) could find a vanished client instead of the probe.
awaitable<int> answers_when(std::function<bool()> seen) {
  asio::steady_timer tick(co_await asio::this_coro::executor);
  for (int i = 0; i < 2000 && !seen(); ++i) {
    tick.expires_after(10ms);
    co_await tick.async_wait(use_awaitable);
  }
  co_return 7;
}

enum class TlsLeaving {
  HalfCloses,             // ends its sending side and reads on
  LeavesWithNotice,       // a close_notify, a FIN, and its socket closed
  LeavesSilently,         // a FIN and its socket closed
  ReadsAProbeThenLeaves,  // a FIN, reads until the first probe, then its socket closed
};

// Probes come 20 ms apart, then further: all of them within a second.
constexpr net::ProbeRepeat kQuickProbes{20ms};

// What reached the client besides application data: empty application-data records
// (TLS 1.2) and key updates (TLS 1.3).
struct ProbesSeen {
  std::atomic<int> empty_records{0};
  std::atomic<int> key_updates{0};
  int version = 0;
  int count() const { return empty_records.load() + key_updates.load(); }
  bool seen() const { return count() > 0; }
};

void note_probe_seen(int write_p, int, int content_type, const void* buf, std::size_t len, SSL* ssl, void* arg) {
  if (write_p) return;
  auto& probes = *static_cast<ProbesSeen*>(arg);
  const auto* bytes = static_cast<const unsigned char*>(buf);
  if (content_type == SSL3_RT_HANDSHAKE && len > 0 && bytes[0] == SSL3_MT_KEY_UPDATE) ++probes.key_updates;
  // A TLS 1.2 record header of application data whose body is no more than its
  // nonce and tag: AES-GCM carries 8 + 16 bytes, ChaCha20-Poly1305 16.
  if (content_type == SSL3_RT_HEADER && len == 5 && SSL_version(ssl) == TLS1_2_VERSION &&
      bytes[0] == SSL3_RT_APPLICATION_DATA) {
    const std::size_t body = std::size_t{bytes[3]} << 8 | bytes[4];
    const bool gcm = SSL_CIPHER_get_cipher_nid(SSL_get_current_cipher(ssl)) != NID_chacha20_poly1305;
    if (body == (gcm ? 24u : 16u)) ++probes.empty_records;
  }
}

// A loopback connection to `port` whose reads wait at most a minute (only a hang
// takes longer); -1 when it could not be made.
int patient_connection(std::uint16_t port) {
  const int fd = test::connect_loopback(port);
  if (fd < 0) return fd;
  timeval patience{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  return fd;
}

// A client context of TLS `version` alone, offering `ciphers` alone on TLS 1.2.
SSL_CTX* client_context(int version, const char* ciphers) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(ctx, version);
  SSL_CTX_set_max_proto_version(ctx, version);
  if (version == TLS1_2_VERSION) SSL_CTX_set_cipher_list(ctx, ciphers);
  return ctx;
}

// A TLS client of `port` that sends one request and then acts as `how`; for a
// client that reads on, everything it read up to the server's close.
std::string run_tls_client(std::uint16_t port, int version, const char* ciphers, TlsLeaving how, ProbesSeen& probes) {
  std::string got;
  const int fd = patient_connection(port);
  if (fd < 0) return got;
  SSL_CTX* ctx = client_context(version, ciphers);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  SSL_set_msg_callback(ssl, note_probe_seen);
  SSL_set_msg_callback_arg(ssl, &probes);
  const std::string request = "GET /held HTTP/1.1\r\nHost: a\r\n\r\n";
  if (SSL_connect(ssl) == 1 && SSL_write(ssl, request.data(), static_cast<int>(request.size())) > 0) {
    probes.version = SSL_version(ssl);
    if (how == TlsLeaving::LeavesWithNotice) SSL_shutdown(ssl);
    ::shutdown(fd, SHUT_WR);
    if (how == TlsLeaving::HalfCloses) {
      char buf[4096];
      for (;;) {
        const int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
      }
    }
    if (how == TlsLeaving::ReadsAProbeThenLeaves) {
      // Without blocking in a read, so that the probe is seen to go by.
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
      char buf[4096];
      while (!probes.seen()) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 60'000) != 1) break;
        const int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0 && SSL_get_error(ssl, n) != SSL_ERROR_WANT_READ) break;
      }
    }
  }
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  ERR_clear_error();
  ::close(fd);
  return got;
}

constexpr std::string_view kHeldAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello";

}  // namespace

// A client whose sending ended while its answer waits is probed: a key update on
// TLS 1.3, an empty application-data record on TLS 1.2 (sealed here with the
// connection's own keys, for each cipher offered), again and again while the
// answer waits, up to a bound. A client that reads on drops every probe and reads
// the answer written after them whole; a client that went (with or without a
// close_notify, at once or after it read the first probe) answers one with a
// reset, and the wait ends then rather than when TCP keepalive finds the socket
// gone.
CO_TEST(TlsServerConnectionHangup, AProbeTellsAHalfCloseFromAClientGoneOnEveryVersion) {
  struct Version {
    const char* name;
    int version;
    const char* ciphers;  // TLS 1.2: the one cipher offered
  };
  const std::vector<Version> versions = {
      {"TLS 1.3", TLS1_3_VERSION, ""},
      {"TLS 1.2, AES-128-GCM", TLS1_2_VERSION, "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256"},
      {"TLS 1.2, AES-256-GCM", TLS1_2_VERSION, "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384"},
      {"TLS 1.2, ChaCha20-Poly1305", TLS1_2_VERSION,
       "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305"},
  };
  struct Behaviour {
    const char* name;
    TlsLeaving client;
  };
  const std::vector<Behaviour> behaviours = {
      {"half-closes and reads on", TlsLeaving::HalfCloses},
      {"leaves after a close_notify", TlsLeaving::LeavesWithNotice},
      {"leaves without a word", TlsLeaving::LeavesSilently},
      {"reads the first probe, then leaves", TlsLeaving::ReadsAProbeThenLeaves},
  };
  const auto server_ctx = test::loopback_server_context();
  for (const auto& v : versions) {
    for (const auto& b : behaviours) {
      const std::string name = std::string(v.name) + ", a client that " + b.name;
      auto listener = net::TcpServerListener::bind_any_v4(0, 4);
      CO_ASSERT_TRUE(listener.ok());
      ProbesSeen probes;
      auto client = std::async(std::launch::async, [port = listener->port(), &v, how = b.client, &probes] {
        return run_tls_client(port, v.version, v.ciphers, how, probes);
      });
      auto plain = co_await listener->accept();
      CO_ASSERT_TRUE(plain.ok());
      // Served as the gateway serves: on one loop.
      const auto loop = next_io_shard();
      struct Outcome {
        bool handshake = false;
        bool head = false;
        bool gone = false;
        bool sending_ended = false;
        bool answered = false;
      };
      auto serve = [](net::ServerConnection plain, net::TlsContextPtr ctx, ProbesSeen& probes,
                      bool reads_on) -> awaitable<Outcome> {
        Outcome out;
        auto conn = co_await net::TlsServerConnection::accept(std::move(plain), std::move(ctx), 30s);
        if (!conn) co_return out;
        out.handshake = true;
        conn->set_probe_repeat(kQuickProbes);
        auto head = co_await conn->read_request_head(30s);
        if (!head) co_return out;
        out.head = true;
        // The answer waits: for every probe to reach a client that reads on, and
        // otherwise for the client's end.
        auto wait = answers_when([&probes, reads_on] { return reads_on && probes.count() == kQuickProbes.at_most; });
        auto raced = co_await conn->unless_client_leaves(64 * 1024, std::move(wait));
        out.gone = !raced.has_value();
        out.sending_ended = conn->sending_ended();
        if (raced) out.answered = !co_await conn->write(kHeldAnswer, 30s);
        conn->close();
        co_return out;
      };
      const bool reads_on = b.client == TlsLeaving::HalfCloses;
      const Outcome out =
          co_await run_on_loop(loop, serve(std::move(*plain), server_ctx, probes, reads_on));
      const std::string got = client.get();
      EXPECT_TRUE(out.handshake && out.head) << name;
      EXPECT_EQ(probes.version, v.version) << name;
      // Every client closed its sending side with a FIN, not a reset.
      EXPECT_TRUE(out.sending_ended) << name;
      EXPECT_EQ(out.gone, !reads_on) << name;
      if (reads_on) {
        EXPECT_TRUE(out.answered) << name;
        EXPECT_EQ(got, kHeldAnswer) << name;
        const int all = kQuickProbes.at_most;
        EXPECT_EQ(probes.key_updates.load(), v.version == TLS1_3_VERSION ? all : 0) << name;
        EXPECT_EQ(probes.empty_records.load(), v.version == TLS1_2_VERSION ? all : 0) << name;
      }
      listener->close();
    }
  }
}

namespace {

// ---- TLS 1.2 records read back from the wire with keys of the test's own

// What a TLS 1.2 client received, byte for byte, and the secrets its key log
// wrote: enough to open every record the server sent without asking the server.
struct Tls12Capture {
  std::string received;
  std::string client_random;  // 32 bytes
  std::string master_secret;  // 48 bytes
  ProbesSeen probes;
};

std::string from_hex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

// The client's key log: "CLIENT_RANDOM <client random> <master secret>".
void note_key_log_line(const SSL* ssl, const char* line) {
  auto& capture = *static_cast<Tls12Capture*>(SSL_get_app_data(ssl));
  std::istringstream words(line);
  std::string label, random, secret;
  words >> label >> random >> secret;
  if (label != "CLIENT_RANDOM") return;
  capture.client_random = from_hex(random);
  capture.master_secret = from_hex(secret);
}

// Keeps every byte the client's socket gave it.
long keep_received(BIO* bio, int oper, const char* argp, std::size_t, int, long, int ret, std::size_t* processed) {
  if (oper == (BIO_CB_READ | BIO_CB_RETURN) && ret > 0 && processed) {
    static_cast<std::string*>(static_cast<void*>(BIO_get_callback_arg(bio)))->append(argp, *processed);
  }
  return ret;
}

// TLS 1.2's pseudo-random function with `digest`, built from HMAC alone.
std::string tls12_prf(const EVP_MD* digest, const std::string& secret, const std::string& label_and_seed,
                      std::size_t length) {
  auto hmac = [&](const std::string& data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned out_length = 0;
    HMAC(digest, secret.data(), static_cast<int>(secret.size()), reinterpret_cast<const unsigned char*>(data.data()),
         data.size(), out, &out_length);
    return std::string(reinterpret_cast<const char*>(out), out_length);
  };
  std::string out;
  std::string a = hmac(label_and_seed);
  while (out.size() < length) {
    out += hmac(a + label_and_seed);
    a = hmac(a);
  }
  return out.substr(0, length);
}

std::uint64_t big_endian(std::string_view bytes) {
  std::uint64_t v = 0;
  for (const char c : bytes) v = v << 8 | static_cast<unsigned char>(c);
  return v;
}

// One record the server sent under its keys, opened.
struct OpenedRecord {
  int type = 0;
  std::string plain;
  std::string explicit_nonce;  // AES-GCM: the 8 bytes the record carries
};

// Every record the server sent after its ChangeCipherSpec, opened in order with
// the server's keys derived from the key log and the randoms on the wire; the
// reason when the capture is no run of whole records or a record does not open.
Result<std::vector<OpenedRecord>, std::string> open_server_records(const Tls12Capture& capture) {
  if (capture.master_secret.size() != 48 || capture.client_random.size() != 32) return Err{std::string("no key log")};
  std::string server_random;
  int suite = 0;
  bool keyed = false;
  std::uint64_t sequence = 0;
  std::string key, fixed_nonce;
  const EVP_CIPHER* cipher = nullptr;
  std::vector<OpenedRecord> opened;
  std::string_view rest = capture.received;
  while (!rest.empty()) {
    if (rest.size() < 5) return Err{"a record header cut at " + std::to_string(capture.received.size() - rest.size())};
    const int type = static_cast<unsigned char>(rest[0]);
    const std::size_t length = big_endian(rest.substr(3, 2));
    if (rest.substr(1, 2) != std::string_view("\x03\x03", 2) || rest.size() < 5 + length)
      return Err{"no whole record at " + std::to_string(capture.received.size() - rest.size())};
    const std::string_view body = rest.substr(5, length);
    rest.remove_prefix(5 + length);
    if (!keyed) {
      // The ServerHello opens the first handshake record: its random and suite.
      if (type == SSL3_RT_HANDSHAKE && server_random.empty() && body.size() > 39 && body[0] == SSL3_MT_SERVER_HELLO) {
        server_random = std::string(body.substr(6, 32));
        const std::size_t session_id = static_cast<unsigned char>(body[38]);
        suite = static_cast<int>(big_endian(body.substr(39 + session_id, 2)));
      }
      if (type != SSL3_RT_CHANGE_CIPHER_SPEC) continue;
      std::size_t key_length = 0, nonce_length = 0;
      const EVP_MD* digest = EVP_sha256();
      switch (suite) {
        case 0xc02b: case 0xc02f: cipher = EVP_aes_128_gcm(); key_length = 16; nonce_length = 4; break;
        case 0xc02c: case 0xc030: cipher = EVP_aes_256_gcm(); key_length = 32; nonce_length = 4; digest = EVP_sha384(); break;
        case 0xcca8: case 0xcca9: cipher = EVP_chacha20_poly1305(); key_length = 32; nonce_length = 12; break;
        default: return Err{"a cipher suite this reader does not know: " + std::to_string(suite)};
      }
      // The key block: client key, server key, client nonce part, server nonce part.
      const std::string block = tls12_prf(digest, capture.master_secret,
                                          "key expansion" + server_random + capture.client_random,
                                          2 * (key_length + nonce_length));
      key = block.substr(key_length, key_length);
      fixed_nonce = block.substr(2 * key_length + nonce_length, nonce_length);
      keyed = true;
      continue;
    }
    const std::size_t explicit_length = fixed_nonce.size() == 4 ? 8 : 0;
    if (body.size() < explicit_length + 16) return Err{"a record too short for its tag"};
    std::string nonce = fixed_nonce + std::string(body.substr(0, explicit_length));
    if (explicit_length == 0) {
      for (std::size_t i = 0; i < 8; ++i) nonce[11 - i] = static_cast<char>(nonce[11 - i] ^ (sequence >> (8 * i)));
    }
    const std::string_view sealed = body.substr(explicit_length, body.size() - explicit_length - 16);
    std::string tag(body.substr(body.size() - 16));
    std::string additional;
    for (int i = 7; i >= 0; --i) additional += static_cast<char>(sequence >> (8 * i));
    additional += static_cast<char>(type);
    additional += "\x03\x03";
    additional += static_cast<char>(sealed.size() >> 8);
    additional += static_cast<char>(sealed.size() & 0xff);
    OpenedRecord record{type, std::string(sealed.size(), '\0'), std::string(body.substr(0, explicit_length))};
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    int n = 0;
    auto* out = reinterpret_cast<unsigned char*>(record.plain.data());
    unsigned char end[16];
    const bool opens =
        EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr) == 1 &&
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                           reinterpret_cast<const unsigned char*>(nonce.data())) == 1 &&
        EVP_DecryptUpdate(ctx.get(), nullptr, &n, reinterpret_cast<const unsigned char*>(additional.data()),
                          static_cast<int>(additional.size())) == 1 &&
        (sealed.empty() || EVP_DecryptUpdate(ctx.get(), out, &n, reinterpret_cast<const unsigned char*>(sealed.data()),
                                             static_cast<int>(sealed.size())) == 1) &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, 16, tag.data()) == 1 &&
        EVP_DecryptFinal_ex(ctx.get(), end, &n) == 1;
    ERR_clear_error();
    if (!opens) return Err{"record " + std::to_string(sequence) + " under the server's keys does not open"};
    opened.push_back(std::move(record));
    ++sequence;
  }
  if (!keyed) return Err{std::string("the server never changed to its keys")};
  return opened;
}

// Where a probe goes in an answer, and how the answer is written around it.
enum class ProbeGoes {
  FirstAfterTheHandshake,   // the wait is the first thing after the request
  AfterApplicationRecords,  // after a few small writes of its own
  AfterBatchSealedRecords,  // after a large answer, sealed a batch at a time
  BetweenAHeadAndABody,     // the head written, the body waited for
};

// A TLS 1.2 client offering `ciphers` alone that sends one request, ends its
// sending side, and reads to the server's close, with its key log and every byte
// it received kept in `capture`; what it read.
std::string run_recorded_tls12_client(std::uint16_t port, const char* ciphers, Tls12Capture& capture) {
  std::string got;
  const int fd = patient_connection(port);
  if (fd < 0) return got;
  SSL_CTX* ctx = client_context(TLS1_2_VERSION, ciphers);
  SSL_CTX_set_keylog_callback(ctx, note_key_log_line);
  SSL* ssl = SSL_new(ctx);
  SSL_set_app_data(ssl, &capture);
  SSL_set_fd(ssl, fd);
  BIO* socket_bio = SSL_get_rbio(ssl);
  BIO_set_callback_arg(socket_bio, static_cast<char*>(static_cast<void*>(&capture.received)));
  BIO_set_callback_ex(socket_bio, keep_received);
  SSL_set_msg_callback(ssl, note_probe_seen);
  SSL_set_msg_callback_arg(ssl, &capture.probes);
  const std::string request = "GET /held HTTP/1.1\r\nHost: a\r\n\r\n";
  if (SSL_connect(ssl) == 1 && SSL_write(ssl, request.data(), static_cast<int>(request.size())) > 0) {
    capture.probes.version = SSL_version(ssl);
    ::shutdown(fd, SHUT_WR);
    char buf[16384];
    for (;;) {
      const int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
  }
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  ERR_clear_error();
  ::close(fd);
  return got;
}

// The bytes of an answer of `n` bytes, none like its neighbour.
std::string answer_bytes(std::size_t n, char seed) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>(seed + i * 7 + i / 251);
  return out;
}

}  // namespace

// The empty records that probe a TLS 1.2 client whose sending ended are whole
// records between whole records wherever they go in an answer: right after the
// handshake, after records of small writes, after a large answer sealed a batch
// at a time, and between a head and its body; on every cipher offered. Read back
// from the wire with the server's keys derived from the client's key log alone,
// every record the server sent opens at its own sequence number (the close_notify
// that ends the answer too), the empty ones all sit where the answer waited, GCM's explicit nonces count up one by one (no
// nonce twice), and the bytes between them are the answer, each byte once.
CO_TEST(TlsServerConnectionHangup, EmptyRecordsOpenWhereverTheyGoInAnAnswer) {
  struct Cipher {
    const char* name;
    const char* ciphers;
  };
  const std::vector<Cipher> cipher_rows = {
      {"AES-128-GCM", "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256"},
      {"AES-256-GCM", "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384"},
      {"ChaCha20-Poly1305", "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305"},
  };
  struct Place {
    const char* name;
    ProbeGoes goes;
    std::vector<std::string> before;  // written before the wait, one write each
    std::vector<std::string> after;   // written after it
  };
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 300000\r\nConnection: close\r\n\r\n";
  const std::vector<Place> places = {
      {"first after the handshake", ProbeGoes::FirstAfterTheHandshake, {}, {std::string(kHeldAnswer)}},
      {"after application records", ProbeGoes::AfterApplicationRecords,
       {"HTTP/1.1 200 OK\r\n", "Transfer-Encoding: chunked\r\n\r\n", "5\r\nfirst\r\n"}, {"4\r\nlast\r\n0\r\n\r\n"}},
      {"after batch-sealed records of a large answer", ProbeGoes::AfterBatchSealedRecords,
       {answer_bytes(700'000, 'a')}, {answer_bytes(300'000, 'b')}},
      {"between a head and a body", ProbeGoes::BetweenAHeadAndABody, {head}, {answer_bytes(300'000, 'c')}},
  };
  const net::ProbeRepeat repeat{20ms, 3};
  const auto server_ctx = test::loopback_server_context();
  for (const auto& c : cipher_rows) {
    for (const auto& place : places) {
      const std::string name = std::string(c.name) + ", " + place.name;
      auto listener = net::TcpServerListener::bind_any_v4(0, 4);
      CO_ASSERT_TRUE(listener.ok());
      Tls12Capture capture;
      auto client = std::async(std::launch::async, [port = listener->port(), ciphers = c.ciphers, &capture] {
        return run_recorded_tls12_client(port, ciphers, capture);
      });
      auto plain = co_await listener->accept();
      CO_ASSERT_TRUE(plain.ok());
      const auto loop = next_io_shard();
      // Served as the gateway serves: a wait for the answer reads ahead (and sees the
      // client's end there), a wait between a head and a body only watches.
      auto serve = [](net::ServerConnection plain, net::TlsContextPtr ctx, const Place& place, net::ProbeRepeat repeat,
                      ProbesSeen& probes) -> awaitable<bool> {
        auto conn = co_await net::TlsServerConnection::accept(std::move(plain), std::move(ctx), 30s);
        if (!conn) co_return false;
        conn->set_probe_repeat(repeat);
        auto request = co_await conn->read_request_head(30s);
        if (!request) co_return false;
        for (const auto& piece : place.before) {
          if (co_await conn->write(piece, 30s)) co_return false;
        }
        auto wait = answers_when([&probes, repeat] { return probes.empty_records.load() == repeat.at_most; });
        std::optional<int> raced;
        if (place.goes == ProbeGoes::BetweenAHeadAndABody) {
          raced = co_await conn->unless_client_hangs_up(std::move(wait));
        } else {
          raced = co_await conn->unless_client_leaves(64 * 1024, std::move(wait));
        }
        if (!raced) co_return false;
        for (const auto& piece : place.after) {
          if (co_await conn->write(piece, 30s)) co_return false;
        }
        // Ended as the gateway ends a connection after a whole answer.
        co_await conn->finish(30s, 60s);
        co_return true;
      };
      const bool served = co_await run_on_loop(loop, serve(std::move(*plain), server_ctx, place, repeat, capture.probes));
      const std::string got = client.get();
      listener->close();
      EXPECT_TRUE(served) << name;
      std::string before, after;
      for (const auto& piece : place.before) before += piece;
      for (const auto& piece : place.after) after += piece;
      EXPECT_TRUE(got == before + after) << name << ": " << got.size() << " bytes read of " << before.size() + after.size();
      EXPECT_EQ(capture.probes.empty_records.load(), repeat.at_most) << name;

      auto opened = open_server_records(capture);
      if (!opened) {
        ADD_FAILURE() << name << ": " << opened.error();
        continue;
      }
      std::string application;
      std::vector<std::size_t> empty_at;  // where in the answer each empty record went
      for (std::size_t i = 0; i < opened->size(); ++i) {
        const auto& r = (*opened)[i];
        if (r.type == SSL3_RT_APPLICATION_DATA) {
          if (r.plain.empty()) empty_at.push_back(application.size());
          application += r.plain;
        }
        if (i > 0 && !r.explicit_nonce.empty()) {
          EXPECT_EQ(big_endian(r.explicit_nonce), big_endian((*opened)[i - 1].explicit_nonce) + 1)
              << name << ": the explicit nonce of record " << i;
        }
      }
      EXPECT_TRUE(application == before + after) << name << ": " << application.size() << " bytes opened";
      // The last record is the close_notify, sealed at its own sequence number.
      EXPECT_EQ(opened->back().type, SSL3_RT_ALERT) << name;
      EXPECT_EQ(opened->back().plain, std::string("\x01\x00", 2)) << name;
      EXPECT_EQ(empty_at, std::vector<std::size_t>(static_cast<std::size_t>(repeat.at_most), before.size())) << name;
    }
  }
}
