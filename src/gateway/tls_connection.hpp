// One connection of the data gateway: the TLS handshake under its limit, the
// caller's worker identity from its certificate, the socket's traffic class, and
// HTTP/1.1 requests one after another, each answered by the router.
#pragma once

#include "base/runtime.hpp"
#include "gateway/relay.hpp"
#include "gateway/serve.hpp"
#include "net/server/http_serve.hpp"
#include "net/tls/tls_context.hpp"
#include "net/server/tls_serve.hpp"

#include <memory>

namespace gpuz::gateway {

struct TlsServeLimits {
  Clock::duration tls_handshake_timeout = std::chrono::seconds(10);
  Clock::duration header_read_timeout = std::chrono::seconds(15);
  // A client that takes no byte of an answer, or sends no byte of a request body,
  // for this long loses its connection: a stalled reader would otherwise hold a
  // relayed stream, and with it a handover's drain, for as long as it likes.
  Clock::duration stall_limit = std::chrono::seconds(60);
  // A request body must keep coming at this rate, after a grace, however it is
  // spread: a trickle within the stall limit still ends.
  net::BodyRateFloor body_floor;
};

awaitable<void> serve_tls_connection(net::ServerConnection stream, TlsServeLimits limits, ConnectionPermit permit,
                                     net::TlsContextPtr tls, std::shared_ptr<const GatewayContext> ctx);

}  // namespace gpuz::gateway
