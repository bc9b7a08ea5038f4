// The controller's side for tests, and test certificate authorities, both made by
// tests/support/controller/test_controller.py and test_pki.py under Debian's /usr/bin/python3
// (aiohttp, cryptography): an HTTP and TLS stack independent of the worker's own.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

namespace gpuz::test {

// The interpreter with the test controller's libraries (not a pyenv one on PATH).
inline constexpr const char* kTestPython = "/usr/bin/python3";

struct PkiEntity {
  std::string cert_path;
  std::string key_path;
  std::string cert_pem;
  std::string key_pem;  // PKCS#8
  std::string pin;      // as test_pki.py computes it
};

// Certificates made by test_pki.py from a spec (see that file), e.g.
//   {{"name","ca"},{"ca",true}}, {{"name","leaf"},{"issuer","ca"},{"sans",{"127.0.0.1"}}}
// Throws std::runtime_error with the tool's output when it fails.
class TestPki {
 public:
  explicit TestPki(const nlohmann::json& spec);
  ~TestPki();
  TestPki(const TestPki&) = delete;
  TestPki& operator=(const TestPki&) = delete;

  const PkiEntity& at(const std::string& name) const;
  // The certificates of `names` concatenated in that order.
  std::string chain_pem(std::initializer_list<std::string> names) const;
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  std::map<std::string, PkiEntity> entities_;
};

struct TestControllerOptions {
  // The controller's configuration (see test_controller.py): "server_chain",
  // "worker_id", "routes" with per-path "status", "body", "fields", "delay_s",
  // "sequence"; "cert_lifetime_s", "renew_lifetime_s", "cert_validity"; "lan" (LAN enrollment) and
  // "discovery" (the UDP announcer).
  nlohmann::json config = nlohmann::json::object();
  // Listen inside a network namespace of its own; processes reach it through
  // `netns_prefix()`. Without one it listens on the host's loopback, for
  // in-process clients.
  bool own_netns = true;
  // Run inside this named namespace (`ip netns exec`) instead; `own_netns` is then
  // not used.
  std::string netns;
  // Reuse a state directory (same CA and token across a restart); made when empty.
  std::string state_dir;
  // The HTTPS listen address and port (0: one the kernel picks).
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;
};

// A running test controller, stopped (by its process id) when destroyed. The
// constructor returns once it listens, or throws std::runtime_error with its log.
class TestController {
 public:
  explicit TestController(TestControllerOptions opts = {});
  ~TestController();
  TestController(const TestController&) = delete;
  TestController& operator=(const TestController&) = delete;

  std::uint16_t port() const { return port_; }
  // The UDP port of the discovery announcer (0 without one).
  std::uint16_t discovery_port() const;
  // "wss://{host}:{port}" with the listen address.
  std::string address() const;
  std::string ca_pem() const;
  std::string ca_pin() const;
  // An enrollment token the controller accepts (its pin is the CA's).
  std::string token() const;
  const std::string& state_dir() const { return state_dir_; }
  // Every request received so far, oldest first (method, path, query, headers,
  // body, peer_cert, time).
  std::vector<nlohmann::json> requests() const;
  // Every datagram the announcer received so far (from, data, time).
  std::vector<nlohmann::json> discovery_queries() const;
  // Every WebSocket event so far, oldest first ({"session", "t", "event", ...}, see
  // test_controller.py).
  std::vector<nlohmann::json> ws_events() const;
  // Put in front of a command line to run it in the controller's network
  // namespace; empty when the controller listens on the host.
  std::vector<std::string> netns_prefix() const;
  // The named namespace it runs in (shared with other processes of the test run,
  // such as the engine's); empty when it has one of its own or none.
  const std::string& netns() const { return netns_; }
  std::string log() const;
  // Stops the controller and waits for it (the destructor does it too).
  void stop();

 private:
  std::string state_dir_;
  bool own_state_dir_ = false;
  bool own_netns_ = true;
  std::string netns_;
  std::string host_;
  int pid_ = -1;
  std::uint16_t port_ = 0;
};

// Runs a shell pipeline with /bin/sh and gives its standard output; throws with
// its standard error when it exits non-zero.
std::string shell_output(const std::string& command);

}  // namespace gpuz::test
