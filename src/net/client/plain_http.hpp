// A plain-HTTP GET for local services on loopback or the backend network (engine
// metrics): one request per fresh connection, one deadline for the whole exchange,
// a body cap. It never consults proxy settings.
#pragma once

#include "base/result.hpp"
#include "base/runtime.hpp"

#include <chrono>
#include <cstdint>
#include <string>

namespace gpuz::net {

struct PlainHttpResponse {
  std::uint16_t status = 0;
  std::string reason;  // as received; the standard phrase when none was received
  std::string body;
};

enum class PlainHttpErrorKind { TooLarge, Timeout, Other };
struct PlainHttpError {
  PlainHttpErrorKind kind = PlainHttpErrorKind::Other;
  std::string message;
};

// GET http://{host}:{port}{target}. A body above `body_cap` bytes fails with kind
// TooLarge; exactly `body_cap` bytes are accepted.
awaitable<Result<PlainHttpResponse, PlainHttpError>> plain_http_get(std::string host, std::uint16_t port,
                                                                     std::string target,
                                                                     std::chrono::milliseconds limit,
                                                                     std::size_t body_cap);

}  // namespace gpuz::net
