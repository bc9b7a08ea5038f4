// The one refusal type of the worker's listeners and the one way it is answered:
// a fixed status, a compact JSON envelope {"error":{"message","type","code"}} and,
// for three kinds, one header of their own.
#pragma once

#include "net/server/http_serve.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace gpuz::gateway {

// The relay's request-body cap, named in the 413 message.
inline constexpr std::uint64_t kRelayBodyCap = 67108864;

struct GatewayError {
  struct InvalidDataToken {};
  struct NoEngineRoute {};
  struct EngineUnreachable {
    std::string detail;
  };
  struct BodyTooLarge {
    std::uint64_t cap = kRelayBodyCap;
  };
  struct PeerServingForbidden {};
  struct PeerSessionBusy {};
  struct InvalidRange {
    std::uint64_t size = 0;
  };
  struct RegistryAuthRequired {};
  struct MethodNotAllowed {};
  struct Draining {};
  // The request bodies held in memory are at their budget; the body was not read.
  struct BodyBudgetExhausted {};
  struct HeadTooLarge {};
  struct BadRequest {
    std::string detail;
  };
  // A request body sent in a transfer coding the listener does not decode.
  struct UnsupportedTransferCoding {};
  // A request body that fell behind the rate every body must keep.
  struct BodyTooSlow {};
  // A peer file (or the manifest that says whether it is served) could not be read
  // for a system error that comes and goes (descriptors or memory short, an I/O
  // error): the request may be retried.
  struct PeerFileUnavailable {};

  std::variant<InvalidDataToken, NoEngineRoute, EngineUnreachable, BodyTooLarge, PeerServingForbidden,
               PeerSessionBusy, InvalidRange, RegistryAuthRequired, MethodNotAllowed, Draining, BodyBudgetExhausted,
               HeadTooLarge, BadRequest, UnsupportedTransferCoding, BodyTooSlow, PeerFileUnavailable>
      kind;
};

// A complete response held in memory.
struct BufferedResponse {
  unsigned status = 200;
  net::HeaderList headers;
  std::string body;
};

BufferedResponse gateway_error_response(GatewayError error);

// The answer owed to a request that could not be read (a head or body past the
// listener's limit, or framing that cannot be trusted), before the connection
// closes; none when the client went or timed out. `body_cap` is the listener's.
std::optional<BufferedResponse> unreadable_request_response(net::RequestEnd end, std::uint64_t body_cap);
// The same answer as the bytes to write, with "connection: close".
std::optional<std::string> unreadable_request_answer(net::RequestEnd end, std::uint64_t body_cap);

}  // namespace gpuz::gateway
