// The control connection's WebSocket client over TLS over TCP.
#pragma once

#include "base/result.hpp"
#include "base/sync.hpp"
#include "base/task_group.hpp"
#include "net/control_socket.hpp"
#include "net/tls/tls_context.hpp"

#include <memory>
#include <string>

namespace gpuz::net {

// Incoming messages are refused above this size.
inline constexpr std::size_t kMaxInboundMessage = 64u << 20;

// Why a connection attempt failed.
struct WsConnectError {
  // Io: resolution, TCP, the deadline. Tls: the TLS text (a refused controller chain
  // names why). WebSocket: the upgrade.
  enum class Kind { Io, Tls, WebSocket };
  Kind kind = Kind::Io;
  std::string text;    // the reason; for Io with an operating-system error, its text
  std::error_code os;  // Io: the operating-system or resolver error, when there is one
};

// Resolves, connects (every address in the resolver's order, the last error when all
// fail), completes TLS with `tls` and the WebSocket upgrade for `url`, all before
// `deadline`. The request carries exactly the standard upgrade headers.
//
// The connection's read and write loops are spawned into `loops`, which owns them:
// `close()` of the socket makes both end by themselves, and closing the group stops
// them whatever state the connection is in (reads then see the end and sends fail).
// The connection is freed once both loops have stopped and the last holder of the
// socket is gone.
awaitable<Result<std::shared_ptr<ControlSocket>, WsConnectError>> connect_controller_websocket(
    std::string url, std::string host, std::uint16_t port, TlsContextPtr tls, Clock::time_point deadline,
    TaskGroup& loops);

// The server name the TLS client sends for a host: the host itself when it is a DNS
// name, nothing for an IP literal, "localhost" for anything else.
std::optional<std::string> tls_server_name(std::string_view host);

}  // namespace gpuz::net
