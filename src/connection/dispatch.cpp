#include "connection/dispatch.hpp"

#include "base/log.hpp"
#include "build_info.hpp"
#include "connection/command_routing.hpp"
#include "config.hpp"
#include "controller_endpoint.hpp"
#include "connection/credential_notifiers.hpp"
#include "health.hpp"
#include "identity.hpp"
#include "modules/selfupdate/release.hpp"
#include "host_facts.hpp"
#include "connection/pending_requests.hpp"

#include <algorithm>

namespace gpuz {

namespace {

// Reads an optional string member: absent or null is none; another type fails.
bool read_opt_string(const Json& obj, const char* key, std::optional<std::string>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

}  // namespace

std::optional<RegisterAckPayload> read_register_ack(const Json& payload) {
  if (!payload.is_object()) return std::nullopt;
  RegisterAckPayload p;
  if (!read_opt_string(payload, "dataGatewayCert", p.data_gateway_cert) ||
      !read_opt_string(payload, "dataToken", p.data_token) ||
      !read_opt_string(payload, "modelTransferToken", p.model_transfer_token) ||
      !read_opt_string(payload, "metricsScrapeToken", p.metrics_scrape_token) ||
      !read_opt_string(payload, "releaseBase", p.release_base))
    return std::nullopt;
  return p;
}

std::optional<RegisterRejectedPayload> read_register_rejected(const Json& payload) {
  if (!payload.is_object()) return std::nullopt;
  RegisterRejectedPayload p;
  if (!read_opt_string(payload, "type", p.type) || !read_opt_string(payload, "reason", p.reason) ||
      !read_opt_string(payload, "leader_addr", p.leader_addr) ||
      !read_opt_string(payload, "expectedRevision", p.expected_revision) ||
      !read_opt_string(payload, "receivedRevision", p.received_revision) ||
      !read_opt_string(payload, "releaseBase", p.release_base) || !read_opt_string(payload, "buildId", p.build_id))
    return std::nullopt;
  return p;
}

RegisterRejection classify_register_rejected(const Json& payload) {
  RegisterRejectedPayload p = read_register_rejected(payload).value_or(RegisterRejectedPayload{});
  RegisterRejection r;
  if (p.type == "protocol_mismatch") {
    r.kind = RegisterRejection::Kind::ProtocolMismatch;
    auto base = trimmed_nonblank(p.release_base);
    auto build = trimmed_nonblank(p.build_id);
    if (base && build) r.release.emplace(*base, *build);
    r.expected_revision = p.expected_revision.value_or("unknown");
    r.received_revision = p.received_revision.value_or(build::kProtocolRevision);
    return r;
  }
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
    case RegisterRejection::Kind::Rejected: break;
  }
  return ConnectionEnd{ConnectionEnd::Rejected{}};
}

void handle_register_ack(const Json& payload, const std::filesystem::path& dir) {
  {
    auto g = lock_health_state();
    g->reset();
  }
  auto p = read_register_ack(payload);
  if (!p) return;
  // An absent release base empties the slot.
  modules::set_release_base(p->release_base.value_or(std::string()));
  bool gateway_changed = false;
  bool transfer_changed = false;
  if (p->data_gateway_cert && p->data_token) {
    // Both files replaced together, so the gateway never pairs a new certificate
    // with an old token.
    auto r = write_identity_files(dir, {{kDataGatewayCertFile, *p->data_gateway_cert}, {kDataTokenFile, *p->data_token}});
    if (r) {
      log::info(kConnectionTarget, "data-gateway credentials updated");
      gateway_changed = true;
    } else {
      log::error(kConnectionTarget, "failed to persist data-gateway credentials", {{"error", r.error().message()}});
    }
  }
  if (p->metrics_scrape_token) {
    auto r = write_identity_files(dir, {{kMetricsScrapeTokenFile, *p->metrics_scrape_token}});
    if (r) {
      gateway_changed = true;
    } else {
      log::error(kConnectionTarget, "failed to persist metrics-scrape token", {{"error", r.error().message()}});
    }
  }
  if (p->model_transfer_token) {
    auto r = write_identity_files(dir, {{kModelTransferTokenFile, *p->model_transfer_token}});
    if (r) {
      log::info(kConnectionTarget, "model-transfer credentials updated");
      transfer_changed = true;
    } else {
      log::error(kConnectionTarget, "failed to persist model-transfer credentials", {{"error", r.error().message()}});
    }
  }
  if (gateway_changed) gateway_credentials_notifier().raise();
  if (transfer_changed) model_transfer_credentials_notifier().raise();
}

awaitable<std::optional<ConnectionEnd>> handle_controller_message(std::string text,
                                                                  std::shared_ptr<const ModuleContext> ctx,
                                                                  std::shared_ptr<const ModuleRegistry> registry,
                                                                  CommandTaskList& tasks) {
  auto msg = accept_inbound_text(text);
  if (!msg) co_return std::nullopt;
  if (msg->type == "controller:register_rejected") {
    co_return connection_end_for(classify_register_rejected(msg->payload));
  }
  if (msg->type == "controller:register_ack") {
    // The credential files are written under the identity directory's file lock.
    auto ack = [payload = std::move(msg->payload), dir = ctx->config.paths.identity_dir] {
      handle_register_ack(payload, dir);
    };
    co_await blocking(std::move(ack));
  } else if (msg->type == "cmd:eviction_advice_response") {
    complete_eviction_advice(msg->payload);
  } else if (msg->type == "cmd:transfer_grant_refresh_response") {
    complete_grant_refresh(msg->payload);
  } else if (msg->type.starts_with("cmd:")) {
    start_command_task(std::move(*msg), std::move(ctx), std::move(registry), tasks);
  }
  co_return std::nullopt;
}

void complete_eviction_advice(const Json& payload) {
  auto fail = [] { log::warn(kConnectionTarget, "ignored malformed, unknown or late eviction advice response"); };
  if (!payload.is_object()) return fail();
  auto rid = payload.find("requestId");
  auto allowed = payload.find("allowed");
  if (rid == payload.end() || !rid->is_string() || allowed == payload.end() || !allowed->is_array()) return fail();
  EvictionAdvice advice;
  for (const auto& e : *allowed) {
    if (!e.is_object()) return fail();
    auto repo = e.find("hfRepo");
    if (repo == e.end() || !repo->is_string()) return fail();
    EvictionAllowedModel m{repo->get<std::string>(), std::nullopt};
    if (!read_opt_string(e, "revision", m.revision)) return fail();
    advice.push_back(std::move(m));
  }
  if (!eviction_advice_table().complete(rid->get<std::string>(), std::move(advice))) fail();
}

void complete_grant_refresh(const Json& payload) {
  auto fail = [] { log::warn(kConnectionTarget, "ignored malformed, unknown or late transfer grant refresh response"); };
  if (!payload.is_object()) return fail();
  auto rid = payload.find("requestId");
  if (rid == payload.end() || !rid->is_string()) return fail();
  std::optional<std::string> grant, error;
  if (!read_opt_string(payload, "grant", grant) || !read_opt_string(payload, "error", error)) return fail();
  if (grant.has_value() == error.has_value()) return fail();
  GrantRefreshReply reply = grant ? GrantRefreshReply{GrantRefreshReply::Kind::Grant, std::move(*grant)}
                                  : GrantRefreshReply{GrantRefreshReply::Kind::Error, std::move(*error)};
  if (!grant_refresh_table().complete(rid->get<std::string>(), std::move(reply))) fail();
}

void start_command_task(WsMessage msg, std::shared_ptr<const ModuleContext> ctx,
                        std::shared_ptr<const ModuleRegistry> registry, CommandTaskList& tasks) {
  std::string name = msg.type;
  // Refused only once the session's teardown closed the group: the command is not
  // run and its response never goes out, as for a command that arrives after the end.
  tasks.spawn(std::move(name), run_controller_command(std::move(msg.type), msg.request_id.value_or(std::string()),
                                                      std::move(msg.payload), std::move(registry), std::move(ctx)));
}

}  // namespace gpuz
