// A container's output in one answer ("cmd:docker_logs") and the wait until a
// container has stopped ("cmd:docker_wait_exit"), on a node whose workloads are
// Docker containers.
#pragma once

#include "base/sync.hpp"
#include "workloads/docker_client.hpp"
#include "module.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace gpuz::modules {
class DockerModule;
}  // namespace gpuz::modules

namespace gpuz::modules::docker {

// The most output one logs answer carries, and what follows output cut there.
inline constexpr std::size_t kLogOutputCap = 2097152;
inline constexpr std::string_view kLogTruncationNote = "\n[GPU Zorvane: log output truncated at 2 MiB]\n";

struct LogsPayload {
  std::string container_id;
  std::int64_t tail = 0;
};
struct WaitExitPayload {
  std::string container_id;
  std::uint64_t timeout_ms = 0;
};
// The payload records, refused as bad payload with the reader's message.
Result<LogsPayload, ModuleError> read_logs_payload(const Json& payload);
Result<WaitExitPayload, ModuleError> read_wait_exit_payload(const Json& payload);

// Reads the output to its end, each piece appended in arrival order. Once `cap`
// bytes are kept, the next piece is cut to fit and reading stops: the answer is
// then followed by the truncation note. Output of exactly `cap` bytes with
// nothing after it has no note. Gives the text (ill-formed UTF-8 replaced), or
// the stream's error text, dropping what was read.
awaitable<Result<std::string, std::string>> read_capped_logs(DockerLogStream& stream,
                                                             std::size_t cap = kLogOutputCap);

// "cmd:docker_logs": the last `tail` lines (1 to 10000) of standard output and
// standard error together, as one JSON string.
awaitable<ModuleResult> docker_logs_command(const DockerModule& module, const Json& payload);

// How a wait looks at the clock: the pause between inspections and the clock the
// deadline is read on (tests hand in their own).
struct WaitExitTimings {
  Clock::duration interval = std::chrono::seconds(2);
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
};

// Inspects until the container no longer runs, then gives {"exitCode"} (0 when
// the engine names none). The deadline is tested only after an inspection that
// found the container running, so a timeout of 0 still inspects once.
awaitable<ModuleResult> wait_container_exit(const DockerClient& client, const std::string& container_id,
                                            std::uint64_t timeout_ms, const WaitExitTimings& timings);

// "cmd:docker_wait_exit" on a Docker node.
awaitable<ModuleResult> docker_wait_exit_command(const DockerModule& module, const Json& payload,
                                                 WaitExitTimings timings);

}  // namespace gpuz::modules::docker
