#include "gateway.hpp"

#include "base/descriptors.hpp"
#include "base/io_shards.hpp"
#include "base/log.hpp"
#include "base/repeated_failure.hpp"
#include "base/with_task_group.hpp"
#include "gateway/settings.hpp"
#include "gateway/credential_notifiers.hpp"
#include "gateway/listener_state.hpp"
#include "gateway/serve.hpp"
#include "gateway/gateway_credentials.hpp"
#include "gateway/tls_connection.hpp"
#include "config.hpp"
#include "net/server/tls_serve.hpp"
#include "tls.hpp"
#include "identity.hpp"
#include "net/server/http_serve.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include <malloc.h>

namespace gpuz::gateway {

namespace {

constexpr std::string_view kListenerTarget = "gpu_zorvane_worker::gateway";
constexpr int kListenBacklog = 128;
// While accepts fail (descriptors run out, say), or while the process is near its
// descriptor limit, the loop pauses, from 50 ms doubling to 1 s, instead of
// spinning a scheduler thread; either is logged, the same again at most once a
// minute.
constexpr auto kFirstAcceptPause = std::chrono::milliseconds(50);
constexpr auto kLongestAcceptPause = std::chrono::seconds(1);
// A flood leaves the allocator holding the memory of every connection it had at
// once: once the connection tasks are down to a quarter of a peak of at least
// this many, the free memory goes back to the system (at most once a second).
constexpr std::uint64_t kFloodConnectionTasks = 128;
constexpr auto kLeastTrimInterval = std::chrono::seconds(1);

// The connection tasks of both listeners, for the memory a flood leaves behind.
class ConnectionTaskMemory {
 public:
  void started() {
    std::lock_guard lk(m_);
    ++alive_;
    peak_ = std::max(peak_, alive_);
  }
  void ended() {
    std::lock_guard lk(m_);
    --alive_;
    if (peak_ < kFloodConnectionTasks || alive_ > peak_ / 4) return;
    const auto now = Clock::now();
    if (trimmed_ && now - *trimmed_ < kLeastTrimInterval) return;
    trimmed_ = now;
    peak_ = alive_;
    // Off the connection's loop: a trim walks the whole heap.
    struct Trim final : detail::BlockingJob {
      void run() override { ::malloc_trim(0); }
    };
    detail::submit_blocking(std::make_unique<Trim>());
  }

 private:
  std::mutex m_;
  std::uint64_t alive_ = 0;
  std::uint64_t peak_ = 0;
  std::optional<Clock::time_point> trimmed_;
};

ConnectionTaskMemory& connection_task_memory() {
  static auto* memory = new ConnectionTaskMemory();
  return *memory;
}

// The connection tasks one listener start spawned that have not ended yet (those
// admission ended to make room among them, until they unwound); the accept loop
// hears of each end.
struct ConnectionTasks {
  std::atomic<std::uint64_t> alive{0};
  Signal ended;
};

// Held by a connection's task up to its last step, after its socket closed.
class ConnectionTaskEnd {
 public:
  explicit ConnectionTaskEnd(std::shared_ptr<ConnectionTasks> tasks) : tasks_(std::move(tasks)) {}
  ConnectionTaskEnd(const ConnectionTaskEnd&) = delete;
  ConnectionTaskEnd& operator=(const ConnectionTaskEnd&) = delete;
  ~ConnectionTaskEnd() {
    tasks_->alive.fetch_sub(1);
    tasks_->ended.raise();
    connection_task_memory().ended();
  }

 private:
  std::shared_ptr<ConnectionTasks> tasks_;
};

// `serve`, counted among the start's connection tasks until it has ended: its
// frame, socket and permit gone.
awaitable<void> counted_connection(std::shared_ptr<ConnectionTasks> tasks, awaitable<void> serve) {
  const ConnectionTaskEnd end(std::move(tasks));
  co_await std::move(serve);
}

// Admits each accepted connection under the listener's limit and hands it, with
// its permit, to `serve`, which gives back the task that serves it: admission may
// end that task to make room. A refused connection is closed unanswered.
//
// What the listener holds stays bounded by its places: no connection is taken
// while more than its places' worth of connections ended to make room (or ended
// otherwise) are still unwinding, nor while the process is near its descriptor
// limit (a reserve stays free for the controller link, the identity, the engine
// and the logs). Meanwhile new connections wait in the kernel's backlog.
template <class Serve>
awaitable<void> accept_admitted_connections(net::TcpServerListener& listener, ListenerAdmission admission,
                                            std::string_view listener_name, Serve serve) {
  Clock::duration pause = kFirstAcceptPause;
  auto tasks = std::make_shared<ConnectionTasks>();
  auto& reserve = listener_descriptor_reserve();
  RepeatedFailureLog accept_failures;
  RepeatedFailureLog reserve_short;
  for (;;) {
    while (tasks->alive.load() > admission.counters->active_connections.load() + admission.max_connections)
      co_await tasks->ended.wait();
    // The reserve is looked at once a connection waits, before it is taken: one
    // that may not be taken stays in the backlog.
    co_await listener.until_connection_waits();
    if (!reserve.room()) {
      if (auto held_back = reserve_short.failed("reserve")) {
        log::warn(kListenerTarget, "listener paused: the process is near its limit of open descriptors",
                  {{"listener", listener_name},
                   {"limit", descriptor_soft_limit().value_or(0)},
                   {"open", open_descriptor_count().value_or(0)},
                   {"paused_since_last_line", *held_back}});
      }
      co_await sleep_for(pause);
      pause = std::min<Clock::duration>(pause * 2, kLongestAcceptPause);
      continue;
    }
    auto accepted = co_await listener.accept();
    if (!accepted) {
      if (auto failed = accept_failures.failed(accepted.error().message())) {
        log::warn(kListenerTarget, "listener could not accept a connection",
                  {{"listener", listener_name},
                   {"error", accepted.error().message()},
                   {"failed_since_last_line", *failed}});
      }
      co_await sleep_for(pause);
      pause = std::min<Clock::duration>(pause * 2, kLongestAcceptPause);
      continue;
    }
    reserve.took();
    pause = kFirstAcceptPause;
    auto permit = admit_connection(admission, listener_name, peer_address(accepted->native_handle()));
    if (!permit) {
      accepted->close();
      continue;
    }
    tasks->alive.fetch_add(1);
    connection_task_memory().started();
    auto counted = [&tasks](awaitable<void> body) { return counted_connection(tasks, std::move(body)); };
    auto task = permit->task();
    task.is(serve(std::move(*accepted), std::move(*permit), counted));
  }
}

awaitable<void> accept_model_transfer_connections(net::TcpServerListener& listener, ListenerAdmission admission,
                                                  std::shared_ptr<ModelTransferContext> ctx,
                                                  std::shared_ptr<TaskGroup> connections, PlainServeLimits limits) {
  return accept_admitted_connections(
      listener, std::move(admission), "model_transfer",
      [ctx = std::move(ctx), connections = std::move(connections), limits](auto connection, auto permit,
                                                                          auto counted) {
        if (auto e = set_socket_traffic_class(connection.native_handle(), true))
          log::debug(kListenerTarget, "could not apply model-transfer socket priority", {{"error", e->message()}});
        // Each connection keeps to one loop of its own, so that a body's sends and
        // its waits for room never hop between scheduler threads.
        return connections->spawn_on(
            next_io_shard(), "model-transfer-connection",
            counted(serve_plain_connection(std::move(connection), std::move(permit), limits, ctx)));
      });
}

// The listener start once bound: its watcher lives as long as this start does.
awaitable<void> serve_model_transfer_start(net::TcpServerListener listener, ModelTransferListenerOptions opts,
                                           std::shared_ptr<TextCell> token, std::shared_ptr<TextCell> node) {
  TaskGroup own;
  Signal& wake = opts.credentials_wake ? *opts.credentials_wake : model_transfer_credentials_notifier();
  own.spawn("model-transfer-credentials",
            watch_model_transfer_credentials(opts.identity_dir, token, node, wake, opts.watch_interval));
  auto admission = admission_for(model_transfer_shared(), model_transfer_max_connections());
  admission.header_read_timeout = opts.limits.header_read_timeout;
  auto ctx = std::make_shared<ModelTransferContext>(opts.manifest_path, token, node, opts.clock,
                                                    opts.allowance ? opts.allowance : process_transfer_allowance());
  co_await with_task_group(own, accept_model_transfer_connections(listener, std::move(admission), std::move(ctx),
                                                                  opts.connections, opts.limits));
}

// A listener's start that failed again, logged as `failures` lets it: the first,
// one with a new error, or the same once per window with how many failed since.
void log_failed_start(RepeatedFailureLog& failures, std::string_view message, std::uint16_t port,
                      const std::string& error) {
  auto failed = failures.failed(error);
  if (!failed) return;
  if (*failed > 1) {
    log::error(kListenerTarget, message, {{"port", port}, {"error", error}, {"failed_since_last_line", *failed}});
  } else {
    log::error(kListenerTarget, message, {{"port", port}, {"error", error}});
  }
}

}  // namespace

awaitable<void> run_model_transfer_listener(ModelTransferListenerOptions opts) {
  const std::uint16_t port = opts.port ? opts.port() : configured_model_transfer_port();
  const auto dir = opts.identity_dir;
  RepeatedFailureLog failures(opts.failure_log);
  set_model_transfer_listener_state(kListenerWaitingForCredentials, port, std::nullopt, std::nullopt);
  for (;;) {
    auto token = co_await blocking([&] { return read_model_transfer_token(dir); });
    while (!token) {
      set_model_transfer_listener_state(kListenerWaitingForCredentials, port, std::nullopt, std::nullopt);
      co_await sleep_for(opts.token_poll);
      token = co_await blocking([&] { return read_model_transfer_token(dir); });
    }
    set_model_transfer_listener_state(kListenerStarting, port, std::nullopt, std::nullopt);

    auto identity = co_await blocking([&] { return load_worker_identity(dir); });
    if (!identity) {
      const std::string error = identity.error().message();
      set_model_transfer_listener_state(kListenerStarting, port, std::nullopt,
                                        fmt::format("worker identity unavailable: {}", error));
      log_failed_start(failures, "model transfer identity unavailable", port, error);
      co_await sleep_for(opts.identity_retry);
      continue;
    }

    auto bound = net::TcpServerListener::bind_any_v4(port, kListenBacklog);
    if (!bound) {
      const std::string error = bound.error().message();
      set_model_transfer_listener_state(kListenerBindFailed, port, std::nullopt,
                                        fmt::format("bind 0.0.0.0:{}: {}", port, error));
      log_failed_start(failures, "model transfer listener bind failed \u2014 retrying in 5s", port, error);
      co_await sleep_for(opts.bind_retry);
      continue;
    }

    auto token_cell = std::make_shared<TextCell>(std::move(*token));
    auto node_cell = std::make_shared<TextCell>(identity->meta.worker_id);
    set_model_transfer_listener_state(kListenerReady, port, port, std::nullopt);
    if (const std::uint64_t failed = failures.succeeded()) {
      log::info(kListenerTarget, "model transfer listener listening on http://0.0.0.0",
                {{"port", port}, {"failed_attempts", failed}});
    } else {
      log::info(kListenerTarget, "model transfer listener listening on http://0.0.0.0", {{"port", port}});
    }
    co_await serve_model_transfer_start(std::move(*bound), std::move(opts), std::move(token_cell),
                                        std::move(node_cell));
    co_return;  // the accept loop never ends by itself
  }
}

namespace {

awaitable<void> accept_gateway_connections(net::TcpServerListener& listener, ListenerAdmission admission,
                                           net::TlsContextPtr tls, std::shared_ptr<const GatewayContext> ctx,
                                           std::shared_ptr<TaskGroup> connections, TlsServeLimits limits) {
  return accept_admitted_connections(
      listener, std::move(admission), "data_gateway",
      [tls = std::move(tls), ctx = std::move(ctx), connections = std::move(connections), limits](
          auto connection, auto permit, auto counted) {
        // Each connection keeps to one loop of its own: a relayed request is a
        // handful of short reads and writes, and handing each of them between
        // scheduler threads cost more than the work itself.
        return connections->spawn_on(
            next_io_shard(), "data-gateway-connection",
            counted(serve_tls_connection(std::move(connection), limits, std::move(permit), tls, ctx)));
      });
}

// One gateway start: every step up to the accept loop, then the loop itself. The
// result is the error of the step that failed; a start that got its loop running
// never returns.
awaitable<std::string> start_data_gateway(const DataGatewayOptions& opts, std::uint16_t port,
                                          RepeatedFailureLog& failures) {
  const auto& dir = opts.identity_dir;
  auto identity = co_await blocking([&] { return read_data_gateway_identity(dir); });
  if (!identity) co_return std::string("no data-gateway identity on disk");
  auto leaf = co_await blocking([&] { return build_gateway_leaf(identity->cert_pem, identity->key_pem); });
  if (!leaf) co_return leaf.error().message();
  GatewayCredentialCells cells;
  cells.leaf = std::make_shared<ReloadingResolver>(std::move(leaf).value());
  cells.data_token = std::make_shared<TextCell>(identity->data_token);
  cells.metrics_scrape_token = std::make_shared<OptionalTextCell>(identity->metrics_scrape_token);
  auto worker = co_await blocking([&] { return load_worker_identity(dir); });
  if (!worker) co_return fmt::format("load worker identity: {}", worker.error().message());
  cells.source_node_id = std::make_shared<TextCell>(worker->meta.worker_id);
  auto inner = co_await blocking([&] { return build_worker_ca_verifier(worker->ca_pem); });
  if (!inner) co_return inner.error().message();
  cells.verifier = std::make_shared<ReloadingClientVerifier>(std::move(inner).value());

  auto tls = net::make_tls_server_context();
  if (!tls) co_return WorkerError::tls(tls.error()).message();
  cells.verifier->install(**tls);
  cells.leaf->install(**tls);
  net::offer_http1_only(**tls);

  auto bound = net::TcpServerListener::bind_any_v4(port, kListenBacklog);
  if (!bound) co_return fmt::format("bind 0.0.0.0:{}: {}", port, bound.error().message());
  auto held = bound->bound_port();
  if (!held) co_return fmt::format("inspect bound data gateway address: {}", held.error().message());

  set_bound_gateway_port(*held);
  struct BoundPortReset {
    ~BoundPortReset() { set_bound_gateway_port(0); }
  } reset_on_exit;
  TaskGroup own;
  Signal& wake = opts.credentials_wake ? *opts.credentials_wake : gateway_credentials_notifier();
  own.spawn("data-gateway-credentials",
            reload_gateway_credentials(dir, {identity->cert_pem, worker->ca_pem}, cells, wake, opts.reload_interval));
  if (const std::uint64_t failed = failures.succeeded()) {
    log::info(kListenerTarget, "data gateway listening on https://0.0.0.0", {{"port", *held}, {"failed_attempts", failed}});
  } else {
    log::info(kListenerTarget, "data gateway listening on https://0.0.0.0", {{"port", *held}});
  }

  auto ctx = std::make_shared<GatewayContext>(GatewayContext{opts.manifest_path, cells.data_token,
                                                             cells.metrics_scrape_token, cells.source_node_id,
                                                             net::HttpClient(relay_client_options()),
                                                             opts.engine_route});
  ctx->pacing_slot = std::make_shared<PacingSlot>(traffic::PacerClock::steady());
  ctx->registry_store = opts.registry_store;
  ctx->body_budget = opts.body_budget;
  auto admission = admission_for(data_gateway_shared(), data_gateway_max_connections());
  admission.tls_handshake_timeout = opts.limits.tls_handshake_timeout;
  admission.header_read_timeout = opts.limits.header_read_timeout;
  co_await with_task_group(own, accept_gateway_connections(*bound, std::move(admission), std::move(*tls),
                                                           std::move(ctx), opts.connections, opts.limits));
  co_return std::string("data gateway accept loop ended");
}

}  // namespace

awaitable<void> run_data_gateway(DataGatewayOptions opts) {
  if (!data_gateway_enabled()) {
    log::info(kListenerTarget, "data gateway disabled (GPUZ_DATA_GATEWAY=off)");
    co_return;
  }
  const std::uint16_t port = opts.port ? opts.port() : data_gateway_port();
  RepeatedFailureLog failures(opts.failure_log);
  for (;;) {
    while (!co_await blocking([&] { return read_data_gateway_identity(opts.identity_dir).has_value(); }))
      co_await sleep_for(opts.identity_poll);
    const std::string error = co_await start_data_gateway(opts, port, failures);
    log_failed_start(failures, "data gateway failed \u2014 restarting in 5s", port, error);
    co_await sleep_for(opts.restart_pause);
  }
}

}  // namespace gpuz::gateway
