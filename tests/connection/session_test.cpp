#include "connection/session.hpp"
#include "traffic/gate.hpp"

#include "base/task.hpp"
#include "node/build_info.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/memory_socket.hpp"
#include "support/modules/test_module.hpp"

#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

using namespace gpuz;
using namespace std::chrono_literals;
using test::MemorySocket;
using test::TestModule;

namespace {

// Work that never ends by itself: only the cancellation of its task ends it.
awaitable<void> until_cancelled() {
  asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  co_await never.async_wait(use_awaitable);
}

// Whether `flag` was raised before the hang limit.
bool raised(const std::atomic<bool>& flag) {
  return test::eventually([&] { return flag.load(); });
}

// A session over an in-memory connection with test modules and a registration
// that queues three marked messages.
struct SessionRig {
  SessionRig() {
    a = std::make_shared<TestModule>("monitor", std::vector<std::string_view>{"cmd:gpu_live_start"});
    b = std::make_shared<TestModule>("docker", std::vector<std::string_view>{"cmd:docker_stop"});
    setup.worker_id = "w-1";
    setup.keepalive = 200ms;
    setup.module_shutdown_limit = 300ms;
    setup.register_node = [](const ModuleContext& ctx, const SessionPreparation&) -> awaitable<WorkerResult<void>> {
      for (const char* t : {"worker:register", "worker:gpu_inventory", "worker:images_event"})
        ctx.outbound.offer(make_event(t, Json{{"nodeId", ctx.worker_id}}));
      co_return WorkerResult<void>{};
    };
    setup.build_registry = [this](const SessionPreparation&) {
      return std::make_shared<const ModuleRegistry>(std::vector<std::shared_ptr<const Module>>{a, b});
    };
  }
  WorkerResult<ConnectionEnd> run() { return block_on(run_session(sock, setup)); }
  // Runs the session on a task so the test can play the controller meanwhile.
  TaskHandle start() {
    return spawn("session", [](SessionRig& r) -> awaitable<void> { r.result.emplace(co_await run_session(r.sock, r.setup)); }(*this));
  }
  bool wait_sent(std::size_t n, std::chrono::milliseconds limit = 3s) {
    auto until = Clock::now() + limit;
    while (Clock::now() < until) {
      if (sock->texts().size() >= n) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  std::shared_ptr<MemorySocket> sock = std::make_shared<MemorySocket>();
  std::shared_ptr<TestModule> a, b;
  SessionSetup setup;
  std::optional<WorkerResult<ConnectionEnd>> result;
};

template <class T>
bool is(const WorkerResult<ConnectionEnd>& r) {
  return r.ok() && std::holds_alternative<T>(r->reason);
}

}  // namespace

TEST(Session, OpeningMessagesComeFirstThenCommandsAreAnswered) {
  SessionRig rig;
  rig.a->starter = [](std::shared_ptr<const ModuleContext> ctx) {
    ctx->outbound.offer(make_event("worker:heartbeat", Json{{"nodeId", ctx->worker_id}}));
  };
  auto t = rig.start();
  ASSERT_TRUE(rig.wait_sent(4));
  rig.sock->push_text(R"({"type":"cmd:nope","requestId":"r1","payload":{},"timestamp":1})");
  ASSERT_TRUE(rig.wait_sent(5));
  rig.sock->push_close(1000);
  block_on(t.join());
  ASSERT_TRUE(rig.result && is<ConnectionEnd::Closed>(*rig.result));
  auto texts = rig.sock->texts();
  std::vector<std::string> types;
  for (auto& s : texts) types.push_back(Json::parse(s)["type"]);
  EXPECT_EQ(types, (std::vector<std::string>{"worker:register", "worker:gpu_inventory", "worker:images_event",
                                             "worker:heartbeat", "worker:command_response"}));
  EXPECT_EQ(Json::parse(texts[4])["payload"]["error"], "not implemented: cmd:nope");
  EXPECT_TRUE(rig.sock->closed);
  EXPECT_EQ(rig.a->shutdowns.load(), 1);
  EXPECT_EQ(rig.b->shutdowns.load(), 1);
}

TEST(Session, CloseFramesAndStreamEnds) {
  struct Case {
    const char* what;
    net::InboundFrame frame;
    int kind;  // index into ConnectionEnd::reason
    std::string detail;
    // The one line the controller's close gives: level, code and reason (none: no
    // such line at all).
    std::vector<std::string> close_line;
  };
  using K = net::InboundFrame::Kind;
  const Case cases[] = {
      {"4401 without reason", {K::Close, {}, 4401, ""}, 2, "client certificate refused", {"WARN", "code=4401"}},
      {"4401 with reason", {K::Close, {}, 4401, "node deleted"}, 2, "node deleted",
       {"WARN", "code=4401", "node deleted"}},
      {"4412", {K::Close, {}, 4412, "upgrade please"}, 4, "unknown", {"WARN", "code=4412", "upgrade please"}},
      {"1000", {K::Close, {}, 1000, ""}, 0, "", {"INFO", "code=1000"}},
      {"4000", {K::Close, {}, 4000, "bye"}, 0, "", {"WARN", "code=4000", "reason=bye"}},
      {"close without code", {K::Close, {}, std::nullopt, ""}, 0, "", {"WARN", "code=none"}},
      {"end of stream", {K::End}, 0, "", {}},
      {"stream error", {K::Error, "connection reset"}, 0, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::LogCapture logs;
    SessionRig rig;
    rig.sock->push({K::Binary, "bin"});
    rig.sock->push({K::Ping});
    rig.sock->push({K::Pong});
    rig.sock->push(c.frame);
    auto r = rig.run();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(static_cast<int>(r->reason.index()), c.kind);
    if (auto* ref = std::get_if<ConnectionEnd::Refused>(&r->reason)) {
      EXPECT_EQ(ref->reason, c.detail);
    }
    if (auto* pm = std::get_if<ConnectionEnd::ProtocolMismatch>(&r->reason)) {
      EXPECT_EQ(pm->expected_revision, "unknown");
      EXPECT_EQ(pm->received_revision, build::kProtocolRevision);
      EXPECT_FALSE(pm->release.has_value());
    }
    if (c.close_line.empty()) {
      EXPECT_EQ(logs.count({"controller closed the session"}), 0u) << logs.text();
    } else {
      std::vector<std::string> pieces = c.close_line;
      pieces.push_back("controller closed the session");
      EXPECT_EQ(logs.count({"controller closed the session"}), 1u) << logs.text();
      EXPECT_EQ(logs.count(pieces), 1u) << logs.text();
    }
  }
}

TEST(Session, SilenceEndsTheSessionAfterThreeKeepalives) {
  test::LogCapture logs;
  SessionRig rig;
  auto t0 = Clock::now();
  auto r = rig.run();
  auto took = Clock::now() - t0;
  ASSERT_TRUE(is<ConnectionEnd::Closed>(r));
  EXPECT_GE(took, 600ms);
  EXPECT_LT(took, 1500ms);
  EXPECT_EQ(logs.count({"WARN", "controller WebSocket silent for three keepalives; reconnecting"}), 1u);
  // The writer pinged meanwhile.
  int pings = 0;
  for (auto& s : rig.sock->sent()) pings += s.ping;
  EXPECT_GE(pings, 2);
}

TEST(Session, ControlFramesKeepASessionAlive) {
  SessionRig rig;
  auto t = rig.start();
  for (int i = 0; i < 8; ++i) {
    std::this_thread::sleep_for(150ms);
    rig.sock->push({net::InboundFrame::Kind::Pong});
  }
  EXPECT_FALSE(t.finished());  // 1.2 s, well past three keepalives of 200 ms
  rig.sock->push_close(1000);
  block_on(t.join());
  EXPECT_TRUE(rig.result && is<ConnectionEnd::Closed>(*rig.result));
}

TEST(Session, ReconnectSignalEndsTheSession) {
  SessionRig rig;
  rig.b->handler = [](std::string_view, Json, const ModuleContext& ctx) -> awaitable<ModuleResult> {
    ctx.reconnect->raise();
    co_return ModuleResult(Json("ok"));
  };
  rig.sock->push_text(R"({"type":"cmd:docker_stop","requestId":"r","payload":null,"timestamp":1})");
  auto t0 = Clock::now();
  auto r = rig.run();
  EXPECT_TRUE(is<ConnectionEnd::Closed>(r));
  // At once, not at a later ping or read deadline.
  EXPECT_LT(Clock::now() - t0, 5s);
}

TEST(Session, RegisterRejectionDuringGraceWaitAfterWriterFailure) {
  test::LogCapture logs;
  SessionRig rig;
  rig.sock->fail_sends("broken pipe");
  auto t = rig.start();
  std::this_thread::sleep_for(50ms);  // the writer fails on its first frame
  rig.sock->push_text(R"({"type":"controller:register_rejected","payload":{"reason":"disabled"},"timestamp":1})");
  block_on(t.join());
  EXPECT_TRUE(rig.result && is<ConnectionEnd::Rejected>(*rig.result));
  EXPECT_EQ(logs.count({"WARN", "controller WebSocket write failed or timed out"}), 1u);

  // Without a frame the grace wait lasts one keepalive and ends Closed, silently.
  SessionRig quiet;
  quiet.sock->fail_sends("broken pipe");
  auto t0 = Clock::now();
  auto r = quiet.run();
  EXPECT_TRUE(is<ConnectionEnd::Closed>(r));
  auto took = Clock::now() - t0;
  EXPECT_GE(took, 190ms);
  EXPECT_LT(took, 550ms);
  EXPECT_EQ(logs.count({"silent for three keepalives"}), 0u);
}

TEST(Session, TeardownAbortsCommandsBeforeModuleShutdownsAndBoundsEachShutdown) {
  test::LogCapture logs;
  SessionRig rig;
  std::atomic<bool> command_stopped{false};
  std::atomic<bool> stopped_before_shutdown{false};
  rig.a->handler = [&](std::string_view, Json, const ModuleContext&) -> awaitable<ModuleResult> {
    struct Flag {
      std::atomic<bool>& f;
      ~Flag() { f = true; }
    } flag{command_stopped};
    co_await until_cancelled();
    co_return ModuleResult(Json(nullptr));
  };
  // The first module's shutdown hangs; the second must still be asked.
  rig.a->shutdown_body = [&]() -> awaitable<void> {
    stopped_before_shutdown = command_stopped.load();
    co_await until_cancelled();
  };
  TaskHandle background;
  rig.b->starter = [&](std::shared_ptr<const ModuleContext> ctx) {
    background = ctx->tasks->spawn("bg", until_cancelled());
  };
  rig.sock->push_text(R"({"type":"cmd:gpu_live_start","requestId":"r","payload":{},"timestamp":1})");
  auto t = rig.start();
  std::this_thread::sleep_for(100ms);
  rig.sock->push_close(1000);
  auto t0 = Clock::now();
  EXPECT_TRUE(block_on(with_timeout(5s, t.join())));
  EXPECT_LT(Clock::now() - t0, 2s);
  EXPECT_TRUE(stopped_before_shutdown.load());
  EXPECT_EQ(rig.b->shutdowns.load(), 1);
  EXPECT_EQ(logs.count({"WARN", "module shutdown did not finish in time", "module=monitor"}), 1u);
  EXPECT_TRUE(block_on(with_timeout(2s, background.join())));
  // The aborted command never answered.
  for (auto& s : rig.sock->texts()) EXPECT_EQ(s.find("command_response"), std::string::npos) << s;
}

TEST(Session, RegistrationErrorStartsNothing) {
  SessionRig rig;
  bool started = false;
  rig.a->starter = [&](std::shared_ptr<const ModuleContext>) {
    started = true;
  };
  rig.setup.register_node = [](const ModuleContext&, const SessionPreparation&) -> awaitable<WorkerResult<void>> {
    co_return Err{WorkerError::identity_store("machine id unreadable")};
  };
  auto r = rig.run();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "identity store: machine id unreadable");
  EXPECT_FALSE(started);
  EXPECT_TRUE(rig.sock->sent().empty());
  EXPECT_EQ(rig.a->shutdowns.load(), 0);
}

// Pressure the controller sent applies to its own connection only: the end of the
// session clears the configured flag; a session that never started keeps it.
TEST(Session, TeardownClearsTheInferencePressureConfiguredFlag) {
  traffic::InferenceTrafficGate& gate = traffic::inference_traffic_gate();
  {
    traffic::set_inference_pressure(false, 0);
    SessionRig rig;
    rig.setup.register_node = [](const ModuleContext&, const SessionPreparation&) -> awaitable<WorkerResult<void>> {
      co_return Err{WorkerError::identity_store("machine id unreadable")};
    };
    ASSERT_FALSE(rig.run().ok());
    EXPECT_TRUE(gate.pressure_configured());
  }
  {
    SessionRig rig;
    rig.sock->push({net::InboundFrame::Kind::End});
    ASSERT_TRUE(rig.run().ok());
    EXPECT_FALSE(gate.pressure_configured());
  }
}

// A session stopped, then asked to stop again while it closes its groups (the end of
// the process asks every task), still joins every task it started before it ends:
// the command held in a blocking job, and the modules' own tasks after it.
TEST(Session, ASecondStopDuringTeardownStillJoinsEveryTaskItStarted) {
  SessionRig rig;
  std::mutex m;
  std::condition_variable cv;
  bool released = false;
  std::atomic<bool> in_job{false};
  rig.a->handler = [&](std::string_view, Json, const ModuleContext&) -> awaitable<ModuleResult> {
    auto job = [&] {
      in_job = true;
      std::unique_lock lk(m);
      cv.wait(lk, [&] { return released; });
    };
    co_await blocking(std::move(job));
    co_return ModuleResult(Json(nullptr));
  };
  TaskHandle background;
  rig.b->starter = [&](std::shared_ptr<const ModuleContext> ctx) {
    background = ctx->tasks->spawn("bg", until_cancelled());
  };
  rig.sock->push_text(R"({"type":"cmd:gpu_live_start","requestId":"r","payload":{},"timestamp":1})");
  std::atomic<bool> returned{false}, background_done{false};
  auto t = spawn("session", [](SessionRig& r, TaskHandle& bg, std::atomic<bool>& ret,
                               std::atomic<bool>& bg_done) -> awaitable<void> {
    try {
      (void)co_await run_session(r.sock, r.setup);
    } catch (...) {
      // Stopped: what matters is what still runs once it returned.
    }
    bg_done = bg.finished();
    ret = true;
  }(rig, background, returned, background_done));
  ASSERT_TRUE(raised(in_job));
  t.abort();
  // The session closed its connection: it is closing its groups now.
  ASSERT_TRUE(raised(rig.sock->closed));
  t.abort();
  {
    std::lock_guard lk(m);
    released = true;
  }
  cv.notify_all();
  ASSERT_TRUE(block_on(with_timeout(30s, t.join())));
  EXPECT_TRUE(returned.load());
  EXPECT_TRUE(background_done.load());
}

// A session stopped from outside (the end of the process) still asks every module
// to shut down once, as its own end does, all of them at once: a module's work held
// in a blocking job that only its shutdown ends (an import's copy) stops even while
// another module's shutdown hangs past its limit; and a stop that arrives while the
// teardown is asking them asks the rest, none twice.
TEST(Session, AStoppedSessionAsksEveryModuleToShutDownOnce) {
  enum class StopAt { ReadLoop, TeardownShutdowns };
  for (StopAt at : {StopAt::ReadLoop, StopAt::TeardownShutdowns}) {
    SCOPED_TRACE(at == StopAt::ReadLoop ? "stopped in the read loop" : "stopped while the teardown asks the modules");
    test::LogCapture logs;
    SessionRig rig;
    // In the second case the stop comes while the teardown waits for the hanging
    // shutdown, which only the stop ends.
    rig.setup.module_shutdown_limit = at == StopAt::ReadLoop ? 300ms : 1h;
    // The first module's shutdown hangs. Each of the two notes whether the other
    // was running when it began: the flags are set before they are read, so one of
    // them sees the other unless the two never ran together.
    std::atomic<bool> first_running{false}, first_saw_second{false}, second_saw_first{false};
    auto stop_asked = std::make_shared<std::atomic<bool>>(false);
    rig.a->shutdown_body = [&, stop_asked]() -> awaitable<void> {
      struct Running {
        std::atomic<bool>& f;
        ~Running() { f = false; }
      } running{first_running};
      first_running = true;
      first_saw_second = stop_asked->load();
      co_await until_cancelled();
    };
    // The second module's work is a blocking job that ends only when its shutdown
    // asks it to.
    std::atomic<bool> job_running{false};
    TaskHandle work;
    rig.b->starter = [&, stop_asked](std::shared_ptr<const ModuleContext> ctx) {
      auto job = [stop_asked, &job_running] {
        job_running = true;
        stop_asked->wait(false);
      };
      work = ctx->tasks->spawn("blocking work", [](decltype(job) j) -> awaitable<void> {
        co_await blocking(std::move(j));
      }(std::move(job)));
    };
    rig.b->shutdown_body = [&, stop_asked]() -> awaitable<void> {
      *stop_asked = true;
      stop_asked->notify_all();
      second_saw_first = first_running.load();
      co_return;
    };
    auto t = spawn("session", [](SessionRig& r) -> awaitable<void> {
      try {
        (void)co_await run_session(r.sock, r.setup);
      } catch (...) {
        // Stopped: what matters is what it asked of its modules.
      }
    }(rig));
    ASSERT_TRUE(raised(job_running));
    if (at == StopAt::TeardownShutdowns) {
      rig.sock->push_close(1000);
      ASSERT_TRUE(raised(first_running));
    }
    t.abort();
    const bool ended = block_on(with_timeout(30s, t.join()));
    const bool asked = stop_asked->load();
    // Frees the job where nothing asked it, so that the session can end.
    *stop_asked = true;
    stop_asked->notify_all();
    block_on(t.join());
    EXPECT_TRUE(ended);
    EXPECT_TRUE(asked);
    EXPECT_EQ(rig.a->shutdowns.load(), 1);
    EXPECT_EQ(rig.b->shutdowns.load(), 1);
    EXPECT_TRUE(work.finished());
    EXPECT_TRUE(first_saw_second.load() || second_saw_first.load());
    if (at == StopAt::ReadLoop) {
      EXPECT_EQ(logs.count({"WARN", "module shutdown did not finish in time", "module=monitor"}), 1u);
    }
  }
}
