#include "enroll/startup_enroll.hpp"

#include "base/runtime.hpp"
#include "base/sync.hpp"
#include "health.hpp"
#include "host/host_facts.hpp"
#include "support/gpu/mock_gpu_backend.hpp"
#include "support/controller/temp_identity.hpp"
#include "support/controller/test_controller.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

using namespace gpuz;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Return;
namespace fs = std::filesystem;

namespace {

constexpr const char* kStartupAwaiting = R"({"status":"healthy","mode":"awaiting_enrollment"})";
constexpr const char* kStartupExplicitToken =
    R"({"status":"healthy","mode":"awaiting_enrollment","detail":"explicit_token_required"})";
constexpr const char* kStartupWorker = R"({"status":"healthy","mode":"worker"})";

DiscoveredController answer(const char* pin, EnrollmentMode mode, const char* host = "h") {
  return DiscoveredController{host, pin, std::nullopt, 8443, mode};
}

StopWait no_stop() {
  return []() -> awaitable<void> {
    ADD_FAILURE() << "the stop wait was not expected";
    co_return;
  };
}

class EnrollAtStartup : public ::testing::Test {
 protected:
  void SetUp() override { set_health_mode(false); }
  // A controller on the host's loopback with its announcer there too, and a
  // configuration that queries it directly.
  void start(nlohmann::json lan, nlohmann::json discovery = nlohmann::json::object()) {
    test::TestControllerOptions opts;
    opts.own_netns = false;
    discovery["host"] = "127.0.0.1";
    opts.config = {{"lan", std::move(lan)}, {"discovery", std::move(discovery)}};
    ctl_ = std::make_unique<test::TestController>(opts);
    config_.controller_urls = {ctl_->address()};
    config_.discovery_port = ctl_->discovery_port();
  }
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& r : ctl_->requests()) out.push_back(r["path"]);
    return out;
  }

  test::TempIdentityEnv env_;
  WorkerConfig config_ = env_.config();
  std::unique_ptr<test::TestController> ctl_;
};

}  // namespace

TEST(ControllerSelectionRule, FirstOpenAnswerUnlessAutomaticIsAmbiguous) {
  using K = ControllerSelection::Kind;
  const auto D = EnrollmentMode::Disabled, A = EnrollmentMode::Approval, M = EnrollmentMode::Automatic;
  struct Case {
    const char* what;
    std::vector<DiscoveredController> answers;
    K kind;
    std::size_t count;
    const char* host;
  };
  std::vector<Case> cases = {
      {"nothing", {}, K::None, 0, nullptr},
      {"only disabled", {answer("p1", D), answer("p2", D)}, K::None, 0, nullptr},
      {"one automatic", {answer("p1", M, "a")}, K::Found, 0, "a"},
      {"one disabled", {answer("p1", D, "a")}, K::None, 0, nullptr},
      {"approval first of two", {answer("p1", A, "a"), answer("p2", M, "b")}, K::Found, 0, "a"},
      {"automatic first of two", {answer("p1", M, "a"), answer("p2", A, "b")}, K::Ambiguous, 2, nullptr},
      {"disabled counts towards ambiguity", {answer("p1", D, "a"), answer("p2", M, "b")}, K::Ambiguous, 2, nullptr},
      {"disabled skipped for approval", {answer("p1", D, "a"), answer("p2", A, "b"), answer("p3", M, "c")}, K::Found,
       0, "b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto s = select_broadcast_controller(c.answers);
    EXPECT_EQ(s.kind, c.kind);
    if (c.kind == K::Ambiguous) {
      EXPECT_EQ(s.controller_count, c.count);
    }
    if (c.host) {
      ASSERT_TRUE(s.controller);
      EXPECT_EQ(s.controller->host, c.host);
    }
  }
  EXPECT_EQ(next_enrollment_wait(2s), 4s);
  EXPECT_EQ(next_enrollment_wait(16s), 30s);
  EXPECT_EQ(next_enrollment_wait(30s), 30s);
}

TEST(ControllerSelectionRule, MetadataShowsTheNode) {
  auto m = lan_enrollment_metadata("gpu-07", std::nullopt, 0);
  EXPECT_EQ(m.hostname, "gpu-07");
  EXPECT_EQ(m.display_name, "gpu-07");
  EXPECT_EQ(m.gpu_summary, "0 GPU(s)");
  auto named = lan_enrollment_metadata("gpu-07", std::string("Rack 3 / slot 7"), 8);
  EXPECT_EQ(named.display_name, "Rack 3 / slot 7");
  EXPECT_EQ(named.gpu_summary, "8 GPU(s)");

  auto gpu = std::make_shared<test::MockGpuBackend>();
  EXPECT_CALL(*gpu, device_count()).WillOnce(Return(gpu::GpuResult<std::uint32_t>(4u)));
  EXPECT_CALL(*gpu, vendor()).WillRepeatedly(Return(std::string_view("nvidia")));
  EXPECT_CALL(*gpu, driver_version()).WillOnce(Return(std::optional<std::string>("550.54")));
  WorkerConfig config;
  auto gathered = block_on(gather_lan_enrollment_metadata(config, gpu));
  EXPECT_EQ(gathered.gpu_summary, "4 GPU(s)");
  const std::string host = collect_host_facts(std::nullopt, std::nullopt).hostname;
  EXPECT_EQ(gathered.hostname, host);
  EXPECT_EQ(gathered.display_name, host);

  auto failing = std::make_shared<test::MockGpuBackend>();
  EXPECT_CALL(*failing, device_count()).WillOnce(Return(gpu::GpuResult<std::uint32_t>(Err{std::string("no NVML")})));
  EXPECT_CALL(*failing, driver_version()).WillOnce(Return(std::nullopt));
  EXPECT_EQ(block_on(gather_lan_enrollment_metadata(config, failing)).gpu_summary, "0 GPU(s)");
}

TEST_F(EnrollAtStartup, ImpossibleConfigurationsAreConfigErrors) {
  WorkerConfig self_enroll = env_.config();
  self_enroll.self_enroll_file = env_.root() + "/token";
  auto r = block_on(enroll_at_startup(self_enroll, nullptr, no_stop()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "config: GPUZ_SELF_ENROLL_FILE requires a controller URL in GPUZ_CONTROLLER_URLS");

  WorkerConfig no_discovery = env_.config();
  no_discovery.discovery_enabled = false;
  r = block_on(enroll_at_startup(no_discovery, nullptr, no_stop()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "config: worker is not enrolled and LAN discovery is disabled");
  EXPECT_EQ(health_body(), kStartupAwaiting);
}

TEST_F(EnrollAtStartup, LocalTokenIsUsedOnceTheControllerPublishesIt) {
  test::TestControllerOptions opts;
  opts.own_netns = false;
  ctl_ = std::make_unique<test::TestController>(opts);
  config_.controller_urls = {ctl_->address()};
  const std::string token_file = env_.root() + "/published-token";
  config_.self_enroll_file = token_file;
  // First no file, then a blank one, then the token with surrounding blanks.
  std::string seen_while_waiting;
  std::thread publisher([&] {
    std::this_thread::sleep_for(1s);
    seen_while_waiting = health_body();
    std::ofstream(token_file) << "  \n";
    std::this_thread::sleep_for(2500ms);
    std::ofstream(token_file) << "\n " << ctl_->token() << " \n";
  });
  const auto started = Clock::now();
  auto r = block_on(enroll_at_startup(config_, nullptr, no_stop()));
  publisher.join();
  ASSERT_TRUE(r) << r.error().message() << ctl_->log();
  EXPECT_EQ(*r, StartupEnrollment::Enrolled);
  EXPECT_TRUE(env_.enrolled());
  EXPECT_EQ(seen_while_waiting, kStartupAwaiting);
  EXPECT_EQ(health_body(), kStartupWorker);
  // Attempts at 0, 2 and 6 s (waits of 2 and 4 s): only the last found the token.
  const auto took = Clock::now() - started;
  EXPECT_GE(took, 6s);
  EXPECT_LT(took, 10s);
  EXPECT_EQ(paths(), std::vector<std::string>{"/enroll"});
}

TEST_F(EnrollAtStartup, DirectedDiscoveryLeadsToLanEnrollment) {
  start({{"mode", "approval"}, {"pending_answers", 1}});
  config_.cluster = "default";
  config_.display_name = "Bench node";
  auto gpu = std::make_shared<test::MockGpuBackend>();
  EXPECT_CALL(*gpu, device_count()).WillRepeatedly(Return(gpu::GpuResult<std::uint32_t>(2u)));
  EXPECT_CALL(*gpu, vendor()).WillRepeatedly(Return(std::string_view("nvidia")));
  EXPECT_CALL(*gpu, driver_version()).WillRepeatedly(Return(std::optional<std::string>("550.54")));
  auto r = block_on(enroll_at_startup(config_, gpu, no_stop()));
  ASSERT_TRUE(r) << r.error().message() << ctl_->log();
  EXPECT_EQ(*r, StartupEnrollment::Enrolled);
  EXPECT_EQ(health_body(), kStartupWorker);
  auto id = load_worker_identity(env_.identity_dir());
  ASSERT_TRUE(id);
  EXPECT_EQ(id->meta.spki_pin, ctl_->ca_pin());
  auto requests = ctl_->requests();
  ASSERT_EQ(paths().size(), 3u);
  EXPECT_EQ(paths()[0], "/enroll/discovery");
  auto body = nlohmann::json::parse(requests[0]["body"].get<std::string>());
  EXPECT_EQ(body["metadata"]["display_name"], "Bench node");
  EXPECT_EQ(body["metadata"]["gpu_summary"], "2 GPU(s)");
  // The directed query named the configured host.
  auto q = nlohmann::json::parse(ctl_->discovery_queries().at(0)["data"].get<std::string>());
  EXPECT_EQ(q["directed_to"], "127.0.0.1");
}

TEST_F(EnrollAtStartup, ATokenlessRefusalWaitsForTheStopSignal) {
  start({{"mode", "approval"}, {"pending_answers", 0}, {"outcome", "rejected"}, {"reason", "unknown node"}});
  std::string while_stopped;
  StopWait stop = [&]() -> awaitable<void> {
    while_stopped = health_body();
    co_return;
  };
  auto r = block_on(enroll_at_startup(config_, nullptr, stop));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, StartupEnrollment::Stopped);
  EXPECT_EQ(while_stopped, kStartupExplicitToken);
  EXPECT_FALSE(env_.enrolled());
  // Nothing else was tried: one discovery request and one claim.
  EXPECT_EQ(paths(), (std::vector<std::string>{"/enroll/discovery", paths().at(1)}));
  EXPECT_EQ(ctl_->discovery_queries().size(), 1u);
}

TEST_F(EnrollAtStartup, AClosedControllerIsAskedAgainWithGrowingWaits) {
  start({{"mode", "disabled"}});
  // The service's 2 s doubling to 30 s, scaled down: 0.3 s doubling to 0.6 s.
  const EnrollmentWaits waits{.first = 300ms, .max = 600ms};
  auto r = block_on(with_timeout(2500ms, enroll_at_startup(config_, nullptr, no_stop(), waits)));
  EXPECT_FALSE(r);  // still waiting
  EXPECT_TRUE(paths().empty());
  EXPECT_EQ(health_body(), kStartupAwaiting);
  // Passes at 0, 0.3, 0.9 and 1.5 s (and maybe 2.1 s): the wait doubles once, then
  // holds at its maximum.
  auto queries = ctl_->discovery_queries();
  ASSERT_GE(queries.size(), 4u);
  const double expected[] = {0.3, 0.6, 0.6, 0.6};
  for (std::size_t i = 1; i < std::min<std::size_t>(queries.size(), 5); ++i) {
    SCOPED_TRACE(i);
    const double wait = queries[i]["time"].get<double>() - queries[i - 1]["time"].get<double>();
    EXPECT_GE(wait, expected[i - 1] - 0.005);
    EXPECT_LT(wait, expected[i - 1] + 0.55);  // 1.2 s would mean no maximum
  }
}

TEST_F(EnrollAtStartup, AFailedLanEnrollmentRetriesDiscoveryAfterTheFirstWait) {
  // The first discovery request meets a server error; the next pass comes after
  // the first wait and enrolls the node.
  start({{"mode", "automatic"}});
  ctl_.reset();
  test::TestControllerOptions opts;
  opts.own_netns = false;
  opts.config = {{"lan", {{"mode", "automatic"}}},
                 {"discovery", {{"host", "127.0.0.1"}}},
                 {"routes", {{"/enroll/discovery", {{"sequence", nlohmann::json::array({{{"status", 500}}})}}}}}};
  ctl_ = std::make_unique<test::TestController>(opts);
  config_.controller_urls = {ctl_->address()};
  config_.discovery_port = ctl_->discovery_port();
  // A first wait twice the service's own 2 s: a pass that comes after it took the
  // wait given, however slowly a loaded machine runs.
  auto r = block_on(with_timeout(15s, enroll_at_startup(config_, nullptr, no_stop(), {.first = 4s})));
  ASSERT_TRUE(r) << "still waiting after 15 s\n" << ctl_->log();
  ASSERT_TRUE(*r) << r->error().message();
  EXPECT_EQ(**r, StartupEnrollment::Enrolled);
  auto requests = ctl_->requests();
  ASSERT_EQ(requests.size(), 2u);
  const double retry_after = requests[1]["time"].get<double>() - requests[0]["time"].get<double>();
  EXPECT_GE(retry_after, 3.995);  // the first wait given, not the service's 2 s
  EXPECT_LT(retry_after, 7.5);    // nor the doubled wait of a later pass
}
