// The data gateway's credentials: its TLS server leaf ("data_gateway_cert.pem"
// with "data_gateway_key.pem"), the data token and the optional metrics-scrape
// token, the worker CA that anchors client certificates and this worker's id; how
// each is built from its files, and the task that takes changed files up while the
// gateway serves.
#pragma once

#include "base/sync.hpp"
#include "error.hpp"
#include "gateway/credentials.hpp"
#include "tls.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace gpuz::gateway {

struct GatewayIdentity {
  std::string cert_pem;
  std::string key_pem;
  std::string data_token;                           // trimmed, never empty
  std::optional<std::string> metrics_scrape_token;  // trimmed; none when blank
};

// "data_gateway_key.pem" as read (not trimmed); nothing when it cannot be read, is
// not UTF-8 or holds only white space.
std::optional<std::string> read_data_gateway_key(const std::filesystem::path& identity_dir);

// The four gateway files; nothing while the key, the certificate or the data token
// is missing, unreadable or blank.
std::optional<GatewayIdentity> read_data_gateway_identity(const std::filesystem::path& identity_dir);

// The server leaf: every certificate of the chain text, leaf first, with the first
// PKCS#8 key of the key text. A key that is not the leaf's is refused, since every
// handshake would fail with it. Errors are of the TLS kind.
WorkerResult<std::shared_ptr<const CertifiedKey>> build_gateway_leaf(std::string_view cert_pem,
                                                                     std::string_view key_pem);

// The check of client certificates against the worker CA text (every certificate
// in it a trust anchor). Errors are of the TLS kind.
WorkerResult<std::shared_ptr<const ClientCertVerifier>> build_worker_ca_verifier(std::string_view ca_pem);

using OptionalTextCell = CredentialCell<std::optional<std::string>>;

// What one gateway start serves with, replaced by its reload task.
struct GatewayCredentialCells {
  std::shared_ptr<ReloadingResolver> leaf;
  std::shared_ptr<TextCell> data_token;
  std::shared_ptr<OptionalTextCell> metrics_scrape_token;
  std::shared_ptr<ReloadingClientVerifier> verifier;
  std::shared_ptr<TextCell> source_node_id;
};

// The texts in use when the reload task starts.
struct GatewayCredentialTexts {
  std::string cert_pem;
  std::string ca_pem;
};

// Rereads the gateway files every `interval` or as soon as `wake` is raised and
// replaces what changed: the tokens, the leaf (when the certificate text changed),
// the worker CA verifier and the worker id. A gateway file gone missing or blank
// changes nothing; a leaf or CA that cannot be built leaves the one in use. Runs
// until its task is stopped. Never logs a token or a key.
awaitable<void> reload_gateway_credentials(std::filesystem::path identity_dir, GatewayCredentialTexts in_use,
                                           GatewayCredentialCells cells, Signal& wake,
                                           Clock::duration interval = std::chrono::seconds(30));

}  // namespace gpuz::gateway
