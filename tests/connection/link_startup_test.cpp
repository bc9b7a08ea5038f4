// The controller link started beside the node's start-up, against a bare TCP
// listener standing for the controller: an ordinary node opens its first connection
// while the start-up still runs; a replacement that has not taken over yet opens
// nothing before its start-up is done (its own gateway comes first, then the
// controller).
#include "base/task.hpp"
#include "connection.hpp"
#include "gpu/gpu_backend.hpp"
#include "handover/env.hpp"
#include "support/controller/loopback_pki.hpp"
#include "support/scoped.hpp"
#include "support/controller/temp_identity.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace gpuz;

namespace {

// A listening socket on a free loopback port that never answers.
struct SilentListener {
  SilentListener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd, 8), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~SilentListener() { ::close(fd); }
  // Whether a connection came within `ms` milliseconds.
  bool connection_within(int ms) const {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms) == 1;
  }
  int fd = -1;
  std::uint16_t port = 0;
};

awaitable<std::shared_ptr<gpu::GpuBackend>> startup_never_done() {
  for (;;) co_await sleep_for(std::chrono::hours(24));
}

WorkerIdentity identity_for(std::uint16_t port) {
  const auto& pki = test::loopback_pki();
  WorkerIdentity id;
  id.meta.worker_id = "link-startup-node";
  id.meta.controller_url = fmt::format("wss://127.0.0.1:{}/ws/worker", port);
  id.ca_pem = pki.at("ca").cert_pem;
  id.cert_pem = pki.at("leaf").cert_pem;
  id.key_pem = pki.at("leaf").key_pem;
  return id;
}

}  // namespace

TEST(LinkBesideStartup, OnlyAnOrdinaryNodeConnectsBeforeItsStartUpIsDone) {
  struct Case {
    const char* what;
    bool replacement;
  };
  for (const Case& c : {Case{"an ordinary node", false}, Case{"a replacement not yet taken over", true}}) {
    SCOPED_TRACE(c.what);
    test::TempIdentityEnv node;
    test::EnvGuard env;
    if (c.replacement) {
      env.set(handover::kGenerationEnv, "0123456789abcdef0123456789abcdef");
      env.set(handover::kTokenEnv, std::string(64, 'a'));
      env.set(handover::kGatewayPortEnv, "8302");
      env.set(handover::kOldPidEnv, "1");
    } else {
      for (const char* name :
           {handover::kGenerationEnv, handover::kTokenEnv, handover::kGatewayPortEnv, handover::kOldPidEnv})
        env.unset(name);
    }
    ASSERT_EQ(handover::read_handover_env().has_value(), c.replacement);
    SilentListener controller;
    WorkerConfig config = node.config();
    config.discovery_enabled = false;
    TaskHandle link = spawn("link", [](WorkerConfig cfg, WorkerIdentity id) -> awaitable<void> {
      (void)co_await run_controller_link_beside_startup(std::move(cfg), [] { return startup_never_done(); },
                                                        std::move(id));
    }(config, identity_for(controller.port)));

    if (c.replacement) {
      EXPECT_FALSE(controller.connection_within(1500));
    } else {
      EXPECT_TRUE(controller.connection_within(10'000));
    }
    // Either way the link still waits for the start-up rather than having given up.
    EXPECT_FALSE(link.finished());
    block_on(abort_and_join(link));
  }
}
