/*
 * Turns each text message of a controller session into its effect: the end of the session, stored
 * credentials, an answer handed to a waiting request, or a command task. handle_controller_message
 * picks the branch by message type, and only a rejection makes it return a ConnectionEnd. Apart
 * from command payloads, which go to their task as they are, payloads are read through record
 * specs before their fields are used. The health state, the release base, the credential notifiers
 * and the tables of waiting requests are shared with the rest of the worker.
 */
#include "connection/dispatch.hpp"

#include "base/json_record.hpp"
#include "base/log.hpp"
#include "node/build_info.hpp"
#include "connection/command_routing.hpp"
#include "config.hpp"
#include "discovery/controller_endpoint.hpp"
#include "gateway/credential_notifiers.hpp"
#include "handover/systemd.hpp"
#include "health.hpp"
#include "identity.hpp"
#include "selfupdate/release.hpp"
#include "host/host_facts.hpp"
#include "module/pending_requests.hpp"

#include <algorithm>

namespace gpuz {

namespace {

// Reads a payload object of text fields through the record layer: absent or null is
// none, another type or a key given twice refuses the payload, other keys are
// skipped. `slots` holds one place per field of `spec`, in the same order.
bool read_optional_strings(const json::Node& payload, const json::RecordSpec& spec,
                           const std::vector<std::optional<std::string>*>& slots) {
  // The field index is the position in `spec` and picks the slot; at() throws if there are fewer
  // slots than fields instead of writing out of bounds.
  auto read = json::read_record(payload, spec, [&](std::size_t field, const json::Node& v) {
    return json::into(*slots.at(field), json::read_optional(v, json::read_string));
  });
  return read.ok();
}

// The order of `keys` becomes the field index by which read_optional_strings picks a slot, so a
// key added or moved here needs the same change in the caller's slot list.
json::RecordSpec optional_strings(std::string expecting, std::vector<std::string_view> keys) {
  json::RecordSpec spec{std::move(expecting), {}, json::UnknownKeys::Skip, false};
  for (auto key : keys) spec.fields.push_back({key, json::Need::Optional});
  return spec;
}

}  // namespace

std::optional<RegisterAckPayload> read_register_ack(const Json& payload) {
  static const json::RecordSpec spec = optional_strings(
      "struct RegisterAck", {"dataGatewayCert", "dataToken", "modelTransferToken", "metricsScrapeToken", "releaseBase"});
  RegisterAckPayload p;
  // The slots follow the keys above one by one. All are text, so swapping two would store one
  // token as another without any error.
  if (!read_optional_strings(json::Node(payload), spec,
                             {&p.data_gateway_cert, &p.data_token, &p.model_transfer_token, &p.metrics_scrape_token,
                              &p.release_base}))
    return std::nullopt;
  return p;
}

std::optional<RegisterRejectedPayload> read_register_rejected(const Json& payload) {
  static const json::RecordSpec spec =
      optional_strings("struct RegisterRejected", {"type", "reason", "leader_addr", "expectedRevision",
                                                   "receivedRevision", "releaseBase", "buildId"});
  RegisterRejectedPayload p;
  if (!read_optional_strings(json::Node(payload), spec,
                             {&p.type, &p.reason, &p.leader_addr, &p.expected_revision, &p.received_revision,
                              &p.release_base, &p.build_id}))
    return std::nullopt;
  return p;
}

RegisterRejection classify_register_rejected(const Json& payload) {
  // An unreadable payload is treated as one without fields and so ends as a plain Rejected: the
  // session ends whatever the payload looks like.
  RegisterRejectedPayload p = read_register_rejected(payload).value_or(RegisterRejectedPayload{});
  RegisterRejection r;
  // Tested before the leader address, so a mismatch that also names a leader is not followed as a
  // redirect.
  if (p.type == "protocol_mismatch") {
    r.kind = RegisterRejection::Kind::ProtocolMismatch;
    auto base = trimmed_nonblank(p.release_base);
    auto build = trimmed_nonblank(p.build_id);
    // A base without a build id, or the reverse, leaves `release` empty; the mismatch itself is
    // still reported.
    if (base && build) r.release.emplace(*base, *build);
    r.expected_revision = p.expected_revision.value_or("unknown");
    // When the controller does not repeat the revision it saw, this worker's own stands in for it.
    r.received_revision = p.received_revision.value_or(build::kProtocolRevision);
    return r;
  }
  // Presence alone decides, so even an empty address makes a Redirect; connection_end_for turns it
  // into a URL.
  if (p.leader_addr) {
    r.kind = RegisterRejection::Kind::Redirect;
    r.leader_addr = *p.leader_addr;
    return r;
  }
  log::warn(kConnectionTarget, "controller rejected registration", {{"reason", p.reason.value_or("unknown")}});
  r.kind = RegisterRejection::Kind::Rejected;
  return r;
}

ConnectionEnd connection_end_for(const RegisterRejection& r) {
  switch (r.kind) {
    case RegisterRejection::Kind::ProtocolMismatch: {
      ConnectionEnd::ProtocolMismatch pm{r.expected_revision, r.received_revision, std::nullopt};
      if (r.release) pm.release = ConnectionEnd::Release{r.release->first, r.release->second};
      return ConnectionEnd{std::move(pm)};
    }
    case RegisterRejection::Kind::Redirect:
      return ConnectionEnd{ConnectionEnd::Redirect{controller_url_or_placeholder(r.leader_addr)}};
    // Leaves the switch for the return below, which also covers the function's end for the
    // compiler.
    case RegisterRejection::Kind::Rejected: break;
  }
  return ConnectionEnd{ConnectionEnd::Rejected{}};
}

// Applies an accepted registration. Each group of credentials is written on its own: a failed
// write is logged and the next group is still tried. The file writes block, so the caller runs
// this through blocking().
void handle_register_ack(const Json& payload, const std::filesystem::path& dir) {
  {
    // Done before the payload is read, so the health state is reset even when the payload turns
    // out unreadable. The inner scope releases the lock before the file writes begin.
    auto g = lock_health_state();
    g->reset();
  }
  // Shown by systemd beside the service; a status that does not arrive changes nothing.
  (void)handover::notify_systemd_status("Protocol compatible; worker connected");
  auto p = read_register_ack(payload);
  // An unreadable payload leaves the release base and the credential files as they were.
  if (!p) return;
  // An absent release base empties the slot.
  gpuz::selfupdate::set_release_base(p->release_base.value_or(std::string()));
  bool gateway_changed = false;
  bool transfer_changed = false;
  // A certificate without its token, or a token without its certificate, is skipped, and the pair
  // on disk stays.
  if (p->data_gateway_cert && p->data_token) {
    // Both files replaced together, so the gateway never pairs a new certificate
    // with an old token.
    auto r = write_identity_files(dir, {{kDataGatewayCertFile, *p->data_gateway_cert}, {kDataTokenFile, *p->data_token}});
    if (r) {
      log::info(kConnectionTarget, "data-gateway credentials updated");
      gateway_changed = true;
    } else {
      log::error(kConnectionTarget, "failed to persist data-gateway credentials",
                 {{"paths", std::vector<std::string>{(dir / kDataGatewayCertFile).string(), (dir / kDataTokenFile).string()}},
                  {"error", r.error().message()}});
    }
  }
  if (p->metrics_scrape_token) {
    auto r = write_identity_files(dir, {{kMetricsScrapeTokenFile, *p->metrics_scrape_token}});
    if (r) {
      // Shares the flag of the gateway pair, so an ack that carries both raises the gateway
      // notifier once, not twice.
      gateway_changed = true;
    } else {
      log::error(kConnectionTarget, "failed to persist metrics-scrape token",
                 {{"path", (dir / kMetricsScrapeTokenFile).string()}, {"error", r.error().message()}});
    }
  }
  if (p->model_transfer_token) {
    auto r = write_identity_files(dir, {{kModelTransferTokenFile, *p->model_transfer_token}});
    if (r) {
      log::info(kConnectionTarget, "model-transfer credentials updated");
      transfer_changed = true;
    } else {
      log::error(kConnectionTarget, "failed to persist model-transfer credentials",
                 {{"path", (dir / kModelTransferTokenFile).string()}, {"error", r.error().message()}});
    }
  }
  // Raised after all the writes, so a listener that reloads at once finds the files of this ack in
  // place. A flag is set only by a write that succeeded.
  if (gateway_changed) gateway_credentials_notifier().raise();
  if (transfer_changed) model_transfer_credentials_notifier().raise();
}

// The text and the shared pointers are taken by value and live in the coroutine frame; `tasks` is
// a reference and must outlive the wait.
awaitable<std::optional<ConnectionEnd>> handle_controller_message(std::string text,
                                                                  std::shared_ptr<const ModuleContext> ctx,
                                                                  std::shared_ptr<const ModuleRegistry> registry,
                                                                  CommandTaskList& tasks) {
  auto msg = accept_inbound_text(text);
  // A text that is not accepted is dropped and the session goes on.
  if (!msg) co_return std::nullopt;
  if (msg->type == "controller:register_rejected") {
    co_return connection_end_for(classify_register_rejected(msg->payload));
  }
  if (msg->type == "controller:register_ack") {
    // The credential files are written under the identity directory's file lock.
    auto ack = [payload = std::move(msg->payload), dir = ctx->config.paths.identity_dir] {
      handle_register_ack(payload, dir);
    };
    // Waited for here, so this call completes only after the credential writes were tried and the
    // notifiers raised.
    co_await blocking(std::move(ack));
  } else if (msg->type == "cmd:eviction_advice_response") {
    // This type and the next also start with "cmd:", so they must be tested before the general
    // prefix, or they would be started as commands.
    complete_eviction_advice(msg->payload);
  } else if (msg->type == "cmd:transfer_grant_refresh_response") {
    complete_grant_refresh(msg->payload);
  } else if (msg->type.starts_with("cmd:")) {
    // Not waited for: the command runs as a task of the group, and a long one does not hold up
    // this call.
    start_command_task(std::move(*msg), std::move(ctx), std::move(registry), tasks);
  }
  // A type that matches no branch also ends here, without effect.
  co_return std::nullopt;
}

// Collects the id and the advice while the record is read, and hands them to the table of waiting
// requests only if the whole read succeeded. An id the table does not accept is logged the same
// way as a malformed payload.
void complete_eviction_advice(const Json& payload) {
  auto fail = [] { log::warn(kConnectionTarget, "ignored malformed, unknown or late eviction advice response"); };
  static const json::RecordSpec model_spec{"struct AllowedModel",
                                           {{"hfRepo", json::Need::Required}, {"revision", json::Need::Optional}},
                                           json::UnknownKeys::Skip,
                                           false};
  auto read_model = [](const json::Node& n) -> json::ReadResult<EvictionAllowedModel> {
    EvictionAllowedModel m;
    auto read = json::read_record(n, model_spec, [&](std::size_t field, const json::Node& v) {
      // Field numbers follow `model_spec`: 0 is hfRepo, 1 is revision.
      if (field == 0) return json::into(m.hf_repo, json::read_string(v));
      return json::into(m.revision, json::read_optional(v, json::read_string));
    });
    if (!read) return Err{std::move(read).error()};
    return m;
  };
  static const json::RecordSpec spec{"struct EvictionAdviceResponse",
                                     {{"requestId", json::Need::Required}, {"allowed", json::Need::Required}},
                                     json::UnknownKeys::Skip,
                                     false};
  std::string request_id;
  EvictionAdvice advice;
  auto read = json::read_record(json::Node(payload), spec, [&](std::size_t field, const json::Node& v) {
    if (field == 0) return json::into(request_id, json::read_string(v));
    return json::into(advice, json::read_list(v, read_model));
  });
  if (!read) return fail();
  if (!eviction_advice_table().complete(request_id, std::move(advice))) fail();
}

void complete_grant_refresh(const Json& payload) {
  auto fail = [] { log::warn(kConnectionTarget, "ignored malformed, unknown or late transfer grant refresh response"); };
  static const json::RecordSpec spec{
      "struct TransferGrantRefreshResponse",
      {{"requestId", json::Need::Required}, {"grant", json::Need::Optional}, {"error", json::Need::Optional}},
      json::UnknownKeys::Skip,
      false};
  std::string request_id;
  std::optional<std::string> grant, error;
  auto read = json::read_record(json::Node(payload), spec, [&](std::size_t field, const json::Node& v) {
    if (field == 0) return json::into(request_id, json::read_string(v));
    // Field 1 is the grant and field 2 the error; a null leaves either one empty.
    return json::into(field == 1 ? grant : error, json::read_optional(v, json::read_string));
  });
  if (!read) return fail();
  // Exactly one of the two must be there. A grant "g" with a null error passes as a grant, while
  // both or neither is refused, so the waiting request never gets an ambiguous reply.
  if (grant.has_value() == error.has_value()) return fail();
  GrantRefreshReply reply = grant ? GrantRefreshReply{GrantRefreshReply::Kind::Grant, std::move(*grant)}
                                  : GrantRefreshReply{GrantRefreshReply::Kind::Error, std::move(*error)};
  if (!grant_refresh_table().complete(request_id, std::move(reply))) fail();
}

// A message without a request id is run as well; its response then carries an empty one.
void start_command_task(WsMessage msg, std::shared_ptr<const ModuleContext> ctx,
                        std::shared_ptr<const ModuleRegistry> registry, CommandTaskList& tasks) {
  // Copied first because the type is also moved into the command's coroutine below, and the order
  // in which the arguments of one call are evaluated is not fixed.
  std::string name = msg.type;
  // Refused only once the session's teardown closed the group: the command is not
  // run and its response never goes out, as for a command that arrives after the end.
  tasks.spawn(std::move(name), run_controller_command(std::move(msg.type), msg.request_id.value_or(std::string()),
                                                      std::move(msg.payload), std::move(registry), std::move(ctx)));
}

}  // namespace gpuz
