// A small plain-HTTP server transport: a listener that accepts TCP connections,
// and a connection that reads what a client sent and writes one response.
#pragma once

#include "base/result.hpp"
#include "base/runtime.hpp"
#include "base/sync.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace gpuz::net {

struct HttpResponse {
  unsigned status = 200;
  // Written in this order, before "Content-Length" and "Connection: close".
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Serialises a response the way `HttpConnection::respond` writes it.
std::string serialize_response(const HttpResponse& response);

class HttpConnection {
 public:
  HttpConnection(HttpConnection&&) noexcept;
  HttpConnection& operator=(HttpConnection&&) noexcept;
  ~HttpConnection();

  // One read: whatever arrives first, up to `max_bytes` (empty at end of stream
  // or on a read error). Nothing when `limit` passed without a byte.
  awaitable<std::optional<std::string>> read_once(std::size_t max_bytes, Clock::duration limit);

  // Writes the whole response in one piece, then ends the sending side and reads
  // and drops what the client still sends (a request larger than was read, say)
  // until it closes or `drain` passes, and closes the connection. Without the
  // drain the kernel would answer unread bytes with a reset that can cost the
  // client the response.
  awaitable<std::error_code> respond(const HttpResponse& response, Clock::duration limit,
                                     Clock::duration drain = std::chrono::seconds(2));

  // The client's address and port, for logs.
  std::string peer() const;

 private:
  friend class HttpListener;
  struct Impl;
  explicit HttpConnection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class HttpListener {
 public:
  HttpListener(HttpListener&&) noexcept;
  HttpListener& operator=(HttpListener&&) noexcept;
  ~HttpListener();

  // Resolves the address and port and listens on the first resolved address that
  // can be bound; the error is the last bind error's text, or "could not resolve
  // to any address" when nothing resolved.
  static awaitable<Result<HttpListener, std::string>> bind(std::string host, std::uint16_t port);

  // The next connection, or the accept error (descriptor exhaustion and the like).
  awaitable<Result<HttpConnection, std::error_code>> accept();

  std::uint16_t port() const;
  // Stops listening; the port is free once this returns.
  void close();

 private:
  struct Impl;
  explicit HttpListener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace gpuz::net
