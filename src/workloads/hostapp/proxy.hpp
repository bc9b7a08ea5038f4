// The proxy container of a controller node, brought to the manifest's settings
// through generations: a candidate is created under a temporary name, must report
// itself ready, then takes the proxy's name while the serving generation drains
// under a time-stamped name. A proxy already running with the manifest's settings
// is left alone. Blocking: run on the blocking pool.
#pragma once

#include "base/json_record.hpp"
#include "base/runtime.hpp"
#include "node/manifest.hpp"
#include "workloads/docker_cli.hpp"

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace gpuz::workloads::proxycontainer {

using workloads::appcontainer::DockerCli;

inline constexpr std::string_view kProxySpecLabel = "io.duvevodive.proxy-spec";
inline constexpr std::string_view kProxyReadyFile = "/run/gpuz-proxy/ready";

struct ProxyPlan {
  std::string name;
  std::string spec;  // 64 lower-case hexadecimal characters
  std::vector<std::string> create_args;
  std::chrono::seconds drain_timeout{0};
};

// The application port the proxy talks to on the loopback address.
std::uint16_t proxy_application_port(const Manifest& m);
// The fixed proxy environment with the manifest's proxy env over it.
std::map<std::string, std::string> proxy_environment(const Manifest& m);
// dataRoot without trailing "/" followed by "/proxy".
std::string proxy_state_dir(const Manifest& m);

// Nothing when the manifest has no proxy.
std::optional<ProxyPlan> plan_proxy_container(const Manifest& m);

struct ProxyInspection {
  std::string status;
  std::string label;
};
std::optional<ProxyInspection> inspect_proxy_container(const DockerCli& cli, const std::string& name);

// Takes a generation out of service (restart off, draining name, SIGTERM) and
// gives the name it now runs under.
std::string retire_proxy_generation(const DockerCli& cli, const ProxyPlan& plan, const std::string& name);

struct ProxyTiming {
  std::chrono::seconds ready_limit{120};
  std::chrono::milliseconds ready_poll{500};
};

struct ProxyStepResult {
  json::Value member;                   // the "proxy" member of the apply result
  std::optional<std::string> draining;  // a generation whose drain must be watched
};

// Removes leftover generations, then leaves an up-to-date proxy alone or hands
// over to a new ready generation. A failure text leaves the serving generation
// serving.
Result<ProxyStepResult, std::string> apply_proxy_step(const DockerCli& cli, const Manifest& m, const ProxyPlan& plan,
                                                      const ProxyTiming& timing = {});

// One look at a draining generation: true when the watch is over (it is gone, or
// it stopped and was removed); kills it once the drain window has passed.
bool drain_watch_pass(const DockerCli& cli, const std::string& name, std::chrono::steady_clock::duration elapsed,
                      std::chrono::seconds timeout);

// Watches a draining generation once per `poll` until it is gone; its docker calls
// run on the blocking pool. Spawn it into a task group.
awaitable<void> wait_proxy_drain(DockerCli cli, std::string name, std::chrono::seconds timeout,
                                 std::chrono::milliseconds poll = std::chrono::milliseconds(1000));

}  // namespace gpuz::workloads::proxycontainer
