// One open control connection to the controller, as the session and its writer see
// it: frames in, text frames and pings out. The WebSocket and TLS machinery behind
// it stays inside src/net/.
#pragma once

#include "base/result.hpp"
#include "base/runtime.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace gpuz::net {

struct InboundFrame {
  enum class Kind {
    Text,
    Binary,
    Ping,
    Pong,
    Close,  // a closing frame from the controller
    End,    // the stream ended
    Error,  // the stream failed (`text` says how)
  };
  Kind kind = Kind::End;
  std::string text;                      // Text: the message; Error: the failure
  std::optional<std::uint16_t> close_code;  // Close: the code, when the frame had one
  std::string close_reason;              // Close: the reason text
};

// Reads belong to the session task and writes to the writer task; a read and a
// write may be in flight at the same time. After End, Error or Close no further
// frame comes.
class ControlSocket {
 public:
  virtual ~ControlSocket() = default;

  // The next inbound frame (control frames included, so that a controller that
  // answers pings is never taken for a silent one). A wait that is cancelled loses
  // no frame.
  virtual awaitable<InboundFrame> read() = 0;

  // One text frame, handed to the connection and flushed. A cancelled send may
  // lose its frame with the connection. The error text says what failed.
  virtual awaitable<Result<void, std::string>> send_text(std::string text) = 0;
  // A ping frame with an empty payload.
  virtual awaitable<Result<void, std::string>> send_ping() = 0;

  // Drops the connection without a closing handshake; pending reads and sends end.
  virtual void close() = 0;
};

}  // namespace gpuz::net
