/*
 * Loads the data gateway's files, builds the TLS objects from them and keeps a running gateway's
 * cells up to date. Each reload pass has two halves: the gateway files, acted on only when a stamp
 * moved, and then the worker identity, compared by content every time. New TLS objects are built
 * completely before they are swapped in, and the text in use is updated only after that swap. A
 * gateway identity that cannot be read ends the pass before either half.
 */
#include "gateway/gateway_credentials.hpp"

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/text/utf8.hpp"
#include "identity.hpp"

#include <array>

namespace gpuz::gateway {

namespace {

constexpr std::string_view kGatewayCredentialsTarget = "gpu_zorvane_worker::gateway";

bool credential_white(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim_credential(std::string_view s) {
  while (!s.empty() && credential_white(s.front())) s.remove_prefix(1);
  while (!s.empty() && credential_white(s.back())) s.remove_suffix(1);
  return s;
}

// A credential file as UTF-8 text; nothing when unreadable, not UTF-8 or blank.
std::optional<std::string> read_credential_text(const std::filesystem::path& file) {
  auto text = read_identity_text(file);
  // Trimming only decides whether the file is blank; the text goes back as read, and callers that
  // need a bare token trim it themselves.
  if (!text || trim_credential(*text).empty()) return std::nullopt;
  return std::move(text).value();
}

using GatewayStamps = std::array<std::optional<CredentialStamp>, 4>;

// The order of the four files is fixed because two sets are compared position by position.
GatewayStamps gateway_stamps(const std::filesystem::path& dir) {
  return {credential_stamp(dir / kDataGatewayKeyFile), credential_stamp(dir / kDataGatewayCertFile),
          credential_stamp(dir / kDataTokenFile), credential_stamp(dir / kMetricsScrapeTokenFile)};
}

bool any_stamp_differs(const GatewayStamps& a, const GatewayStamps& b) {
  // A file without a readable stamp compares as none, so one that appears or vanishes counts as a
  // change too.
  for (std::size_t i = 0; i < a.size(); ++i)
    if (stamps_differ(a[i], b[i])) return true;
  return false;
}

}  // namespace

std::optional<std::string> read_data_gateway_key(const std::filesystem::path& identity_dir) {
  return read_credential_text(identity_dir / kDataGatewayKeyFile);
}

std::optional<GatewayIdentity> read_data_gateway_identity(const std::filesystem::path& identity_dir) {
  auto key = read_data_gateway_key(identity_dir);
  if (!key) return std::nullopt;
  auto cert = read_credential_text(identity_dir / kDataGatewayCertFile);
  if (!cert) return std::nullopt;
  auto token = read_credential_text(identity_dir / kDataTokenFile);
  if (!token) return std::nullopt;
  GatewayIdentity id;
  id.key_pem = std::move(*key);
  id.cert_pem = std::move(*cert);
  id.data_token = std::string(trim_credential(*token));
  // The only optional file: without it the identity is still complete and the scrape token stays
  // none.
  if (auto scrape = read_credential_text(identity_dir / kMetricsScrapeTokenFile))
    id.metrics_scrape_token = std::string(trim_credential(*scrape));
  return id;
}

WorkerResult<std::shared_ptr<const CertifiedKey>> build_gateway_leaf(std::string_view cert_pem,
                                                                     std::string_view key_pem) {
  // These two checks come first so that a missing certificate or key is reported by name rather
  // than as a general parsing error.
  if (split_pem_certificates(cert_pem).empty()) return Err{WorkerError::tls("no server cert in PEM")};
  if (!split_pem_private_key(key_pem)) return Err{WorkerError::tls("server key not PKCS#8")};
  auto leaf = CertifiedKey::from_pem(cert_pem, key_pem);
  if (!leaf) return Err{WorkerError::tls(std::move(leaf).error())};
  return std::move(leaf).value();
}

WorkerResult<std::shared_ptr<const ClientCertVerifier>> build_worker_ca_verifier(std::string_view ca_pem) {
  auto built = CaClientCertVerifier::from_pem(ca_pem);
  if (!built) return Err{WorkerError::tls(std::move(built).error())};
  return std::shared_ptr<const ClientCertVerifier>(std::move(built).value());
}

awaitable<void> reload_gateway_credentials(std::filesystem::path identity_dir, GatewayCredentialTexts in_use,
                                           GatewayCredentialCells cells, Signal& wake, Clock::duration interval) {
  // Empty until the first successful pass, which therefore compares contents whatever the stamps
  // say and picks up files replaced between the gateway's start and that pass.
  std::optional<GatewayStamps> recorded;
  for (;;) {
    co_await with_timeout(interval, wake.wait());
    // Stamps are taken before the contents. If a file changes in between, the older stamp is
    // recorded and the next pass reads it again.
    auto stamps = co_await blocking([&] { return gateway_stamps(identity_dir); });
    auto identity = co_await blocking([&] { return read_data_gateway_identity(identity_dir); });
    // Leaving before the stamps are recorded keeps the change pending, so it is still noticed once
    // the files are complete again.
    if (!identity) continue;  // a file gone or blank: everything stays as it is

    if (!recorded || any_stamp_differs(*recorded, stamps)) {
      recorded = stamps;
      if (identity->data_token != *cells.data_token->load()) {
        cells.data_token->store(identity->data_token);
        log::info(kGatewayCredentialsTarget, "data gateway: data token rotated");
      }
      // Both sides are optional, so removing or blanking the scrape file replaces the token with
      // none, whereas a missing data token stops the pass above.
      if (identity->metrics_scrape_token != *cells.metrics_scrape_token->load()) {
        cells.metrics_scrape_token->store(identity->metrics_scrape_token);
        log::info(kGatewayCredentialsTarget, "data gateway: metrics-scrape token updated");
      }
      if (identity->cert_pem != in_use.cert_pem) {
        auto leaf = co_await blocking([&] { return build_gateway_leaf(identity->cert_pem, identity->key_pem); });
        if (leaf) {
          cells.leaf->store(std::move(leaf).value());
          // Set only after the new leaf is in its cell, so this text always describes the
          // certificate being served.
          in_use.cert_pem = identity->cert_pem;
          log::info(kGatewayCredentialsTarget, "data gateway: server leaf reloaded");
        } else {
          log::error(kGatewayCredentialsTarget, "data gateway: leaf reload failed",
                     {{"error", leaf.error().message()}});
        }
      }
    }

    // Runs even when no gateway stamp moved, because the worker identity is not covered by those
    // four stamps.
    auto worker = co_await blocking([&] { return load_worker_identity(identity_dir); });
    if (!worker) {
      log::error(kGatewayCredentialsTarget, "data gateway: worker identity reload failed",
                 {{"error", worker.error().message()}});
      continue;
    }
    // The text in use changes only on success, so a CA that fails to build is tried again, and
    // logged again, on every pass that gets this far.
    if (worker->ca_pem != in_use.ca_pem) {
      auto verifier = co_await blocking([&] { return build_worker_ca_verifier(worker->ca_pem); });
      if (verifier) {
        cells.verifier->replace(std::move(verifier).value());
        in_use.ca_pem = worker->ca_pem;
        log::info(kGatewayCredentialsTarget, "data gateway: worker client CA reloaded");
      } else {
        log::error(kGatewayCredentialsTarget, "data gateway: worker client CA reload failed",
                   {{"error", verifier.error().message()}});
      }
    }
    // Checked after the CA, whose failure does not hold back a new worker id.
    if (worker->meta.worker_id != *cells.source_node_id->load()) {
      cells.source_node_id->store(worker->meta.worker_id);
      log::info(kGatewayCredentialsTarget, "data gateway: source node identity reloaded");
    }
  }
}

}  // namespace gpuz::gateway
