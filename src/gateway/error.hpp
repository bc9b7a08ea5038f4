// The one refusal type of the worker's listeners and the one way it is answered:
// a fixed status, a compact JSON envelope {"error":{"message","type","code"}} and,
// for three kinds, one header of their own.
#pragma once

#include "net/http_serve.hpp"

#include <cstdint>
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
  struct BodyTooLarge {};
  struct PeerServingForbidden {};
  struct PeerSessionBusy {};
  struct InvalidRange {
    std::uint64_t size = 0;
  };
  struct RegistryAuthRequired {};
  struct MethodNotAllowed {};
  struct Draining {};

  std::variant<InvalidDataToken, NoEngineRoute, EngineUnreachable, BodyTooLarge, PeerServingForbidden,
               PeerSessionBusy, InvalidRange, RegistryAuthRequired, MethodNotAllowed, Draining>
      kind;
};

// A complete response held in memory.
struct BufferedResponse {
  unsigned status = 200;
  net::HeaderList headers;
  std::string body;
};

BufferedResponse gateway_error_response(GatewayError error);

}  // namespace gpuz::gateway
