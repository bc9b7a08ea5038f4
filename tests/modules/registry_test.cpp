/*
 * These tests drive the registry module through a command harness, with its image store check,
 * engine access and inventory publishing supplied by the fixture. Enabling runs the check and, if
 * it passes, turns on the switch and publishes the image list before the reply; disabling only
 * turns the switch off. Staging validates the image name, opens the engine, pulls without
 * credentials and then publishes the list. The switch is shared by the whole process, so the
 * fixture resets it before and after each test.
 */
#include "modules/registry.hpp"

#include "registry/image_inventory.hpp"
#include "registry/lan_switch.hpp"
#include "support/docker/fake_docker_client.hpp"
#include "support/modules/module_harness.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

namespace gpuz::modules {
namespace {

using ::testing::ElementsAre;

// The module over a fake engine and a check whose outcome the test sets; the image
// inventory is the real one, sent through the fake engine's image list.
class RegistryModuleTest : public ::testing::Test {
 protected:
  RegistryModuleTest() {
    set_lan_registry_enabled(false);
    engine_->images = {DockerImage{"sha256:1", 10, {"acc/busy:1"}, {"acc/busy@sha256:feed"}}};
    RegistryEnvironment env;
    // Reads check_ when it runs, not when the module is built, so a test can change the outcome
    // after construction. The counter shows whether a command reached the check.
    env.probe_image_store = [this]() -> awaitable<ImageStoreCheck> {
      ++probes_;
      co_return check_;
    };
    // engine_error_ is also read on each call, which lets one test go from an unreachable engine
    // to a working one.
    env.open_engine = [this]() -> Result<std::shared_ptr<const DockerClient>, std::string> {
      if (engine_error_) return Err(*engine_error_);
      return std::shared_ptr<const DockerClient>(engine_);
    };
    // Uses engine_ directly rather than open_engine, so engine_error_ has no effect on publishing.
    env.publish_inventory = [this](const ModuleContext& ctx) {
      return publish_image_inventory_from(*engine_, ctx.worker_id, ctx.outbound);
    };
    harness_ = std::make_unique<test::ModuleHarness>(std::make_shared<RegistryModule>(std::move(env)));
  }
  ~RegistryModuleTest() override { set_lan_registry_enabled(false); }

  // Reading the events also consumes them: a later call returns only what was sent since. The
  // tests rely on this to show that a command sent nothing new.
  std::vector<std::string> event_types() {
    std::vector<std::string> types;
    for (const auto& e : harness_->events()) types.push_back(e.type);
    return types;
  }
  // Asks a separate, default-built module for its status. The answer still follows the harness's
  // commands because it comes from the process-wide switch, not from module state.
  std::string status_detail() {
    RegistryModule probe_free;
    return probe_free.status(harness_->context()).detail;
  }

  std::shared_ptr<test::FakeDockerClient> engine_ = std::make_shared<test::FakeDockerClient>();
  std::optional<std::string> engine_error_;
  ImageStoreCheck check_{true, "containerd namespace moby is readable"};
  std::atomic<int> probes_{0};
  // Declared last so that it is destroyed first: the module's callbacks hold this fixture's
  // pointer and use the members above.
  std::unique_ptr<test::ModuleHarness> harness_;
};

// Only a JSON boolean is accepted; "true", 1 and null are not converted. The refusal comes before
// the check, so the probe count stays 0.
TEST_F(RegistryModuleTest, ConfigWithoutABooleanEnabledIsABadPayload) {
  for (const char* payload : {R"({})", R"({"enabled":"true"})", R"({"enabled":1})", R"({"enabled":null})", R"([true])"}) {
    SCOPED_TRACE(payload);
    auto r = harness_->command(kRegistryConfigCommand, Json::parse(payload));
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.error, "bad payload: enabled is required");
  }
  EXPECT_EQ(probes_.load(), 0);
  EXPECT_FALSE(lan_registry_enabled());
}

TEST_F(RegistryModuleTest, EnablingTurnsTheSwitchOnAndReportsTheImagesBeforeItAnswers) {
  EXPECT_EQ(status_detail(), "LAN image registry disabled");
  // The second round enables a switch that is already on and must still repeat the check and the
  // inventory.
  for (int round = 0; round < 2; ++round) {
    auto r = harness_->command(kRegistryConfigCommand, Json::parse(R"({"enabled":true,"other":1})"));
    ASSERT_TRUE(r.success) << r.error;
    EXPECT_EQ(r.data.dump(), R"({"enabled":true,"ready":true,"detail":"containerd namespace moby is readable"})");
  }
  // Each enabling ran the check and sent the inventory before its answer.
  EXPECT_EQ(probes_.load(), 2);
  EXPECT_THAT(event_types(), ElementsAre("worker:images_event", "worker:images_event"));
  EXPECT_TRUE(lan_registry_enabled());
  EXPECT_EQ(status_detail(), "LAN image registry enabled");

  auto off = harness_->command(kRegistryConfigCommand, Json::parse(R"({"enabled":false})"));
  ASSERT_TRUE(off.success);
  EXPECT_EQ(off.data.dump(), R"({"enabled":false,"ready":false,"detail":"LAN image registry disabled"})");
  EXPECT_FALSE(lan_registry_enabled());
  // The count is still 2 from the two rounds of enabling, so turning the switch off ran no check.
  EXPECT_EQ(probes_.load(), 2);
  EXPECT_TRUE(event_types().empty());
}

TEST_F(RegistryModuleTest, AFailedCheckFailsWithItsReasonAndLeavesTheSwitchAsItWas) {
  check_ = ImageStoreCheck{false, "Docker is not using the containerd image store"};
  // Starting from both positions shows that a failed check neither turns the switch on nor turns
  // off one that is already on.
  for (bool before : {false, true}) {
    set_lan_registry_enabled(before);
    auto r = harness_->command(kRegistryConfigCommand, Json::parse(R"({"enabled":true})"));
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.error, "Docker is not using the containerd image store");
    EXPECT_EQ(lan_registry_enabled(), before);
  }
  EXPECT_TRUE(event_types().empty());
  // Turning it off needs no engine and no check.
  auto off = harness_->command(kRegistryConfigCommand, Json::parse(R"({"enabled":false})"));
  EXPECT_TRUE(off.success);
  // Both probes belong to the two failed attempts to enable.
  EXPECT_EQ(probes_.load(), 2);
}

// A name made only of spaces counts as missing. The empty call list shows that the refusal comes
// before any engine request.
TEST_F(RegistryModuleTest, StageEngineImageRefusesAMissingOrBlankImage) {
  for (const char* payload : {R"({})", R"({"image":"   "})", R"({"image":5})", R"({"image":""})", R"("app")"}) {
    SCOPED_TRACE(payload);
    auto r = harness_->command(kStageEngineImageCommand, Json::parse(payload));
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.error, "bad payload: image is required");
  }
  EXPECT_TRUE(engine_->calls.empty());
}

TEST_F(RegistryModuleTest, StageEngineImageFailures) {
  // Failing to open the engine is reported as a missing capability, unlike the pull errors below,
  // which begin with the image name.
  engine_error_ = "Socket not found: /var/run/docker.sock";
  auto unavailable = harness_->command(kStageEngineImageCommand, Json::parse(R"({"image":"acc/busy:1"})"));
  EXPECT_FALSE(unavailable.success);
  EXPECT_EQ(unavailable.error, "capability unavailable: docker: Socket not found: /var/run/docker.sock");
  engine_error_.reset();

  // A refused pull and a progress item carrying an error both name the image as given.
  engine_->call_errors["pull"] = "pull access denied";
  // Surrounding spaces matter only for the blank test. The name is quoted untrimmed, hence the two
  // spaces after "pull" in the expected error.
  auto refused = harness_->command(kStageEngineImageCommand, Json::parse(R"({"image":" acc/busy:1"})"));
  EXPECT_FALSE(refused.success);
  EXPECT_EQ(refused.error, "pull  acc/busy:1: pull access denied");
  engine_->call_errors.clear();
  // Here the pull itself starts and its first item is normal, so the failure must be picked up
  // from a later item in the progress stream.
  engine_->pull_items = {Result<Json, std::string>(Json::parse(R"({"status":"Pulling fs layer"})")),
                         Result<Json, std::string>(Json::parse(R"({"errorDetail":{"message":"no space"},"error":"no space"})"))};
  auto broken = harness_->command(kStageEngineImageCommand, Json::parse(R"({"image":"acc/busy:1"})"));
  EXPECT_FALSE(broken.success);
  EXPECT_EQ(broken.error, "pull acc/busy:1: no space");
  EXPECT_TRUE(event_types().empty());
}

TEST_F(RegistryModuleTest, StageEngineImagePullsWithoutCredentialsThenReportsTheImages) {
  engine_->pull_items = {Result<Json, std::string>(Json::parse(R"({"status":"Downloading"})")),
                         Result<Json, std::string>(Json::parse(R"({"status":"Downloaded newer image"})"))};
  const std::string digest = "sha256:" + std::string(64, 'a');
  // A short name gains the docker.io prefix, while one with a registry host and port stays as it
  // is. A name pinned by digest is pulled with an empty tag, which leaves the trailing colon in
  // the recorded call.
  for (const auto& [image, pulled] : std::vector<std::pair<std::string, std::string>>{
           {"acc/busy:1", "pull docker.io/acc/busy:1"},
           {"10.0.0.5:8300/gpuz/61@" + digest, "pull 10.0.0.5:8300/gpuz/61@" + digest + ":"}}) {
    SCOPED_TRACE(image);
    engine_->calls.clear();
    engine_->pull_auths.clear();
    auto r = harness_->command(kStageEngineImageCommand, Json{{"image", image}});
    ASSERT_TRUE(r.success) << r.error;
    EXPECT_EQ(r.data.dump(), R"({"ok":true})");
    // The "images" call after the pull is the inventory reading the engine, so the published list
    // can include the new image.
    EXPECT_THAT(engine_->calls, ElementsAre(pulled, "images"));
    EXPECT_THAT(engine_->pull_auths, ElementsAre(std::nullopt));
    EXPECT_THAT(event_types(), ElementsAre("worker:images_event"));
  }
}

TEST(RegistryCommand, OtherNamesAreNotTheModules) {
  test::ContextFixture fixture;
  // The command name alone decides this refusal, so a default environment is enough.
  auto r = block_on(registry_command("cmd:registry_status", Json::object(), *fixture.ctx, RegistryEnvironment{}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "capability unavailable: registry owns no command cmd:registry_status");
}

}  // namespace
}  // namespace gpuz::modules
