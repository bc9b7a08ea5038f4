// The HTTPS client of every exchange with the controller outside the WebSocket
// session (enrollment, claims, renewal, release downloads): one request per fresh
// connection, a connect deadline, a whole-request deadline, a response cap that
// counts the head as HTTP/1.1 writes it plus the body, and errors sorted into the
// classes the callers branch on.
#pragma once

#include "base/result.hpp"
#include "base/runtime.hpp"
#include "base/text/utf8.hpp"
#include "net/tls/tls_context.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace gpuz::net {

struct HttpHeader {
  std::string name;
  std::string value;
};

struct HttpsRequest {
  std::string method = "GET";
  std::string host;  // a DNS name or an IP literal (IPv6 without brackets)
  std::uint16_t port = 443;
  std::string target = "/";  // path and query
  std::vector<HttpHeader> headers;
  std::string body;  // sent with a Content-Length when not empty
};

struct HttpsResponse {
  std::uint16_t status = 0;
  std::string reason;  // as received; the standard phrase when none was received
  std::vector<HttpHeader> headers;
  std::string body;  // empty when a body sink took the body
  // The first header of that name, compared without ASCII case.
  std::optional<std::string> header(std::string_view name) const;
  // The body as UTF-8, every invalid sequence replaced by U+FFFD.
  std::string body_text() const;
};

enum class HttpsErrorKind {
  InvalidRequest,  // the request could not be built (unusable host, method or header)
  Timeout,         // the connect deadline or the whole-request deadline passed
  TooLarge,        // the response exceeds the cap, or the HTTP parser found a part too large
  Tls,             // the TLS library failed, or a certificate verifier refused the server
  Os,              // an operating-system or name-resolution error (refused, reset, unreachable ...)
  Protocol,        // anything else: a malformed answer, a connection closed mid-message
};

struct HttpsError {
  HttpsErrorKind kind = HttpsErrorKind::Protocol;
  // What failed and why, each cause after ": ", e.g. "error sending request for url
  // (https://10.0.0.1:8443/enroll): tls handshake: certificate verify failed: SPKI pin
  // not found in server chain".
  std::string message;
  // Os: the operating-system error; Timeout: std::errc::timed_out.
  std::error_code os_error;
};

// The most a response head (status line and headers) may take, whatever the cap
// of the whole response.
inline constexpr std::uint64_t kResponseHeadLimit = 64 * 1024;

struct HttpsClientOptions {
  TlsContextPtr tls;  // used as given: its verifier decides whom to trust
  // Name resolution, TCP connect and TLS handshake together.
  std::chrono::milliseconds connect_timeout{10'000};
  // Everything, from the start of the exchange to the last byte of the body.
  std::chrono::milliseconds request_timeout{30'000};
  // Bytes allowed for head and body together; see `response_head_size`.
  std::uint64_t response_cap = 1u << 20;
};

// Receives the body piece by piece instead of the response; an error ends the
// exchange with that error.
using BodySink = std::function<Result<void, HttpsError>(std::string_view)>;

// Looks at the response head (status, reason and headers; the body still unread)
// and the body length the server announced, if any, before any of the body is
// read; an error ends the exchange with that error.
using HeadCheck = std::function<Result<void, HttpsError>(const HttpsResponse& head, std::optional<std::uint64_t> announced)>;

class HttpsClient {
 public:
  explicit HttpsClient(HttpsClientOptions options) : opts_(std::move(options)) {}

  // One exchange on a fresh connection, closed afterwards. Any HTTP status is a
  // response; only transport, TLS, deadline and cap failures are errors. The server
  // name is sent (SNI) for DNS names, not for IP literals.
  awaitable<Result<HttpsResponse, HttpsError>> send(HttpsRequest request, BodySink sink = {},
                                                    HeadCheck check = {}) const;

  const HttpsClientOptions& options() const { return opts_; }

 private:
  HttpsClientOptions opts_;
};

// The size of a response head as the cap counts it: 17 bytes, plus the reason
// phrase (the one received, else the standard phrase of the status, else none),
// plus for every header its name, its value and 4. Saturates instead of overflowing.
std::uint64_t response_head_size(std::uint16_t status, std::string_view reason, const std::vector<HttpHeader>& headers);

// Text with every invalid UTF-8 sequence replaced by U+FFFD (the one decoder of
// the tree, in base/utf8.hpp).
using ::gpuz::utf8_lossy;

// An HTTP token (a method or a header name): visible ASCII without separators.
bool is_http_token(std::string_view s);
// Whether a header value or a request line part holds a control character (a tab
// is allowed).
bool has_http_ctl(std::string_view s);

// "host:port" with IPv6 literals in brackets, as in URLs and Host headers.
std::string host_port(std::string_view host, std::uint16_t port);

}  // namespace gpuz::net
