// The exit that follows an update in restart mode, against the session's own reply
// path: the command goes through the real routing, the real update run (a staged
// release signed by minisign, installed over a stand-in executable) and the real
// outbound writer, onto a controller connection whose writes the case holds. The
// process exit itself is the one seam: the case notes what the connection had
// received at the moment the process would have ended.
#include "base/files.hpp"
#include "base/task_group.hpp"
#include "connection/command_routing.hpp"
#include "connection/outbound_writer.hpp"
#include "modules/selfupdate.hpp"
#include "selfupdate/marker.hpp"
#include "selfupdate/run.hpp"
#include "support/log_capture.hpp"
#include "support/memory_socket.hpp"
#include "support/controller/release_fixtures.hpp"
#include "support/scoped.hpp"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <mutex>

using namespace gpuz;
using namespace gpuz::modules;
using namespace gpuz::selfupdate;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const std::string kRestartOwnBuild = "20260101000000-0123456789abcdef0123456789abcdef01234567";
const std::string kRestartNewBuild = "20260202000000-89abcdef0123456789abcdef0123456789abcdef";
const std::string kRestartOldBytes = "#!/bin/sh\necho the running worker\n";
const std::string kRestartNewBytes = "#!/bin/sh\necho the signed release\n";
// Longer than any fixed pause the exit ever took (a quarter of a second, then two).
constexpr auto kSlowReplyWrite = 3s;
// A limit no case may reach: reaching it is a hang, which the wait below reports.
constexpr auto kUnreachedLimit = 10min;
// How long a case waits for the exit; the update itself (minisign, the install) is
// part of it.
constexpr auto kExitWait = 120s;

// The controller's end of the connection: frames count as written only once their
// write has ended, and each write may take a while (a controller that reads slowly).
class RestartController final : public test::MemorySocket {
 public:
  explicit RestartController(Clock::duration per_frame) : per_frame_(per_frame) {}

  awaitable<Result<void, std::string>> send_text(std::string text) override {
    writing.raise();
    if (per_frame_ > Clock::duration::zero()) co_await sleep_for(per_frame_);
    co_return co_await MemorySocket::send_text(std::move(text));
  }

  // Raised as a text frame's write begins.
  Signal writing;

 private:
  Clock::duration per_frame_;
};

// The release is staged: a run that reached for the network would be a fault.
class RestartNoDownloads final : public ArtifactFetcher {
 public:
  awaitable<Result<std::string, FetchFailure>> fetch(const std::string& url, std::uint64_t,
                                                     Clock::time_point) override {
    ADD_FAILURE() << "the run downloaded " << url;
    co_return Err{FetchFailure{FetchFailure::Kind::Request, "no downloads in this test", 0, 0}};
  }
};

// The update command as the module serves it, without the module's gate on the
// build's own signing key (the run gets the test's key in its settings).
class RestartUpdateModule final : public Module {
 public:
  explicit RestartUpdateModule(std::function<SelfUpdateSettings()> settings) : settings_(std::move(settings)) {}
  std::string_view name() const override { return kSelfUpdateModuleName; }
  std::span<const std::string_view> commands() const override { return kCommandList; }
  awaitable<ModuleResult> handle(std::string_view, Json payload, const ModuleContext& ctx) const override {
    co_return co_await run_release_self_update(ctx, std::move(payload), settings_());
  }
  ModuleStatus status(const ModuleContext&) const override {
    return ModuleStatus{kSelfUpdateModuleName, true, "test key"};
  }

 private:
  static constexpr std::array<std::string_view, 1> kCommandList = {kWorkerSelfUpdateCommand};
  std::function<SelfUpdateSettings()> settings_;
};

// What the connection had received when the process would have ended.
struct RestartExitSeen {
  std::mutex m;
  std::optional<std::vector<std::string>> written;
  Signal ended;
};

// One node in restart mode with its session's reply path: the stand-in executable
// and its probation marker, a release staged in the runtime directory, the session's
// queue with the writer on `controller`, the session's context, and the link's
// group where the exit runs.
class RestartNode {
 public:
  RestartNode(std::shared_ptr<RestartController> controller, Clock::duration limit)
      : controller_(std::move(controller)), limit_(limit), key_(tmp_.path) {
    for (const char* d : {"bin", "run", "state", "scratch"}) fs::create_directories(tmp_.path / d);
    exe_ = tmp_.path / "bin" / "gpu-zorvane-worker";
    EXPECT_TRUE(write_file_atomic(exe_, kRestartOldBytes, 0755));
    EXPECT_TRUE(write_update_marker(update_marker_path(state_dir()),
                                    UpdateMarker{"stable", kRestartOwnBuild, 1700000000000, {}, false, std::nullopt}));
    EXPECT_TRUE(write_file_atomic(runtime_dir() / kStagedExecutableName, kRestartNewBytes, 0644));
    EXPECT_TRUE(write_file_atomic(
        runtime_dir() / kStagedSignatureName,
        key_.sign_bytes(tmp_.path / "scratch", kRestartNewBytes, std::string(kWorkerArtifact), kRestartNewBuild),
        0644));

    auto [tx, rx] = OutboundQueue::make();
    ModuleContext c;
    c.worker_id = "node-under-test";
    c.config.paths.identity_dir = tmp_.path / "identity";
    c.config.paths.runtime_dir = runtime_dir();
    c.session_started = Clock::now();
    c.outbound = std::move(tx);
    c.reconnect = std::make_shared<Signal>();
    c.tasks = session_;
    c.lingering = link_;
    ctx_ = std::make_shared<const ModuleContext>(std::move(c));
    writer_ = writer_group_.spawn("controller-writer", run_outbound_writer(controller_, std::move(rx), 10s));

    auto module = std::make_shared<RestartUpdateModule>([this] { return settings(); });
    registry_ = std::make_shared<const ModuleRegistry>(std::vector<std::shared_ptr<const Module>>{module});
  }

  ~RestartNode() {
    controller_->close();
    block_on(commands_.close());
    block_on(link_->close());
    block_on(writer_group_.close());
    block_on(session_->close());
  }

  // The node's settings but for the process exit, which notes what the controller had
  // received by then.
  SelfUpdateSettings settings() {
    SelfUpdateSettings s;
    s.public_key = key_.public_key();
    s.own_build = kRestartOwnBuild;
    s.state_dir = state_dir();
    s.locate_exe = [exe = exe_]() -> Result<fs::path, std::error_code> { return exe; };
    s.fetcher = std::make_shared<RestartNoDownloads>();
    s.handover_record_active = [] { return false; };
    s.node_lock_ownership = [] { return handover::KernelLockOwnership::Owned; };
    s.data_gateway_enabled = [] { return false; };
    s.systemd_handover_ready = []() -> handover::HandoverResult<void> { return {}; };
    s.restart = [this](std::shared_ptr<DeliveryWatch> reply) {
      link_->spawn("exit-for-restart", exit_for_restart(std::move(reply), limit_, [this] { note_exit(); }));
    };
    return s;
  }

  // "cmd:worker_self_update" from the controller, as the session starts it.
  void update_by_command() {
    Json payload = Json::object();
    payload["version"] = kRestartNewBuild;
    commands_.spawn(std::string(kWorkerSelfUpdateCommand),
                    run_controller_command(std::string(kWorkerSelfUpdateCommand), "update", std::move(payload),
                                           registry_, ctx_));
  }

  // The run of a protocol self-heal, which answers no command.
  void update_without_command() {
    Json request = Json::object();
    request["version"] = kRestartNewBuild;
    auto run = [](awaitable<ModuleResult> r) -> awaitable<void> { (void)co_await std::move(r); };
    commands_.spawn("self-heal", run(run_self_update_on_mismatch(std::move(request), runtime_dir(), settings())));
  }

  // The connection's writes seen when the process would have ended; nothing when it
  // did not end within the wait.
  std::optional<std::vector<std::string>> wait_for_exit() {
    auto wait = exit_.ended.wait();
    if (!block_on(with_timeout(kExitWait, std::move(wait)))) return std::nullopt;
    std::lock_guard lk(exit_.m);
    return exit_.written;
  }

  void stop_writer() { block_on(abort_and_join(writer_)); }
  // What the controller received so far, for a failure's message.
  std::string received() const {
    std::string out;
    for (const auto& t : controller_->texts()) out += t + "\n";
    return out;
  }
  const fs::path& exe() const { return exe_; }

 private:
  fs::path state_dir() const { return tmp_.path / "state"; }
  fs::path runtime_dir() const { return tmp_.path / "run"; }

  void note_exit() {
    {
      std::lock_guard lk(exit_.m);
      exit_.written = controller_->texts();
    }
    exit_.ended.raise();
  }

  test::TempDir tmp_;
  std::shared_ptr<RestartController> controller_;
  Clock::duration limit_;
  test::MinisignKey key_;
  fs::path exe_;
  std::shared_ptr<TaskGroup> session_ = std::make_shared<TaskGroup>();
  std::shared_ptr<TaskGroup> link_ = std::make_shared<TaskGroup>();
  TaskGroup writer_group_;
  TaskGroup commands_;
  TaskHandle writer_;
  std::shared_ptr<const ModuleContext> ctx_;
  std::shared_ptr<const ModuleRegistry> registry_;
  RestartExitSeen exit_;
};

// The update's answer among the written frames, if it is there.
std::optional<Json> restart_answer(const std::vector<std::string>& written) {
  for (const auto& text : written) {
    Json frame = Json::parse(text);
    if (frame["type"] == "worker:command_response" && frame["payload"]["requestId"] == "update") {
      return frame["payload"];
    }
  }
  return std::nullopt;
}

Json restart_answer_expected() {
  Json data = Json::object();
  data["ok"] = true;
  data["handover"] = false;
  data["restart"] = true;
  data["version"] = kRestartNewBuild;
  Json payload = Json::object();
  payload["requestId"] = "update";
  payload["success"] = true;
  payload["data"] = std::move(data);
  return payload;
}

}  // namespace

TEST(SelfUpdateRestart, TheProcessEndsOnlyOnceTheReplyIsOnTheConnectionHoweverSlowlyItIsWritten) {
  test::LogCapture logs;
  auto controller = std::make_shared<RestartController>(kSlowReplyWrite);
  RestartNode node(controller, kUnreachedLimit);
  node.update_by_command();
  auto written = node.wait_for_exit();
  ASSERT_TRUE(written) << "the process did not end after its restart reply\n" << node.received() << logs.text();
  auto answer = restart_answer(*written);
  ASSERT_TRUE(answer) << "the process ended before its reply was written to the connection\n" << logs.text();
  EXPECT_EQ(answer->dump(), restart_answer_expected().dump());
  EXPECT_EQ(test::slurp(node.exe()), kRestartNewBytes);
  EXPECT_EQ(logs.count({"INFO", "worker executable replaced by a signed release; restarting"}), 1u) << logs.text();
  EXPECT_EQ(logs.count({"WARN", "update reply not written"}), 0u) << logs.text();
}

TEST(SelfUpdateRestart, WithNoConnectionLeftToWriteTheReplyTheProcessEndsAtOnce) {
  struct Case {
    std::string name;
    // Done on the node around the run; the connection's writes are held throughout.
    std::function<void(RestartNode&, RestartController&)> act;
    std::string warning;  // empty: none
  };
  const std::vector<Case> cases = {
      {"the session's writer ended before the run",
       [](RestartNode& node, RestartController&) {
         node.stop_writer();
         node.update_by_command();
       },
       "update reply not written: the controller connection is gone"},
      {"the connection breaks while the reply is being written",
       [](RestartNode& node, RestartController& controller) {
         node.update_by_command();
         auto begun = controller.writing.wait();
         ASSERT_TRUE(block_on(with_timeout(kExitWait, std::move(begun))));
         controller.close();
       },
       "update reply not written: the controller connection is gone"},
      {"a protocol self-heal, which answers no command",
       [](RestartNode& node, RestartController&) { node.update_without_command(); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::LogCapture logs;
    auto controller = std::make_shared<RestartController>(Clock::duration::zero());
    controller->stall();
    RestartNode node(controller, kUnreachedLimit);
    c.act(node, *controller);
    auto written = node.wait_for_exit();
    ASSERT_TRUE(written) << "the exit waited for a reply that could no longer be written\n" << logs.text();
    EXPECT_FALSE(restart_answer(*written));
    EXPECT_EQ(test::slurp(node.exe()), kRestartNewBytes);
    EXPECT_EQ(logs.count({"WARN", "within the limit"}), 0u) << logs.text();
    if (c.warning.empty()) {
      EXPECT_EQ(logs.count({"WARN", "update reply not written"}), 0u) << logs.text();
    } else {
      EXPECT_EQ(logs.count({"WARN", c.warning}), 1u) << logs.text();
    }
  }
}

TEST(SelfUpdateRestart, AReplyThatIsNeverWrittenEndsTheProcessAtTheLimitAndSaysSo) {
  test::LogCapture logs;
  auto controller = std::make_shared<RestartController>(Clock::duration::zero());
  controller->stall();  // a controller that stopped reading, on a connection still open
  RestartNode node(controller, 1s);
  node.update_by_command();
  auto written = node.wait_for_exit();
  ASSERT_TRUE(written) << logs.text();
  EXPECT_FALSE(restart_answer(*written));
  EXPECT_EQ(logs.count({"WARN",
                        "update reply not written to the controller connection within the limit; restarting anyway, "
                        "the controller may not have the answer",
                        "limit_ms=1000"}),
            1u)
      << logs.text();
}
