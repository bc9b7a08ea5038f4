#include "net/server/tls_serve.hpp"

#include "base/text/ascii.hpp"
#include "net/server/parsed_read.hpp"
#include "net/server/read_ahead.hpp"
#include "net/read_buffer.hpp"
#include "net/server/server_connection_impl.hpp"
#include "net/tls/tls12_empty_record.hpp"

#include "base/log.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace gpuz::net {

namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr std::uint32_t kTlsRequestHeadLimit = 64 * 1024;
// The protocols served, in the order of preference: HTTP/1.1, then HTTP/1.0 for a
// client that offers nothing newer.
constexpr unsigned char kHttp1[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1',
                                   8, 'h', 't', 't', 'p', '/', '1', '.', '0'};

int select_http1(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned inlen,
                 void*) {
  unsigned char* chosen = nullptr;
  if (SSL_select_next_proto(&chosen, outlen, kHttp1, sizeof kHttp1, in, inlen) != OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

// A large answer is sealed into TLS records a batch at a time and each batch goes to
// the socket in as few system calls as it takes. Through the stream's own TLS layer
// every record (16 KiB at most) is a write operation, a system call and a re-armed
// stall timer of its own.
constexpr std::size_t kSealedBatchFrom = 64 * 1024;
constexpr std::size_t kSealedBatch = 256 * 1024;

// A write-only BIO that appends what TLS sends to a string: the records of one
// batch, sealed without touching the socket.
int sealed_bio_write(BIO* bio, const char* data, int len) {
  if (len <= 0) return 0;
  static_cast<std::string*>(BIO_get_data(bio))->append(data, static_cast<std::size_t>(len));
  return len;
}

long sealed_bio_ctrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int sealed_bio_create(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

const BIO_METHOD* sealed_bio_method() {
  static const BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "gpuz sealed records");
    if (m) {
      BIO_meth_set_write(m, sealed_bio_write);
      BIO_meth_set_ctrl(m, sealed_bio_ctrl);
      BIO_meth_set_create(m, sealed_bio_create);
    }
    return m;
  }();
  return method;
}

struct SealOutcome {
  std::size_t taken = 0;  // plaintext bytes sealed into `out`
  int error = SSL_ERROR_NONE;
};

// Seals up to about `kSealedBatch` bytes of `bytes` into `out` as TLS records, with
// the connection's outgoing BIO swapped for the sealing one meanwhile. Stops early
// with the TLS error when a record cannot be written.
// Runs `step` with the connection's outgoing BIO swapped for the sealing one that
// appends to `out`.
template <class Step>
SealOutcome with_sealing_bio(SSL* ssl, std::string& out, Step step) {
  SealOutcome r;
  const BIO_METHOD* method = sealed_bio_method();
  BIO* sink = method ? BIO_new(method) : nullptr;
  if (!sink) {
    r.error = SSL_ERROR_SSL;
    return r;
  }
  BIO_set_data(sink, &out);
  BIO* own = SSL_get_wbio(ssl);
  BIO_up_ref(own);
  SSL_set0_wbio(ssl, sink);
  step(r);
  SSL_set0_wbio(ssl, own);  // frees the sink
  return r;
}

SealOutcome seal_batch(SSL* ssl, std::string_view bytes, std::string& out) {
  return with_sealing_bio(ssl, out, [&](SealOutcome& r) {
    while (r.taken < bytes.size() && out.size() < kSealedBatch) {
      const std::size_t left = std::min<std::size_t>(bytes.size() - r.taken, kSealedBatch);
      const int n = SSL_write(ssl, bytes.data() + r.taken, static_cast<int>(left));
      if (n <= 0) {
        r.error = SSL_get_error(ssl, n);
        break;
      }
      r.taken += static_cast<std::size_t>(n);
    }
  });
}

// Seals what the TLS layer has pending to send on its own (a key update).
SealOutcome seal_pending(SSL* ssl, std::string& out) {
  return with_sealing_bio(ssl, out, [&](SealOutcome& r) {
    const int n = SSL_do_handshake(ssl);
    if (n <= 0) r.error = SSL_get_error(ssl, n);
  });
}

// The close_notify alert, sealed for the socket; nothing when none can follow what
// went before: one already went, the handshake never ended, the connection failed,
// or records sealed earlier still wait to be sent (the alert would overtake them).
std::string seal_close_notify(SSL* ssl) {
  if ((SSL_get_shutdown(ssl) & SSL_SENT_SHUTDOWN) || !SSL_is_init_finished(ssl)) return {};
  if (BIO_wpending(SSL_get_wbio(ssl)) > 0) return {};
  std::string sealed;
  const SealOutcome outcome = with_sealing_bio(ssl, sealed, [ssl](SealOutcome& r) {
    const int n = SSL_shutdown(ssl);
    if (n < 0) r.error = SSL_get_error(ssl, n);
  });
  ERR_clear_error();
  if (outcome.error != SSL_ERROR_NONE || !(SSL_get_shutdown(ssl) & SSL_SENT_SHUTDOWN)) return {};
  return sealed;
}

}  // namespace

void offer_http1_only(ssl::context& server_ctx) {
  SSL_CTX_set_alpn_select_cb(server_ctx.native_handle(), select_http1, nullptr);
}

std::string chunk_frame(std::string_view piece) {
  std::string out;
  append_chunk_frame(out, piece);
  return out;
}

void append_chunk_frame(std::string& out, std::string_view piece) {
  if (piece.empty()) return;
  out.reserve(out.size() + piece.size() + 20);
  fmt::format_to(std::back_inserter(out), "{:x}\r\n", piece.size());
  out.append(piece);
  out += "\r\n";
}

struct TlsServerConnection::Impl {
  Impl(beast::tcp_stream s, ssl::context& ctx) : stream(std::move(s), ctx) {}
  beast::ssl_stream<beast::tcp_stream> stream;
  beast::flat_buffer buffer = bounded_parser_buffer(kTlsRequestHeadLimit);
  TlsContextPtr ctx;  // outlives the stream's SSL object
  std::optional<http::request_parser<http::string_body>> parser;
  bool expects_continue = false;
  bool client_left = false;
  bool sending_ended = false;
  bool dropped_ahead = false;
  int writing = 0;  // writes under way
  // A write failed (the socket may hold part of a record) or the answer under way
  // was cut short: no close_notify may follow.
  bool write_failed = false;
  bool answer_cut = false;
  SentRecords sent_records;  // the sequence number of the next record (TLS 1.2)
  ProbeRepeat probe_repeat;
  std::unique_ptr<HangupWatch> hangup;

  beast::tcp_stream& tcp() { return beast::get_lowest_layer(stream); }
};

TlsServerConnection::TlsServerConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TlsServerConnection::TlsServerConnection(TlsServerConnection&&) noexcept = default;
TlsServerConnection& TlsServerConnection::operator=(TlsServerConnection&&) noexcept = default;
TlsServerConnection::~TlsServerConnection() = default;

awaitable<Result<TlsServerConnection, HandshakeFailure>> TlsServerConnection::accept(ServerConnection plain,
                                                                                    TlsContextPtr ctx,
                                                                                    Clock::duration limit) {
  const asio::any_io_executor here = co_await asio::this_coro::executor;
  auto impl = std::make_unique<Impl>(on_own_loop(std::move(plain.impl_->stream), here), *ctx);
  impl->ctx = std::move(ctx);
  // A client that ends its sending side without a close_notify has closed only
  // that side: it reads on, so the connection must stay able to write to it.
  SSL_set_options(impl->stream.native_handle(), SSL_OP_IGNORE_UNEXPECTED_EOF);
  // The probe of a TLS 1.2 client seals a record of its own, under the next
  // sequence number: the count starts before the handshake sets the keys.
  count_sent_records(impl->stream.native_handle(), impl->sent_records);
  // Answers go out as several small writes (a head, then chunks): without this, a
  // client's delayed acknowledgement holds each one back for tens of milliseconds.
  boost::system::error_code ignored;
  impl->tcp().socket().set_option(tcp::no_delay(true), ignored);
  impl->tcp().expires_after(limit);
  boost::system::error_code ec;
  co_await impl->stream.async_handshake(ssl::stream_base::server, asio::redirect_error(use_awaitable, ec));
  impl->tcp().expires_never();
  // Only a TLS 1.2 client is probed with a record of its own: the count of sent
  // records costs every other connection a call per record for nothing.
  if (!ec && SSL_version(impl->stream.native_handle()) != TLS1_2_VERSION)
    SSL_set_msg_callback(impl->stream.native_handle(), nullptr);
  if (ec) {
    HandshakeFailure f;
    f.timed_out = ec == beast::error::timeout;
    if (!f.timed_out) {
      auto recorded = recorded_verify_failure(impl->stream.native_handle());
      f.certificate_refused = recorded.has_value();
      f.error = recorded ? *recorded : ec.message();
    }
    boost::system::error_code ignored;
    impl->tcp().socket().close(ignored);
    co_return Err{std::move(f)};
  }
  co_return TlsServerConnection(std::move(impl));
}

int TlsServerConnection::native_handle() { return impl_->tcp().socket().native_handle(); }

std::optional<std::string> TlsServerConnection::peer_certificate_der() const {
  X509* cert = SSL_get0_peer_certificate(impl_->stream.native_handle());
  if (!cert) return std::nullopt;
  unsigned char* der = nullptr;
  const int len = i2d_X509(cert, &der);
  if (len <= 0) return std::nullopt;
  std::string out(reinterpret_cast<const char*>(der), static_cast<std::size_t>(len));
  OPENSSL_free(der);
  return out;
}

std::string TlsServerConnection::alpn_protocol() const {
  const unsigned char* data = nullptr;
  unsigned len = 0;
  SSL_get0_alpn_selected(impl_->stream.native_handle(), &data, &len);
  return data ? std::string(reinterpret_cast<const char*>(data), len) : std::string();
}

namespace {

// A deadline for one read on a socket: when it passes first, the read is ended
// without closing the socket, so that the connection can still say why, or send
// its close_notify, before it closes. Disarmed when it goes, however the read ended.
class ReadCut {
 public:
  ReadCut(tcp::socket& socket, Clock::time_point due)
      : state_(std::make_shared<State>(socket.get_executor(), due)) {
    state_->timer.async_wait([state = state_, &socket](boost::system::error_code ec) {
      // Disarmed once the read ended: `socket` may be gone by then.
      if (ec || !state->armed) return;
      state->passed = true;
      boost::system::error_code ignored;
      socket.cancel(ignored);
    });
  }
  ~ReadCut() { disarm(); }
  ReadCut(const ReadCut&) = delete;
  ReadCut& operator=(const ReadCut&) = delete;

  void disarm() {
    if (!state_->armed) return;
    state_->armed = false;
    state_->timer.cancel();
  }
  // Whether the deadline ended the read.
  bool passed() const { return state_->passed; }

 private:
  struct State {
    State(const asio::any_io_executor& ex, Clock::time_point due) : timer(ex, due) {}
    asio::steady_timer timer;
    bool armed = true;    // the read is still under way
    bool passed = false;  // the deadline ended it
  };
  std::shared_ptr<State> state_;
};

}  // namespace

awaitable<Result<ServerRequest, RequestEnd>> TlsServerConnection::read_request_head(Clock::duration limit) {
  if (!body_consumed()) co_return Err{RequestEnd::Closed};
  // A client that closed its sending side sends no further request: what it sent
  // ahead is all there is.
  if (impl_->buffer.size() == 0 && sending_ended()) co_return Err{RequestEnd::Closed};
  auto& parser = impl_->parser.emplace();
  parser.header_limit(kTlsRequestHeadLimit);
  // The cap is the reader's, set when it reads the body; the head alone never fails on it.
  parser.body_limit(boost::none);
  // However slowly it trickles, the head arrives within `limit`.
  ReadCut cut(impl_->tcp().socket(), Clock::now() + limit);
  // Read step by step (see `read_parsed`): a connection closed to make room in
  // the middle of its head is closed at once.
  auto ec = co_await read_parsed(impl_->stream, impl_->buffer, parser, true, kTlsRequestHeadLimit);
  cut.disarm();
  if (ec) {
    impl_->parser.reset();
    if (cut.passed()) co_return Err{RequestEnd::TimedOut};
    co_return Err{request_end_of_parse_error(ec).value_or(RequestEnd::Closed)};
  }
  const auto& msg = parser.get();
  if (msg.version() != 11 && msg.version() != 10) {
    impl_->parser.reset();
    co_return Err{RequestEnd::Malformed};
  }
  ServerRequest req;
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  impl_->expects_continue = false;
  for (const auto& field : msg) {
    req.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    if (msg.version() == 11 && ascii_iequals(field.name_string(), "expect") &&
        ascii_iequals(trim_blanks(field.value()), "100-continue"))
      impl_->expects_continue = true;
  }
  if (auto fault = transfer_coding_fault(msg.version(), req.headers)) {
    impl_->parser.reset();
    co_return Err{*fault};
  }
  req.version = msg.version();
  req.keep_alive = keeps_connection_open(req.version, req.headers);
  co_return req;
}

bool TlsServerConnection::body_consumed() const { return !impl_->parser || impl_->parser->is_done(); }

awaitable<Result<std::string, BodyReadError>> TlsServerConnection::read_body(std::uint64_t cap,
                                                                            Clock::duration stall_limit,
                                                                            BodyHoldCheck may_hold,
                                                                            BodyRateFloor floor) {
  if (!impl_->parser) co_return Err{BodyReadError{false, false, "no request to read a body for"}};
  auto& parser = *impl_->parser;
  if (parser.is_done()) co_return std::move(parser.get().body());
  const auto announced = parser.content_length();
  if (announced && *announced > cap) co_return Err{BodyReadError{true, false, "request body too large"}};
  const BodyReadError over_budget{false, true, "request bodies held in memory are at their limit"};
  // What is held grows with what arrived: a length announced and never sent holds
  // nothing beyond a first piece. A caller with no room even for that refuses at
  // once, before the client is asked to send.
  std::uint64_t held = announced ? std::min<std::uint64_t>(*announced, kBodyFirstHold) : 0;
  if (held && may_hold && !may_hold(held)) co_return Err{over_budget};
  parser.body_limit(cap);
  if (impl_->expects_continue) {
    impl_->expects_continue = false;
    auto ec = co_await write("HTTP/1.1 100 Continue\r\n\r\n", stall_limit);
    if (ec) co_return Err{BodyReadError{false, false, ec.message()}};
  }
  const auto began = Clock::now();
  const std::uint64_t floor_rate = std::max<std::uint64_t>(floor.bytes_per_second, 1);
  while (!parser.is_done()) {
    // The time by which what arrived keeps up with the floor rate.
    const std::uint64_t received = parser.get().body().size();
    const auto due = began + floor.grace +
                     std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                         static_cast<double>(received) / static_cast<double>(floor_rate)));
    auto too_slow = [] {
      BodyReadError e{false, false, "request body arrives too slowly"};
      e.too_slow = true;
      return e;
    };
    if (Clock::now() >= due) co_return Err{too_slow()};
    // A stall closes the socket under the read; the floor only ends the read, so
    // that the client can still be told why before the connection closes.
    impl_->tcp().expires_after(stall_limit);
    ReadCut cut(impl_->tcp().socket(), due);
    auto [ec, n] =
        co_await http::async_read_some(impl_->stream, impl_->buffer, parser, asio::as_tuple(use_awaitable));
    cut.disarm();
    impl_->tcp().expires_never();
    if (ec == http::error::body_limit) co_return Err{BodyReadError{true, false, "request body too large"}};
    if (ec == http::error::buffer_overflow) {
      BodyReadError e{false, false, "a chunk-size line or the trailer section is too long"};
      e.framing_too_large = true;
      co_return Err{std::move(e)};
    }
    if (cut.passed() && (ec == asio::error::operation_aborted || ec == asio::ssl::error::stream_truncated))
      co_return Err{too_slow()};
    if (ec == beast::error::timeout) co_return Err{BodyReadError{false, false, "no body data for too long"}};
    if (ec == http::error::partial_message || ec == http::error::end_of_stream)
      co_return Err{BodyReadError{false, false, "connection closed before the body ended"}};
    if (ec) {
      BodyReadError e{false, false, ec.message()};
      e.malformed = request_end_of_parse_error(ec) == RequestEnd::Malformed;
      co_return Err{std::move(e)};
    }
    const std::uint64_t size = parser.get().body().size();
    if (size > held) {
      if (may_hold && !may_hold(size)) co_return Err{over_budget};
      held = size;
    }
  }
  co_return std::move(parser.get().body());
}

awaitable<bool> TlsServerConnection::until_client_leaves(std::size_t keep) {
  // No limit of its own: the wait it is raced against has its own.
  impl_->tcp().expires_never();
  auto& watch = hangup_watch(co_await asio::this_coro::executor);
  const bool gone = co_await read_ahead_until_gone(impl_->stream, impl_->buffer, keep, impl_->dropped_ahead,
                                                   impl_->sending_ended, watch);
  if (gone) impl_->client_left = true;
  co_return gone;
}

bool TlsServerConnection::client_left() const { return impl_->client_left; }

bool TlsServerConnection::sending_ended() const {
  return impl_->sending_ended || (impl_->hangup && impl_->hangup->sending_ended());
}

bool TlsServerConnection::dropped_ahead() const { return impl_->dropped_ahead; }

void TlsServerConnection::set_probe_repeat(ProbeRepeat repeat) { impl_->probe_repeat = repeat; }

void TlsServerConnection::note_client_left() { impl_->client_left = true; }

HangupWatch& TlsServerConnection::hangup_watch(const asio::any_io_executor& ex) {
  if (!impl_->hangup) {
    HangupWatch::lazily(impl_->hangup, ex, native_handle(), impl_->probe_repeat);
    // The probe holds the connection's state, which stays where it is when the
    // connection object moves.
    impl_->hangup->set_probe([impl = impl_.get()] { return probe_tls_client(*impl); });
  }
  return *impl_->hangup;
}

void TlsServerConnection::watch_client(asio::cancellation_slot stop, std::function<void(WatchSaw)> done) {
  watch_socket(impl_->tcp().socket(), stop, std::move(done));
}

namespace {

constexpr std::string_view kTlsServeTarget = "gpu_zorvane_worker::gateway";

// A connection whose sequence numbers no longer match its client's can send
// nothing more: it is shut down, so that its watch sees it end at once.
bool end_out_of_step(int fd, std::string_view why) {
  log::error(kTlsServeTarget, "TLS 1.2 probe of a client could not be sent; connection closed", {{"error", why}});
  ::shutdown(fd, SHUT_RDWR);
  return true;
}

// A TLS 1.3 client is sent a key update.
bool probe_tls13_client(SSL* ssl, int fd) {
  if (SSL_key_update(ssl, SSL_KEY_UPDATE_NOT_REQUESTED) != 1) {
    ERR_clear_error();
    return false;
  }
  std::string sealed;
  const SealOutcome outcome = seal_pending(ssl, sealed);
  if (outcome.error != SSL_ERROR_NONE || sealed.empty()) {
    ERR_clear_error();
    return false;
  }
  const ssize_t n = ::send(fd, sealed.data(), sealed.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  return n == static_cast<ssize_t>(sealed.size());
}

// A TLS 1.2 client is sent an empty application-data record, sealed in place of
// a one-byte record that OpenSSL seals (and so counts) and that is never sent.
bool probe_tls12_client(SSL* ssl, int fd, SentRecords& records) {
  if (!records.keyed) return false;
  auto keys = tls12_sending_keys(ssl);
  if (!keys) return false;
  const std::uint64_t sequence = records.under_keys;
  std::string sealed;
  const SealOutcome outcome = with_sealing_bio(ssl, sealed, [ssl](SealOutcome& r) {
    const int n = SSL_write(ssl, "-", 1);
    if (n <= 0) r.error = SSL_get_error(ssl, n);
  });
  // Nothing sealed, nothing counted: the connection is as it was.
  if (outcome.error != SSL_ERROR_NONE && sealed.empty() && records.under_keys == sequence) {
    ERR_clear_error();
    return false;
  }
  if (outcome.error != SSL_ERROR_NONE || records.under_keys != sequence + 1) {
    ERR_clear_error();
    return end_out_of_step(fd, "the one-byte record was not sealed as one record");
  }
  // The one-byte record is the last of what was sealed; anything before it was
  // waiting to be sent and goes first.
  std::size_t last = 0;
  for (std::size_t at = 0; at + 5 <= sealed.size();) {
    last = at;
    const auto length_high = static_cast<unsigned char>(sealed[at + 3]);
    const auto length_low = static_cast<unsigned char>(sealed[at + 4]);
    at += 5 + (std::size_t{length_high} << 8 | length_low);
  }
  auto empty = empty_record_in_place_of(*keys, sequence, std::string_view(sealed).substr(last));
  if (!empty) return end_out_of_step(fd, "the one-byte record did not open with the keys found for it");
  sealed.replace(last, std::string::npos, *empty);
  const ssize_t n = ::send(fd, sealed.data(), sealed.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n == static_cast<ssize_t>(sealed.size())) return true;
  // A client that reset the connection meanwhile is gone: its watch sees that.
  if (n < 0 && (errno == EPIPE || errno == ECONNRESET)) return true;
  return end_out_of_step(fd, n > 0 ? "the record went in part" : "the socket took no record");
}

}  // namespace

bool probe_tls_client(TlsServerConnection::Impl& impl) {
  SSL* ssl = impl.stream.native_handle();
  const int fd = impl.tcp().socket().native_handle();
  // A record of its own mid-way through another would corrupt the stream.
  if (impl.writing > 0) return false;
  const int version = SSL_version(ssl);
  if (version != TLS1_3_VERSION && version != TLS1_2_VERSION) return false;
  // A probe is some thirty bytes: a socket with room to write takes it whole.
  pollfd p{fd, POLLOUT, 0};
  if (::poll(&p, 1, 0) != 1 || !(p.revents & POLLOUT)) return false;
  if (version == TLS1_3_VERSION) return probe_tls13_client(ssl, fd);
  return probe_tls12_client(ssl, fd, impl.sent_records);
}

namespace {

// Writes all of `bytes` to `stream` (the TLS layer, or the socket below it for
// records sealed already) under `tcp`'s stall limit; a failure is noted in
// `failed`, since the socket may then hold part of a record.
template <class Stream>
awaitable<std::error_code> write_within(Stream& stream, beast::tcp_stream& tcp, std::string_view bytes,
                                        Clock::duration stall_limit, bool& failed) {
  while (!bytes.empty()) {
    tcp.expires_after(stall_limit);
    auto [ec, n] =
        co_await stream.async_write_some(asio::buffer(bytes.data(), bytes.size()), asio::as_tuple(use_awaitable));
    if (ec) {
      failed = true;
      tcp.expires_never();
      if (ec == beast::error::timeout) co_return std::make_error_code(std::errc::timed_out);
      co_return std::error_code(ec);
    }
    bytes.remove_prefix(n);
  }
  tcp.expires_never();
  co_return std::error_code{};
}

}  // namespace

awaitable<std::error_code> TlsServerConnection::write(std::string_view bytes, Clock::duration stall_limit) {
  // A probe of the client waits while a write is under way.
  struct Writing {
    int& n;
    explicit Writing(int& count) : n(count) { ++n; }
    ~Writing() { --n; }
  } writing(impl_->writing);
  // Large answers in sealed batches; whatever the sealing leaves (a record it could
  // not write at that point) goes the stream's own way below.
  if (bytes.size() >= kSealedBatchFrom) {
    std::string sealed;
    sealed.reserve(kSealedBatch + 64 * 1024);
    while (!bytes.empty()) {
      sealed.clear();
      const SealOutcome batch = seal_batch(impl_->stream.native_handle(), bytes, sealed);
      if (!sealed.empty()) {
        if (auto ec = co_await write_plain(sealed, stall_limit)) co_return ec;
      }
      bytes.remove_prefix(batch.taken);
      if (batch.error == SSL_ERROR_WANT_READ || batch.error == SSL_ERROR_WANT_WRITE) break;
      if (batch.error != SSL_ERROR_NONE) {
        ERR_clear_error();
        impl_->write_failed = true;
        co_return std::make_error_code(std::errc::io_error);
      }
    }
  }
  co_return co_await write_within(impl_->stream, impl_->tcp(), bytes, stall_limit, impl_->write_failed);
}

awaitable<std::error_code> TlsServerConnection::write_plain(std::string_view bytes, Clock::duration stall_limit) {
  co_return co_await write_within(impl_->tcp(), impl_->tcp(), bytes, stall_limit, impl_->write_failed);
}

std::string TlsServerConnection::close_notify() {
  if (impl_->write_failed || impl_->answer_cut || impl_->writing > 0) return {};
  return seal_close_notify(impl_->stream.native_handle());
}

void TlsServerConnection::mark_answer_cut() { impl_->answer_cut = true; }

awaitable<void> TlsServerConnection::finish(Clock::duration idle, Clock::duration total) {
  // The answer ended here, and was not cut by whoever closed the connection: a
  // body delimited by the close is whole only when the alert came before the end.
  // A client that reads nothing gets it as far as `idle` lets it go.
  if (const std::string alert = close_notify(); !alert.empty()) co_await write_plain(alert, idle);
  boost::system::error_code ec;
  auto& socket = impl_->tcp().socket();
  socket.shutdown(tcp::socket::shutdown_send, ec);
  if (!ec) {
    std::vector<char> sink(64 * 1024);
    const auto end = Clock::now() + total;
    for (;;) {
      const auto left = end - Clock::now();
      if (left <= Clock::duration::zero()) break;
      impl_->tcp().expires_after(std::min<Clock::duration>(idle, left));
      auto [rec, n] = co_await impl_->tcp().async_read_some(asio::buffer(sink), asio::as_tuple(use_awaitable));
      if (rec) break;
    }
    impl_->tcp().expires_never();
  }
  close();
}

void TlsServerConnection::close() {
  if (!impl_->tcp().socket().is_open()) return;
  // The alert goes if the socket takes it now: the close never waits for a client.
  if (const std::string alert = close_notify(); !alert.empty())
    ::send(native_handle(), alert.data(), alert.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  boost::system::error_code ignored;
  impl_->tcp().socket().shutdown(tcp::socket::shutdown_both, ignored);
  impl_->tcp().socket().close(ignored);
}

}  // namespace gpuz::net
