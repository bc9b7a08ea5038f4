#include "connection.hpp"

#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/text/userinfo.hpp"
#include "base/running_tasks.hpp"
#include "base/with_task_group.hpp"
#include "connection/certificate_dates.hpp"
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

#include <system_error>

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
                                          const WorkerIdentity& id, AddressReportLimiter& address_reports) {
  if (auto r = schedule.take_redirect()) co_return *r;
  if (auto a = schedule.configured_address(config.controller_urls)) {
    // The attempt goes on with the placeholder and fails as a connection error; the
    // entry itself is named, at most once a minute.
    if (auto ep = parse_controller_endpoint(*a); !ep && address_reports.should_report(*a, Clock::now())) {
      log::warn(kConnectionTarget, kControllerAddressUnparsable, {{"entry", *a}, {"error", ep.error().message()}});
    }
    co_return controller_url_or_placeholder(*a);
  }
  if (!id.meta.controller_url.empty()) co_return controller_url_or_placeholder(id.meta.controller_url);
  if (config.discovery_enabled) {
    auto found = co_await discover_first_by_broadcast(kLinkDiscoveryWindow, config.cluster, config.discovery_port);
    if (found) co_return controller_ws_url(found->host, found->mtls_port);
  }
  co_return controller_url_or_placeholder("");
}

awaitable<std::shared_ptr<gpu::GpuBackend>> backend_of_done_startup(std::shared_ptr<gpu::GpuBackend> gpu) {
  co_return gpu;
}

// A LAN re-enrollment the controller rejected for want of a token: no further
// connection attempt in this process; the rest of the daemon keeps running.
awaitable<void> stay_stopped() {
  for (;;) co_await sleep_for(std::chrono::hours(24));
}

// The identity read again (for the next connection, or by a replacement before it
// says it is ready) could not be read or used. That it is gone altogether (its
// folder moved, its "identity.json" removed) does not make this a node to enroll:
// the node ran with it, and the error names the file as it does for a damaged one.
WorkerError identity_unusable_when_read_again(WorkerError e) {
  if (e.kind() != WorkerError::Kind::NotEnrolled) return e;
  return WorkerError::identity_store(
      fmt::format("{}: {}", kIdentityMetaFile, std::make_error_code(std::errc::no_such_file_or_directory).message()));
}

// A system error of the moment reading the identity (descriptors or memory short,
// a failed device read): an Io error, unlike a damaged file (IdentityStore).
bool identity_unread_for_now(const WorkerError& e) { return e.kind() == WorkerError::Kind::Io; }

constexpr std::string_view kIdentityNotReadForNow =
    "the node identity could not be read for now; the link tries again at its next attempt";

// A certificate out of its dates by this host's clock: the likeliest reason every
// connection fails, and the way out. Enrolling again needs the old identity moved
// aside first (the enroll command keeps a standing one).
constexpr std::string_view kCertificateExpired =
    "the client certificate has expired by this host's clock, and the controller refuses an expired certificate: "
    "if the clock is right, stop the daemon, move the identity folder aside and enroll the node again "
    "(gpu-zorvane-worker enroll --controller wss://HOST:PORT --token-stdin)";
constexpr std::string_view kCertificateNotYetValid =
    "the client certificate is not valid yet by this host's clock, and the controller refuses such a certificate: "
    "set the clock right; if it is right, stop the daemon, move the identity folder aside and enroll the node again "
    "(gpu-zorvane-worker enroll --controller wss://HOST:PORT --token-stdin)";

// Said once for each lapse the watch reports; the link keeps trying.
void warn_certificate_dates(const std::filesystem::path& dir, const CertificateDateFinding& f) {
  log::warn(kConnectionTarget,
            f.state == CertificateDateState::Expired ? kCertificateExpired : kCertificateNotYetValid,
            {{"file", (dir / kCertFile).string()},
             {"not_before", utc_text(f.validity.not_before)},
             {"not_after", utc_text(f.validity.not_after)},
             {"now", utc_text(static_cast<std::int64_t>(epoch_millis_now() / 1000))}});
}

// The first session's attempt, run beside the node's start-up; its result goes
// where the link's cycle picks it up once the start-up is done.
using AttemptResult = WorkerResult<ConnectionEnd>;
awaitable<void> run_first_attempt(Clock::duration connect_timeout, Clock::duration keepalive, std::string url,
                                  std::shared_ptr<const WorkerIdentity> identity, WorkerConfig config,
                                  GpuOnceStarted gpu, std::shared_ptr<TaskGroup> lingering,
                                  std::shared_ptr<std::optional<AttemptResult>> out) {
  auto result = co_await serve_controller_connection(connect_timeout, keepalive, std::move(url), *identity, config,
                                                     std::move(gpu), std::move(lingering));
  out->emplace(std::move(result));
}

// The connect, session and reconnect cycle; returns only on an identity that can
// no longer be read. `first_identity`, when given, is the identity just read: the
// first attempt goes by it and opens its connection before the start-up is done.
awaitable<WorkerError> run_link_cycles(const WorkerConfig& config, GpuOnceStarted gpu_started,
                                       std::optional<WorkerIdentity> first_identity, LinkTimings timings,
                                       std::shared_ptr<TaskGroup> lingering) {
  const auto dir = config.paths.identity_dir;
  ReconnectSchedule schedule;
  AddressReportLimiter address_reports;
  CertificateDateWatch certificate_dates;
  // A replacement that has not taken over yet keeps its order: its start-up, then its
  // own gateway, then the controller.
  const bool replacement = handover::read_handover_env() && !handover::handover_finished();
  struct FirstAttempt {
    std::shared_ptr<const WorkerIdentity> identity;
    std::string url;
    TaskHandle task;
    std::shared_ptr<std::optional<AttemptResult>> result;
  };
  std::optional<FirstAttempt> early;
  if (first_identity && !replacement) {
    FirstAttempt a;
    a.identity = std::make_shared<const WorkerIdentity>(std::move(*first_identity));
    a.url = co_await choose_session_url(schedule, config, *a.identity, address_reports);
    a.result = std::make_shared<std::optional<AttemptResult>>();
    log::info(kConnectionTarget, "connecting", {{"url", hide_userinfo(a.url)}});
    a.task = lingering->spawn("controller-first-attempt",
                              run_first_attempt(timings.connect_timeout, timings.keepalive, a.url, a.identity, config,
                                                gpu_started, lingering, a.result));
    early = std::move(a);
  }
  // The listeners and the renewal watchdog serve and rewrite what the start-up
  // settles: they start once it is done.
  std::shared_ptr<gpu::GpuBackend> gpu = co_await gpu_started();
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
  // record, once its own gateway serves, and only while its identity can still be
  // used: one that could never reach the controller must not take the node. It ends
  // instead, and the old generation, seeing it gone, keeps the node.
  if (replacement) {
    auto usable = co_await blocking([&] { return load_usable_worker_identity(dir); });
    if (!usable) co_return identity_unusable_when_read_again(std::move(usable).error());
    if (auto failed = co_await await_replacement_readiness()) co_return std::move(*failed);
  }
  SelfHealHooks self_heal = node_self_heal_hooks(dir, lingering, timings.sleep);
  self_heal.yield = [&model_transfer_listener, &start_transfer_listener] {
    return yield_to_replacement(model_transfer_listener, start_transfer_listener);
  };
  GpuOnceStarted already_started = [gpu] { return backend_of_done_startup(gpu); };
  for (;;) {
    std::optional<WorkerIdentity> identity;
    std::string url;
    WorkerResult<ConnectionEnd> result = Err{WorkerError::io("the controller session task failed")};
    if (early) {
      identity = *early->identity;
      url = std::move(early->url);
      co_await early->task.join();
      if (*early->result) result = std::move(**early->result);
      early.reset();
    } else {
      auto loaded = co_await blocking([&] { return load_usable_worker_identity(dir); });
      if (!loaded && identity_unread_for_now(loaded.error())) {
        // Descriptors or memory short, a failed read of the device: nothing is
        // wrong with the identity, which is read again at the next attempt.
        log::warn(kConnectionTarget, kIdentityNotReadForNow,
                  {{"path", dir.string()}, {"error", loaded.error().message()}});
        Millis wait = schedule.begin_wait(std::nullopt, config.controller_urls.size(), epoch_millis_now());
        co_await timings.sleep(wait);
        continue;
      }
      if (!loaded) co_return identity_unusable_when_read_again(std::move(loaded).error());
      identity = std::move(loaded).value();
      url = co_await choose_session_url(schedule, config, *identity, address_reports);
      log::info(kConnectionTarget, "connecting", {{"url", hide_userinfo(url)}});
      result = co_await serve_controller_connection(timings.connect_timeout, timings.keepalive, url, *identity,
                                                    config, already_started, lingering);
    }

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
    // The installation id that cannot be taken (no regular file, no UUID) is the
    // node's own file to repair, as a damaged identity file is: retrying changes
    // nothing.
    if (!result && result.error().kind() == WorkerError::Kind::IdentityStore) co_return std::move(result).error();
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
      const auto now = static_cast<std::int64_t>(epoch_millis_now() / 1000);
      if (auto lapse = certificate_dates.after_failed_attempt(identity->cert_pem, now)) {
        warn_certificate_dates(dir, *lapse);
      }
    } else {
      certificate_dates.after_session();
      const ConnectionEnd& end = *result;
      if (const auto* r = std::get_if<ConnectionEnd::Redirect>(&end.reason)) {
        log::info(kConnectionTarget, "following leader redirect", {{"url", hide_userinfo(r->url)}});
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
  if (auto first = co_await blocking([&] { return load_usable_worker_identity(dir); }); !first)
    co_return std::move(first).error();
  GpuOnceStarted started = [gpu = std::move(gpu)] { return backend_of_done_startup(gpu); };
  // The link owns the renewal watchdog and the module shutdowns its sessions left
  // behind; all of them stop before the link ends, however it ends.
  auto owned = std::make_shared<TaskGroup>();
  name_task_group(*owned, "controller link");
  co_return co_await with_task_group(*owned,
                                     run_link_cycles(config, std::move(started), std::nullopt, timings, owned));
}

awaitable<WorkerError> run_controller_link_beside_startup(WorkerConfig config, GpuOnceStarted gpu,
                                                          WorkerIdentity identity, LinkTimings timings) {
  auto owned = std::make_shared<TaskGroup>();
  name_task_group(*owned, "controller link");
  co_return co_await with_task_group(
      *owned, run_link_cycles(config, std::move(gpu), std::move(identity), std::move(timings), owned));
}

}  // namespace gpuz
