#include "connection.hpp"

#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/with_task_group.hpp"
#include "connection/connection_end.hpp"
#include "connection/handover_steps.hpp"
#include "discovery/controller_endpoint.hpp"
#include "discovery.hpp"
#include "gateway.hpp"
#include "handover/env.hpp"
#include "health.hpp"
#include "identity.hpp"
#include "module/outbound.hpp"
#include "connection/reconnect.hpp"
#include "connection/self_heal.hpp"
#include "enroll/reenroll.hpp"
#include "enroll/renewal.hpp"
#include "connection/session.hpp"
#include "tls.hpp"

namespace gpuz {

namespace {

constexpr std::string_view kRefusedWithoutSelfEnroll =
    "this node was removed or its certificate revoked \u2014 re-enroll with a fresh token (on the controller: Nodes & "
    "GPU \u2192 Add nodes; on this host: wipe the identity dir then 'sudo gpuz install --mode worker --controller "
    "<url> --enroll-token <token>'). Backing off 30s.";

constexpr auto kLinkDiscoveryWindow = std::chrono::seconds(10);

// The session URL of the next attempt. Without any address to go by, one LAN
// discovery pass looks for a controller of the cluster.
awaitable<std::string> choose_session_url(ReconnectSchedule& schedule, const WorkerConfig& config,
                                          const WorkerIdentity& id) {
  if (auto r = schedule.take_redirect()) co_return *r;
  if (auto a = schedule.configured_address(config.controller_urls)) co_return controller_url_or_placeholder(*a);
  if (!id.meta.controller_url.empty()) co_return controller_url_or_placeholder(id.meta.controller_url);
  if (config.discovery_enabled) {
    auto found = co_await discover_first_by_broadcast(kLinkDiscoveryWindow, config.cluster, config.discovery_port);
    if (found) co_return controller_ws_url(found->host, found->mtls_port);
  }
  co_return controller_url_or_placeholder("");
}

// A LAN re-enrollment the controller rejected for want of a token: no further
// connection attempt in this process; the rest of the daemon keeps running.
awaitable<void> stay_stopped() {
  for (;;) co_await sleep_for(std::chrono::hours(24));
}

// The connect, session and reconnect cycle; returns only on an identity that can
// no longer be read.
awaitable<WorkerError> run_link_cycles(const WorkerConfig& config, std::shared_ptr<gpu::GpuBackend> gpu,
                                       LinkTimings timings, std::shared_ptr<TaskGroup> lingering) {
  const auto dir = config.paths.identity_dir;
  lingering->spawn("cert-renewal-watchdog", run_cert_renewal_watchdog(dir));
  // The model-transfer listener's connections run in the link's group too: a
  // stopped listener frees its port while the transfers it admitted finish. Its
  // handle is kept so that a handover can stop it and a given-up one start it anew.
  gateway::ModelTransferListenerOptions transfer;
  transfer.identity_dir = dir;
  transfer.manifest_path = config.paths.manifest_path;
  transfer.connections = lingering;
  auto start_transfer_listener = [lingering, transfer] {
    return lingering->spawn("model-transfer-listener", gateway::run_model_transfer_listener(transfer));
  };
  TaskHandle model_transfer_listener = start_transfer_listener();
  // The data gateway lives as long as the process: a handover drains it rather
  // than stopping it.
  gateway::DataGatewayOptions data_gateway;
  data_gateway.identity_dir = dir;
  data_gateway.manifest_path = config.paths.manifest_path;
  data_gateway.connections = lingering;
  lingering->spawn("data-gateway", gateway::run_data_gateway(std::move(data_gateway)));
  // A replacement that has not taken over yet tells the old generation, through the
  // record, once its own gateway serves.
  if (handover::read_handover_env() && !handover::handover_finished()) {
    if (auto failed = co_await await_replacement_readiness()) co_return std::move(*failed);
  }
  ReconnectSchedule schedule;
  SelfHealHooks self_heal = node_self_heal_hooks(dir, lingering, timings.sleep);
  self_heal.yield = [&model_transfer_listener, &start_transfer_listener] {
    return yield_to_replacement(model_transfer_listener, start_transfer_listener);
  };
  for (;;) {
    auto identity = co_await blocking([&] { return load_worker_identity(dir); });
    if (!identity) co_return std::move(identity).error();
    std::string url = co_await choose_session_url(schedule, config, *identity);
    log::info(kConnectionTarget, "connecting", {{"url", url}});
    auto result = co_await serve_controller_connection(timings.connect_timeout, timings.keepalive, url, *identity,
                                                       config, gpu, lingering);

    // An aborted replacement never connects again: it hands its streams back and
    // ends once the old generation settled the abort.
    if (handover::handover_abort_requested()) {
      if (auto failed = co_await finish_replacement_abort()) co_return std::move(*failed);
      exit_aborted_replacement();
    }
    // During this generation's handover the session's end is not acted on: the
    // node belongs to the replacement until the handover is over.
    if (handover::handover_active()) {
      co_await yield_to_replacement(model_transfer_listener, start_transfer_listener);
      schedule.reset_delay();
      continue;
    }
    std::optional<Millis> base;
    if (!result && is_dead_ca_error(result.error())) {
      auto outcome = co_await recover_from_dead_ca(config, url, dead_ca_pin(*identity), gpu, result.error().message());
      if (outcome == DeadCaRecovery::Stopped) co_await stay_stopped();
      if (outcome == DeadCaRecovery::Reenrolled) {
        schedule.reset_delay();
        continue;
      }
      base = std::chrono::duration_cast<Millis>(std::chrono::seconds(30));
    } else if (!result) {
      log::warn(kConnectionTarget, "connection error", {{"error", result.error().message()}});
    } else {
      const ConnectionEnd& end = *result;
      if (const auto* r = std::get_if<ConnectionEnd::Redirect>(&end.reason)) {
        log::info(kConnectionTarget, "following leader redirect", {{"url", r->url}});
        schedule.set_redirect(r->url);
        co_await timings.sleep(kRedirectDelay);
        continue;
      }
      if (std::holds_alternative<ConnectionEnd::Rejected>(end.reason)) {
        log::warn(kConnectionTarget, "registration rejected \u2014 backing off 30s");
      } else if (const auto* r = std::get_if<ConnectionEnd::Refused>(&end.reason)) {
        log::warn(kConnectionTarget, "controller refused the connection", {{"reason", r->reason}});
        if (co_await local_reenroll_after_ca_replacement(config, url, std::nullopt)) {
          schedule.reset_delay();
          continue;
        }
        if (!config.self_enroll_file) {
          log::error(kConnectionTarget, kRefusedWithoutSelfEnroll);
        } else {
          log::warn(kConnectionTarget, "waiting for the controller-managed local enrollment token; backing off 30s");
        }
      } else if (const auto* m = std::get_if<ConnectionEnd::ProtocolMismatch>(&end.reason)) {
        if (co_await handle_protocol_mismatch(*m, url, self_heal)) {
          schedule.reset_delay();
          continue;
        }
      }
      auto d = reconnect_delay_for(end);
      if (d) base = std::chrono::duration_cast<Millis>(*d);
    }
    Millis wait = schedule.begin_wait(base, config.controller_urls.size(), epoch_millis_now());
    co_await timings.sleep(wait);
  }
}

}  // namespace

awaitable<WorkerError> run_controller_link(WorkerConfig config, std::shared_ptr<gpu::GpuBackend> gpu,
                                           LinkTimings timings) {
  const auto dir = config.paths.identity_dir;
  // Identity files are read on the blocking pool, like every other file.
  if (auto first = co_await blocking([&] { return load_worker_identity(dir); }); !first)
    co_return std::move(first).error();
  // The link owns the renewal watchdog and the module shutdowns its sessions left
  // behind; all of them stop before the link ends, however it ends.
  auto owned = std::make_shared<TaskGroup>();
  co_return co_await with_task_group(*owned, run_link_cycles(config, std::move(gpu), timings, owned));
}

}  // namespace gpuz
