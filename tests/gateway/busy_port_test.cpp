// Both listeners against a port another program holds: they retry as often as
// they are set to, but log the same failure once per window with the attempts that
// failed since, and say when the port is finally bound. The window runs on a clock
// the test moves by hand; each failed attempt reads it once, which is how the test
// knows how many attempts were made.
#include "gateway.hpp"

#include "base/task_group.hpp"
#include "support/controller/test_controller.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/process/netns.hpp"
#include "support/process/process.hpp"
#include "support/scoped.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace gpuz::gateway {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void put_busy_port_file(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary | std::ios::trunc) << text; }

// A listening socket on 0.0.0.0:`port`, as another program would hold it.
class PortHolder {
 public:
  explicit PortHolder(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    held_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 1) == 0;
  }
  ~PortHolder() { release(); }
  bool held() const { return held_; }
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
  bool held_ = false;
};

// The window's clock, moved by the test; it counts how often it was read.
class HandClock {
 public:
  RepeatLogWindow window() {
    return {1min, [this] {
              readings_.fetch_add(1);
              return start_ + std::chrono::nanoseconds(offset_ns_.load());
            }};
  }
  void advance(std::chrono::nanoseconds d) { offset_ns_.fetch_add(d.count()); }
  std::uint64_t readings() const { return readings_.load(); }

 private:
  const Clock::time_point start_ = Clock::now();
  std::atomic<std::int64_t> offset_ns_{0};
  std::atomic<std::uint64_t> readings_{0};
};

// The number a field of the one line holding every piece carries; -1 without one.
long long field_of_line(const std::string& logs, const std::vector<std::string>& pieces, const std::string& field) {
  std::istringstream in(logs);
  std::string line;
  long long value = -1;
  while (std::getline(in, line)) {
    bool all = true;
    for (const auto& p : pieces) all = all && line.find(p) != std::string::npos;
    std::smatch m;
    if (all && std::regex_search(line, m, std::regex(" " + field + "=([0-9]+)"))) value = std::stoll(m[1]);
  }
  return value;
}

struct BusyListener {
  const char* name;
  std::uint16_t port;
  std::vector<std::string> failure;  // pieces of the failure line
  std::vector<std::string> bound;    // pieces of the line of the bound listener
  // Starts the listener into `group` with the window's clock and retries 1 ms apart.
  std::function<void(const std::shared_ptr<TaskGroup>& group, const fs::path& identity, RepeatLogWindow window)> start;
};

// Closes the group (aborting the listener and what it admitted) however the test ends.
struct ClosedAtEnd {
  std::shared_ptr<TaskGroup> group = std::make_shared<TaskGroup>();
  ~ClosedAtEnd() { block_on(group->close()); }
};

void write_busy_port_identity(const fs::path& dir, const std::string& ca_pem) {
  fs::create_directories(dir);
  put_busy_port_file(dir / "identity.json",
      R"({"worker_id":"node-busy","org_id":"o","role":"worker","not_after":"2099-01-01T00:00:00Z",)"
      R"("spki_pin":"pin","controller_url":"wss://controller:8443/ws/worker"})");
  put_busy_port_file(dir / "key.pem", "-----BEGIN X-----\n-----END X-----\n");
  put_busy_port_file(dir / "cert.pem", "-----BEGIN X-----\n-----END X-----\n");
  put_busy_port_file(dir / "ca.pem", ca_pem);
}

TEST(BusyPortInside, DISABLED_ARepeatedBindFailureIsLoggedOncePerWindowAndTheBindOnce) {
  test::TestPki pki(nlohmann::json::array({
      {{"name", "ca"}, {"ca", true}},
      {{"name", "server"}, {"issuer", "ca"}, {"sans", {"127.0.0.1"}}, {"eku", "server"}},
  }));
  const std::vector<BusyListener> listeners = {
      {"model transfer", 18311, {"model transfer listener bind failed", "Address already in use"},
       {"model transfer listener listening on http://0.0.0.0", "port=18311"},
       [](const std::shared_ptr<TaskGroup>& group, const fs::path& identity, RepeatLogWindow window) {
         put_busy_port_file(identity / "model_transfer_token", "transfer-secret");
         ModelTransferListenerOptions o;
         o.identity_dir = identity;
         o.manifest_path = identity / "manifest.json";
         o.connections = group;
         o.port = [] { return std::uint16_t{18311}; };
         o.bind_retry = 1ms;
         o.failure_log = std::move(window);
         group->spawn("listener", run_model_transfer_listener(std::move(o)));
       }},
      {"data gateway", 18310, {"data gateway failed", "Address already in use"},
       {"data gateway listening on https://0.0.0.0", "port=18310"},
       [&pki](const std::shared_ptr<TaskGroup>& group, const fs::path& identity, RepeatLogWindow window) {
         put_busy_port_file(identity / "data_gateway_key.pem", pki.at("server").key_pem);
         put_busy_port_file(identity / "data_gateway_cert.pem", pki.chain_pem({"server", "ca"}));
         put_busy_port_file(identity / "data_token", "data-secret\n");
         DataGatewayOptions o;
         o.identity_dir = identity;
         o.manifest_path = identity / "manifest.json";
         o.connections = group;
         o.port = [] { return std::uint16_t{18310}; };
         o.identity_poll = 1ms;
         o.restart_pause = 1ms;
         o.failure_log = std::move(window);
         group->spawn("gateway", run_data_gateway(std::move(o)));
       }},
  };
  for (const auto& l : listeners) {
    SCOPED_TRACE(l.name);
    test::TempDir dir;
    write_busy_port_identity(dir.path / "identity", pki.at("ca").cert_pem);
    PortHolder holder(l.port);
    ASSERT_TRUE(holder.held());
    HandClock clock;
    test::LogCapture logs("info");
    ClosedAtEnd listener;
    l.start(listener.group, dir.path / "identity", clock.window());

    // The first failure is logged at once; the next twenty within the window are not.
    ASSERT_TRUE(test::eventually([&] { return clock.readings() > 20; })) << logs.text();
    EXPECT_EQ(logs.count(l.failure), 1u) << logs.text();
    EXPECT_EQ(field_of_line(logs.text(), l.failure, "failed_since_last_line"), -1) << logs.text();

    // A minute on, the next failure is logged with the attempts that failed since.
    clock.advance(1min);
    ASSERT_TRUE(test::eventually([&] { return logs.count(l.failure) == 2; })) << logs.text();
    const long long since = field_of_line(logs.text(), l.failure, "failed_since_last_line");
    EXPECT_GE(since, 20) << logs.text();

    // Freed, the port is bound, said once with every attempt that failed before.
    const std::uint64_t failed_before_release = clock.readings();
    holder.release();
    ASSERT_TRUE(test::eventually([&] { return logs.count(l.bound) == 1; })) << logs.text();
    const long long failed_attempts = field_of_line(logs.text(), l.bound, "failed_attempts");
    EXPECT_GE(failed_attempts, static_cast<long long>(failed_before_release)) << logs.text();
    EXPECT_EQ(failed_attempts, static_cast<long long>(clock.readings())) << logs.text();
    EXPECT_EQ(logs.count(l.failure), 2u) << logs.text();
  }
}

// A token without a readable worker identity: the listener retries as often as it
// is set to, but names the missing identity once per window, and once the identity
// is there its listening line counts those attempts.
TEST(BusyPortInside, DISABLED_AnIdentityThatStaysUnreadableIsLoggedOncePerWindow) {
  test::TestPki pki(nlohmann::json::array({{{"name", "ca"}, {"ca", true}}}));
  const std::vector<std::string> failure = {"model transfer identity unavailable", "not enrolled"};
  const std::vector<std::string> bound = {"model transfer listener listening on http://0.0.0.0", "port=18312"};
  test::TempDir dir;
  const fs::path identity = dir.path / "identity";
  fs::create_directories(identity);
  put_busy_port_file(identity / "model_transfer_token", "transfer-secret");
  HandClock clock;
  test::LogCapture logs("info");
  ClosedAtEnd listener;
  ModelTransferListenerOptions o;
  o.identity_dir = identity;
  o.manifest_path = identity / "manifest.json";
  o.connections = listener.group;
  o.port = [] { return std::uint16_t{18312}; };
  o.identity_retry = 1ms;
  o.failure_log = clock.window();
  listener.group->spawn("listener", run_model_transfer_listener(std::move(o)));

  ASSERT_TRUE(test::eventually([&] { return clock.readings() > 20; })) << logs.text();
  EXPECT_EQ(logs.count(failure), 1u) << logs.text();
  clock.advance(1min);
  ASSERT_TRUE(test::eventually([&] { return logs.count(failure) == 2; })) << logs.text();
  EXPECT_GE(field_of_line(logs.text(), failure, "failed_since_last_line"), 20) << logs.text();

  const std::uint64_t failed_before = clock.readings();
  write_busy_port_identity(identity, pki.at("ca").cert_pem);
  ASSERT_TRUE(test::eventually([&] { return logs.count(bound) == 1; })) << logs.text();
  const long long failed_attempts = field_of_line(logs.text(), bound, "failed_attempts");
  EXPECT_GE(failed_attempts, static_cast<long long>(failed_before)) << logs.text();
  EXPECT_EQ(failed_attempts, static_cast<long long>(clock.readings())) << logs.text();
  EXPECT_EQ(logs.count(failure), 2u) << logs.text();
}

TEST(BusyPort, RepeatedBindFailuresInItsOwnNetwork) {
  test::TestNetns ns("busyport");
  test::expect_disabled_tests_pass_in_netns(ns.name(), "BusyPortInside.DISABLED_*");
}

}  // namespace
}  // namespace gpuz::gateway
