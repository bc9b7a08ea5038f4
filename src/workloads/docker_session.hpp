// What a controller session prepares for the Docker engine before it registers
// and its modules start: the client (when the engine answered a ping), the status
// line that says which step failed, the HTTP-forward allow-list, the runtime flag
// and the table of running log streams.
#pragma once

#include "base/poison.hpp"
#include "base/task.hpp"
#include "config.hpp"
#include "module.hpp"
#include "workloads/docker_client.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gpuz {

// One target the docker module's HTTP forward may reach.
struct ForwardAllowedHost {
  std::string host;  // lower case
  std::optional<std::uint16_t> port;
  bool operator==(const ForwardAllowedHost&) const = default;
};

// One comma-separated item of "GPUZ_HTTP_FORWARD_ALLOWED_HOSTS" (already trimmed):
// "[v6]:port", "[v6]", "host:port" with exactly one ":", else the whole item.
ForwardAllowedHost parse_forward_allowed_host(std::string_view item);
// The allow-list from the variable, in its order; empty when unset.
std::vector<ForwardAllowedHost> forward_allow_list_from_env();
// The items of "GPUZ_HTTP_FORWARD_ALLOWED_HOSTS" that are not read as their writer
// meant: a port that is not a number from 0 to 65535 ("host:99999", "[::1]:x") or an
// unclosed bracket ("[::1"). Each is still taken as the syntax above says; the
// start-up names it.
std::vector<SettingFallback> forward_allow_list_fallbacks();

}  // namespace gpuz

namespace gpuz::workloads {

inline constexpr std::size_t kMaxLogStreams = 32;

// One running stream: its task, and the token that tells this task from a later
// one started under the same stream id.
struct LogStreamEntry {
  TaskHandle task;
  std::uint64_t token = 0;
};

struct LogStreams {
  std::map<std::string, LogStreamEntry> entries;
  std::uint64_t next_token = 1;
};

// The running log streams of a session, by stream id; shared with the stream
// tasks, which may outlive the module object. The lock is held for a count, an
// entry or a removal, never across a wait.
using LogStreamTable = PoisonMutex<LogStreams>;

// What a session prepares for the docker module; never changes afterwards
// except the log-stream table's content.
struct DockerModuleState {
  std::string status_detail;
  std::vector<ForwardAllowedHost> forward_allowed_hosts;
  // Present only when the engine answered the ping.
  std::shared_ptr<const DockerClient> client;
  std::shared_ptr<LogStreamTable> log_streams = std::make_shared<LogStreamTable>();
  bool process_runtime = false;
};

// Opens a fresh client of the engine (tests hand in their own).
using DockerOpener = std::function<Result<std::shared_ptr<const DockerClient>, std::string>()>;
// The engine named by "DOCKER_HOST" or the local default socket.
DockerOpener default_docker_opener();

// A client of the engine ("DOCKER_HOST" or the local socket), or the unavailable
// error "docker socket unavailable: {}". Sends nothing.
Result<std::shared_ptr<const DockerClient>, ModuleError> connect_docker_socket();

// Builds the state in its order: the empty log-stream table, the allow-list, the
// runtime flag, the client (opened, then pinged; dropped when the ping fails)
// and the status line that says which of these happened.
awaitable<std::shared_ptr<const DockerModuleState>> prepare_docker_module_state(
    const DockerOpener& opener, std::vector<ForwardAllowedHost> forward_allowed_hosts, bool process_runtime);

// The status line of a process-runtime node, whatever the engine answered.
inline constexpr std::string_view kProcessRuntimeDetail = "process runtime compatibility commands available";

}  // namespace gpuz::workloads

namespace gpuz {

struct SessionPreparation {
  std::vector<ForwardAllowedHost> forward_allowed_hosts;
  bool process_runtime = false;     // the engine runtime is "process"
  bool docker_available = false;    // a Docker client connected and answered the ping
  bool image_store_ready = false;   // the containerd image-store probe succeeded
  // The docker module's client, status line, allow-list and log-stream table.
  std::shared_ptr<const workloads::DockerModuleState> docker;
};

}  // namespace gpuz
