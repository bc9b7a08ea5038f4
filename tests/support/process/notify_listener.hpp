// The stand-in for systemd's notification socket (tests/fakes/notify) run beside a
// test, with what it received.
#pragma once

#include "support/process/process.hpp"

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

namespace gpuz::test {

class NotifyListener {
 public:
  // `address`: a path or "@name"; `barrier`: "close" (acknowledge), "hold", "hold-first"
  // (the first descriptor only), "until:PATH" (the first descriptor until PATH
  // exists) or "byte"; `hold_seconds`: how long a held one stays open at most.
  NotifyListener(std::string address, const std::string& barrier, int hold_seconds = 6);
  const std::string& address() const { return address_; }
  // Every datagram so far: {"pid", "data", "fds"}.
  std::vector<nlohmann::json> datagrams() const;
  // Waits (up to `timeout_ms`) until at least `count` datagrams arrived; returns them.
  std::vector<nlohmann::json> wait_for(std::size_t count, int timeout_ms = 10'000) const;

 private:
  std::string address_;
  std::unique_ptr<Daemon> daemon_;
};

std::string notify_listener_bin();

}  // namespace gpuz::test
