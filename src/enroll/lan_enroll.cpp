/*
 * Enrolls the node with a controller found on the LAN, without a token. The order is fixed: local
 * preconditions first, then a fresh key, then one pinned POST that brings either the certificate
 * or a pending request, and in the second case a claim polled until the controller decides. Both
 * ways end in the same two steps, the check of the answer against the announced pin and the
 * writing of the identity. The key exists only in memory until then. The decoders and path checks
 * further down turn the controller's text into values the coroutine can act on.
 */
#include "enroll/lan_enroll.hpp"

#include "base/json_record.hpp"
#include "base/log.hpp"
#include "base/sync.hpp"
#include "enroll.hpp"
#include "tls.hpp"

#include <algorithm>

namespace gpuz {

namespace {

constexpr std::string_view kLanEnrollLog = "gpu_zorvane_worker::enroll";
constexpr std::string_view kBlockedCode = "discovery_ip_blocked";

// Plain range tests rather than the locale's idea of a letter, so the bytes of a non-ASCII
// character are refused. '%' is not in the list, so an id such as "a%2Fb" cannot bring in an
// escaped slash.
bool is_segment_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~!$&'()*+,;=:@").find(c) != std::string_view::npos;
}

Result<std::string, std::string> compact_json(const json::Value& v) { return json::dump_compact(v); }

// The "code" member of the "error" object of a JSON answer, when there is one.
std::optional<std::string> error_code_of(std::string_view body) {
  // An answer that is not JSON, or has another shape, gives no code; the caller then reports the
  // plain status and body.
  auto v = json::parse(body);
  if (!v || !v->is_object()) return std::nullopt;
  auto e = v->find("error");
  if (e == v->end() || !e->is_object()) return std::nullopt;
  auto code = e->find("code");
  if (code == e->end() || !code->is_string()) return std::nullopt;
  return code->get<std::string>();
}

// Last step of both the immediate and the claimed way. The identity is recorded under the
// announced host and mTLS port, the same ones the exchange used. The lambda may refer to the
// arguments because this coroutine waits for it to finish.
awaitable<WorkerResult<void>> persist_lan_identity(const NodePaths& paths, const DiscoveredController& announcement,
                                                   const std::string& key_pem, const EnrollResponse& response) {
  auto persist = [&] {
    return persist_identity(paths.identity_dir, announcement.host, announcement.mtls_port, key_pem, response);
  };
  auto persisted = co_await blocking(std::move(persist));
  if (!persisted) co_return Err{identity_write_error(paths.identity_dir, persisted.error(), {})};
  co_return WorkerResult<void>{};
}

awaitable<WorkerResult<void>> enroll_via_lan_discovery_impl(NodePaths paths, DiscoveredController announcement,
                                                            std::string cluster,
                                                            LanEnrollmentMetadata metadata,
                                                            ClaimBackoff claim_backoff) {
  // Answered locally with the status of a refusal, before anything is created or sent.
  if (announcement.enrollment_mode == EnrollmentMode::Disabled) {
    co_return Err{WorkerError::enroll_http(403, "controller discovery enrollment is disabled")};
  }
  // A controller that enrolls the node must not do it for an identity the node
  // cannot keep.
  auto check_room = [&paths] { return check_identity_room(paths.identity_dir, "nothing was sent to the controller"); };
  auto room = co_await blocking(std::move(check_room));
  if (!room) co_return Err{std::move(room).error()};
  auto installation_id = co_await blocking([&] { return load_or_create_machine_id(paths.machine_id_file); });
  if (!installation_id) co_return Err{std::move(installation_id).error()};
  // Key generation takes a noticeable moment of CPU; it stays off the scheduler.
  auto key_and_csr = co_await blocking([] { return generate_key_and_csr(); });
  if (!key_and_csr) co_return Err{std::move(key_and_csr).error()};
  // No client identity is given, because the node is only now asking for a certificate under this
  // CA. The same configuration serves the enrollment and the later claims, so each exchange is
  // held to the announced pin.
  auto tls = build_pinned_client_config(announcement.spki_pin, std::nullopt);
  if (!tls) co_return Err{std::move(tls).error()};

  // Only the certificate request goes out; the private key stays in this coroutine until the
  // identity is written.
  json::Value body = json::Value::object();
  body["csr"] = key_and_csr->csr_pem;
  body["cluster"] = cluster;
  body["installation_id"] = *installation_id;
  json::Value meta = json::Value::object();
  meta["hostname"] = metadata.hostname;
  meta["display_name"] = metadata.display_name;
  meta["gpu_summary"] = metadata.gpu_summary;
  body["metadata"] = std::move(meta);
  auto body_text = compact_json(body);
  if (!body_text) co_return Err{WorkerError::json(std::move(body_text).error())};

  auto answer = co_await post_enrollment_json(*tls, announcement.host, announcement.mtls_port, "/enroll/discovery",
                                              std::move(body_text).value());
  if (!answer) co_return Err{std::move(answer).error()};
  if (answer->status == 200 || answer->status == 201) {
    auto response = verify_discovery_ca_pin(answer->body, announcement.spki_pin);
    if (!response) co_return Err{std::move(response).error()};
    co_return co_await persist_lan_identity(paths, announcement, key_and_csr->key_pem, *response);
  }
  if (answer->status != 202) {
    // A blocked address gets the error kind that the dead-CA recovery treats as a demand for a
    // token. Other refusals keep their status and body.
    if (error_code_of(answer->body) == kBlockedCode) {
      co_return Err{WorkerError::tokenless_refused("this source IP was rejected by the controller")};
    }
    co_return Err{WorkerError::enroll_http(answer->status, answer->body)};
  }

  auto pending = decode_pending_enroll_response(answer->body);
  if (!pending) {
    co_return Err{WorkerError::identity_store(
        fmt::format("pending enrollment response: {} \u2014 body={}", pending.error(), answer->body))};
  }
  // Checked before the claim secret is sent, so a pending request that names another CA is not
  // claimed.
  if (pending->status != "pending" || pending->spki_pin != announcement.spki_pin) {
    co_return Err{WorkerError::pin_verification("pending enrollment response changed the discovery CA pin")};
  }
  // The id goes into the request line; one that is not a plain path segment would
  // send the claim (and its secret) somewhere else, so it is refused before any claim.
  auto path = claim_path(pending->request_id);
  if (!path) co_return Err{std::move(path).error()};
  log::info(kLanEnrollLog, "LAN enrollment is awaiting administrator approval",
            {{"request_id", pending->request_id}, {"expires_at", pending->expires_at}});

  json::Value claim = json::Value::object();
  claim["claim_secret"] = pending->claim_secret;
  auto claim_text = compact_json(claim);
  if (!claim_text) co_return Err{WorkerError::json(std::move(claim_text).error())};

  // The pause comes before the first claim too. With the defaults the pauses are 1, 2, 4, 8, 10
  // and 10 s, so claims start about 1, 3, 7, 15, 25 and 35 s after the pending answer, plus the
  // time of the exchanges.
  Clock::duration backoff = claim_backoff.first;
  for (;;) {
    co_await sleep_for(backoff);
    auto reply = co_await post_enrollment_json(*tls, announcement.host, announcement.mtls_port, *path, *claim_text);
    // One failed exchange ends the enrollment, a time-out included. The key was not stored, so a
    // caller that tries again makes a new key and a new request.
    if (!reply) co_return Err{std::move(reply).error()};
    if (reply->status == 200) {
      auto response = verify_discovery_ca_pin(reply->body, announcement.spki_pin);
      if (!response) co_return Err{std::move(response).error()};
      co_return co_await persist_lan_identity(paths, announcement, key_and_csr->key_pem, *response);
    }
    // The certificate comes only with 200 here; 202 carries a status, and any other answer is
    // final.
    if (reply->status != 202) co_return Err{WorkerError::enroll_http(reply->status, reply->body)};
    auto status = decode_claim_status_response(reply->body);
    if (!status) {
      co_return Err{WorkerError::identity_store(
          fmt::format("claim response: {} \u2014 body={}", status.error(), reply->body))};
    }
    // An approved request is still polled, because the certificate itself arrives with a later
    // 200.
    if (status->status == "pending" || status->status == "approved") {
      backoff = next_claim_backoff(backoff, claim_backoff.max);
      continue;
    }
    // Rejection and expiry differ in kind: a rejection makes the dead-CA recovery stop and demand
    // a token, while an expired request becomes a 403 that leaves it free to ask again.
    if (status->status == "rejected") {
      co_return Err{WorkerError::tokenless_refused(status->reason.value_or("rejected"))};
    }
    if (status->status == "expired") {
      co_return Err{WorkerError::enroll_http(403, status->reason.value_or("expired"))};
    }
    // Ends the loop, which could otherwise poll forever on a word it cannot interpret.
    co_return Err{WorkerError::identity_store(fmt::format("unknown enrollment claim status: {}", status->status))};
  }
}

}  // namespace

Result<PendingEnrollResponse, std::string> decode_pending_enroll_response(std::string_view text) {
  auto pending = json::read_text_unplaced(text, [](const json::Node& n) -> json::ReadResult<PendingEnrollResponse> {
    static const json::RecordSpec spec{"struct PendingEnrollResponse",
                                       {{"request_id", json::Need::Required},
                                        {"claim_secret", json::Need::Required},
                                        {"status", json::Need::Required},
                                        {"expires_at", json::Need::Required},
                                        {"spki_pin", json::Need::Required}}};
    PendingEnrollResponse r;
    // The pointers stand in the order of the spec's fields. All are strings, so a swapped pair
    // would compile and could put the claim secret where the request id belongs.
    auto read =
        json::read_string_fields(n, spec, {&r.request_id, &r.claim_secret, &r.status, &r.expires_at, &r.spki_pin});
    if (!read) return Err{std::move(read).error()};
    return r;
  });
  if (!pending) return Err{std::move(pending).error().message};
  return std::move(pending).value();
}

Result<ClaimStatusResponse, std::string> decode_claim_status_response(std::string_view text) {
  static const json::RecordSpec spec{"struct ClaimStatusResponse",
                                     {{"status", json::Need::Required}, {"reason", json::Need::Optional}},
                                     json::UnknownKeys::Skip};
  ClaimStatusResponse out;
  auto r = json::read_text_unplaced(text, [&](const json::Node& n) -> json::ReadResult<ClaimStatusResponse> {
    auto rec = json::read_record(n, spec, [&](std::size_t field, const json::Node& v) -> Result<void, json::ReadError> {
      // The index is the position in the spec: 0 is "status", and the one other entry is "reason".
      // A key added to the spec needs a branch of its own, or its value would land in the reason.
      if (field == 0) return json::into(out.status, json::read_string(v));
      return json::into(out.reason, json::read_optional(v, json::read_string));
    });
    if (!rec) return Err{std::move(rec).error()};
    return out;
  });
  if (!r) return Err{std::move(r).error().message};
  return std::move(r).value();
}

// Emptiness is tested first because all_of is true for an empty range. "." and ".." consist of
// allowed characters, yet path normalization would remove them: "/enroll/requests/../claim"
// becomes "/enroll/claim".
bool is_plain_path_segment(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  return std::all_of(id.begin(), id.end(), is_segment_char);
}

// An id "r-42" gives "/enroll/requests/r-42/claim". The id is inserted without escaping, so the
// segment check has to come first.
WorkerResult<std::string> claim_path(std::string_view request_id) {
  if (!is_plain_path_segment(request_id)) {
    std::string shown;
    // Line breaks and non-ASCII characters are shown as JSON escapes and invalid UTF-8 is
    // replaced, so a refused id cannot break up the error text.
    try {
      shown = json::Value(request_id).dump(-1, ' ', true, json::Value::error_handler_t::replace);
    } catch (const std::exception&) {
      shown = "(unprintable)";
    }
    return Err{WorkerError::identity_store(
        fmt::format("pending enrollment response: request_id {} is not a plain path segment; refusing to claim it",
                    shown))};
  }
  return fmt::format("/enroll/requests/{}/claim", request_id);
}

// 8 s doubles to 16 s and is cut to a maximum of 10 s. A start above the maximum drops to it after
// the first pause; a start of zero stays zero and polls without pausing.
Clock::duration next_claim_backoff(Clock::duration current, Clock::duration max) {
  return std::min<Clock::duration>(current * 2, max);
}

// The stated pin is only text in the answer, while the CA PEM is what the node will keep, so the
// pin is also computed from its first certificate. A certificate that gives no pin counts as a
// mismatch.
WorkerResult<EnrollResponse> verify_discovery_ca_pin(std::string_view body, std::string_view pin) {
  auto response = decode_enroll_response(body);
  if (!response) {
    return Err{WorkerError::identity_store(fmt::format("enroll response: {} \u2014 body={}", response.error(), body))};
  }
  if (response->spki_pin != pin) {
    return Err{WorkerError::pin_verification("controller returned a different CA than the discovery pin")};
  }
  auto returned = spki_pin_of_first_certificate(response->ca);
  if (!returned || *returned != pin) {
    return Err{WorkerError::pin_verification("returned CA PEM does not hash to the discovery pin")};
  }
  return std::move(response).value();
}

// Moves its arguments into a coroutine that takes them by value, so the returned operation does
// not refer to the caller's objects.
awaitable<WorkerResult<void>> enroll_via_lan_discovery(NodePaths paths, DiscoveredController announcement,
                                                       std::string cluster, LanEnrollmentMetadata metadata,
                                                       ClaimBackoff backoff) {
  return enroll_via_lan_discovery_impl(std::move(paths), std::move(announcement), std::move(cluster), std::move(metadata),
                                       backoff);
}

}  // namespace gpuz
