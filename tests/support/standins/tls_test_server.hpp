// A scripted TLS server and a plain TLS client for tests of our TLS and HTTPS code:
// the server answers with exactly the bytes a test gives it (or stalls, or echoes),
// on 127.0.0.1 with a port the kernel picks. Both use blocking sockets on threads of
// their own, so a test can drive them from its main thread.
#pragma once

#include "net/tls/tls_context.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace gpuz::test {

// One accepted connection after its TLS handshake.
class TlsServerConn {
 public:
  virtual ~TlsServerConn() = default;
  // An HTTP request: the head and a Content-Length body. Empty at end of stream.
  virtual std::string read_request() = 0;
  virtual void write(const std::string& bytes) = 0;
  // Echoes each line back until the peer closes.
  virtual void echo_lines() = 0;
  // The client's certificate, when it presented one.
  virtual std::string peer_cert_pem() const = 0;
  // Waits without answering until the time passes or the server stops.
  virtual void stall(std::chrono::milliseconds d) = 0;
  // Ends the connection abruptly once the handler returns: no TLS close_notify, and
  // with `reset` a TCP reset rather than an orderly end.
  virtual void drop(bool reset) = 0;
};

class ScriptedTlsServer {
 public:
  using Handler = std::function<void(TlsServerConn&)>;

  // Listens at once. `tls` is a server context (see net::make_tls_server_context).
  // Without a context the server accepts TCP and never starts TLS, so a client's
  // handshake stalls.
  ScriptedTlsServer(net::TlsContextPtr tls, Handler handler);
  // The same server speaking plain TCP: the handler reads and writes clear text.
  struct Plain {};
  ScriptedTlsServer(Plain, Handler handler);
  ~ScriptedTlsServer();

  std::uint16_t port() const { return port_; }
  int accepted() const { return accepted_.load(); }
  // OpenSSL's reasons of failed server-side handshakes, oldest first.
  std::vector<std::string> handshake_errors() const;

  // A handler that reads one request and answers with `response`.
  static Handler reply(std::string response);

 private:
  void accept_loop();
  void serve(int fd);

  net::TlsContextPtr tls_;
  bool plain_ = false;
  Handler handler_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  mutable std::mutex m_;
  std::vector<int> conn_fds_;
  std::vector<std::thread> threads_;
  std::vector<std::string> handshake_errors_;
  std::thread acceptor_;
};

// A TLS client connection that stays open, from 127.0.0.1 or from the loopback
// address `from`.
class TlsTestClient {
 public:
  // A read or a write waits at most a minute: only a hang takes longer.
  TlsTestClient(std::uint16_t port, net::TlsContextPtr tls, const std::string& from = {});
  ~TlsTestClient();
  bool connected() const { return connected_; }
  // The handshake failure, with what a verifier recorded.
  const std::string& error() const { return error_; }
  std::string peer_cert_pem() const;
  // Sends one line and reads the echoed line back ("" on failure).
  std::string round_trip(const std::string& line);
  // Sends `bytes`; false when the connection failed.
  bool send(std::string_view bytes);
  // Reads until what came ends with `marker`, or the connection ends; what came.
  std::string read_until(std::string_view marker);
  // The socket, for a look at its state (poll, getsockname); the client owns it.
  int fd() const;
  // Reads `n` bytes, or fewer when the connection ends first.
  std::string read_exactly(std::size_t n);
  // Ends the sending side of the connection (a TCP half-close); reading goes on.
  void end_sending();
  // Drops what has arrived and not been read, without waiting (records included):
  // a close then ends the connection with a FIN, never a reset.
  void drop_unread();
  // Whether something (bytes, or the connection's end) waits to be read.
  bool readable() const;
  // Whether the server's close_notify was read: its end was said, not just a FIN.
  bool close_notify_came() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  bool connected_ = false;
  std::string error_;
};

// A server context presenting `chain_pem` (leaf first) signed with `key_pem`.
net::TlsContextPtr server_context(const std::string& chain_pem, const std::string& key_pem);

// The PEM text of a certificate held by OpenSSL.
std::string x509_to_pem(X509* cert);

}  // namespace gpuz::test
