// The shape every command module takes, small enough to copy for a new one:
//   - a `final` class with its command list;
//   - `handle` forwards each command to a small function of its own, which reads
//     the payload through the JSON record layer, so a malformed payload is refused
//     with the reader's text ("missing field `text`");
//   - the module object lives for one session, so its members are per-session
//     state; what its tasks share with the commands sits behind a shared pointer;
//   - its background work runs in the session's group (`ctx->tasks`), which the
//     session closes after `shutdown`; no task handle is dropped;
//   - delays that drive it are parameters, so a test runs them in milliseconds.
// Here it stands in the "apps" slot with two commands of its own.
#pragma once

#include "base/json_record.hpp"
#include "module/envelope.hpp"
#include "module.hpp"

#include <array>
#include <atomic>
#include <chrono>

namespace gpuz::test {

class SkeletonModule final : public Module {
 public:
  static constexpr std::string_view kEcho = "cmd:apps_echo";
  static constexpr std::string_view kTicks = "cmd:apps_ticks";

  explicit SkeletonModule(Clock::duration tick_period = std::chrono::seconds(30)) : tick_period_(tick_period) {}

  std::string_view name() const override { return "apps"; }
  std::span<const std::string_view> commands() const override { return kCommands; }

  awaitable<ModuleResult> handle(std::string_view command, Json payload, const ModuleContext& ctx) const override {
    if (command == kEcho) return echo(std::move(payload));
    if (command == kTicks) return ticks(state_);
    return refuse(std::string(command));
  }

  void start(std::shared_ptr<const ModuleContext> ctx) const override {
    ctx->tasks->spawn("apps-ticker", ticker(state_, ctx->outbound, ctx->worker_id, tick_period_));
  }

  ModuleStatus status(const ModuleContext&) const override { return ModuleStatus{name(), true, "ready"}; }

 private:
  static constexpr std::array<std::string_view, 2> kCommands = {kEcho, kTicks};

  struct State {
    std::atomic<std::uint64_t> ticks{0};
  };

  struct EchoRequest {
    std::string text;
    std::uint32_t times = 1;
  };

  static Result<EchoRequest, std::string> read_echo_request(const Json& payload) {
    static const json::RecordSpec spec{"struct EchoRequest",
                                       {{"text", json::Need::Required}, {"times", json::Need::Default}},
                                       json::UnknownKeys::Refuse};
    EchoRequest r;
    auto read = json::read_record(json::Node(payload), spec, [&](std::size_t field, const json::Node& v) {
      if (field == 0) return json::into(r.text, json::read_string(v));
      return json::into(r.times, json::read_u32(v));
    });
    if (!read) return Err{std::move(read).error().message};
    return r;
  }

  static awaitable<ModuleResult> echo(Json payload) {
    auto request = read_echo_request(payload);
    if (!request) co_return Err{ModuleError::bad_payload(std::move(request).error())};
    if (request->times == 0 || request->times > 8) co_return Err{ModuleError::bad_payload("times must be 1 to 8")};
    std::string out;
    for (std::uint32_t i = 0; i < request->times; ++i) out += request->text;
    co_return ModuleResult(Json{{"text", out}});
  }

  static awaitable<ModuleResult> ticks(std::shared_ptr<State> state) {
    co_return ModuleResult(Json{{"ticks", state->ticks.load()}});
  }

  awaitable<ModuleResult> refuse(std::string command) const {
    co_return Err{ModuleError::owns_no_command(name(), command)};
  }

  static awaitable<void> ticker(std::shared_ptr<State> state, OutboundSender out, std::string node_id,
                                Clock::duration period) {
    for (;;) {
      co_await sleep_for(period);
      const auto n = ++state->ticks;
      out.offer(make_event("worker:apps_tick", Json{{"nodeId", node_id}, {"tick", n}}));
    }
  }

  Clock::duration tick_period_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace gpuz::test
