// One controller session, from the connection to the last frame: the context and
// the modules of the session, the registration, the writer, the read loop and the
// teardown that stops everything the session started.
#pragma once

#include "base/result.hpp"
#include "config.hpp"
#include "connection.hpp"
#include "connection/connection_end.hpp"
#include "error.hpp"
#include "gpu/gpu_backend.hpp"
#include "identity.hpp"
#include "module.hpp"
#include "net/control_socket.hpp"
#include "net/client/websocket.hpp"
#include "connection/session_preparation.hpp"

#include <functional>

namespace gpuz {

// The opening messages of a session; an error ends the session before anything
// else started.
using RegisterNode =
    std::function<awaitable<WorkerResult<void>>(const ModuleContext&, const SessionPreparation&)>;
// The session's module objects in registration order.
using BuildRegistry = std::function<std::shared_ptr<const ModuleRegistry>(const SessionPreparation&)>;

struct SessionSetup {
  std::string worker_id;
  WorkerConfig config;
  std::shared_ptr<gpu::GpuBackend> gpu;
  Clock::duration keepalive = std::chrono::seconds(10);
  // How long teardown waits for one module's shutdown before it goes on without it;
  // above the 35 s in which the bench module lets its sessions clean up.
  Clock::duration module_shutdown_limit = std::chrono::seconds(40);
  RegisterNode register_node;
  BuildRegistry build_registry;
  // Where a module shutdown that overran its limit is left to stop: the link's
  // group, which outlives the session. Without one the session's own group takes
  // it, and the session's end waits for it.
  std::shared_ptr<TaskGroup> lingering;
};

// Runs a session over an open connection until it ends, then tears it down.
awaitable<WorkerResult<ConnectionEnd>> run_session(std::shared_ptr<net::ControlSocket> socket, SessionSetup setup);

// The end a closing frame from the controller gives the session.
ConnectionEnd end_for_close_frame(std::optional<std::uint16_t> code, const std::string& reason);

inline constexpr std::uint16_t kCloseRefused = 4401;
inline constexpr std::uint16_t kCloseProtocolMismatch = 4412;

// A failed connection attempt as the link reports it.
WorkerError link_connect_error(const net::WsConnectError& e);

// Connects to the session URL over pinned mutual TLS within `connect_timeout`, then,
// once the node's start-up is done, runs the session with the daemon's registration
// and modules. A connection opened while the start-up still runs stays silent for
// at most `kStartupSilenceLimit`; past that it is closed and opened anew once the
// start-up is done. Module shutdowns that overrun their limit are left in
// `lingering`.
awaitable<WorkerResult<ConnectionEnd>> serve_controller_connection(Clock::duration connect_timeout,
                                                                   Clock::duration keepalive, std::string url,
                                                                   const WorkerIdentity& identity,
                                                                   const WorkerConfig& config, GpuOnceStarted gpu,
                                                                   std::shared_ptr<TaskGroup> lingering);

// The controller hears from a session at least once per keepalive period (10 s) and
// takes a longer silence for a dead peer; a connection opened beside the start-up
// stays well inside that.
inline constexpr auto kStartupSilenceLimit = std::chrono::seconds(5);

}  // namespace gpuz
