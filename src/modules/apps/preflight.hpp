// "cmd:app_preflight": whether a companion application can be installed on this
// node. Up to six checks, each a verdict, a sentence and, when it fails, what the
// operator can do. The checks only look; they change nothing on the node.
#pragma once

#include "workloads/ports.hpp"

#include "base/task.hpp"
#include "module.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace gpuz::modules::apps {

struct AppCheck {
  std::string id;       // "docker", "disk", "port", "memory", "proxy", "kernel"
  std::string verdict;  // "pass", "fail" or "unknown"
  std::string detail;
  std::string fix;  // empty unless the verdict is "fail"
};
AppCheck passed_app_check(std::string id, std::string detail);
AppCheck unknown_app_check(std::string id, std::string detail);
AppCheck failed_app_check(std::string id, std::string detail, std::string fix);
Json app_check_to_json(const AppCheck& c);

// Bytes as GiB with one decimal: "1.0 GiB".
std::string format_gib(std::uint64_t bytes);

// The "MemAvailable:" figure of /proc/meminfo text in bytes (saturating).
std::optional<std::uint64_t> parse_mem_available(std::string_view meminfo);

// The host and port of a proxy base URL: the authority after "://" up to the
// first "/", split at its first ":"; without a port, 443 for text beginning
// "https", else 80. None when it cannot be parsed.
std::optional<std::pair<std::string, std::uint16_t>> parse_proxy_address(std::string_view url);

// (major, minor) of a kernel release or limit: the first two runs of ASCII digits.
std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_kernel_version(std::string_view text);

// The host name containers use to reach their host.
inline constexpr std::string_view kHostGatewayName = "host.docker.internal";
// How long the proxy check may take, name resolution included.
inline constexpr std::chrono::seconds kProxyCheckLimit{3};

awaitable<ModuleResult> preflight_app(Json payload, const ModuleContext& ctx);

}  // namespace gpuz::modules::apps
