// Transfer grants: the controller's signed permission for one node to fetch data
// from another, carried as a data token ("P.S": the grant's JSON in unpadded
// base64url and its HMAC-SHA256 over that text), the check a serving node runs on
// it, and the refresh of a refused grant through the controller.
#pragma once

#include "base/result.hpp"
#include "base/semaphore.hpp"
#include "base/sync.hpp"
#include "module/outbound.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace gpuz::fetch {

struct TransferGrant {
  std::string sourceNodeId;
  std::string destNodeId;
  std::string kind;
  std::optional<std::string> hfRepo;
  std::optional<std::string> revision;
  std::uint64_t expiresAt = 0;  // Unix epoch milliseconds; valid strictly before
};

// The grant when the token is well formed, signed with `secret`, names this node as
// its source, names some destination and has not expired at `now_ms`; nothing
// otherwise, whatever the reason. The signature is checked before the payload is
// decoded.
std::optional<TransferGrant> verify_data_token(std::string_view token, std::string_view secret,
                                               std::string_view node_id, std::uint64_t now_ms);

// The current grant of one transfer source, shared by every transfer from it
// within an operation, and the lock that makes its refreshes one at a time.
class PeerGrantHolder {
 public:
  PeerGrantHolder(std::string source_node_id, std::string kind, std::optional<std::string> hf_repo,
                  std::optional<std::string> revision, std::string grant);

  std::string read_current_grant() const;

  const std::string& source_node_id() const { return source_node_id_; }
  const std::string& kind() const { return kind_; }
  const std::optional<std::string>& hf_repo() const { return hf_repo_; }
  const std::optional<std::string>& revision() const { return revision_; }

 private:
  friend awaitable<Result<std::string, std::string>> request_grant_refresh(PeerGrantHolder&, const std::string&,
                                                                          const OutboundSender&, std::string_view,
                                                                          std::chrono::milliseconds);
  std::string source_node_id_;
  std::string kind_;
  std::optional<std::string> hf_repo_;
  std::optional<std::string> revision_;
  mutable std::shared_mutex grant_m_;
  std::string grant_;
  std::shared_ptr<Semaphore> refresh_lock_ = Semaphore::make(1);
};

inline constexpr std::string_view kGrantRefreshRequest = "worker:transfer_grant_refresh_request";
inline constexpr std::chrono::milliseconds kGrantRefreshTimeout{15'000};

// "{node}-grant-{epoch ms}-{seq}", the sequence counting every request of the process from 0.
std::string next_grant_request_id(std::string_view node_id);

// The grant to use after `stale` was refused: the holder's current one when another
// transfer already renewed it, else a fresh one from the controller (one request
// per holder at a time). Failures: the controller's own text, "controller closed
// the grant refresh response", "controller timed out refreshing the peer grant",
// "grant refresh registry is unavailable".
awaitable<Result<std::string, std::string>> request_grant_refresh(
    PeerGrantHolder& holder, const std::string& node_id, const OutboundSender& outbound, std::string_view stale,
    std::chrono::milliseconds timeout = kGrantRefreshTimeout);

}  // namespace gpuz::fetch
