#include "connection/session.hpp"

#include "base/log.hpp"
#include "base/running_tasks.hpp"
#include "base/task.hpp"
#include "base/with_task_group.hpp"
#include "node/build_info.hpp"
#include "discovery/controller_endpoint.hpp"
#include "connection/dispatch.hpp"
#include "gpu/async_gpu_backend.hpp"
#include "modules/module_list.hpp"
#include "traffic/gate.hpp"
#include "net/client/websocket.hpp"
#include "connection/outbound_writer.hpp"
#include "connection/registration.hpp"
#include "tls.hpp"

#include <random>

namespace gpuz {

namespace {

using Frame = net::InboundFrame;

// Logged once for the closing frame that ends a session, with its code and reason.
constexpr std::string_view kControllerClosedSession = "controller closed the session";

// What the read loop saw first.
enum class Event { Reconnect, Frame, WriterEnded, Silence };

std::mt19937& rng() {
  thread_local std::mt19937 g{std::random_device{}()};
  return g;
}

// The controller's closing frame ends the session: its code and reason are said once,
// a normal close (1000, 1001) as information, any other as a warning.
void log_controller_close(std::optional<std::uint16_t> code, const std::string& reason) {
  const log::Level level = code == 1000 || code == 1001 ? log::Level::Info : log::Level::Warn;
  if (code) {
    log::emit(level, kConnectionTarget, kControllerClosedSession, {{"code", *code}, {"reason", reason}});
  } else {
    log::emit(level, kConnectionTarget, kControllerClosedSession, {{"code", "none"}, {"reason", reason}});
  }
}

// What one inbound frame means for the session: nothing (keep reading) or its end.
awaitable<std::optional<ConnectionEnd>> judge_frame(Frame f, std::shared_ptr<const ModuleContext> ctx,
                                                    std::shared_ptr<const ModuleRegistry> registry,
                                                    CommandTaskList& tasks) {
  switch (f.kind) {
    case Frame::Kind::Text:
      co_return co_await handle_controller_message(std::move(f.text), std::move(ctx), std::move(registry), tasks);
    case Frame::Kind::Binary:
    case Frame::Kind::Ping:
    case Frame::Kind::Pong: co_return std::nullopt;
    case Frame::Kind::Close:
      log_controller_close(f.close_code, f.close_reason);
      co_return end_for_close_frame(f.close_code, f.close_reason);
    case Frame::Kind::End:
    case Frame::Kind::Error: break;
  }
  co_return ConnectionEnd{ConnectionEnd::Closed{}};
}

// The body of a module's shutdown, run as a task of its own so that teardown can
// stop waiting for it.
awaitable<void> shutdown_module(std::shared_ptr<const Module> m) { co_await m->shutdown(); }

}  // namespace

ConnectionEnd end_for_close_frame(std::optional<std::uint16_t> code, const std::string& reason) {
  if (code == kCloseProtocolMismatch) {
    return ConnectionEnd{ConnectionEnd::ProtocolMismatch{"unknown", build::kProtocolRevision, std::nullopt}};
  }
  if (code == kCloseRefused) {
    return ConnectionEnd{ConnectionEnd::Refused{reason.empty() ? std::string("client certificate refused") : reason}};
  }
  return ConnectionEnd{ConnectionEnd::Closed{}};
}

namespace {

// The groups a session owns, closed in this order at its end.
struct SessionTasks {
  TaskGroup writer;    // the outbound writer
  TaskGroup commands;  // one task per controller command
  std::shared_ptr<TaskGroup> modules = std::make_shared<TaskGroup>();  // the modules' own tasks
  // The session's modules once started, and how many of them (in registration
  // order) the teardown has asked to shut down: a session that ends before it asked
  // them all (stopped with the process, or failed) still asks the others once.
  std::shared_ptr<const ModuleRegistry> registry;
  std::size_t shutdowns_begun = 0;

  SessionTasks() {
    name_task_group(writer, "controller session");
    name_task_group(commands, "controller session commands");
    name_task_group(*modules, "controller session modules");
  }
};

awaitable<WorkerResult<ConnectionEnd>> run_session_body(std::shared_ptr<net::ControlSocket> socket, SessionSetup setup,
                                                        SessionTasks& owned);

// Closes `group` and, when the session's task is asked to stop again meanwhile (the
// close still joins every task first), notes that in `stopped` instead of leaving
// the session's other groups unclosed.
awaitable<void> close_noting_stop(TaskGroup& group, bool& stopped) {
  try {
    co_await group.close();
  } catch (const boost::system::system_error& e) {
    if (e.code() != asio::error::operation_aborted) throw;
    stopped = true;
  }
  co_await asio::this_coro::reset_cancellation_state();
}

// The shutdowns of modules whose session ended before its teardown asked them:
// all begun at once, so that the stop of one module's work (an import's copy, a
// GPU test's threads) never waits behind another's, and waited for together within
// `limit`. One that overruns is aborted; the modules' group joins it. A request to
// stop that arrives meanwhile aborts them all and is noted in `stopped`.
awaitable<void> shut_down_modules_at_once(std::span<const std::shared_ptr<const Module>> modules,
                                          Clock::duration limit, TaskGroup& group, bool& stopped) {
  std::vector<std::pair<std::string_view, TaskHandle>> running;
  for (const auto& m : modules) {
    TaskHandle h = group.spawn(fmt::format("shutdown:{}", m->name()), shutdown_module(m));
    if (h.valid()) running.emplace_back(m->name(), std::move(h));
  }
  const Clock::time_point deadline = Clock::now() + limit;
  bool hurried = false;
  for (const auto& [name, h] : running) {
    bool done = false;
    if (!hurried) {
      try {
        done = co_await with_timeout(std::max<Clock::duration>(deadline - Clock::now(), Clock::duration::zero()),
                                     h.join());
      } catch (const boost::system::system_error& e) {
        if (e.code() != asio::error::operation_aborted) throw;
        hurried = stopped = true;
      }
      co_await asio::this_coro::reset_cancellation_state();
    }
    if (!done) {
      if (!hurried) {
        log::warn(kConnectionTarget, "module shutdown did not finish in time; continuing without it",
                  {{"module", name},
                   {"limit_ms", std::chrono::duration_cast<std::chrono::milliseconds>(limit).count()}});
      }
      h.abort();
    }
  }
}

}  // namespace

awaitable<WorkerResult<ConnectionEnd>> run_session(std::shared_ptr<net::ControlSocket> socket, SessionSetup setup) {
  SessionTasks owned;
  const Clock::duration shutdown_limit = setup.module_shutdown_limit;
  std::optional<WorkerResult<ConnectionEnd>> result;
  std::exception_ptr escaped;
  try {
    result.emplace(co_await run_session_body(socket, std::move(setup), owned));
  } catch (...) {
    escaped = std::current_exception();
  }
  // Whichever way the session ended (an abort of its task included), nothing it
  // spawned outlives it. The body already closed them in its teardown order when it
  // got that far; closing again costs nothing. After an abort every wait would fail
  // at once: the closes below start from a fresh cancellation state.
  // A further request to stop, arriving while a group closes, must not leave the
  // next group's tasks running past the session.
  // An abort the body took in as a result (its teardown's closes raise it again, a
  // connect or a send may report it as an error) is raised after the closes too.
  // Modules the teardown did not get to ask are asked here, in its order: after the
  // commands, before their own tasks are aborted. Their work may sit in a blocking
  // job that only its module's own stop ends (an import's copy heeds its
  // cancellation between chunks): aborting its task alone would leave the close
  // waiting for the job to finish by itself.
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  bool stopped = state.cancelled() != asio::cancellation_type::none;
  co_await asio::this_coro::reset_cancellation_state();
  co_await close_noting_stop(owned.writer, stopped);
  if (escaped || stopped) socket->close();
  co_await close_noting_stop(owned.commands, stopped);
  if (owned.registry && owned.shutdowns_begun < owned.registry->modules().size()) {
    std::span<const std::shared_ptr<const Module>> rest(owned.registry->modules());
    rest = rest.subspan(std::exchange(owned.shutdowns_begun, rest.size()));
    co_await shut_down_modules_at_once(rest, shutdown_limit, *owned.modules, stopped);
  }
  co_await close_noting_stop(*owned.modules, stopped);
  if (escaped) std::rethrow_exception(escaped);
  if (stopped) throw boost::system::system_error(asio::error::operation_aborted);
  co_return std::move(*result);
}

namespace {

awaitable<WorkerResult<ConnectionEnd>> run_session_body(std::shared_ptr<net::ControlSocket> socket, SessionSetup setup,
                                                        SessionTasks& owned) {
  const Clock::duration period = setup.keepalive;

  // The session's queue and context.
  auto [sender, receiver] = OutboundQueue::make();
  std::shared_ptr<const ModuleContext> ctx;
  {
    ModuleContext c;
    c.worker_id = setup.worker_id;
    c.config = setup.config;
    c.session_started = Clock::now();
    if (setup.gpu) c.gpu = std::make_shared<const gpu::AsyncGpuBackend>(setup.gpu);
    c.outbound = std::move(sender);
    c.reconnect = std::make_shared<Signal>();
    c.tasks = owned.modules;
    c.lingering = setup.lingering;
    ctx = std::make_shared<const ModuleContext>(std::move(c));
  }

  // The local view of this session, then the three opening messages. An
  // error here drops what was built; nothing has been started yet.
  SessionPreparation prep = co_await prepare_session(*ctx);
  if (auto r = co_await setup.register_node(*ctx, prep); !r) {
    socket->close();
    co_return Err{std::move(r).error()};
  }

  // The modules, the command group and the writer.
  std::shared_ptr<const ModuleRegistry> registry = setup.build_registry(prep);
  for (const auto& m : registry->modules()) m->start(ctx);
  owned.registry = registry;
  CommandTaskList& tasks = owned.commands;
  TaskHandle writer = owned.writer.spawn("controller-writer", run_outbound_writer(socket, std::move(receiver), period));

  // The read loop. What a wait took in but did not act on stays pending for the
  // next round, so a raise or a frame that arrives together with another event is
  // never lost.
  std::optional<ConnectionEnd> end;
  bool reconnect_seen = false;
  std::optional<Frame> frame;
  bool writer_ended = false;
  while (!end) {
    const Clock::time_point deadline = Clock::now() + period * 3;
    for (;;) {
      if (!reconnect_seen && !frame && !writer.finished() && Clock::now() < deadline) {
        using namespace asio::experimental::awaitable_operators;
        asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
        auto wait_reconnect = [](std::shared_ptr<Signal> s, bool& seen) -> awaitable<void> {
          co_await s->wait();
          seen = true;
        };
        auto wait_frame = [](std::shared_ptr<net::ControlSocket> s, std::optional<Frame>& out) -> awaitable<void> {
          out = co_await s->read();
        };
        co_await (wait_reconnect(ctx->reconnect, reconnect_seen) || wait_frame(socket, frame) || writer.join() ||
                  timer.async_wait(use_awaitable));
      }
      std::vector<Event> ready;
      if (reconnect_seen) ready.push_back(Event::Reconnect);
      if (frame) ready.push_back(Event::Frame);
      if (writer.finished()) ready.push_back(Event::WriterEnded);
      if (Clock::now() >= deadline) ready.push_back(Event::Silence);
      if (ready.empty()) continue;
      // None of the events is preferred.
      Event ev = ready[std::uniform_int_distribution<std::size_t>(0, ready.size() - 1)(rng())];
      if (ev == Event::Reconnect) {
        end = ConnectionEnd{ConnectionEnd::Closed{}};
      } else if (ev == Event::Silence) {
        log::warn(kConnectionTarget, "controller WebSocket silent for three keepalives; reconnecting");
        end = ConnectionEnd{ConnectionEnd::Closed{}};
      } else if (ev == Event::WriterEnded) {
        writer_ended = true;
      } else {
        Frame f = std::move(*frame);
        frame.reset();
        end = co_await judge_frame(std::move(f), ctx, registry, tasks);
      }
      break;  // a frame was handled (the silence limit starts again) or the session ends
    }
    if (writer_ended) break;
  }

  // The writer ended: one more frame within one period, then the end.
  if (writer_ended && !end) {
    if (!frame) {
      auto wait_frame = [](std::shared_ptr<net::ControlSocket> s, std::optional<Frame>& out) -> awaitable<void> {
        out = co_await s->read();
      };
      co_await with_timeout(period, wait_frame(socket, frame));
    }
    if (frame) {
      std::optional<ConnectionEnd> e;
      if (frame->kind == Frame::Kind::Text || frame->kind == Frame::Kind::Close) {
        e = co_await judge_frame(std::move(*frame), ctx, registry, tasks);
      }
      end = e ? std::move(*e) : ConnectionEnd{ConnectionEnd::Closed{}};
    } else {
      end = ConnectionEnd{ConnectionEnd::Closed{}};
    }
  }

  // Teardown, in this order.
  co_await owned.writer.close();
  socket->close();
  co_await owned.commands.close();
  // A shutdown that overruns its limit is aborted and left to stop in the link's
  // group: one hung module must not keep the node from reconnecting.
  TaskGroup& shutdowns = setup.lingering ? *setup.lingering : *owned.modules;
  for (const auto& m : registry->modules()) {
    ++owned.shutdowns_begun;
    TaskHandle h = shutdowns.spawn(fmt::format("shutdown:{}", m->name()), shutdown_module(m));
    if (!co_await with_timeout(setup.module_shutdown_limit, h.join())) {
      log::warn(kConnectionTarget, "module shutdown did not finish in time; continuing without it",
                {{"module", m->name()},
                 {"limit_ms", std::chrono::duration_cast<std::chrono::milliseconds>(setup.module_shutdown_limit).count()}});
      h.abort();
    }
  }
  co_await owned.modules->close();
  // Pressure the controller sent applied to this connection only.
  traffic::clear_inference_pressure_configured();
  co_return std::move(*end);
}

}  // namespace

}  // namespace gpuz

namespace gpuz {

WorkerError link_connect_error(const net::WsConnectError& e) {
  switch (e.kind) {
    case net::WsConnectError::Kind::Io: return e.os ? WorkerError::io(e.os) : WorkerError::io(e.text);
    case net::WsConnectError::Kind::Tls: return WorkerError::tls(e.text);
    case net::WsConnectError::Kind::WebSocket: break;
  }
  return WorkerError::websocket(e.text);
}

namespace {

awaitable<WorkerResult<ConnectionEnd>> connect_and_serve(Clock::duration connect_timeout, Clock::duration keepalive,
                                                         std::string url, const WorkerIdentity& identity,
                                                         const WorkerConfig& config, GpuOnceStarted gpu,
                                                         std::shared_ptr<TaskGroup> lingering,
                                                         TaskGroup& connection_loops);

}  // namespace

awaitable<WorkerResult<ConnectionEnd>> serve_controller_connection(Clock::duration connect_timeout,
                                                                   Clock::duration keepalive, std::string url,
                                                                   const WorkerIdentity& identity,
                                                                   const WorkerConfig& config, GpuOnceStarted gpu,
                                                                   std::shared_ptr<TaskGroup> lingering) {
  // The connection's own read and write loops; the session closes the connection,
  // then this group joins them, so no connection outlives its session.
  TaskGroup connection_loops;
  name_task_group(connection_loops, "controller connection");
  co_return co_await with_task_group(connection_loops,
                                     connect_and_serve(connect_timeout, keepalive, std::move(url), identity, config,
                                                       std::move(gpu), std::move(lingering), connection_loops));
}

namespace {

awaitable<WorkerResult<ConnectionEnd>> connect_and_serve(Clock::duration connect_timeout, Clock::duration keepalive,
                                                         std::string url, const WorkerIdentity& identity,
                                                         const WorkerConfig& config, GpuOnceStarted gpu,
                                                         std::shared_ptr<TaskGroup> lingering,
                                                         TaskGroup& connection_loops) {
  // Endpoint, pin, client identity and TLS configuration.
  auto endpoint = parse_controller_endpoint(url);
  if (!endpoint) co_return Err{std::move(endpoint).error()};
  auto pin = spki_pin_of_first_certificate(identity.ca_pem);
  if (!pin) co_return Err{WorkerError::identity_store("persisted CA has no SPKI")};
  ClientIdentity client;
  client.chain_der = split_pem_certificates(identity.cert_pem);
  auto key = split_pem_private_key(identity.key_pem);
  if (!key) co_return Err{WorkerError::identity_store("persisted key not PKCS#8")};
  client.key_pkcs8_der = std::move(*key);

  std::shared_ptr<gpu::GpuBackend> started_gpu;
  std::shared_ptr<net::ControlSocket> socket;
  for (;;) {
    auto tls = build_pinned_client_config(*pin, client);
    if (!tls) co_return Err{std::move(tls).error()};

    // Resolution, TCP, TLS and the upgrade share one deadline.
    const Clock::time_point deadline = Clock::now() + connect_timeout;
    auto connect = net::connect_controller_websocket(url, endpoint->host, endpoint->port, std::move(tls).value(),
                                                    deadline, connection_loops);
    auto connected = co_await with_timeout(connect_timeout, std::move(connect));
    if (!connected) co_return Err{WorkerError::io("controller connection timed out")};
    if (!*connected) co_return Err{link_connect_error(connected->error())};
    socket = std::move(*connected).value();

    log::info(kConnectionTarget, "connected (mTLS)", {{"worker_id", identity.meta.worker_id}});
    if (started_gpu) break;
    // The connection may have opened beside the node's start-up: nothing is said to
    // the controller before the local state is settled and the saved LED effects are
    // back on the cards.
    if (auto ready = co_await with_timeout(kStartupSilenceLimit, gpu())) {
      started_gpu = std::move(*ready);
      break;
    }
    log::info(kConnectionTarget, "node start-up still running; reconnecting to the controller once it is done");
    socket->close();
    socket.reset();
    started_gpu = co_await gpu();
  }
  SessionSetup setup;
  setup.worker_id = identity.meta.worker_id;
  setup.config = config;
  setup.gpu = std::move(started_gpu);
  setup.keepalive = keepalive;
  setup.lingering = std::move(lingering);
  setup.register_node = [url](const ModuleContext& ctx, const SessionPreparation& prep) {
    return queue_registration(ctx, prep, url);
  };
  setup.build_registry = [](const SessionPreparation& prep) { return modules::build_module_registry(prep); };
  co_return co_await run_session(std::move(socket), std::move(setup));
}

}  // namespace

}  // namespace gpuz
