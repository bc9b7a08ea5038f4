// HTTP/1.1 over a Unix stream socket, for local daemons that listen on one (the
// Docker Engine). Idle connections are kept alive and reused, so a burst of
// requests costs one connect; a streaming answer takes a connection of its own.
#pragma once

#include "base/result.hpp"
#include "base/runtime.hpp"
#include "base/sync.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace gpuz::net {

struct UnixHttpHead {
  std::uint16_t status = 0;
  std::string reason;  // as received; the standard phrase when none was received
  std::vector<std::pair<std::string, std::string>> headers;
  // The first header of that name (any ASCII case); "" when absent.
  std::string header(std::string_view name) const;
};

struct UnixHttpResponse {
  UnixHttpHead head;
  std::string body;
};

// A body streamed piece by piece (events, followed logs).
class UnixHttpStream {
 public:
  virtual ~UnixHttpStream() = default;
  virtual const UnixHttpHead& head() const = 0;
  // The next bytes of the body as they arrive; nothing at the end of the body;
  // an error text when the connection failed.
  virtual awaitable<Result<std::optional<std::string>, std::string>> read_some() = 0;
};

// What a caller makes of an answer, on the caller's own side once the exchange
// is over: what it builds of the body is then made on the thread that goes on to
// use it and free it (records made on a loop thread and freed on another cost
// that other thread a lock and a cache miss each). The body is a buffer the
// client keeps from one answer to the next, valid during the call only.
using UnixHttpAnswerReader = std::function<void(const UnixHttpHead& head, std::string_view body)>;

class UnixHttpPool;

// A client of one socket path. Copies share the idle connections.
class UnixHttpClient {
 public:
  explicit UnixHttpClient(std::string socket_path);

  const std::string& socket_path() const { return path_; }

  // One request; the whole exchange is bounded by `limit`. An answer of any status
  // is a success here; transport failures and the limit are errors.
  // `content_type` is sent only with a body.
  awaitable<Result<UnixHttpResponse, std::string>> request(std::string method, std::string target,
                                                           std::string body, std::string content_type,
                                                           Clock::duration limit) const;

  // The same for a request without a body whose answer `read` makes something
  // of: a large answer is read into a buffer the client keeps from one exchange
  // to the next, rather than into a fresh text that is allocated and filled
  // first. The failures are those of `request`; `read` is not called on a failure.
  awaitable<Result<void, std::string>> request_read(std::string method, std::string target, Clock::duration limit,
                                                    UnixHttpAnswerReader read) const;

  // A request whose answer is read as a stream: `head_limit` bounds the exchange
  // up to the response head; the body has no limit. An answer that is not a
  // success (status 300 and above) is read whole and given as a plain response.
  // `headers` are sent as given (a registry credential, say).
  awaitable<Result<std::variant<std::unique_ptr<UnixHttpStream>, UnixHttpResponse>, std::string>> open_stream(
      std::string method, std::string target, Clock::duration head_limit,
      std::vector<std::pair<std::string, std::string>> headers = {}) const;

 private:
  std::string path_;
  std::shared_ptr<UnixHttpPool> pool_;
};

// The largest body a plain request reads.
inline constexpr std::size_t kUnixHttpBodyLimit = 64u << 20;

}  // namespace gpuz::net
