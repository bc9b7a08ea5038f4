// The link's answer to a protocol mismatch: when a self-heal is due and what it
// asks the update run for, what is remembered after it, and the status lines and
// warnings an operator sees. The update run and the waits are stand-ins; the
// systemd status lines go to the notification socket stand-in.
#include "connection/self_heal.hpp"
#include "handover/env.hpp"
#include "health.hpp"
#include "selfupdate/release.hpp"
#include "support/log_capture.hpp"
#include "support/process/notify_listener.hpp"
#include "support/scoped.hpp"

#include <gtest/gtest.h>

using namespace gpuz;
namespace fs = std::filesystem;

namespace {

const std::string kHealOwn = "20260101000000-0123456789abcdef0123456789abcdef01234567";

class SelfHeal : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      auto g = lock_self_heal_build();
      *g = std::nullopt;
    }
    {
      auto g = lock_health_state();
      *g = std::nullopt;
    }
    env_.unset("GPUZ_CONTROLLER_RELEASE_URL");
    env_.unset("GPUZ_ENGINE_RUNTIME");
    gpuz::selfupdate::set_release_base("");
    listener_ = std::make_unique<test::NotifyListener>((tmp_.path / "notify.sock").string(), "close");
    env_.set("NOTIFY_SOCKET", listener_->address());
    hooks_.own_build = kHealOwn;
    hooks_.run_update = [this](Json request, fs::path runtime_dir) -> awaitable<ModuleResult> {
      requests_.push_back(request);
      EXPECT_EQ(runtime_dir, tmp_.path);
      co_return answer_;
    };
    hooks_.load_marker = [this]() -> Result<gpuz::selfupdate::UpdateMarker, std::string> {
      if (!marker_) return Err{std::string("missing")};
      return *marker_;
    };
    hooks_.sleep = [this](Clock::duration d) -> awaitable<void> {
      sleeps_.push_back(d);
      co_return;
    };
    hooks_.runtime_dir = [this] { return tmp_.path; };
  }

  static ConnectionEnd::ProtocolMismatch mismatch(std::optional<ConnectionEnd::Release> release) {
    return ConnectionEnd::ProtocolMismatch{"7", "6", std::move(release)};
  }

  void handle(ConnectionEnd::ProtocolMismatch m) {
    block_on(handle_protocol_mismatch(std::move(m), "wss://ctl.example:8443/ws/worker", hooks_));
  }

  // The status lines the stand-in received so far.
  std::vector<std::string> status_lines(std::size_t at_least) const {
    std::vector<std::string> out;
    for (const auto& d : listener_->wait_for(at_least)) out.push_back(d["data"].get<std::string>());
    return out;
  }

  test::TempDir tmp_;
  test::EnvGuard env_;
  std::unique_ptr<test::NotifyListener> listener_;
  SelfHealHooks hooks_;
  ModuleResult answer_ = Json{{"ok", true}, {"handover", false}, {"restart", true}, {"version", "x"}};
  std::optional<gpuz::selfupdate::UpdateMarker> marker_;
  std::vector<Json> requests_;
  std::vector<Clock::duration> sleeps_;
};

const std::string kHealV = "20260301000000-89abcdef0123456789abcdef0123456789abcdef";
const std::string kHealW = "20260302000000-89abcdef0123456789abcdef0123456789abcdef";

}  // namespace

TEST_F(SelfHeal, WithoutAReleaseTheMismatchIsRecordedAnnouncedAndWarned) {
  test::LogCapture logs;
  handle(mismatch(std::nullopt));
  EXPECT_TRUE(requests_.empty());
  {
    auto g = lock_health_state();
    ASSERT_TRUE(g->has_value());
    EXPECT_EQ((*g)->expected_revision, "7");
    EXPECT_EQ((*g)->received_revision, "6");
  }
  EXPECT_EQ(status_lines(1), std::vector<std::string>{"STATUS=Protocol mismatch: controller 7, worker 6; rebuild worker"});
  EXPECT_EQ(logs.count({"worker protocol mismatch \u2014 rebuild or update this worker before retrying; backing off 15 "
                        "minutes",
                        "expected_revision", "received_revision", "wss://ctl.example:8443/ws/worker"}),
            1u);
}

TEST_F(SelfHeal, BuildsThatAreNeverTried) {
  struct Case {
    std::string name;
    ConnectionEnd::Release release;
    std::optional<gpuz::selfupdate::UpdateMarker> marker;
  };
  const std::vector<Case> cases = {
      {"the running build", {"https://ctl.example/api/releases", " " + kHealOwn + "\n"}, std::nullopt},
      {"a blank build", {"https://ctl.example/api/releases", "  "}, std::nullopt},
      {"a blank release base", {" ", kHealV}, std::nullopt},
      {"the build a crash loop rolled back",
       {"https://ctl.example/api/releases", kHealV},
       gpuz::selfupdate::UpdateMarker{"rolled_back", kHealV, 1, {}, true, std::string("3 restarts")}},
  };
  std::size_t lines = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    marker_ = c.marker;
    handle(mismatch(c.release));
    EXPECT_TRUE(requests_.empty());
    EXPECT_TRUE(sleeps_.empty());
    lines += 1;
    EXPECT_EQ(status_lines(lines).back(), "STATUS=Protocol mismatch: controller 7, worker 6; rebuild worker");
  }
  // Another build than the rolled-back one is tried.
  handle(mismatch(ConnectionEnd::Release{"https://ctl.example/api/releases", kHealW}));
  ASSERT_EQ(requests_.size(), 1u);
  EXPECT_EQ(requests_[0]["version"], kHealW);
}

TEST_F(SelfHeal, TheRequestNamesTheReleaseAndTheBaseIsStored) {
  struct Case {
    std::string name;
    std::optional<std::string> env;
    std::string announced;
    std::string url;
  };
  const std::vector<Case> cases = {
      {"announced base with trailing slashes", std::nullopt, " https://ctl.example/api/releases/// ",
       "https://ctl.example/api/releases/gpu-zorvane-worker"},
      {"the operator's release URL wins", std::string("https://mirror.example/rel//"), "https://ctl.example/api/releases",
       "https://mirror.example/rel/gpu-zorvane-worker"},
      {"an empty operator setting is ignored", std::string(""), "https://ctl.example/api/releases/",
       "https://ctl.example/api/releases/gpu-zorvane-worker"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      auto g = lock_self_heal_build();
      *g = std::nullopt;
    }
    requests_.clear();
    if (c.env) {
      env_.set("GPUZ_CONTROLLER_RELEASE_URL", *c.env);
    } else {
      env_.unset("GPUZ_CONTROLLER_RELEASE_URL");
    }
    handle(mismatch(ConnectionEnd::Release{c.announced, " " + kHealV + " "}));
    ASSERT_EQ(requests_.size(), 1u);
    EXPECT_EQ(requests_[0].dump(), Json({{"url", c.url}, {"version", kHealV}}).dump());
    EXPECT_EQ(gpuz::selfupdate::stored_release_base(), "https://ctl.example/api/releases");
  }
}

TEST_F(SelfHeal, AFailedHealIsNotTriedAgainButAnotherBuildIs) {
  test::LogCapture logs;
  answer_ = Err{ModuleError::failed("signature verification failed")};
  handle(mismatch(ConnectionEnd::Release{"https://ctl.example/api/releases", kHealV}));
  ASSERT_EQ(requests_.size(), 1u);
  EXPECT_TRUE(sleeps_.empty());
  EXPECT_EQ(logs.count({"worker protocol mismatch \u2014 self-updating to the controller's worker build",
                        "wss://ctl.example:8443/ws/worker", kHealOwn, kHealV}),
            1u);
  EXPECT_EQ(logs.count({"protocol self-heal failed", "signature verification failed", kHealV}), 1u);
  EXPECT_EQ(status_lines(2), (std::vector<std::string>{
                                 "STATUS=Protocol mismatch: self-updating to worker build " + kHealV,
                                 "STATUS=Protocol mismatch: controller 7, worker 6; rebuild worker"}));
  EXPECT_EQ(logs.count({"backing off 15 minutes"}), 1u);

  handle(mismatch(ConnectionEnd::Release{"https://ctl.example/api/releases", kHealV}));
  EXPECT_EQ(requests_.size(), 1u);
  handle(mismatch(ConnectionEnd::Release{"https://ctl.example/api/releases", kHealW}));
  EXPECT_EQ(requests_.size(), 2u);
}

TEST_F(SelfHeal, ARestartThatDoesNotHappenIsWarnedAndRemembered) {
  test::LogCapture logs;
  handle(mismatch(ConnectionEnd::Release{"https://ctl.example/api/releases", kHealV}));
  ASSERT_EQ(requests_.size(), 1u);
  ASSERT_EQ(sleeps_.size(), 1u);
  EXPECT_EQ(sleeps_[0], std::chrono::seconds(30));
  EXPECT_EQ(logs.count({"protocol self-heal restart did not happen", kHealV}), 1u);
  auto g = lock_self_heal_build();
  EXPECT_EQ(*g, kHealV);
}

TEST_F(SelfHeal, TheProcessRuntimeNeverStartsTheRun) {
  test::LogCapture logs;
  env_.set("GPUZ_ENGINE_RUNTIME", "process");
  handle(mismatch(ConnectionEnd::Release{"https://ctl.example/api/releases", kHealV}));
  EXPECT_TRUE(requests_.empty());
  EXPECT_EQ(logs.count({"protocol self-heal failed", "self-update unavailable in immutable process runtime"}), 1u);
  EXPECT_EQ(gpuz::selfupdate::stored_release_base(), std::nullopt);
}

TEST_F(SelfHeal, AHandoverThatWasGivenUpYieldsUntilItEndsThenReconnectsAtOnce) {
  test::LogCapture logs;
  answer_ = Json{{"ok", true}, {"handover", true}, {"version", kHealV}, {"generation", "g"}, {"gatewayPort", 8302}};
  int yields = 0;
  // The update prepared a handover (its flag is set) that the driver later gives up.
  handover::set_handover_active(true);
  hooks_.yield = [&]() -> awaitable<void> {
    ++yields;
    handover::set_handover_active(false);
    co_return;
  };
  const bool at_once =
      block_on(handle_protocol_mismatch(mismatch(ConnectionEnd::Release{"https://ctl.example/api/releases", kHealV}),
                                        "wss://ctl.example:8443/ws/worker", hooks_));
  EXPECT_TRUE(at_once);
  EXPECT_EQ(yields, 1);
  EXPECT_TRUE(sleeps_.empty()) << "no restart wait";
  EXPECT_EQ(logs.count({"WARN", "protocol self-heal handover was abandoned", kHealV}), 1u) << logs.text();
  EXPECT_EQ(logs.count({"rebuild or update this worker"}), 0u);
  {
    auto g = lock_self_heal_build();
    EXPECT_EQ(*g, kHealV);
  }
  // Offered again, the same build is not tried again: the mismatch backs off.
  requests_.clear();
  EXPECT_FALSE(block_on(handle_protocol_mismatch(
      mismatch(ConnectionEnd::Release{"https://ctl.example/api/releases", kHealV}), "wss://ctl.example:8443/ws/worker",
      hooks_)));
  EXPECT_TRUE(requests_.empty());
}
