// The engine runtime contract: the recipe launch builds one `EngineLaunchSpec`
// and hands it to a runtime (a Docker container or a host process), which gives
// back where the engine answers or a typed failure. Also the pieces both runtimes
// share: the health probe and the set of host ports held by launches in flight.
#pragma once

#include "base/result.hpp"
#include "base/runtime.hpp"
#include "module.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gpuz::launch {

// Told the id of an engine container as soon as Docker has created it, before
// it starts and long before it answers (a real engine spends minutes loading its
// weights): for a caller that must find that engine again should this process
// end during the launch. Awaited, so what it records is in place before the
// engine runs. Each attempt of a launch is told its own container, also one the
// launch then removes (a port found taken, an engine that failed). The process
// runtime tells nothing: it keeps each engine process in its own state file from
// the spawn on.
using EngineCreated = std::function<awaitable<void>(std::string id)>;

struct EngineLaunchSpec {
  std::string workload_name;
  std::string engine_name;  // may be empty
  std::string image_label;  // the image as the recipe names it
  std::string image;        // the reference the engine runs
  std::vector<std::int64_t> gpu_ids;
  std::vector<std::string> env;  // "NAME=value"
  std::vector<std::string> command;
  std::vector<std::string> entrypoint;
  std::string model_mount;  // "host-path:container-path"
  std::string health_path;
  Clock::duration health_timeout = std::chrono::seconds(600);
  std::uint16_t port = 0;
  // Nothing by default.
  EngineCreated created;
};

struct EngineLaunchResult {
  std::string workload_id;
  std::string host;
};

struct EngineLaunchError {
  enum class Kind { PortConflict, Internal, Failed };
  Kind kind = Kind::Failed;
  std::string message;
  std::uint8_t code = 0;  // Internal only

  static EngineLaunchError port_conflict() { return {Kind::PortConflict, {}, 0}; }
  static EngineLaunchError internal(std::string m, std::uint8_t code) { return {Kind::Internal, std::move(m), code}; }
  static EngineLaunchError failed(std::string m) { return {Kind::Failed, std::move(m), 0}; }
  // Internal and Failed as the command's error; a port conflict has no such form.
  ModuleError to_module_error() const;
};

using EngineLaunchOutcome = Result<EngineLaunchResult, EngineLaunchError>;

class EngineRuntime {
 public:
  virtual ~EngineRuntime() = default;
  // "docker" or "process".
  virtual std::string_view name() const = 0;
  // Nothing happens until the result is awaited; dropping it abandons the launch
  // where it stands (each runtime says what that leaves behind).
  virtual awaitable<EngineLaunchOutcome> launch(EngineLaunchSpec spec, std::shared_ptr<const ModuleContext> ctx) const = 0;
};

// The waits of the health loops; tests shorten them.
struct EngineHealthTimings {
  Clock::duration poll_pause = std::chrono::seconds(5);
  std::chrono::milliseconds request_limit{5000};
};
EngineHealthTimings& engine_health_timings();

// One GET of the engine's health path on its host and port: the status, or
// nothing when the request failed. The path is only ever the request target, so
// it cannot name another host; a path that does not begin with "/" fails.
awaitable<std::optional<std::uint16_t>> probe_engine_health(std::string host, std::uint16_t port, std::string path);

// The served model: the first `data[].id` string of "/v1/models", or nothing
// (any failure, status outside 2xx, a body that is not JSON or holds no id).
awaitable<std::optional<std::string>> query_served_model_name(std::string host, std::uint16_t port);
std::optional<std::string> served_model_name_of(std::string_view body);

// Host ports held by launches in flight, process-wide: two launches never take
// one port, since probing a port reserves nothing and a process engine or one on
// the host network reports no conflict. The port leaves the set when the guard
// goes, at the end of its attempt.
class LaunchPortGuard {
 public:
  LaunchPortGuard() = default;
  explicit LaunchPortGuard(std::uint16_t port) : port_(port) {}
  LaunchPortGuard(LaunchPortGuard&& o) noexcept : port_(o.port_) { o.port_.reset(); }
  LaunchPortGuard& operator=(LaunchPortGuard&& o) noexcept;
  LaunchPortGuard(const LaunchPortGuard&) = delete;
  LaunchPortGuard& operator=(const LaunchPortGuard&) = delete;
  ~LaunchPortGuard() { release(); }
  void release();

 private:
  std::optional<std::uint16_t> port_;
};
// The guard of `port` when no launch holds it.
std::optional<LaunchPortGuard> reserve_launch_port(std::uint16_t port);

}  // namespace gpuz::launch
