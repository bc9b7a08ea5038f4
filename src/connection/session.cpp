#include "connection/session.hpp"

#include "base/log.hpp"
#include "base/task.hpp"
#include "build_info.hpp"
#include "controller_endpoint.hpp"
#include "connection/dispatch.hpp"
#include "handover/record.hpp"
#include "manifest.hpp"
#include "modules/module_list.hpp"
#include "modules/traffic/gate.hpp"
#include "net/websocket.hpp"
#include "connection/outbound_writer.hpp"
#include "connection/registration.hpp"
#include "tls.hpp"

#include <random>

namespace gpuz {

namespace {

using Frame = net::InboundFrame;

// What the read loop saw first.
enum class Event { Reconnect, Frame, WriterEnded, Silence };

std::mt19937& rng() {
  thread_local std::mt19937 g{std::random_device{}()};
  return g;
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
    case Frame::Kind::Close: co_return end_for_close_frame(f.close_code, f.close_reason);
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

awaitable<WorkerResult<ConnectionEnd>> run_session(std::shared_ptr<net::ControlSocket> socket, SessionSetup setup) {
  const Clock::duration period = setup.keepalive;

  // A8, A9: the queue and the context.
  auto [sender, receiver] = OutboundQueue::make();
  std::shared_ptr<const ModuleContext> ctx;
  {
    ModuleContext c;
    c.worker_id = setup.worker_id;
    c.config = setup.config;
    c.manifest_path = node_manifest_path();
    c.runtime_dir = handover::handover_runtime_dir();
    c.session_started = Clock::now();
    c.gpu = setup.gpu;
    c.outbound = std::move(sender);
    c.reconnect = std::make_shared<Signal>();
    ctx = std::make_shared<const ModuleContext>(std::move(c));
  }

  // B, C: the local view of this session, then the three opening messages. An
  // error here drops what was built; nothing has been started yet.
  SessionPreparation prep = co_await prepare_session(*ctx);
  if (auto r = co_await setup.register_node(*ctx, prep); !r) {
    socket->close();
    co_return Err{std::move(r).error()};
  }

  // D: modules, command-task list, writer.
  std::shared_ptr<const ModuleRegistry> registry = setup.build_registry(prep);
  std::vector<TaskHandle> start_handles;
  for (const auto& m : registry->modules()) {
    auto hs = m->start(ctx);
    for (auto& h : hs) start_handles.push_back(std::move(h));
  }
  CommandTaskList tasks;
  TaskHandle writer = spawn("controller-writer", run_outbound_writer(socket, std::move(receiver), period));

  // E: the read loop. What a wait took in but did not act on stays pending for the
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

  // E5: the writer ended: one more frame within one period, then the end.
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

  // F: teardown, in this order.
  co_await abort_and_join(writer);
  socket->close();
  std::vector<TaskHandle> running;
  {
    auto g = tasks.lock();
    running = std::move(*g);
    g->clear();
  }
  for (auto& t : running) t.abort();
  for (auto& t : running) co_await t.join();
  for (const auto& m : registry->modules()) {
    // One hung module must not keep the node from reconnecting.
    TaskHandle h = spawn(fmt::format("shutdown:{}", m->name()), shutdown_module(m));
    if (!co_await with_timeout(setup.module_shutdown_limit, h.join())) {
      log::warn(kConnectionTarget, "module shutdown did not finish in time; continuing without it",
                {{"module", m->name()},
                 {"limit_ms", std::chrono::duration_cast<std::chrono::milliseconds>(setup.module_shutdown_limit).count()}});
      h.abort();
    }
  }
  for (auto& h : start_handles) h.abort();
  // Pressure the controller sent applied to this connection only.
  traffic::clear_inference_pressure_configured();
  co_return std::move(*end);
}

}  // namespace gpuz

namespace gpuz {

awaitable<WorkerResult<ConnectionEnd>> serve_controller_connection(Clock::duration connect_timeout,
                                                                   Clock::duration keepalive, std::string url,
                                                                   const WorkerIdentity& identity,
                                                                   const WorkerConfig& config,
                                                                   std::shared_ptr<gpu::GpuBackend> gpu) {
  // A1-A5: endpoint, pin, client identity and TLS configuration.
  auto endpoint = parse_controller_endpoint(url);
  if (!endpoint) co_return Err{std::move(endpoint).error()};
  auto pin = spki_pin_of_first_certificate(identity.ca_pem);
  if (!pin) co_return Err{WorkerError::identity_store("persisted CA has no SPKI")};
  ClientIdentity client;
  client.chain_der = split_pem_certificates(identity.cert_pem);
  auto key = split_pem_private_key(identity.key_pem);
  if (!key) co_return Err{WorkerError::identity_store("persisted key not PKCS#8")};
  client.key_pkcs8_der = std::move(*key);
  auto tls = build_pinned_client_config(*pin, client);
  if (!tls) co_return Err{std::move(tls).error()};

  // A6: resolution, TCP, TLS and the upgrade share one deadline.
  const Clock::time_point deadline = Clock::now() + connect_timeout;
  auto connect = net::connect_controller_websocket(url, endpoint->host, endpoint->port, std::move(tls).value(), deadline);
  auto connected = co_await with_timeout(connect_timeout, std::move(connect));
  if (!connected) co_return Err{WorkerError::io("controller connection timed out")};
  if (!*connected) co_return Err{std::move(*connected).error()};
  std::shared_ptr<net::ControlSocket> socket = std::move(*connected).value();

  // A7.
  log::info(kConnectionTarget, "connected (mTLS)", {{"worker_id", identity.meta.worker_id}});

  SessionSetup setup;
  setup.worker_id = identity.meta.worker_id;
  setup.config = config;
  setup.gpu = std::move(gpu);
  setup.keepalive = keepalive;
  setup.register_node = [url](const ModuleContext& ctx, const SessionPreparation& prep) {
    return queue_registration(ctx, prep, url);
  };
  setup.build_registry = [](const SessionPreparation&) { return build_module_registry(); };
  co_return co_await run_session(std::move(socket), std::move(setup));
}

}  // namespace gpuz
