// The pooled HTTP/1.1 client of bulk transfers and forwarded requests: plain HTTP
// and HTTPS (the system's authorities and a host-name check), idle connections kept
// per host and reused, redirects followed with a hook that may refuse each one,
// and response bodies handed out piece by piece, never buffered whole. It never
// consults proxy settings, never asks for a content encoding and never decodes one.
#pragma once

#include "base/result.hpp"
#include "base/runtime.hpp"
#include "base/sync.hpp"
#include "net/address_check.hpp"
#include "net/client/https_client.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gpuz::net {

struct HttpClientOptions {
  // Name resolution, TCP connect and (for HTTPS) the TLS handshake together.
  std::chrono::milliseconds connect_timeout{10'000};
  // Each write of the request and each read of the response (head or body piece);
  // a stalled body read fails when it passes. There is no whole-request limit
  // unless the request sets a deadline. 0: no limit (an engine may think for as
  // long as it needs before its next piece).
  std::chrono::milliseconds read_timeout{30'000};
  // An idle connection older than this is closed instead of reused.
  std::chrono::milliseconds idle_timeout{90'000};
  // Idle connections kept per scheme, host and port.
  std::size_t max_idle_per_host = 16;
  // TCP keep-alive probes start after this much silence.
  std::chrono::seconds tcp_keepalive{30};
  // Sent as User-Agent unless the request carries its own; empty sends none.
  std::string user_agent = "gpu-zorvane-worker";
  // Certificate authorities (DER) trusted beside the system's, for test servers.
  std::vector<std::string> extra_ca_der;
  // Every address a request (or a redirect) is about to connect to, once resolved;
  // a refusal fails the request with kind Refused and the check's text as cause.
  AddressCheck address_check;
};

// An absolute http or https URL taken apart.
struct HttpUrl {
  std::string scheme;  // "http" or "https"
  std::string host;    // a DNS name or an IP literal (IPv6 without brackets)
  std::uint16_t port = 0;
  std::string target;  // path and query, "/" when the path is empty; no fragment
  std::string text;    // the whole URL without its fragment

  bool same_origin(const HttpUrl& other) const;
};

// Parses an absolute http(s) URL; the error says what is wrong with it.
Result<HttpUrl, std::string> parse_http_url(std::string_view url);

// One redirect about to be followed.
struct RedirectStep {
  std::uint16_t status = 0;
  const HttpUrl* from = nullptr;
  const HttpUrl* to = nullptr;  // the Location resolved against `from`
  std::size_t count = 0;        // 1 for the first redirect of the request
  std::string method;           // the method the next request will use
};

// Looks at each redirect before it is followed; an error text refuses it and the
// request fails with kind Redirect and that text.
using RedirectHook = std::function<Result<void, std::string>(const RedirectStep&)>;

struct HttpRequest {
  std::string method = "GET";  // any token, sent as given
  std::string url;
  std::vector<HttpHeader> headers;
  // Sent with a Content-Length when present (an empty body too).
  std::optional<std::string> body;
  // Bounds the whole exchange, redirects and the body reads included.
  std::optional<Clock::time_point> deadline;
  // Redirects (301, 302, 303, 307, 308 with a Location) followed; beyond that the
  // request fails. 0 hands every redirect back as the response. A 303, and a 301 or
  // 302 of a POST, continue as GET without the body. Authorization, Cookie and
  // Proxy-Authorization are dropped when scheme, host or port change; every other
  // header (Range included) is kept.
  std::size_t max_redirects = 10;
  RedirectHook on_redirect;
};

enum class HttpErrorKind {
  InvalidRequest,  // the URL, method or a header cannot be sent
  Timeout,         // the connect limit, a read limit or the request's deadline passed
  Connect,         // name resolution or TCP connect failed
  Refused,         // the address check refused an address the host resolved to
  Tls,             // the TLS handshake failed or the server's certificate was refused
  Transport,       // the connection failed or closed, or the answer is not HTTP
  Redirect,        // the hook refused a redirect, or there were too many
  TooLarge,        // a body read whole exceeded its cap
};

struct HttpError {
  HttpErrorKind kind = HttpErrorKind::Transport;
  // What failed, with its causes after ": ", e.g. "error sending request for url
  // (http://127.0.0.1:8080/f): error trying to connect: Connection refused".
  std::string message;
  // The cause alone: "Connection refused", "redirect refused: ...".
  std::string cause;
};

class HttpBodyReader;
class HttpConnectionPool;

// A response whose head has arrived; the body is read through it. The connection
// returns to the pool once the body was read to its end; a response dropped before
// that closes its connection.
class HttpClientResponse {
 public:
  HttpClientResponse(HttpClientResponse&&) noexcept;
  HttpClientResponse& operator=(HttpClientResponse&&) noexcept;
  ~HttpClientResponse();

  std::uint16_t status() const { return status_; }
  const std::string& reason() const { return reason_; }
  const std::vector<HttpHeader>& headers() const { return headers_; }
  // The first header of that name (any ASCII case).
  std::optional<std::string> header(std::string_view name) const;
  // The body length the server announced, if it did.
  std::optional<std::uint64_t> content_length() const { return content_length_; }
  // The URL that answered (after redirects).
  const HttpUrl& url() const { return url_; }

  // The next piece of the body, valid until the next call; nothing at its end.
  awaitable<Result<std::optional<std::string_view>, HttpError>> next_chunk();
  // The next piece of the body received straight into the caller's buffer (room
  // above 0): its length, or nothing at its end.
  awaitable<Result<std::optional<std::size_t>, HttpError>> next_chunk_into(char* data, std::size_t room);
  // The rest of the body; more than `cap` bytes fail with TooLarge.
  awaitable<Result<std::string, HttpError>> read_all(std::uint64_t cap);
  // True once the body was read to its end.
  bool body_done() const;
  // Whether the next `next_chunk` call can answer without waiting on the
  // connection: the body has ended, or bytes of an announced-length body came in
  // with what was read before.
  bool next_piece_ready() const;

 private:
  friend class HttpClient;
  HttpClientResponse();

  std::uint16_t status_ = 0;
  std::string reason_;
  std::vector<HttpHeader> headers_;
  std::optional<std::uint64_t> content_length_;
  HttpUrl url_;
  std::unique_ptr<HttpBodyReader> body_;
};

// Copies share one pool of idle connections and one set of TLS configurations.
class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});

  // Sends the request and reads the response head. Any HTTP status is a response;
  // transport, TLS, deadline and redirect failures are errors. A reused idle
  // connection that fails before any answer arrived is replaced once by a fresh one.
  awaitable<Result<HttpClientResponse, HttpError>> send(HttpRequest request) const;

  const HttpClientOptions& options() const;
  // Idle connections now held for the URL's scheme, host and port.
  std::size_t idle_connections(const HttpUrl& url) const;

 private:
  std::shared_ptr<HttpConnectionPool> pool_;
};

}  // namespace gpuz::net
