/*
 * Replaces an identity that no longer works, first with the token from the self-enroll file and
 * then, for a dead CA, through a directed LAN discovery and tokenless enrollment. Both ways refuse
 * to go on with the dead pin, since an exchange pinned to it would fail like the session did.
 * Health mode is switched on when an attempt begins and off only after a new identity is
 * persisted, so a failed attempt leaves it on. The result tells the caller whether to reconnect,
 * back off or stop.
 */
#include "enroll/reenroll.hpp"

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/text/utf8.hpp"
#include "discovery.hpp"
#include "enroll.hpp"
#include "enroll/token_file.hpp"
#include "health.hpp"
#include "enroll/lan_enroll.hpp"
#include "enroll/startup_enroll.hpp"
#include "tls.hpp"

namespace gpuz {

namespace {

constexpr std::string_view kReenrollLog = "gpu_zorvane_worker::connection";

awaitable<bool> local_reenroll_impl(WorkerConfig config, std::string controller_url,
                                    std::optional<std::string> dead_pin) {
  // Without a configured file this way does not exist, and health mode is left as it was.
  if (!config.self_enroll_file) co_return false;
  const std::filesystem::path path = *config.self_enroll_file;
  set_health_mode(true);
  auto text = co_await blocking([&] { return read_token_file(path); });
  // Covers two failures, a file that could not be read and one whose bytes are not UTF-8; the
  // second has no system error, so it gets a text of its own.
  if (!text || !is_valid_utf8(*text)) {
    std::string error = text ? std::string("stream did not contain valid UTF-8") : text.error().message;
    log::warn(kReenrollLog, "cannot read local enrollment file", {{"path", path.string()}, {"error", error}});
    co_return false;
  }
  // The token parser does not trim, so a line break at the end of the file would otherwise make
  // the token the wrong length.
  const std::string token(trim_unicode_space(*text));
  if (token.empty()) {
    log::warn(kReenrollLog, "local enrollment file is empty", {{"path", path.string()}});
    co_return false;
  }
  // Without a dead pin this comparison is skipped and the token is tried as it is.
  if (dead_pin) {
    // A token that does not parse is not judged here; the enrollment reports it.
    auto parsed = parse_enrollment_token(token);
    if (parsed && parsed->ca_pin == *dead_pin) {
      log::info(kReenrollLog,
                "the published local token still carries the dead CA pin \u2014 waiting for the controller to "
                "republish it",
                {{"path", path.string()}});
      co_return false;
    }
  }
  log::info(kReenrollLog, "trying controller-managed local re-enrollment", {{"path", path.string()}});
  auto enrolled = co_await enroll_with_token(config.paths, controller_url, token);
  if (!enrolled) {
    // Any enrollment error gives false, not a final stop. The file is read afresh on the next
    // call, so a token republished in the meantime is picked up.
    log::warn(kReenrollLog, "local re-enrollment is not ready; retrying after backoff",
              {{"error", enrolled.error().message()}});
    co_return false;
  }
  set_health_mode(false);
  log::info(kReenrollLog, "local worker re-enrolled; reconnecting with the replacement certificate");
  co_return true;
}

awaitable<DeadCaRecovery> lan_recovery(const WorkerConfig& config, const std::string& session_url,
                                       const std::string& dead_pin, gpu::SharedGpuBackend gpu) {
  set_health_mode(true);
  // Only the session's own address is asked, so the search is for the controller this node already
  // belonged to.
  std::vector<std::string> target{session_url};
  auto found = co_await discover_controllers(kReenrollDiscoveryWindow, config.cluster, target, config.discovery_port);
  if (!found) {
    log::info(kReenrollLog, "no directed LAN discovery response from the controller; keeping the existing identity");
    co_return DeadCaRecovery::Kept;
  }
  if (found->spki_pin == dead_pin) {
    log::info(kReenrollLog, "the discovery response still names the dead CA pin; keeping the existing identity",
              {{"host", found->host}});
    co_return DeadCaRecovery::Kept;
  }
  // The enrollment would refuse this mode as well; testing it here spares gathering the metadata
  // and logs it as a plain condition.
  if (found->enrollment_mode == EnrollmentMode::Disabled) {
    log::info(kReenrollLog, "controller found, but LAN re-enrollment is disabled", {{"host", found->host}});
    co_return DeadCaRecovery::Kept;
  }
  log::info(kReenrollLog, "trying LAN re-enrollment after controller CA replacement",
            {{"host", found->host}, {"mode", enrollment_mode_debug(found->enrollment_mode)}});
  const LanEnrollmentMetadata metadata = co_await gather_lan_enrollment_metadata(config, std::move(gpu));
  // Uses the default back-off and sets no deadline, so this can wait for as long as the controller
  // reports the request as pending or approved.
  auto enrolled = co_await enroll_via_lan_discovery(config.paths, *found, config.cluster, metadata);
  if (enrolled) {
    set_health_mode(false);
    log::info(kReenrollLog, "LAN re-enrollment persisted; reconnecting with the replacement CA");
    co_return DeadCaRecovery::Reenrolled;
  }
  const WorkerError& error = enrolled.error();
  // Comes from a blocked source address or a rejected claim. Every other error, an expired request
  // or a network failure included, keeps the old identity and allows another attempt.
  if (error.kind() == WorkerError::Kind::TokenlessRefused) {
    set_health_explicit_token_required();
    log::warn(kReenrollLog, "LAN re-enrollment requires an explicit token", {{"reason", error.detail()}});
    log::error(kReenrollLog, "LAN re-enrollment was rejected \u2014 a fresh explicit enrollment token is required");
    co_return DeadCaRecovery::Stopped;
  }
  log::warn(kReenrollLog, "LAN re-enrollment is not ready; keeping the existing identity", {{"error", error.message()}});
  co_return DeadCaRecovery::Kept;
}

awaitable<DeadCaRecovery> recover_impl(WorkerConfig config, std::string session_url, std::string dead_pin,
                                       gpu::SharedGpuBackend gpu, std::string error_text) {
  log::warn(kReenrollLog, "the controller does not present the pinned CA \u2014 this identity's trust anchor is dead",
            {{"error", error_text}});
  // The configuration, address and pin are passed as copies because the LAN recovery below still
  // needs them.
  if (co_await local_reenroll_after_ca_replacement(config, session_url, dead_pin)) {
    co_return DeadCaRecovery::Reenrolled;
  }
  auto outcome = co_await lan_recovery(config, session_url, dead_pin, std::move(gpu));
  // With a self-enroll file the controller may still publish a new token there, so the call for
  // manual action is logged only when no such file is configured.
  if (outcome == DeadCaRecovery::Kept && !config.self_enroll_file) {
    log::error(kReenrollLog,
               "the controller replaced its worker CA, but LAN automatic/approval recovery is unavailable \u2014 "
               "generate a fresh token (Nodes & GPU \u2192 Add nodes) and run 'sudo gpuz install --mode worker "
               "--controller <url> --enroll-token <token>'");
  }
  co_return outcome;
}

}  // namespace

awaitable<bool> local_reenroll_after_ca_replacement(WorkerConfig config, std::string controller_url,
                                                    std::optional<std::string> dead_pin) {
  return local_reenroll_impl(std::move(config), std::move(controller_url), std::move(dead_pin));
}

// The kind alone is not enough, since other TLS failures share it; the pin text in the detail
// tells them apart.
bool is_dead_ca_error(const WorkerError& error) {
  return error.kind() == WorkerError::Kind::Tls && error.detail().find(kPinNotFoundText) != std::string::npos;
}

// Prefers the certificate because renewal derives its pin from the same CA PEM; the recorded pin
// serves only when no pin can be computed from it.
std::string dead_ca_pin(const WorkerIdentity& identity) {
  if (auto pin = spki_pin_of_first_certificate(identity.ca_pem)) return *pin;
  return identity.meta.spki_pin;
}

awaitable<DeadCaRecovery> recover_from_dead_ca(WorkerConfig config, std::string session_url, std::string dead_pin,
                                               gpu::SharedGpuBackend gpu, std::string error_text) {
  return recover_impl(std::move(config), std::move(session_url), std::move(dead_pin), std::move(gpu),
                      std::move(error_text));
}

}  // namespace gpuz
