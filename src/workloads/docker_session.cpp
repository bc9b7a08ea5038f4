/*
 * Reads the HTTP-forward allow-list from the environment and prepares a session's Docker state.
 * One item reader serves both the list and the report of misread items, so the two agree on what
 * was taken. Preparation opens a client, then pings it; when either step fails it still returns a
 * state, only without a client, and the status line stands in for an error.
 */
#include "workloads/docker_session.hpp"

#include "base/text/ascii.hpp"
#include "base/text/userinfo.hpp"
#include "config.hpp"

namespace gpuz {

namespace {

// An item of the allow list as it is read: the host and port taken, and whether a
// part meant as a port (or a bracket left open) could not be read as written.
struct ForwardItem {
  ForwardAllowedHost taken;
  bool port_unread = false;
};

// Bracketed forms are tried first, since the colons of an IPv6 address would confuse the search
// for a port. "[::1]:x" gives host "::1", no port and the unread mark; "[::1" falls through and is
// kept whole, bracket included.
ForwardItem read_forward_item(std::string_view item) {
  bool unread = false;
  if (item.starts_with('[')) {
    if (auto close = item.find("]:"); close != std::string_view::npos) {
      auto port = parse_u16(item.substr(close + 2));
      return {{ascii_lower(item.substr(1, close - 1)), port}, !port};
    }
    if (item.ends_with(']')) return {{ascii_lower(item.substr(1, item.size() - 2)), std::nullopt}, false};
    unread = true;  // a bracket left open
  }
  // Exactly one colon splits host from port; with two or more, as in "::1", the item is a bare
  // address and stays whole. "host:99999" does not fit 16 bits, so the whole text becomes the host
  // and the item is marked.
  if (auto colon = item.find(':'); colon != std::string_view::npos && item.find(':', colon + 1) == std::string_view::npos) {
    if (auto port = parse_u16(item.substr(colon + 1))) return {{ascii_lower(item.substr(0, colon)), port}, unread};
    unread = true;
  }
  return {{ascii_lower(item), std::nullopt}, unread};
}

}  // namespace

ForwardAllowedHost parse_forward_allowed_host(std::string_view item) { return read_forward_item(item).taken; }

std::vector<ForwardAllowedHost> forward_allow_list_from_env() {
  std::vector<ForwardAllowedHost> out;
  auto v = env_value("GPUZ_HTTP_FORWARD_ALLOWED_HOSTS");
  if (!v) return out;
  for (const auto& item : split_list(*v)) out.push_back(parse_forward_allowed_host(item));
  return out;
}

std::vector<SettingFallback> forward_allow_list_fallbacks() {
  std::vector<SettingFallback> out;
  auto v = env_value("GPUZ_HTTP_FORWARD_ALLOWED_HOSTS");
  if (!v) return out;
  constexpr std::string_view kExpected = "host, host:port, [v6] or [v6]:port, with a port from 0 to 65535";
  for (const auto& item : split_list(*v)) {
    auto [taken, port_unread] = read_forward_item(item);
    // An item written as a URL ("http://api.example:8080") is a host name that no
    // request ever names.
    const bool url = item.find("://") != std::string::npos;
    if (!port_unread && !url) continue;
    // An address may carry a password: never in a log line.
    const std::string host = hide_userinfo(taken.host);
    out.push_back({"GPUZ_HTTP_FORWARD_ALLOWED_HOSTS", hide_userinfo(item), std::string(kExpected),
                   taken.port ? fmt::format("host \"{}\" on port {}", host, *taken.port)
                              : fmt::format("host \"{}\" on every port", host)});
  }
  return out;
}

}  // namespace gpuz

namespace gpuz::workloads {

DockerOpener default_docker_opener() {
  // The socket path is worked out at each call of the opener, not when the opener is made.
  return [] { return open_docker_client(docker_socket_path()); };
}


Result<std::shared_ptr<const DockerClient>, ModuleError> connect_docker_socket() {
  auto c = open_docker_client(docker_socket_path());
  if (!c) return Err{ModuleError::unavailable("docker socket unavailable: " + c.error())};
  return std::move(c).value();
}

awaitable<std::shared_ptr<const DockerModuleState>> prepare_docker_module_state(
    const DockerOpener& opener, std::vector<ForwardAllowedHost> forward_allowed_hosts, bool process_runtime) {
  auto s = std::make_shared<DockerModuleState>();
  s->forward_allowed_hosts = std::move(forward_allowed_hosts);
  s->process_runtime = process_runtime;
  auto opened = opener();
  if (!opened) {
    // A process-runtime node shows its fixed text here too, so the open error does not appear in
    // its status.
    s->status_detail = process_runtime ? std::string(kProcessRuntimeDetail)
                                       : "docker socket unavailable: " + opened.error();
    co_return s;
  }
  auto pong = co_await (*opened)->ping();
  if (!pong) {
    s->status_detail =
        process_runtime ? std::string(kProcessRuntimeDetail) : "docker ping failed: " + pong.error();
    co_return s;
  }
  // The client is stored only after the ping succeeded, so a non-null client means that the engine
  // answered once.
  s->client = std::move(opened).value();
  s->status_detail = process_runtime ? std::string(kProcessRuntimeDetail) : std::string("docker socket reachable");
  co_return s;
}

}  // namespace gpuz::workloads
