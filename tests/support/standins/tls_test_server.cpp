/*
 * Runs a scripted loopback server that speaks TLS, speaks plain TCP or leaves the handshake
 * unanswered, and a blocking TLS client for testing servers. The acceptor thread gives each
 * connection its own thread, which does any handshake and passes the handler a Conn that reads and
 * writes the same way with or without TLS. m_ guards the open descriptors and the handshake
 * errors. On destruction stopping_ is set and the sockets are shut down, which wakes blocked
 * threads so that they can be joined.
 */
#include "support/standins/tls_test_server.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

namespace gpuz::test {

namespace {

// One connection as the handler sees it; a null ssl_ selects plain socket calls. It only borrows
// the SSL object, the descriptor and the server's stop flag: serve() frees and closes them after
// the handler returns.
class Conn final : public TlsServerConn {
 public:
  Conn(SSL* ssl, int fd, const std::atomic<bool>& stopping) : ssl_(ssl), fd_(fd), stopping_(stopping) {}

  // Gives head and body as received, with any further bytes that came in the same reads. The
  // result is empty if the peer ends before the head is complete, and short if it ends within the
  // body.
  std::string read_request() override {
    std::string data;
    std::size_t head_end;
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
      if (!read_some(data)) return {};
    }
    std::size_t length = 0;
    std::string head = data.substr(0, head_end);
    // Header names ignore case; only this copy is lowered, so the returned bytes stay as sent.
    for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The leading line break ties the match to the start of a line, so "x-content-length:" does
    // not count. The 17 below is the length of this pattern, and stoul skips the space after it.
    if (auto p = head.find("\r\ncontent-length:"); p != std::string::npos) {
      length = std::stoul(head.substr(p + 17));
    }
    while (data.size() < head_end + 4 + length) {
      if (!read_some(data)) break;
    }
    return data;
  }

  void write(const std::string& bytes) override {
    std::size_t off = 0;
    while (off < bytes.size()) {
      int n = ssl_ ? SSL_write(ssl_, bytes.data() + off, static_cast<int>(bytes.size() - off))
                   : static_cast<int>(::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL));
      // A peer that has left ends the write quietly; the handler is not told.
      if (n <= 0) return;
      off += static_cast<std::size_t>(n);
    }
  }

  // Echoes complete lines only: after "ab\ncd" it sends "ab\n" and holds "cd" until its line end
  // comes. Returns when the peer closes or a read fails.
  void echo_lines() override {
    std::string data;
    for (;;) {
      auto nl = data.find('\n');
      if (nl != std::string::npos) {
        write(data.substr(0, nl + 1));
        data.erase(0, nl + 1);
        continue;
      }
      if (!read_some(data)) return;
    }
  }

  std::string peer_cert_pem() const override {
    // The get0 call hands out a borrowed pointer, so nothing is freed here.
    X509* c = ssl_ ? SSL_get0_peer_certificate(ssl_) : nullptr;
    return c ? x509_to_pem(c) : std::string();
  }

  void stall(std::chrono::milliseconds d) override {
    auto until = std::chrono::steady_clock::now() + d;
    // Sleeps in short steps so that a long stall does not hold up the server's destructor.
    while (!stopping_.load() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  void drop(bool reset) override {
    if (reset) {
      // A zero linger time makes the close send a reset.
      linger l{1, 0};
      ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    // Only a mark: the descriptor is closed in serve() once the handler returns. For TLS the mark
    // also skips SSL_shutdown, so the client sees the connection end without a close_notify.
    dropped_ = true;
  }

  bool dropped() const { return dropped_; }

 private:
  bool read_some(std::string& into) {
    char buf[16384];
    int n = ssl_ ? SSL_read(ssl_, buf, sizeof buf) : static_cast<int>(::recv(fd_, buf, sizeof buf, 0));
    if (n <= 0) return false;
    into.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  SSL* ssl_;
  int fd_;
  const std::atomic<bool>& stopping_;
  bool dropped_ = false;
};

int listen_loopback(std::uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, which getsockname reads back below.
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    throw std::runtime_error(std::string("bind/listen failed: ") + std::strerror(errno));
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

// Must run on the thread that did the handshake, as OpenSSL's error queue is per thread, and
// before the SSL object is freed. With both texts present the result is "errors: verify failure".
std::string handshake_failure(SSL* ssl) {
  std::string why = net::take_openssl_errors();
  if (auto recorded = net::recorded_verify_failure(ssl)) why += (why.empty() ? "" : ": ") + *recorded;
  return why.empty() ? std::string("handshake failed") : why;
}

}  // namespace

net::TlsContextPtr server_context(const std::string& chain_pem, const std::string& key_pem) {
  auto ctx = net::make_tls_server_context();
  if (!ctx) throw std::runtime_error("server context: " + ctx.error());
  auto& c = *ctx.value();
  // With the certificate loaded first, OpenSSL checks the key against it, and a mismatched pair
  // throws here instead of failing in a later handshake.
  c.use_certificate_chain(boost::asio::buffer(chain_pem));
  c.use_private_key(boost::asio::buffer(key_pem), net::ssl::context::pem);
  return ctx.value();
}

std::string x509_to_pem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  // The memory belongs to the BIO, so it is copied before the BIO is freed.
  std::string out(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  return out;
}

// A null context is allowed: connections are then accepted, but no handshake is answered and the
// handler is not called.
ScriptedTlsServer::ScriptedTlsServer(net::TlsContextPtr tls, Handler handler)
    : tls_(std::move(tls)), handler_(std::move(handler)) {
  // OpenSSL writes with write(2): a peer that already left must not end the test.
  ::signal(SIGPIPE, SIG_IGN);
  listen_fd_ = listen_loopback(port_);
  acceptor_ = std::thread([this] { accept_loop(); });
}

ScriptedTlsServer::ScriptedTlsServer(Plain, Handler handler) : plain_(true), handler_(std::move(handler)) {
  ::signal(SIGPIPE, SIG_IGN);
  listen_fd_ = listen_loopback(port_);
  acceptor_ = std::thread([this] { accept_loop(); });
}

ScriptedTlsServer::~ScriptedTlsServer() {
  // Set before the shutdown, because accept_loop() tests the flag as soon as accept4 returns.
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  {
    std::lock_guard lk(m_);
    // Shut down, not closed: each connection thread closes its own descriptor. The acceptor is
    // already joined, so no new ones can appear.
    for (int fd : conn_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : threads_) t.join();
  ::close(listen_fd_);
}

// Entries come from the connection threads, so a client that has just failed may look here before
// its entry is added.
std::vector<std::string> ScriptedTlsServer::handshake_errors() const {
  std::lock_guard lk(m_);
  return handshake_errors_;
}

// Answers one request; the connection then ends, because serve() closes it when the handler
// returns.
ScriptedTlsServer::Handler ScriptedTlsServer::reply(std::string response) {
  return [response](TlsServerConn& c) {
    c.read_request();
    c.write(response);
  };
}

void ScriptedTlsServer::accept_loop() {
  for (;;) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (stopping_) {
      if (fd >= 0) ::close(fd);
      return;
    }
    if (fd < 0) continue;
    ++accepted_;
    std::lock_guard lk(m_);
    conn_fds_.push_back(fd);
    threads_.emplace_back([this, fd] { serve(fd); });
  }
}

void ScriptedTlsServer::serve(int fd) {
  if (plain_) {
    Conn conn(nullptr, fd, stopping_);
    handler_(conn);
  } else if (!tls_) {
    // TCP only: the client's handshake gets no answer.
    while (!stopping_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) {
        char b[256];
        // The client's bytes are read and thrown away, so that its leaving shows up as a result of
        // 0.
        if (::recv(fd, b, sizeof b, 0) <= 0) break;
      }
    }
  } else {
    SSL* ssl = SSL_new(tls_->native_handle());
    SSL_set_fd(ssl, fd);
    ERR_clear_error();
    if (SSL_accept(ssl) == 1) {
      Conn conn(ssl, fd, stopping_);
      handler_(conn);
      if (!conn.dropped()) SSL_shutdown(ssl);
    } else {
      std::lock_guard lk(m_);
      handshake_errors_.push_back(handshake_failure(ssl));
    }
    SSL_free(ssl);
  }
  // Erased and closed under one lock, so the destructor cannot shut down a descriptor number that
  // has since been reused.
  std::lock_guard lk(m_);
  std::erase(conn_fds_, fd);
  ::close(fd);
}

struct TlsTestClient::Impl {
  int fd = -1;
  SSL* ssl = nullptr;
  // Copes with a constructor that stopped early, when the SSL object or even the socket may not
  // exist.
  ~Impl() {
    if (ssl) SSL_free(ssl);
    if (fd >= 0) ::close(fd);
  }
};

// Connection and handshake failures are kept in error_ with connected_ left false, not thrown.
// After that send() gives false and the reads give empty strings.
TlsTestClient::TlsTestClient(std::uint16_t port, net::TlsContextPtr tls, const std::string& from)
    : impl_(std::make_unique<Impl>()) {
  ::signal(SIGPIPE, SIG_IGN);
  impl_->fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Bounds each blocking send and receive, so a silent server makes a call fail and does not hang
  // the test.
  timeval patience{60, 0};
  ::setsockopt(impl_->fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  ::setsockopt(impl_->fd, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
  if (!from.empty()) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    if (::inet_pton(AF_INET, from.c_str(), &local.sin_addr) != 1 ||
        ::bind(impl_->fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      error_ = "bind " + from + ": " + std::strerror(errno);
      return;
    }
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(impl_->fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    error_ = std::string("connect: ") + std::strerror(errno);
    return;
  }
  impl_->ssl = SSL_new(tls->native_handle());
  SSL_set_fd(impl_->ssl, impl_->fd);
  // The calling thread may hold errors from earlier OpenSSL work, which would otherwise mix into
  // this handshake's message.
  ERR_clear_error();
  if (SSL_connect(impl_->ssl) != 1) {
    error_ = handshake_failure(impl_->ssl);
    return;
  }
  // In TLS 1.3 the client can finish before the server has judged its certificate, so a refusal
  // may only show at a later read.
  connected_ = true;
}

// Defined here because unique_ptr needs the complete Impl to delete it.
TlsTestClient::~TlsTestClient() = default;

int TlsTestClient::fd() const { return impl_->fd; }

std::string TlsTestClient::peer_cert_pem() const {
  if (!impl_->ssl) return {};
  X509* c = SSL_get0_peer_certificate(impl_->ssl);
  return c ? x509_to_pem(c) : std::string();
}

// An empty result means a failure or an empty answer line; the line passed in must not contain a
// line end itself.
std::string TlsTestClient::round_trip(const std::string& line) {
  if (!send(line + "\n")) return {};
  std::string got = read_until("\n");
  if (!got.ends_with('\n')) return {};
  got.pop_back();
  return got;
}

bool TlsTestClient::send(std::string_view bytes) {
  return connected_ && SSL_write(impl_->ssl, bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size());
}

// Ends only the TCP sending side, without a close_notify; answers can still be read.
void TlsTestClient::end_sending() { ::shutdown(impl_->fd, SHUT_WR); }

// Takes raw bytes past OpenSSL, so TLS reads cannot go on once something was dropped. On Linux,
// closing a socket with unread data sends a reset; emptying it first allows a normal close.
void TlsTestClient::drop_unread() {
  char buf[16384];
  while (::recv(impl_->fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
  }
}

bool TlsTestClient::readable() const {
  // Bytes OpenSSL has already decrypted no longer show up in poll, so they are asked for first.
  if (impl_->ssl && SSL_pending(impl_->ssl) > 0) return true;
  pollfd p{impl_->fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

// OpenSSL notes the alert only when it processes it, so a read must have reached the end first.
bool TlsTestClient::close_notify_came() const {
  return impl_->ssl && (SSL_get_shutdown(impl_->ssl) & SSL_RECEIVED_SHUTDOWN) != 0;
}

std::string TlsTestClient::read_exactly(std::size_t n) {
  std::string got;
  char buf[16384];
  while (connected_ && got.size() < n) {
    // Never asks for more than is still missing, so later bytes stay for the next read: for 20000
    // bytes, 16384 at first and then the rest.
    const int r = SSL_read(impl_->ssl, buf, static_cast<int>(std::min(sizeof buf, n - got.size())));
    if (r <= 0) break;
    got.append(buf, static_cast<std::size_t>(r));
  }
  return got;
}

// Reads byte by byte so that nothing after the marker is consumed. A result that does not end in
// the marker means the connection ended, failed or timed out first.
std::string TlsTestClient::read_until(std::string_view marker) {
  std::string got;
  char c;
  while (connected_ && !got.ends_with(marker) && SSL_read(impl_->ssl, &c, 1) == 1) got.push_back(c);
  return got;
}

}  // namespace gpuz::test
