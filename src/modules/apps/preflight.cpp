/*
 * Examines a node before an application is installed and answers with a list of verdicts: Docker,
 * disk, port, memory, proxy and, if asked, kernel. A check that finds a problem reports "fail"
 * with advice, and one that cannot measure reports "unknown", so neither ends the command. File
 * system and /proc work runs on the blocking pool, while the proxy check uses asynchronous
 * connects under one deadline. The pure parsers near the end turn system texts and addresses into
 * numbers and give nothing when a text does not fit.
 */
#include "modules/apps/preflight.hpp"

#include "base/files.hpp"
#include "base/sync.hpp"
#include "base/text/utf8.hpp"
#include "node/manifest.hpp"
#include "modules/apps/rules.hpp"
#include "workloads/docker_session.hpp"
#include "cache/locks/disk_reservation.hpp"

#include <fmt/format.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <system_error>
#include <vector>

namespace gpuz::modules::apps {

namespace {

using json::Need;
using json::Node;
using Status = Result<void, json::ReadError>;

// The two kernel fields work as a pair: preflight_app makes the kernel check only if both are
// present.
struct PreflightPayload {
  std::string data_subdir;
  std::uint16_t host_port = 0;
  std::uint64_t min_free_bytes = 0;
  std::uint64_t min_memory_bytes = 0;
  std::string proxy_base_url;
  std::optional<std::string> kernel_incompatible_from;
  std::optional<std::string> kernel_incompatible_reason;
};

// The switch goes by position in the spec, with the last field as its default case, so a new field
// needs the spec and the cases changed in step.
Result<PreflightPayload, ModuleError> read_preflight_payload(const Json& payload) {
  static const json::RecordSpec spec{"struct PreflightPayload",
                                     {{"dataSubdir", Need::Required},
                                      {"hostPort", Need::Required},
                                      {"minFreeBytes", Need::Required},
                                      {"minMemoryBytes", Need::Required},
                                      {"proxyBaseUrl", Need::Required},
                                      {"kernelIncompatibleFrom", Need::Optional},
                                      {"kernelIncompatibleReason", Need::Optional}}};
  PreflightPayload p;
  auto r = read_payload(payload, spec, [&](std::size_t field, const Node& v) -> Status {
    switch (field) {
      case 0: return json::into(p.data_subdir, json::read_string(v));
      case 1: return json::into(p.host_port, json::read_u16(v));
      case 2: return json::into(p.min_free_bytes, json::read_u64(v));
      case 3: return json::into(p.min_memory_bytes, json::read_u64(v));
      case 4: return json::into(p.proxy_base_url, json::read_string(v));
      case 5: return json::into(p.kernel_incompatible_from, json::read_optional(v, json::read_string));
      default: return json::into(p.kernel_incompatible_reason, json::read_optional(v, json::read_string));
    }
  });
  if (!r) return Err{std::move(r).error()};
  return p;
}


// An unsigned decimal number and nothing else.
template <class T>
std::optional<T> decimal(std::string_view s) {
  // The result type sets the range: as a 16-bit number "443" is read, while "70000" is out of
  // range and gives nothing. A sign, a leading space or a trailing letter gives nothing too, since
  // from_chars skips none of them and must stop exactly at the end.
  T v{};
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || ptr != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// The client is tested before the ping, because without a client no ping was sent and its result
// is only a placeholder.
AppCheck docker_check(const Result<std::shared_ptr<const DockerClient>, ModuleError>& client,
                      const Result<void, std::string>& ping) {
  if (!client) {
    return failed_app_check("docker", fmt::format("no Docker socket on this node: {}", client.error().display()),
                            "Install Docker on this node, or pick another one.");
  }
  if (!ping) {
    return failed_app_check("docker", fmt::format("the Docker daemon did not answer: {}", ping.error()),
                            "Start Docker on this node, then try again.");
  }
  return passed_app_check("docker", "the Docker daemon answers");
}

// A missing data root or a failed measurement is "unknown" and not "fail", as neither shows that
// space is short. Exactly the needed amount passes.
AppCheck disk_check(const std::string& data_root, std::uint64_t needed) {
  if (data_root.empty()) {
    return unknown_app_check("disk", "this node's manifest declares no data root, so free space cannot be measured");
  }
  auto free = cache::usable_disk_bytes(data_root);
  if (!free) return unknown_app_check("disk", fmt::format("free space on {} could not be read", data_root));
  if (*free >= needed) {
    return passed_app_check("disk", fmt::format("{} free on {}, {} needed", format_gib(*free), data_root, format_gib(needed)));
  }
  return failed_app_check("disk",
                          fmt::format("only {} free on {}, {} needed", format_gib(*free), data_root, format_gib(needed)),
                          "Free disk space on this node, or install on a node with more room.");
}

// The result holds for the moment of the probe only. A port taken between this check and the
// launch is reported by launch_app when the container fails to start.
AppCheck port_check(std::uint16_t port) {
  if (auto r = probe_free_tcp_port(port); !r) {
    return failed_app_check("port", fmt::format("port {} is already in use ({})", port, r.error()),
                            "Stop whatever holds that port on this node, or uninstall the application that took it.");
  }
  return passed_app_check("port", fmt::format("port {} is free", port));
}

// Uses the kernel's MemAvailable estimate, which counts memory that can be reclaimed, such as page
// cache, and is therefore usually larger than the free memory alone.
AppCheck memory_check(std::uint64_t needed) {
  auto text = read_file("/proc/meminfo");
  auto available = text ? parse_mem_available(*text) : std::nullopt;
  if (!available) return unknown_app_check("memory", "available memory could not be read on this node");
  if (*available >= needed) {
    return passed_app_check("memory", fmt::format("{} available, {} needed", format_gib(*available), format_gib(needed)));
  }
  return failed_app_check("memory",
                          fmt::format("only {} available, {} needed", format_gib(*available), format_gib(needed)),
                          "Free memory on this node, or install on a node with more.");
}

// NoAddress means that the resolver answered without a usable address, which proxy_check reports
// as "unknown". A refused name, a passed deadline and a failed connect are all Failed and become a
// "fail" verdict.
enum class ReachOutcome { Connected, NoAddress, Failed };

using Addresses = std::optional<std::vector<asio::ip::tcp::endpoint>>;

// The system resolver's addresses for host and port; none when it refused the name.
Addresses resolve_address(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  // Asks for IPv4 and IPv6 alike. Naming the stream type keeps getaddrinfo from listing the same
  // address once for each socket type.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return std::nullopt;
  std::vector<asio::ip::tcp::endpoint> out;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    asio::ip::tcp::endpoint ep;
    // An address larger than the endpoint's storage is skipped, which keeps the copy below within
    // bounds. The resize after the copy tells the endpoint how many of the bytes are in use.
    if (a->ai_addrlen > ep.capacity()) continue;
    std::memcpy(ep.data(), a->ai_addr, a->ai_addrlen);
    ep.resize(a->ai_addrlen);
    out.push_back(ep);
  }
  ::freeaddrinfo(found);
  return out;
}

// Shared by the waiting check and the lookup task, so a lookup that ends after the check has given
// up still has a place to write. The outer optional says whether the resolver has answered, the
// inner one whether it accepted the name.
struct Lookup {
  std::optional<Addresses> result;  // set when the resolver answered
};

// Takes its arguments by value because it can outlive the caller. The result is stored before the
// timer is cancelled, so the woken waiter finds it there.
awaitable<void> run_lookup(std::string host, std::uint16_t port, std::shared_ptr<Lookup> lookup,
                           std::shared_ptr<asio::steady_timer> wake) {
  auto job = [host, port] { return resolve_address(host, port); };
  lookup->result = co_await blocking(std::move(job));
  wake->cancel();
}

// The resolution on the blocking pool, waited for until the deadline at most: a
// resolver that hangs is left to finish on its own (in the session's group) while
// the check answers. Nothing when the deadline passed first.
awaitable<std::optional<Addresses>> resolve_until(const ModuleContext& ctx, std::string host, std::uint16_t port,
                                                  Clock::time_point deadline) {
  auto ex = co_await asio::this_coro::executor;
  auto lookup = std::make_shared<Lookup>();
  // One timer does two jobs: it expires at the deadline, or the lookup cancels it to signal an
  // early answer.
  auto wake = std::make_shared<asio::steady_timer>(ex, deadline);
  // Without a task group there is nowhere to leave a hanging resolver, so this path waits for it
  // however long it takes, and the deadline does not apply.
  if (!ctx.tasks) {
    auto job = [host, port] { return resolve_address(host, port); };
    co_return co_await blocking(std::move(job));
  }
  // On this command's own strand, so the result and the timer are never touched
  // from two threads at once.
  ctx.tasks->spawn_on(ex, "proxy-lookup", run_lookup(std::move(host), port, lookup, wake));
  // The result is looked at first because cancelling a timer wakes only waits already begun; a
  // lookup that had finished by now would otherwise cost the full wait. With as_tuple the
  // cancellation comes back as an error code and not as an exception.
  if (!lookup->result) co_await wake->async_wait(asio::as_tuple(use_awaitable));
  co_return lookup->result;
}

// Each address gets a fresh socket, since one that failed to connect is not fit for another try.
// No data is sent: a completed TCP connection is the whole test, and the socket closes as it
// leaves scope. The shared flag carries the outcome past a timeout.
awaitable<void> connect_any(std::vector<asio::ip::tcp::endpoint> addresses, std::shared_ptr<bool> connected) {
  auto ex = co_await asio::this_coro::executor;
  for (const auto& ep : addresses) {
    asio::ip::tcp::socket s(ex);
    auto [ec] = co_await s.async_connect(ep, asio::as_tuple(use_awaitable));
    if (!ec) {
      *connected = true;
      co_return;
    }
  }
}

// Resolves and connects to each address in turn, all within the proxy check's limit.
awaitable<ReachOutcome> reach(const ModuleContext& ctx, std::string host, std::uint16_t port) {
  // Lookup and connects share this one deadline. If the limit were 5 seconds and the lookup took
  // 2, all connects together would have 3.
  const auto deadline = Clock::now() + kProxyCheckLimit;
  auto addresses = co_await resolve_until(ctx, std::move(host), port, deadline);
  // The outer optional is empty when the deadline passed first, the inner one when the resolver
  // refused the name.
  if (!addresses || !*addresses) co_return ReachOutcome::Failed;
  if ((*addresses)->empty()) co_return ReachOutcome::NoAddress;
  auto connected = std::make_shared<bool>(false);
  // Held at zero so that a lookup ending just past the deadline does not yield a negative time.
  const auto left = std::max(Clock::duration::zero(), deadline - Clock::now());
  co_await with_timeout(left, connect_any(std::move(**addresses), connected));
  co_return *connected ? ReachOutcome::Connected : ReachOutcome::Failed;
}

// The gateway of the engine's default "bridge" network, or none.
awaitable<std::optional<std::string>> bridge_gateway(const DockerClient& client) {
  auto net = co_await client.inspect_network("bridge");
  if (!net) co_return std::nullopt;
  // Points into the inspected network's JSON, so it is valid only as long as that result lives in
  // this coroutine.
  const Json* configs = nullptr;
  if (auto ipam = net->find("IPAM"); ipam != net->end() && ipam->is_object()) {
    if (auto c = ipam->find("Config"); c != ipam->end() && c->is_array()) configs = &*c;
  }
  if (!configs) co_return std::nullopt;
  for (const auto& entry : *configs) {
    if (!entry.is_object()) continue;
    auto g = entry.find("Gateway");
    if (g == entry.end()) continue;
    if (!g->is_string() || g->get<std::string>().empty()) co_return std::nullopt;
    co_return g->get<std::string>();
  }
  co_return std::nullopt;
}

// Tries the connection from the node itself, as the application's container does not exist yet.
// Only an address that could be tried and did not answer is a "fail"; one that cannot be parsed or
// worked out is "unknown".
awaitable<AppCheck> proxy_check(const ModuleContext& ctx, const std::string& url,
                                const Result<std::shared_ptr<const DockerClient>, ModuleError>& client) {
  auto address = parse_proxy_address(url);
  if (!address) co_return unknown_app_check("proxy", fmt::format("{} is not an address this check can parse", url));
  auto [host, port] = *address;
  std::string connect_host = host;
  std::string shown = fmt::format("{}:{}", host, port);
  // This name is meant for use inside containers and need not resolve on the node, so the bridge
  // network's gateway is contacted in its place. The text shown keeps both the name and the actual
  // address.
  if (host == kHostGatewayName) {
    if (!client) {
      co_return unknown_app_check("proxy", fmt::format("the host gateway could not be resolved without Docker: {}",
                                                       client.error().display()));
    }
    auto gateway = co_await bridge_gateway(**client);
    if (!gateway) {
      co_return unknown_app_check("proxy",
                                  fmt::format("the address {} resolves to on this node is unknown", kHostGatewayName));
    }
    connect_host = *gateway;
    shown = fmt::format("{} ({}:{})", kHostGatewayName, *gateway, port);
  }
  const ReachOutcome outcome = co_await reach(ctx, connect_host, port);
  if (outcome == ReachOutcome::Connected) co_return passed_app_check("proxy", fmt::format("the proxy answers at {}", shown));
  if (outcome == ReachOutcome::NoAddress) {
    co_return unknown_app_check("proxy", fmt::format("{} could not be resolved from this node", shown));
  }
  co_return failed_app_check("proxy", fmt::format("the application would not reach the proxy at {}", shown),
                             "Publish the proxy port on an address this node can reach, or the application will start "
                             "and serve nothing.");
}

// The limit itself is refused. With a limit of 6.12, a node on 6.11 passes and one on 6.12 fails.
AppCheck kernel_check(const std::string& from, const std::string& reason) {
  auto release = read_file("/proc/sys/kernel/osrelease");
  if (!release) {
    return unknown_app_check("kernel", fmt::format("cannot read the kernel version: {}", release.error().message()));
  }
  const std::string trimmed(trim_unicode_space(*release));
  auto node = parse_kernel_version(trimmed);
  auto limit = parse_kernel_version(from);
  if (!node || !limit) return unknown_app_check("kernel", fmt::format("cannot compare kernel {} with {}", trimmed, from));
  // Pairs compare as numbers, major first, so 6.9 is below 6.12, which a comparison of the texts
  // would get wrong.
  if (*node < *limit) {
    return passed_app_check("kernel", fmt::format("Linux {}.{} is below the {} this install refuses", node->first,
                                                  node->second, from));
  }
  return failed_app_check("kernel", fmt::format("this node runs Linux {}.{}, and {}", node->first, node->second, reason),
                          "Install this application on a node with an older kernel, or wait for a compatible image "
                          "upstream.");
}

}  // namespace

// These three makers fix the verdict words and the rule that only a failed check carries advice on
// a fix.
AppCheck passed_app_check(std::string id, std::string detail) { return {std::move(id), "pass", std::move(detail), ""}; }
AppCheck unknown_app_check(std::string id, std::string detail) {
  return {std::move(id), "unknown", std::move(detail), ""};
}
AppCheck failed_app_check(std::string id, std::string detail, std::string fix) {
  return {std::move(id), "fail", std::move(detail), std::move(fix)};
}

// All four keys are written for each verdict, so a reader of the answer finds "fix" even when it
// is empty.
Json app_check_to_json(const AppCheck& c) {
  Json j = Json::object();
  j["id"] = c.id;
  j["verdict"] = c.verdict;
  j["detail"] = c.detail;
  j["fix"] = c.fix;
  return j;
}

// Divides by 2^30, so 1610612736 bytes read "1.5 GiB". Rounding is for display only: 9.98 and 10
// GiB both show as "10.0 GiB", while the checks compare the exact bytes.
std::string format_gib(std::uint64_t bytes) {
  return fmt::format("{:.1f} GiB", static_cast<double>(bytes) / static_cast<double>(1ull << 30));
}

// From the line "MemAvailable:   16384 kB" the trimmed value is "16384 kB", the unit is cut off,
// and 16384 times 1024 gives 16777216 bytes.
std::optional<std::uint64_t> parse_mem_available(std::string_view meminfo) {
  constexpr std::string_view kPrefix = "MemAvailable:";
  std::size_t start = 0;
  while (start <= meminfo.size()) {
    const auto end = meminfo.find('\n', start);
    std::string_view line = meminfo.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (line.starts_with(kPrefix)) {
      std::string_view v = trim_unicode_space(line.substr(kPrefix.size()));
      while (v.ends_with(" kB")) v.remove_suffix(3);
      auto kib = decimal<std::uint64_t>(trim_unicode_space(v));
      // A matching line with an unreadable number ends the search, and memory_check then answers
      // "unknown".
      if (!kib) return std::nullopt;
      std::uint64_t bytes;
      // A product too large for 64 bits becomes the largest value. Wrapping round could make a
      // huge amount look small and fail the check.
      return __builtin_mul_overflow(*kib, std::uint64_t{1024}, &bytes) ? std::numeric_limits<std::uint64_t>::max()
                                                                       : bytes;
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return std::nullopt;
}

// Cuts the text at "://" and then at the next slash. With "proxy:4000/v1" after the scheme, the
// authority is "proxy:4000" and the result is "proxy" with 4000. A text without a scheme gives
// nothing.
std::optional<std::pair<std::string, std::uint16_t>> parse_proxy_address(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  std::string_view rest = url.substr(scheme_end + 3);
  std::string_view authority = rest.substr(0, rest.find('/'));
  std::string_view host = authority;
  // Used only when the authority names no port: 443 for https, 80 for any other scheme.
  std::uint16_t port = url.starts_with("https") ? 443 : 80;
  if (const auto colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    auto p = decimal<std::uint16_t>(authority.substr(colon + 1));
    // A port that is present but unreadable rejects the whole address; falling back to the default
    // would test a port nobody named.
    if (!p) return std::nullopt;
    port = *p;
  }
  if (host.empty()) return std::nullopt;
  return std::make_pair(std::string(host), port);
}

// Takes the first two runs of digits and ignores all else: "6.8.0-45-generic" gives 6 and 8, and
// "6" alone gives 6 and 0. A major number that does not fit 32 bits gives nothing, whereas such a
// minor number counts as 0.
std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_kernel_version(std::string_view text) {
  text = trim_unicode_space(text);
  std::vector<std::string_view> pieces;
  std::size_t i = 0;
  // Stops after two runs, so patch and build numbers never take part in the comparison.
  while (i < text.size() && pieces.size() < 2) {
    while (i < text.size() && (text[i] < '0' || text[i] > '9')) ++i;
    const std::size_t start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    if (i > start) pieces.push_back(text.substr(start, i - start));
  }
  if (pieces.empty()) return std::nullopt;
  auto major = decimal<std::uint32_t>(pieces[0]);
  if (!major) return std::nullopt;
  const std::uint32_t minor = pieces.size() > 1 ? decimal<std::uint32_t>(pieces[1]).value_or(0) : 0;
  return std::make_pair(*major, minor);
}

// Only an unreadable payload, a refused data folder name or an unreadable manifest makes the
// command itself fail. A missing Docker socket does not: it becomes the first verdict, and the
// other checks still run.
awaitable<ModuleResult> preflight_app(Json payload, const ModuleContext& ctx) {
  auto read = read_preflight_payload(payload);
  if (!read) co_return Err{std::move(read).error()};
  const PreflightPayload p = std::move(read).value();
  if (auto r = check_app_data_subdir(p.data_subdir); !r) co_return Err{std::move(r).error()};
  auto client = workloads::connect_docker_socket();
  // A placeholder until a ping is made; docker_check does not read it when there is no client.
  Result<void, std::string> ping = Err{std::string()};
  if (client) ping = co_await (*client)->ping();
  std::vector<AppCheck> checks;
  checks.push_back(docker_check(client, ping));
  auto read_manifest = [path = ctx.config.paths.manifest_path] { return read_node_manifest(path); };
  auto manifest = co_await blocking(std::move(read_manifest));
  if (!manifest) co_return Err{ModuleError::failed(std::move(manifest).error())};
  const std::string data_root = trimmed_data_root(manifest->dataRoot);
  // The node's own checks read the file system (a data root on a hung mount blocks)
  // and /proc, so they run on the blocking pool; the proxy check comes between them
  // and the kernel's in the answer.
  auto local_checks = [data_root, p] {
    std::vector<AppCheck> local;
    local.push_back(disk_check(data_root, p.min_free_bytes));
    local.push_back(port_check(p.host_port));
    local.push_back(memory_check(p.min_memory_bytes));
    if (p.kernel_incompatible_from && p.kernel_incompatible_reason) {
      local.push_back(kernel_check(*p.kernel_incompatible_from, *p.kernel_incompatible_reason));
    }
    return local;
  };
  std::vector<AppCheck> local = co_await blocking(std::move(local_checks));
  // Three checks are always present, so this position exists even without a kernel check. It is
  // then the end of the list, and the last insert adds nothing. The iterator stays valid across
  // the wait below because the list is not changed any more.
  const auto kernel_from = local.begin() + 3;
  checks.insert(checks.end(), local.begin(), kernel_from);
  checks.push_back(co_await proxy_check(ctx, p.proxy_base_url, client));
  checks.insert(checks.end(), kernel_from, local.end());
  Json list = Json::array();
  for (const auto& c : checks) list.push_back(app_check_to_json(c));
  Json answer = Json::object();
  answer["checks"] = std::move(list);
  co_return answer;
}

}  // namespace gpuz::modules::apps
