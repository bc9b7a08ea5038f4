#include "connection/command_routing.hpp"

#include "base/log.hpp"
#include "node/build_info.hpp"
#include "connection/host_status_sources.hpp"

#include <fmt/format.h>

namespace gpuz {

namespace {
constexpr std::string_view kCommandLog = "gpu_zorvane_worker::connection";

// Names a command whose run the worker's stop or the end of the controller link cut
// short: it ended before it had an outcome, or it was still running when the stop
// began, whatever its handler then made of its wait ending. No answer goes out for
// it, so this line is the only trace an operator has of what was left undone.
class CutShortNotice {
 public:
  CutShortNotice(std::string command, std::string request_id)
      : command_(std::move(command)), request_id_(std::move(request_id)) {}
  CutShortNotice(const CutShortNotice&) = delete;
  CutShortNotice& operator=(const CutShortNotice&) = delete;
  ~CutShortNotice() {
    if (!finished_) {
      log::info(kCommandLog,
                "controller command cut short by the worker's stop or the end of the controller link; no answer sent",
                {{"command", command_}, {"request_id", request_id_}});
    }
  }
  void finished() { finished_ = true; }

 private:
  std::string command_;
  std::string request_id_;
  bool finished_ = false;
};

}  // namespace

Json command_response_payload(const std::string& request_id, const CommandOutcome& outcome) {
  Json p = Json::object();
  p["requestId"] = request_id;
  p["success"] = outcome.success;
  if (outcome.success) {
    p["data"] = outcome.data;
  } else {
    p["error"] = outcome.error;
  }
  return p;
}

awaitable<HostStatusFacts> gather_host_status_facts(const ModuleContext& ctx, const HostStatusSources& sources) {
  HostStatusFacts f;
  if (sources.nvml_write_blocker) {
    f.blocker_for_supported = co_await sources.nvml_write_blocker(ctx);
    f.blocker = co_await sources.nvml_write_blocker(ctx);
  }
  if (sources.manifest_view) f.manifest = co_await sources.manifest_view(ctx);
  co_return f;
}

Json build_host_status(const ModuleRegistry& registry, const ModuleContext& ctx, const HostStatusFacts& facts) {
  Json modules = Json::array();
  for (const auto& m : registry.modules()) {
    ModuleStatus st = m->status(ctx);
    Json entry = Json::object();
    entry["name"] = st.name;
    entry["available"] = st.available;
    entry["detail"] = st.detail;
    // Members of the report join the entry in their own order; one whose key is
    // already there replaces that value where it stands.
    if (auto rep = m->report(ctx); rep && rep->is_object()) {
      for (auto it = rep->begin(); it != rep->end(); ++it) entry[it.key()] = it.value();
    }
    modules.push_back(std::move(entry));
  }
  Json out = Json::object();
  out["available"] = true;
  out["version"] = build::kBuildId;
  if (auto info = collect_build_info()) {
    out["buildInfo"] = build_info_to_value(*info);
  } else {
    out["buildInfo"] = nullptr;
  }
  out["nvmlWriteSupported"] = !facts.blocker_for_supported.has_value();
  out["nvmlWriteBlocker"] = facts.blocker ? Json(*facts.blocker) : Json(nullptr);
  out["manifest"] = facts.manifest ? *facts.manifest : Json(nullptr);
  out["modules"] = std::move(modules);
  return out;
}

awaitable<CommandOutcome> route_command(const std::string& command, Json payload, const ModuleRegistry& registry,
                                        const ModuleContext& ctx, const HostStatusSources& sources) {
  if (command == kHostStatusCommand) {
    HostStatusFacts facts = co_await gather_host_status_facts(ctx, sources);
    // Module statuses may read files or ask the GPU library: off the scheduler.
    auto build = [&] { return build_host_status(registry, ctx, facts); };
    Json data = co_await blocking(build);
    co_return CommandOutcome{true, std::move(data), {}};
  }
  const Module* m = registry.find(command);
  if (!m) co_return CommandOutcome{false, nullptr, fmt::format("not implemented: {}", command)};
  auto read_status = [&] { return m->status(ctx); };
  ModuleStatus st = co_await blocking(read_status);
  if (!st.available) {
    co_return CommandOutcome{false, nullptr, fmt::format("capability unavailable: {} \u2014 {}", m->name(), st.detail)};
  }
  ModuleResult r = co_await m->handle(command, std::move(payload), ctx);
  if (r) co_return CommandOutcome{true, std::move(r).value(), {}};
  co_return CommandOutcome{false, nullptr, r.error().display()};
}

awaitable<void> run_controller_command(std::string command, std::string request_id, Json payload,
                                       std::shared_ptr<const ModuleRegistry> registry,
                                       std::shared_ptr<const ModuleContext> ctx) {
  // The handler sees the session's context with the delivery of this command's own
  // answer in it; the answer carries the report.
  auto delivery = make_delivery_report();
  ModuleContext command_ctx = *ctx;
  command_ctx.reply = std::move(delivery.second);
  // The type and id only: a payload may carry tokens, grants or registry credentials.
  log::debug(kCommandLog, "controller command received", {{"command", command}, {"request_id", request_id}});
  CutShortNotice notice(command, request_id);
  CommandOutcome outcome =
      co_await route_command(command, std::move(payload), *registry, command_ctx, daemon_host_status_sources());
  // Asked to stop while it ran: the session's command group is closed only once its
  // writer is, so the answer cannot go out. A handler may well have turned its
  // cancelled wait into an outcome of its own (a probe's read "failed"); the command
  // is still named as cut short, never as succeeded or failed.
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) co_return;
  notice.finished();
  if (outcome.success) {
    log::debug(kCommandLog, "controller command succeeded", {{"command", command}, {"request_id", request_id}});
  } else {
    log::warn(kCommandLog, "controller command failed",
              {{"command", command}, {"request_id", request_id}, {"error", outcome.error}});
  }
  // Arguments built beforehand: temporaries inside a co_await expression are not
  // reliable with this compiler.
  Json response = command_response_payload(request_id, outcome);
  std::string type(kCommandResponseType);
  co_await send_terminal_event(*ctx, std::move(type), std::move(response), std::move(delivery.first));
}


}  // namespace gpuz
