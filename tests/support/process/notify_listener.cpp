#include "support/process/notify_listener.hpp"
#include "support/build_paths.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace gpuz::test {

std::string notify_listener_bin() { return gpuz::test::binary_dir() + "/tests/fakes/notify/notify_listener"; }

NotifyListener::NotifyListener(std::string address, const std::string& barrier, int hold_seconds)
    : address_(std::move(address)) {
  ProcessOptions o;
  o.own_netns = false;  // an abstract name lives in the network namespace
  daemon_ = std::make_unique<Daemon>(std::vector<std::string>{notify_listener_bin(), address_, barrier, std::to_string(hold_seconds)}, o);
  // A minute or two on a loaded machine is a slow start, not a hang.
  EXPECT_TRUE(daemon_->wait_for_err("listening", 120'000)) << daemon_->err();
}

std::vector<nlohmann::json> NotifyListener::datagrams() const {
  std::vector<nlohmann::json> out;
  const std::string text = daemon_->out();
  // Only whole lines: the stand-in may be writing the next one.
  std::size_t pos = 0;
  for (std::size_t nl; (nl = text.find('\n', pos)) != std::string::npos; pos = nl + 1) {
    if (nl > pos) out.push_back(nlohmann::json::parse(text.substr(pos, nl - pos)));
  }
  return out;
}

std::vector<nlohmann::json> NotifyListener::wait_for(std::size_t count, int timeout_ms) const {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    auto got = datagrams();
    if (got.size() >= count || std::chrono::steady_clock::now() >= deadline) return got;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace gpuz::test
