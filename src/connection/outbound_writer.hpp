// The only code that writes to the controller connection of a session.
#pragma once

#include "net/control_socket.hpp"
#include "module/outbound.hpp"

#include <memory>

namespace gpuz {

// Sends every queued message as one text frame, in queue order, and a ping every
// keepalive period (the first one period after the start; a late tick is not made
// up). Each frame must be flushed within three periods; a message that carries a
// delivery report is reported written once its frame is. Ends quietly when the queue
// is closed and drained; ends with a warning when a send fails or times out, and
// then drops what is still queued. Never closes the connection itself.
awaitable<void> run_outbound_writer(std::shared_ptr<net::ControlSocket> sink, OutboundReceiver queue,
                                    Clock::duration period);

}  // namespace gpuz
