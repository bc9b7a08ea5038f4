// lan_peer discover-all|discover-first CLUSTER PORT DEADLINE_MS
// lan_peer discover-directed CLUSTER PORT DEADLINE_MS ADDRESS...
//   Prints one JSON line: {"elapsed_ms": N, "found": [{host, spki_pin, mtls_port,
//   enrollment_mode, enrollment_expires_at}, ...]}.
//
// lan_peer relay
//   Runs a discovery relay and its task. Each input line {"command": C, "payload": P}
//   is handled and answered with one line: {"ok": ANSWER} or {"error": {"kind":
//   "bad_payload"|"failed", "text": T}}. At the end of the input the relay is
//   dropped and, once its task has ended, the last line is {"task_ended": true}.
#include "base/runtime.hpp"
#include "base/task.hpp"
#include "discovery.hpp"
#include "modules/discovery_relay/core.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

using namespace gpuz;
using namespace gpuz::modules::discovery_relay;

namespace {

nlohmann::ordered_json to_json(const DiscoveredController& c) {
  nlohmann::ordered_json j;
  j["host"] = c.host;
  j["spki_pin"] = c.spki_pin;
  j["mtls_port"] = c.mtls_port;
  j["enrollment_mode"] = std::string(enrollment_mode_text(c.enrollment_mode));
  j["enrollment_expires_at"] = c.enrollment_expires_at ? nlohmann::ordered_json(*c.enrollment_expires_at) : nullptr;
  return j;
}

awaitable<std::vector<DiscoveredController>> run(std::string mode, std::string cluster, std::uint16_t port,
                                                 std::chrono::milliseconds deadline, std::vector<std::string> addrs) {
  std::vector<DiscoveredController> out;
  if (mode == "discover-all") {
    out = co_await discover_all_by_broadcast(deadline, cluster, port);
  } else if (mode == "discover-first") {
    if (auto c = co_await discover_first_by_broadcast(deadline, cluster, port)) out.push_back(*c);
  } else {
    if (auto c = co_await discover_controllers(deadline, cluster, addrs, port)) out.push_back(*c);
  }
  co_return out;
}

void print_line(const nlohmann::ordered_json& j) { std::cout << j.dump() << std::endl; }

awaitable<void> relay_main() {
  auto relay = std::make_shared<DiscoveryRelay>();
  TaskHandle task = spawn("discovery-relay", relay->task());
  for (;;) {
    auto next_line = [] {
      std::string l;
      if (!std::getline(std::cin, l)) return std::optional<std::string>{};
      return std::optional<std::string>{l};
    };
    auto line = co_await blocking(next_line);
    if (!line) break;
    auto request = nlohmann::ordered_json::parse(*line, nullptr, false);
    if (request.is_discarded()) {
      print_line({{"error", {{"kind", "input"}, {"text", "not JSON"}}}});
      continue;
    }
    const std::string command = request.value("command", "");
    auto r = co_await relay->handle(command, request["payload"]);
    if (r) {
      print_line({{"ok", *r}});
    } else {
      const char* kind = r.error().kind == RelayCommandError::Kind::BadPayload ? "bad_payload" : "failed";
      print_line({{"error", {{"kind", kind}, {"text", r.error().text}}}});
    }
  }
  relay.reset();
  bool ended = co_await with_timeout(std::chrono::seconds(5), task.join());
  print_line({{"task_ended", ended}});
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "relay") {
    block_on(relay_main());
    return 0;
  }
  if (argc < 5) {
    std::fprintf(stderr, "usage: lan_peer discover-all|discover-first|discover-directed CLUSTER PORT DEADLINE_MS "
                         "[ADDRESS...]\n");
    return 2;
  }
  std::string mode = argv[1];
  if (mode != "discover-all" && mode != "discover-first" && mode != "discover-directed") {
    std::fprintf(stderr, "unknown mode %s\n", argv[1]);
    return 2;
  }
  std::vector<std::string> addrs(argv + 5, argv + argc);
  const auto started = Clock::now();
  auto found = block_on(run(mode, argv[2], static_cast<std::uint16_t>(std::stoi(argv[3])),
                            std::chrono::milliseconds(std::stoll(argv[4])), std::move(addrs)));
  nlohmann::ordered_json out;
  out["elapsed_ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
  out["found"] = nlohmann::ordered_json::array();
  for (const auto& c : found) out["found"].push_back(to_json(c));
  std::cout << out.dump() << std::endl;
  return 0;
}
