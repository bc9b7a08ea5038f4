/*
 * Runs an engine as a Docker container: launch_docker_engine builds the creation record, creates
 * the container, tells the caller its id, starts it, then inspects and probes it in turn until the
 * health path answers 2xx, the container stops or the deadline passes. From creation on, a
 * CreatedContainerGuard owns the clean-up; each path that returns an outcome disarms it, and a
 * launch destroyed in between leaves it armed. A failed wait ends in fail_with_logs, which reads
 * the log tail before it removes the container. A host port that is taken gets its own error kind,
 * so that the caller can try another port.
 */
#include "launch/docker_runtime.hpp"

#include "base/text/ascii.hpp"
#include "base/log.hpp"
#include "base/sync.hpp"
#include "base/task.hpp"
#include "workloads/engines.hpp"
#include "workloads/workload_gpus.hpp"

#include <fmt/format.h>

namespace gpuz::launch {

namespace {

std::string trim_blank(std::string_view s) {
  // Only the six ASCII blanks count, compared directly, so neither the locale nor a byte above 127
  // in a log can affect the result.
  const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// The failure path: the log tail, stop, forced removal, then the text with the
// excerpt when the engine wrote anything.
awaitable<EngineLaunchError> fail_with_logs(const DockerClient& client, const std::string& id, std::string text) {
  // The logs are read before the stop and the removal, because Docker discards a container's logs
  // along with the container. If they cannot be opened, the buffer stays empty and the text goes
  // back without an excerpt.
  std::string buffer;
  if (auto logs = co_await client.container_logs(id, false, std::string(kEngineLogTail))) {
    // The count bounds the loop even if the stream goes on yielding items. An item that carries an
    // error adds nothing and reading goes on; only the end of the stream breaks out early.
    for (int guard = 0; guard < 1'000'000; ++guard) {
      auto item = co_await (*logs)->next();
      if (!item) break;
      if (*item) buffer += **item;
    }
  }
  (void)co_await client.stop_container(id, -1);
  (void)co_await client.remove_container(id, true);
  const std::string tail = trim_blank(buffer);
  // The separator is added only with a tail behind it, so an engine that wrote nothing but blanks
  // leaves the failure text as it was.
  if (!tail.empty()) text += std::string(kEngineLogSeparator) + tail;
  co_return EngineLaunchError::failed(std::move(text));
}

// Stops and removes the container when the launch is dropped between its creation
// and its end (the session closed during the health wait): nothing else would stop
// it, it would keep its port and GPUs, and the next session's route rebuild would
// route traffic to an engine nobody was told of.
struct CreatedContainerGuard {
  std::shared_ptr<const DockerClient> client;
  std::string id;
  bool armed = true;
  CreatedContainerGuard(std::shared_ptr<const DockerClient> c, std::string i) : client(std::move(c)), id(std::move(i)) {}
  // Not copyable: two armed guards for one id would both start a removal.
  CreatedContainerGuard(const CreatedContainerGuard&) = delete;
  CreatedContainerGuard& operator=(const CreatedContainerGuard&) = delete;
  ~CreatedContainerGuard() {
    if (!armed) return;
    // A destructor cannot await, so the removal runs as a task of its own. The client and the id
    // are moved into it because the guard is gone by the time the task gets to use them.
    spawn("docker-launch-cleanup", remove_dropped_container(std::move(client), std::move(id)));
  }

  // Static, with parameters taken by value: the coroutine keeps them in its own frame and never
  // touches the destroyed guard. It logs a failed removal and carries on, since no caller is left
  // to receive an error.
  static awaitable<void> remove_dropped_container(std::shared_ptr<const DockerClient> client, std::string id) {
    log::warn("gpu_zorvane_worker::launch", "launch dropped before its engine was ready; removing its container",
              {{"container", id}});
    (void)co_await client->stop_container(id, -1);
    // Another clean-up of the same engine may be removing it (the end of the
    // process takes a given-up launch's engine away too): gone is gone.
    if (auto removed = co_await client->remove_container(id, true); !removed && !removal_settled(removed.error())) {
      log::warn("gpu_zorvane_worker::launch", "could not remove the container of a dropped launch",
                {{"container", id}, {"error", removed.error().message}});
    }
    // Reached whether or not the removal worked, so the GPUs claimed by register_workload_gpus do
    // not stay tied to a launch that has been given up.
    mark_workload_released(id);
  }
};

}  // namespace

// Builds the record without calling Docker. The same port number serves inside the container and
// on the host, so port 8000 gives the key "8000/tcp" and the HostPort "8000".
Json engine_container_config(const EngineLaunchSpec& spec, const std::string& bind_ip,
                             const std::optional<std::string>& network) {
  const std::string port_key = fmt::format("{}/tcp", spec.port);
  // The ids joined by commas for the label: 0 and 2 give "0,2", and no GPUs give an empty label
  // value.
  std::string gpu_text;
  for (std::size_t i = 0; i < spec.gpu_ids.size(); ++i) {
    if (i) gpu_text += ',';
    gpu_text += std::to_string(spec.gpu_ids[i]);
  }
  Json body = Json::object();
  body["Image"] = spec.image;
  body["Env"] = spec.env;
  // Command and entrypoint are written only when the spec has them. Leaving a key out keeps what
  // the image defines.
  if (!spec.command.empty()) body["Cmd"] = spec.command;
  if (!spec.entrypoint.empty()) body["Entrypoint"] = spec.entrypoint;
  body["ExposedPorts"] = Json{{port_key, Json::object()}};
  // "NONE" switches off a health check that the image brings along; readiness is decided by the
  // launch's own probe.
  body["Healthcheck"] = Json{{"Test", Json::array({"NONE"})}};
  body["Labels"] = Json{{std::string(workloads::kLabelEngine), spec.engine_name},
                        {std::string(workloads::kLabelImage), spec.image_label},
                        {std::string(workloads::kLabelGpuIds), gpu_text},
                        {std::string(workloads::kLabelPort), std::to_string(spec.port)}};
  Json host = Json::object();
  host["Binds"] = Json::array({spec.model_mount});
  // Without a network the key is left out and Docker attaches the container to its default bridge.
  if (network) host["NetworkMode"] = *network;
  host["PortBindings"] = Json{{port_key, Json::array({Json{{"HostIp", bind_ip}, {"HostPort", std::to_string(spec.port)}}})}};
  // Caps the engine's log on disk at three files of 10 MB each. The json-file driver also lets the
  // log be read back through the API, which fail_with_logs depends on.
  host["LogConfig"] = Json{{"Type", "json-file"}, {"Config", Json{{"max-size", "10m"}, {"max-file", "3"}}}};
  // Shares the host's IPC namespace, so shared memory is not held to the small /dev/shm that a
  // container gets by default.
  host["IpcMode"] = "host";
  // With no GPU ids there is no device request at all. Otherwise the request names its devices, as
  // strings, and leaves Count at 0, since Docker takes either a count or a list of ids.
  if (!spec.gpu_ids.empty()) {
    Json ids = Json::array();
    for (auto g : spec.gpu_ids) ids.push_back(std::to_string(g));
    host["DeviceRequests"] = Json::array({Json{{"Driver", ""},
                                               {"Count", 0},
                                               {"DeviceIDs", ids},
                                               {"Capabilities", Json::array({Json::array({"gpu"})})},
                                               {"Options", Json::object()}}});
  }
  body["HostConfig"] = std::move(host);
  return body;
}

bool is_port_conflict_text(std::string_view error) {
  const std::string lower = ascii_lower(error);
  return lower.find("address already in use") != std::string::npos ||
         lower.find("port is already allocated") != std::string::npos;
}

awaitable<EngineLaunchOutcome> DockerEngineRuntime::launch(EngineLaunchSpec spec,
                                                            std::shared_ptr<const ModuleContext> ctx) const {
  // The launch uses nothing of the context, so this reference is let go now and not held through
  // the whole health wait.
  ctx.reset();
  co_return co_await launch_docker_engine(client_, std::move(spec));
}

// The client and the spec are taken by value, so they live in the coroutine's frame across every
// suspension.
awaitable<EngineLaunchOutcome> launch_docker_engine(std::shared_ptr<const DockerClient> client, EngineLaunchSpec spec) {
  const std::string bind_ip = workloads::engine_bind_ip();
  const auto network = workloads::backend_network();
  Json config = engine_container_config(spec, bind_ip, network);

  auto created = co_await client->create_container(spec.workload_name, std::move(config));
  if (!created) co_return Err{EngineLaunchError::internal(fmt::format("create_container: {}", created.error()), 5)};
  const std::string id = *created;
  // Armed before the next suspension point: a launch dropped while spec.created or the start is
  // awaited already has its container cleaned up.
  CreatedContainerGuard guard(client, id);
  // Told before the engine starts: whatever ends this process from here on, the
  // caller can find this engine again by its id.
  if (spec.created) co_await spec.created(id);

  // The GPUs are claimed before the start, so the claim is in place by the time the engine can use
  // them.
  if (!spec.gpu_ids.empty()) {
    std::vector<std::uint32_t> gpus;
    for (auto g : spec.gpu_ids) gpus.push_back(static_cast<std::uint32_t>(g));
    register_workload_gpus(id, WorkloadKind::Container, std::move(gpus));
  }

  if (auto started = co_await client->start_container(id); !started) {
    // The text is copied first, since it decides the kind of error after the removal. The guard is
    // disarmed only after the removal has been awaited, so a drop in between still cleans up.
    const std::string text = started.error();
    (void)co_await client->remove_container(id, true);
    guard.armed = false;
    if (is_port_conflict_text(text)) co_return Err{EngineLaunchError::port_conflict()};
    co_return Err{EngineLaunchError::internal(fmt::format("start_container: {}", text), 6)};
  }

  const std::string host = co_await workloads::inspect_engine_container_host(*client, id);
  const std::string url = fmt::format("http://{}:{}{}", host, spec.port, spec.health_path);
  // Fixed once, so the time spent on inspecting and probing counts towards the window, while
  // creation and start do not.
  const auto deadline = Clock::now() + spec.health_timeout;
  const auto timeout_secs = std::chrono::duration_cast<std::chrono::seconds>(spec.health_timeout).count();
  // Said once at the start of the wait: a container without an address of its own
  // is probed on the loopback address, which only answers when its port is
  // published there, and an operator must not wait out the window to learn that.
  {
    std::string why = network ? fmt::format("the container's address on network {}", *network)
                              : std::string("the container's address on the default bridge");
    if (host == "127.0.0.1") {
      why = network ? fmt::format("the container has no address on network {}; probing its published port on {}",
                                  *network, host)
                    : fmt::format("the container has no address on the default bridge (BACKEND_DOCKER_NETWORK is "
                                  "unset); probing its published port on {}",
                                  host);
    }
    log::info("gpu_zorvane_worker::launch", "waiting for the engine's health path",
              {{"container", id}, {"url", url}, {"address", why}, {"timeout_secs", timeout_secs}});
  }

  std::string failure;
  for (;;) {
    // The state is looked at before each probe, so an engine that has died fails at once and does
    // not use up the window. A failed inspection proves nothing about the engine, and the pass
    // goes on to the probe.
    if (auto inspection = co_await client->inspect_container(id)) {
      auto state = inspection->find("State");
      if (state == inspection->end() || !state->is_object()) {
        failure = "engine exited (code 0)";
        break;
      }
      if (!state->value("Running", false)) {
        // Asked before the exit code, so that a memory kill is named as such. The built-in rule of
        // classify_failure matches the text "engine OOM-killed".
        if (state->value("OOMKilled", false)) {
          failure = "engine OOM-killed";
        } else {
          std::int64_t code = 0;
          if (auto c = state->find("ExitCode"); c != state->end() && c->is_number_integer()) code = c->get<std::int64_t>();
          failure = fmt::format("engine exited (code {})", code);
        }
        break;
      }
    }
    auto status = co_await probe_engine_health(host, spec.port, spec.health_path);
    if (status && *status >= 200 && *status <= 299) {
      // From here the container belongs to the caller. Left armed, the guard would remove the
      // engine that has just become ready.
      guard.armed = false;
      co_return EngineLaunchResult{id, host};
    }
    // Checked after the probe, so at least one probe is made however short the timeout is, and a
    // late answer still counts. The wait can overrun by one pass.
    if (Clock::now() >= deadline) {
      failure = fmt::format("engine health check on {} timed out after {}s", url, timeout_secs);
      break;
    }
    co_await sleep_for(engine_health_timings().poll_pause);
  }
  // The guard stays armed while the logs are read and the container is removed, so a drop during
  // this step is covered as well.
  EngineLaunchError error = co_await fail_with_logs(*client, id, std::move(failure));
  guard.armed = false;
  co_return Err{std::move(error)};
}

}  // namespace gpuz::launch
