/*
 * Checks signed transfer grants on the serving side and renews them on the downloading side. A
 * token is accepted after its shape, its HMAC and then its fields pass, and a failure at any step
 * gives the same empty result. Renewal goes through a holder shared by the transfers that use one
 * grant: its refresh lock admits one request at a time, and a separate reader-writer lock guards
 * the grant text. The request is sent as an event, and the reply is awaited through a
 * pending-request table under a generated id.
 */
#include "fetch/peer/grant.hpp"

#include "base/text/base64.hpp"
#include "base/clock.hpp"
#include "base/json_record.hpp"
#include "module/envelope.hpp"
#include "module/pending_requests.hpp"

#include <fmt/format.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <atomic>
#include <mutex>

namespace gpuz::fetch {

namespace {

// An empty string counts as blank too.
bool is_blank(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') return false;
  }
  return true;
}

std::optional<TransferGrant> read_grant(std::string_view text) {
  static const json::RecordSpec spec{"struct TransferGrant",
                                     {{"sourceNodeId", json::Need::Required},
                                      {"destNodeId", json::Need::Required},
                                      {"kind", json::Need::Required},
                                      {"hfRepo", json::Need::Optional},
                                      {"revision", json::Need::Optional},
                                      {"expiresAt", json::Need::Required}}};
  auto r = json::read_text(text, [](const json::Node& n) -> json::ReadResult<TransferGrant> {
    TransferGrant g;
    // `field` is the position in the spec above, so the cases must follow its order; the default
    // case is position 5, expiresAt.
    auto read = json::read_record(n, spec, [&](std::size_t field, const json::Node& v) -> Result<void, json::ReadError> {
      switch (field) {
        case 0: return json::into(g.sourceNodeId, json::read_string(v));
        case 1: return json::into(g.destNodeId, json::read_string(v));
        case 2: return json::into(g.kind, json::read_string(v));
        case 3: return json::into(g.hfRepo, json::read_optional(v, json::read_string));
        case 4: return json::into(g.revision, json::read_optional(v, json::read_string));
        default: return json::into(g.expiresAt, json::read_u64(v));
      }
    });
    if (!read) return Err{std::move(read).error()};
    return g;
  });
  // The reason for a parse failure is dropped, as the caller treats every bad token alike.
  if (!r) return std::nullopt;
  return std::move(r).value();
}

}  // namespace

std::optional<TransferGrant> verify_data_token(std::string_view token, std::string_view secret,
                                               std::string_view node_id, std::uint64_t now_ms) {
  const auto dot = token.find('.');
  // Exactly one dot is accepted: "a.b" passes, while "ab" and "a.b.c" do not.
  if (dot == std::string_view::npos || token.find('.', dot + 1) != std::string_view::npos) return std::nullopt;
  const std::string_view payload = token.substr(0, dot);
  auto signature = decode_base64url_nopad_canonical(token.substr(dot + 1));
  // The comparison below reads 32 bytes from the signature, so a shorter one must be refused
  // first.
  if (!signature || signature->size() != 32) return std::nullopt;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  // The MAC covers the payload as it is encoded in the token, not the decoded JSON, so the signer
  // has to sign that same text.
  if (!HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
            reinterpret_cast<const unsigned char*>(payload.data()), payload.size(), mac, &mac_len) ||
      mac_len != 32) {
    return std::nullopt;
  }
  // Every byte pair counts before the one decision.
  if (CRYPTO_memcmp(mac, signature->data(), 32) != 0) return std::nullopt;
  // Decoded and parsed only once the signature matches, so unsigned text does not reach the JSON
  // reader.
  auto json_text = decode_base64url_nopad_canonical(payload);
  if (!json_text) return std::nullopt;
  auto grant = read_grant(*json_text);
  if (!grant) return std::nullopt;
  // A correctly signed grant that names another node as its source is refused here.
  if (grant->sourceNodeId != node_id) return std::nullopt;
  if (is_blank(grant->destNodeId)) return std::nullopt;
  // The expiry moment itself is already too late: with expiresAt 1000, a time of 999 passes and
  // 1000 fails.
  if (!(now_ms < grant->expiresAt)) return std::nullopt;
  return grant;
}

PeerGrantHolder::PeerGrantHolder(std::string source_node_id, std::string kind, std::optional<std::string> hf_repo,
                                 std::optional<std::string> revision, std::string grant)
    : source_node_id_(std::move(source_node_id)),
      kind_(std::move(kind)),
      hf_repo_(std::move(hf_repo)),
      revision_(std::move(revision)),
      grant_(std::move(grant)) {}

// Returns a copy, so the caller's text stays intact when a refresh replaces the grant after the
// lock is released.
std::string PeerGrantHolder::read_current_grant() const {
  std::shared_lock lk(grant_m_);
  return grant_;
}

std::string next_grant_request_id(std::string_view node_id) {
  static std::atomic<std::uint64_t> seq{0};
  // The counter is shared by the whole process, so two requests within the same millisecond still
  // differ, as in "n1-grant-5000-0" and "n1-grant-5000-1".
  return fmt::format("{}-grant-{}-{}", node_id, epoch_millis_now(), seq.fetch_add(1));
}

awaitable<Result<std::string, std::string>> request_grant_refresh(PeerGrantHolder& holder, const std::string& node_id,
                                                                 const OutboundSender& outbound,
                                                                 std::string_view stale,
                                                                 std::chrono::milliseconds timeout) {
  using R = Result<std::string, std::string>;
  // The permit is held until this coroutine returns, so transfers rejected together queue here and
  // the later ones see the outcome of the first.
  auto permit = co_await holder.refresh_lock_->acquire();
  if (!permit) co_return Err{std::string("controller closed the grant refresh response")};
  // Refused with a grant another transfer already replaced: the new one serves.
  if (auto current = holder.read_current_grant(); current != stale) co_return R(std::move(current));

  // Registered before the event is offered, so even an immediate reply finds its entry.
  auto pending = grant_refresh_table().insert(next_grant_request_id(node_id));
  nlohmann::ordered_json payload = nlohmann::ordered_json::object();
  payload["requestId"] = pending.id();
  payload["sourceNodeId"] = holder.source_node_id();
  payload["kind"] = holder.kind();
  // An absent repo or revision is left out of the payload instead of being sent as null.
  if (holder.hf_repo()) payload["hfRepo"] = *holder.hf_repo();
  if (holder.revision()) payload["revision"] = *holder.revision();
  outbound.offer(make_event(std::string(kGrantRefreshRequest), std::move(payload)));

  const auto deadline = Clock::now() + timeout;
  auto reply = co_await pending.wait_until(deadline);
  if (!reply) {
    // An empty result has two causes, told apart by the clock: before the deadline the pending
    // request was closed, at or after it the time ran out.
    if (Clock::now() < deadline) co_return Err{std::string("controller closed the grant refresh response")};
    // The wait has closed the request: a later answer is logged as late.
    co_return Err{std::string("controller timed out refreshing the peer grant")};
  }
  // An error reply leaves the stored grant as it was, so the next transfer in the queue sends its
  // own request.
  if (reply->kind == GrantRefreshReply::Kind::Error) co_return Err{std::move(reply->text)};
  {
    // Locked just for the assignment, not during the wait, so readers of the current grant are not
    // held up by a refresh in progress.
    std::unique_lock lk(holder.grant_m_);
    holder.grant_ = reply->text;
  }
  co_return R(std::move(reply->text));
}

}  // namespace gpuz::fetch
