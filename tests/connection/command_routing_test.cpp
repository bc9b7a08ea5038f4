/*
 * Follows a controller command from its name to an outcome, then to a response payload and at last
 * to an event on the outbound queue, with scripted modules in place of real ones. The routing
 * tests share a fixture whose modules are registered once and then adjusted through the pointers
 * it keeps. Tests of the full command task read the answer from the queue, or the log when the
 * command is cut short. The terminal event tests fill or close the queue to check the wait, the
 * warning and the reconnect signal.
 */
#include "connection/command_routing.hpp"

#include "node/build_info.hpp"
#include "base/sync.hpp"
#include "base/task_group.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/modules/module_fixture.hpp"
#include "support/modules/test_module.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

using namespace gpuz;
using namespace std::chrono_literals;
using test::TestModule;

using gpuz::test::keys_of;

namespace {


// Gives host status fixed answers in place of real probes. Both lambdas are coroutines that reach
// their captures through the closure, so the returned object has to outlive every call started
// from it; the callers here pass it inside the full expression that blocks on the result.
HostStatusSources fixed_sources(std::optional<std::string> blocker, std::optional<Json> manifest) {
  HostStatusSources s;
  s.nvml_write_blocker = [blocker](const ModuleContext&) -> awaitable<std::optional<std::string>> { co_return blocker; };
  s.manifest_view = [manifest](const ModuleContext&) -> awaitable<std::optional<Json>> { co_return manifest; };
  return s;
}

// Each test gets its own modules: one that works, one that is unavailable with a reason, and one
// with a handler that echoes its payload or refuses it, depending on the command.
struct Routing : ::testing::Test {
  Routing() {
    monitor = std::make_shared<TestModule>("monitor", std::vector<std::string_view>{"cmd:gpu_live_start"});
    docker = std::make_shared<TestModule>("docker", std::vector<std::string_view>{"cmd:docker_stop", "cmd:docker_start"});
    docker->available = false;
    docker->detail = "docker socket unavailable: connection refused";
    staging = std::make_shared<TestModule>("staging", std::vector<std::string_view>{"cmd:stage_resources", "cmd:evict_stale"});
    staging->handler = [](std::string_view c, Json p, const ModuleContext&) -> awaitable<ModuleResult> {
      if (c == "cmd:evict_stale") co_return Err{ModuleError::bad_payload("missing field `hfRepo`")};
      co_return ModuleResult(Json{{"echo", p}});
    };
    // The order given here is the order in which host status lists the modules, and a test below
    // indexes by it. The registry is const, but tests still change handlers and reports through
    // the members, which point to the same modules.
    registry = std::make_shared<const ModuleRegistry>(std::vector<std::shared_ptr<const Module>>{monitor, docker, staging});
  }
  CommandOutcome route(const std::string& cmd, Json payload = nullptr) {
    return block_on(route_command(cmd, std::move(payload), *registry, *f.ctx, fixed_sources(std::nullopt, std::nullopt)));
  }
  test::ContextFixture f;
  std::shared_ptr<TestModule> monitor, docker, staging;
  std::shared_ptr<const ModuleRegistry> registry;
};

}  // namespace

// Names are matched with their case, so a differently cased host status is as unknown as a made-up
// command. An unavailable module and a failing handler each put their own prefix before the
// reason.
TEST_F(Routing, OutcomesByCommand) {
  struct Case {
    const char* command;
    bool success;
    const char* error;
  };
  const Case cases[] = {
      {"cmd:host_status", true, ""},
      {"cmd:Host_Status", false, "not implemented: cmd:Host_Status"},
      {"cmd:nope", false, "not implemented: cmd:nope"},
      {"cmd:", false, "not implemented: cmd:"},
      {"cmd:docker_stop", false, "capability unavailable: docker \u2014 docker socket unavailable: connection refused"},
      {"cmd:evict_stale", false, "bad payload: missing field `hfRepo`"},
      {"cmd:gpu_live_start", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto o = route(c.command);
    EXPECT_EQ(o.success, c.success);
    // Checked for successes too, whose error text must be empty.
    EXPECT_EQ(o.error, c.error);
  }
  EXPECT_EQ(docker->calls.load(), 0);  // an unavailable module's handler never runs
  // The payload reaches the handler and its result comes back as the outcome's data, both
  // unchanged.
  auto echo = route("cmd:stage_resources", Json{{"a", 1}});
  EXPECT_EQ(echo.data, (Json{{"echo", {{"a", 1}}}}));
}

// Comparing the dumped text also fixes the order of the keys and which are present: a success
// carries data even when it is null and has no error, while a failure carries the error and no
// data.
TEST_F(Routing, ResponsePayloadShapes) {
  EXPECT_EQ(command_response_payload("r1", route("cmd:gpu_live_start")).dump(),
            R"({"requestId":"r1","success":true,"data":null})");
  EXPECT_EQ(command_response_payload("", route("cmd:nope")).dump(),
            R"({"requestId":"","success":false,"error":"not implemented: cmd:nope"})");
}

TEST_F(Routing, HostStatusObjectAndModuleReports) {
  // The name comes last in this report but stays first in the result, because replacing a member
  // keeps its place; only the unknown key is appended.
  monitor->report_value = Json{{"detail", "replaced"}, {"extra", 1}, {"name", "monitor2"}};
  staging->report_value = Json::array({1, 2});
  // The payload is a plain string to show that host status takes no notice of it.
  auto status = block_on(route_command("cmd:host_status", Json("ignored"), *registry, *f.ctx,
                                       fixed_sources("the worker is not running as root", Json{{"mode", "worker"}})));
  ASSERT_TRUE(status.success);
  const Json& d = status.data;
  EXPECT_EQ(keys_of(d), (std::vector<std::string>{"available", "version", "buildInfo", "nvmlWriteSupported",
                                                  "nvmlWriteBlocker", "manifest", "modules"}));
  EXPECT_EQ(d["available"], true);
  EXPECT_EQ(d["version"], build::kBuildId);
  EXPECT_EQ(d["buildInfo"]["buildId"], build::kBuildId);
  EXPECT_EQ(d["nvmlWriteSupported"], false);
  EXPECT_EQ(d["nvmlWriteBlocker"], "the worker is not running as root");
  EXPECT_EQ(d["manifest"], (Json{{"mode", "worker"}}));
  ASSERT_EQ(d["modules"].size(), 3u);
  // Report members replace in place and follow the three status keys.
  const Json& m0 = d["modules"][0];
  EXPECT_EQ(keys_of(m0), (std::vector<std::string>{"name", "available", "detail", "extra"}));
  EXPECT_EQ(m0["detail"], "replaced");
  EXPECT_EQ(m0["name"], "monitor2");
  EXPECT_EQ(d["modules"][1].dump(),
            R"({"name":"docker","available":false,"detail":"docker socket unavailable: connection refused"})");
  // A report that is not an object adds nothing.
  EXPECT_EQ(keys_of(d["modules"][2]), (std::vector<std::string>{"name", "available", "detail"}));

  // Write support follows from the blocker alone: no blocker means supported, and the blocker
  // itself is then given as null.
  auto writable = block_on(route_command("cmd:host_status", nullptr, *registry, *f.ctx, fixed_sources(std::nullopt, std::nullopt)));
  EXPECT_EQ(writable.data["nvmlWriteSupported"], true);
  EXPECT_TRUE(writable.data["nvmlWriteBlocker"].is_null());
  EXPECT_TRUE(writable.data["manifest"].is_null());
}

TEST_F(Routing, CommandTaskQueuesOneResponseWithoutEnvelopeRequestId) {
  // The first command has finished before the second starts, so the answers below can be expected
  // in call order.
  block_on(run_controller_command("cmd:nope", "", Json::object(), registry, f.ctx));
  block_on(run_controller_command("cmd:stage_resources", "abc", Json{{"x", true}}, registry, f.ctx));
  // The fixture is passed as a parameter, so the coroutine frame holds the reference itself and
  // does not depend on a capture in the closure.
  block_on([](test::ContextFixture& f) -> awaitable<void> {
    auto a = co_await f.rx().receive();
    auto b = co_await f.rx().receive();
    EXPECT_EQ(a->type, "worker:command_response");
    // The request id travels inside the payload, even when empty, and the envelope's own field
    // stays unset.
    EXPECT_FALSE(a->request_id.has_value());
    EXPECT_EQ(a->payload.dump(), R"({"requestId":"","success":false,"error":"not implemented: cmd:nope"})");
    EXPECT_EQ(b->payload.dump(), R"({"requestId":"abc","success":true,"data":{"echo":{"x":true}}})");
  }(f));
  // Both answers found room in the queue, so nothing asked for a reconnect.
  EXPECT_FALSE(f.ctx->reconnect->try_take());
}

// A command the worker's stop (or the session's end) cuts short sends no answer: an
// info line names it, so the operator sees what was left undone. One that ends says
// nothing of the kind.
TEST_F(Routing, ACommandCutShortIsNamedAtInfo) {
  // Shared with the handler, so that the test can wait until the command is really running before
  // it stops it.
  auto started = std::make_shared<std::atomic<bool>>(false);
  staging->handler = [started](std::string_view, Json, const ModuleContext&) -> awaitable<ModuleResult> {
    *started = true;
    // Runs until it is cut short: nothing raises this.
    Signal never;
    co_await never.wait();
    co_return ModuleResult(Json(nullptr));
  };
  test::LogCapture logs("info");
  TaskGroup tasks;
  tasks.spawn("cmd:stage_resources", run_controller_command("cmd:stage_resources", "req-7", Json::object(), registry, f.ctx));
  // Closing the group earlier could end the command before its handler began, which is a different
  // case from the one tested.
  ASSERT_TRUE(test::eventually([&] { return started->load(); }));
  block_on(tasks.close());
  EXPECT_EQ(logs.count({" INFO ",
                        "controller command cut short by the worker's stop or the end of the controller link; no "
                        "answer sent",
                        "command=cmd:stage_resources", "request_id=req-7"}),
            1u)
      << logs.text();

  // This command runs to its end, so the count must stay at the one line left by the first.
  block_on(run_controller_command("cmd:nope", "req-8", Json::object(), registry, f.ctx));
  EXPECT_EQ(logs.count({"cut short"}), 1u) << logs.text();
}

// A handler whose wait the stop ends may make an outcome of that itself (a probe
// reports its cancelled read as its own result, a success or a failure). The stop
// began while the command ran, so its answer never goes out: the command is named
// as cut short, never as succeeded or failed.
TEST_F(Routing, ACommandRunningWhenTheStopBeganIsCutShortWhateverItsHandlerReturns) {
  for (const bool handler_fails : {false, true}) {
    SCOPED_TRACE(handler_fails ? "the handler fails" : "the handler succeeds");
    auto started = std::make_shared<std::atomic<bool>>(false);
    staging->handler = [started, handler_fails](std::string_view, Json, const ModuleContext&) -> awaitable<ModuleResult> {
      // An hour is far longer than the test, so only the cancellation by the group's close can end
      // this wait.
      asio::steady_timer wait(co_await asio::this_coro::executor, std::chrono::hours(1));
      *started = true;
      boost::system::error_code ec;
      // The cancelled wait lands in the error code instead of being thrown, so the handler carries
      // on and returns a result of its own, which is the case under test.
      co_await wait.async_wait(asio::redirect_error(use_awaitable, ec));
      if (handler_fails) co_return Err{ModuleError::failed("cannot read from peer: " + ec.message())};
      co_return ModuleResult(Json{{"code", "network_error"}, {"detail", ec.message()}});
    };
    // Captured from debug upwards, so that a success or failure line below info would be noticed
    // as well.
    test::LogCapture logs("debug");
    TaskGroup tasks;
    tasks.spawn("cmd:stage_resources", run_controller_command("cmd:stage_resources", "req-9", Json::object(), registry, f.ctx));
    ASSERT_TRUE(test::eventually([&] { return started->load(); }));
    block_on(tasks.close());
    EXPECT_EQ(logs.count({" INFO ", "controller command cut short by the worker's stop or the end of the controller link",
                          "command=cmd:stage_resources", "request_id=req-9"}),
              1u)
        << logs.text();
    EXPECT_EQ(logs.count({"controller command succeeded"}), 0u) << logs.text();
    EXPECT_EQ(logs.count({"controller command failed"}), 0u) << logs.text();
    // Neither form of the handler's result may have been queued as an answer.
    EXPECT_EQ(f.rx().size(), 0u);
  }
}

TEST(TerminalEvent, FullQueueForTwoSecondsWarnsAndRaisesReconnect) {
  test::LogCapture logs;
  // The queue has room for one event and the next line takes it, so the terminal event has nowhere
  // to go.
  test::ContextFixture f(1);
  f.ctx->outbound.offer(make_event("worker:x", Json::object()));
  auto t0 = Clock::now();
  block_on(send_terminal_event(*f.ctx, "worker:command_response", Json{{"requestId", "r"}}));
  auto waited = Clock::now() - t0;
  // The send waits about two seconds for room. The lower bound leaves a little slack for the
  // timers, the upper one for a slow machine.
  EXPECT_GE(waited, 1900ms);
  EXPECT_LT(waited, 4s);
  EXPECT_EQ(logs.count({"WARN", "terminal worker event could not be queued \u2014 reconnecting",
                        "event=worker:command_response"}),
            1u);
  EXPECT_TRUE(f.ctx->reconnect->try_take());
  // Only the event that filled the queue is there; the terminal one was given up.
  EXPECT_EQ(f.rx().size(), 1u);
}

TEST(TerminalEvent, ClosedQueueOrUnencodablePayloadAlsoReconnects) {
  test::LogCapture logs;
  {
    // Destroying the receiving end closes the queue. No room can ever come, so the send must give
    // up at once instead of waiting out its two seconds.
    test::ContextFixture f(4);
    { auto gone = std::move(f.queue.second); }
    auto t0 = Clock::now();
    block_on(send_terminal_event(*f.ctx, "worker:benchmark_complete", Json::object()));
    EXPECT_LT(Clock::now() - t0, 1s);
    EXPECT_TRUE(f.ctx->reconnect->try_take());
  }
  {
    test::ContextFixture f(4);
    // A lone lead byte is not valid UTF-8, so the payload cannot be written as JSON. There is room
    // in the queue, yet nothing may be put in it.
    block_on(send_terminal_event(*f.ctx, "worker:command_response", Json{{"data", std::string("\xc3")}}));
    EXPECT_TRUE(f.ctx->reconnect->try_take());
    EXPECT_EQ(f.rx().size(), 0u);
  }
  // Both cases log the same message, so the event name tells them apart, and each must have warned
  // once.
  EXPECT_EQ(logs.count({"terminal worker event could not be queued", "event=worker:benchmark_complete"}), 1u);
  EXPECT_EQ(logs.count({"terminal worker event could not be queued", "event=worker:command_response"}), 1u);
}

TEST(TerminalEvent, BoundedSendDeadlineStartsWhenCreated) {
  test::ContextFixture f(1);
  f.ctx->outbound.offer(make_event("worker:x", Json::object()));
  block_on([](test::ContextFixture& f) -> awaitable<void> {
    // The two seconds start here and not at the await. After the 1.5 s sleep about 0.5 s is left,
    // so the await ends in under a second; a limit counted from the await would take two.
    auto send = begin_bounded_send(f.ctx->outbound, make_event("worker:y", Json::object()));
    co_await sleep_for(1500ms);
    auto t0 = Clock::now();
    bool queued = co_await std::move(send);
    EXPECT_FALSE(queued);
    EXPECT_LT(Clock::now() - t0, 1s);  // only what was left of the 2 s
  }(f));
}

// The dumped text fixes the wire names of the four fields and their order.
TEST(ContainerEvent, OfferedWithPayloadInOrder) {
  test::ContextFixture f(4);
  emit_container_event(f.ctx->outbound, ContainerEvent{"n1", "die", "abc123", "recipe-x"});
  auto m = block_on(f.rx().receive());
  EXPECT_EQ(m->type, "worker:container_event");
  EXPECT_EQ(m->payload.dump(), R"({"nodeId":"n1","event":"die","containerId":"abc123","containerName":"recipe-x"})");
}
