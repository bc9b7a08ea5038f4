/*
 * Carries a launch from its JSON payload to a running container. docker_launch reads the payload,
 * gets the engine client, builds the creation record, creates the container, records its GPUs and
 * starts it, in that order. The reader also runs the argument and variable checks, so a payload it
 * returns has passed them and the record builder does no checking of its own. A payload error is
 * answered before the client is asked for, and the id that creation returns is what the later
 * steps work on.
 */
#include "modules/docker/launch.hpp"

#include "base/json_record.hpp"
#include "base/text/utf8.hpp"
#include "config.hpp"
#include "modules/docker.hpp"
#include "workloads/engine_inputs.hpp"
#include "workloads/engines.hpp"
#include "workloads/workload_gpus.hpp"

namespace gpuz::modules::docker {

namespace {

using json::Need;
using json::Node;

}  // namespace

Result<LaunchPayload, std::string> read_launch_payload(const Json& payload) {
  // A key's position in this list is the `field` number the lambda below switches on: "gpuIds"
  // stands third and arrives as 2, and the last key, "networkMode", falls to the default case. A
  // key added or moved here needs its case changed with it.
  static const json::RecordSpec spec{"struct LaunchPayload",
                                     {{"image", Need::Required},
                                      {"name", Need::Required},
                                      {"gpuIds", Need::Optional},
                                      {"ports", Need::Optional},
                                      {"env", Need::Optional},
                                      {"command", Need::Optional},
                                      {"networkMode", Need::Optional}},
                                     json::UnknownKeys::Skip};
  LaunchPayload p;
  auto r = json::read_record(Node(payload), spec, [&](std::size_t field, const Node& v) -> Result<void, json::ReadError> {
    switch (field) {
      case 0: return json::into(p.image, json::read_string(v));
      case 1: return json::into(p.name, json::read_string(v));
      case 2:
        return json::into(p.gpu_ids,
                          json::read_optional(v, [](const Node& n) { return json::read_list(n, json::read_u32); }));
      case 3:
        return json::into(p.ports,
                          json::read_optional(v, [](const Node& n) { return json::read_map(n, json::read_i64); }));
      case 4:
        return json::into(p.env,
                          json::read_optional(v, [](const Node& n) { return json::read_map(n, json::read_string); }));
      case 5: return json::into(p.command, json::read_optional(v, json::read_string));
      default: return json::into(p.network_mode, json::read_optional(v, json::read_string));
    }
  });
  if (!r) return Err{std::move(r).error().message};
  // The command is split here by the same function that launch_container_config uses, so the words
  // checked are the words sent. An absent command or environment leaves its list empty and passes.
  std::vector<std::string> words;
  if (p.command) words = split_unicode_space(*p.command);
  std::vector<std::pair<std::string, std::string>> env;
  if (p.env) env.assign(p.env->begin(), p.env->end());
  if (auto problem = launch_inputs_problem(words, env)) return Err{std::move(*problem)};
  return p;
}

// Command words are checked before variables, each in the order given, and the first problem found
// is the one returned. The labels "command" and "env" tell the checks which payload key is meant.
std::optional<std::string> launch_inputs_problem(const std::vector<std::string>& command_words,
                                                 const std::vector<std::pair<std::string, std::string>>& env) {
  for (const auto& word : command_words) {
    if (auto problem = workloads::engine_argument_problem("command", word)) return problem;
  }
  for (const auto& [name, value] : env) {
    if (auto problem = workloads::engine_variable_problem("env", name, value)) return problem;
  }
  return std::nullopt;
}

Json launch_container_config(const LaunchPayload& p, const std::string& bind_ip,
                             const std::optional<std::string>& network) {
  Json config = Json::object();
  config["Image"] = p.image;
  if (p.command) {
    auto words = split_unicode_space(*p.command);
    // A command of blanks alone splits into no words. "Cmd" is then left out, as for an absent
    // command, and the image's own default command applies.
    if (!words.empty()) config["Cmd"] = words;
  }
  if (p.env) {
    Json env = Json::array();
    // The entry {"A": "1"} becomes "A=1". The engine ends the name at the first "=", which is why
    // the payload check refuses a name that holds one.
    for (const auto& [k, v] : *p.env) env.push_back(k + "=" + v);
    config["Env"] = std::move(env);
  }
  Json host = Json::object();
  // This early return also leaves out "ExposedPorts": with host networking the container uses the
  // host's ports directly, so there is nothing to publish.
  if (p.network_mode == "host") {
    host["NetworkMode"] = "host";
    config["HostConfig"] = std::move(host);
    return config;
  }
  if (p.ports) {
    Json exposed = Json::object();
    Json bindings = Json::object();
    for (const auto& [container_port, host_port] : *p.ports) {
      exposed[container_port] = Json::object();
      bindings[container_port] = Json::array({{{"HostIp", bind_ip}, {"HostPort", std::to_string(host_port)}}});
    }
    config["ExposedPorts"] = std::move(exposed);
    if (!bindings.empty()) host["PortBindings"] = std::move(bindings);
  }
  // An empty GPU list counts as none: no device request is made. For [0, 2] the request names the
  // devices "0" and "2" as text. The ids do the choosing, so Count stays 0. Capabilities is a list
  // of alternatives, each itself a list, hence the nested array.
  if (p.gpu_ids && !p.gpu_ids->empty()) {
    Json ids = Json::array();
    for (auto id : *p.gpu_ids) ids.push_back(std::to_string(id));
    host["DeviceRequests"] = Json::array({{{"Driver", ""},
                                           {"Count", 0},
                                           {"DeviceIDs", std::move(ids)},
                                           {"Capabilities", Json::array({Json::array({"gpu"})})},
                                           {"Options", Json::object()}}});
  }
  // Without a name the key is left out and the engine puts the container on its default network.
  if (network) host["NetworkMode"] = *network;
  config["HostConfig"] = std::move(host);
  return config;
}

awaitable<ModuleResult> docker_launch(const DockerModule& module, Json payload) {
  auto p = read_launch_payload(payload);
  if (!p) co_return Err{ModuleError::bad_payload(std::move(p).error())};
  auto client = module.docker_client();
  if (!client) co_return Err{std::move(client).error()};
  // `engine` refers to what `client` holds, so `client` must stay in this coroutine's frame across
  // every await below.
  const DockerClient& engine = **client;
  Json config = launch_container_config(*p, workloads::engine_bind_ip(), env_non_empty("BACKEND_DOCKER_NETWORK"));
  auto created = co_await engine.create_container(p->name, std::move(config));
  if (!created) co_return Err{ModuleError::failed("create_container: " + created.error())};
  const std::string id = std::move(created).value();
  // The id exists only once creation has succeeded, and the start below may suspend this
  // coroutine, so the GPUs are recorded between the two. An absent or empty list records nothing.
  if (p->gpu_ids && !p->gpu_ids->empty()) register_workload_gpus(id, WorkloadKind::Container, *p->gpu_ids);
  auto started = co_await engine.start_container(id);
  if (!started) {
    // A container that never ran is not left behind; what the removal says changes
    // nothing about the answer.
    (void)co_await engine.remove_container(id, true);
    co_return Err{ModuleError::failed("start_container: " + started.error())};
  }
  co_return ModuleResult(Json(id));
}

}  // namespace gpuz::modules::docker
