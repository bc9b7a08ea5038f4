/*
 * Serves the commands that act on one existing container. Each handler takes the same path: it
 * reads its payload, gets the engine client from the module, awaits one engine call and turns the
 * outcome into a reply. Start, restart and stop share null_or for that last step, while remove
 * also accepts some failures as success and inspect reduces the engine's answer to a small state
 * object. The handlers keep nothing between commands.
 */
#include "modules/docker/lifecycle.hpp"

#include "base/json_record.hpp"
#include "modules/docker.hpp"

namespace gpuz::modules::docker {

namespace {

using json::Need;
using json::Node;
using Status = Result<void, json::ReadError>;


// Success is answered as JSON null, since these commands have nothing to report. A failure gets
// the engine call's name in front, as in "kill_container: ...", so the answer shows which call was
// made.
ModuleResult null_or(Result<void, std::string> r, const char* operation) {
  if (!r) return Err{ModuleError::failed(std::string(operation) + ": " + r.error())};
  return ModuleResult(Json(nullptr));
}

// Looks a key up without throwing: the result is null when `j` is no object, the key is missing,
// or the value has another type, so "Running": "yes" read as a bool gives null. The pointer leads
// into `j` and is good only while `j` lives unchanged.
template <class T>
const T* member(const Json& j, const char* key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  if (it == j.end()) return nullptr;
  return it->template get_ptr<const T*>();
}

}  // namespace

Result<ContainerRefPayload, std::string> read_container_ref_payload(const Json& payload) {
  static const json::RecordSpec spec{"struct ContainerRefPayload", {{"containerId", Need::Required}},
                                     json::UnknownKeys::Skip};
  ContainerRefPayload p;
  // The record has a single key, so the field number is left unnamed.
  auto r = json::read_record(Node(payload), spec, [&](std::size_t, const Node& v) -> Status {
    return json::into(p.container_id, json::read_string(v));
  });
  if (!r) return Err{std::move(r).error().message};
  return p;
}

Result<StopPayload, std::string> read_stop_payload(const Json& payload) {
  static const json::RecordSpec spec{"struct StopPayload",
                                     {{"containerId", Need::Required}, {"force", Need::Optional}},
                                     json::UnknownKeys::Skip};
  StopPayload p;
  auto r = json::read_record(Node(payload), spec, [&](std::size_t field, const Node& v) -> Status {
    if (field == 0) return json::into(p.container_id, json::read_string(v));
    // A wrongly typed value refuses the whole payload instead of passing for false, so a stop
    // meant to be forced is not quietly turned into a graceful one.
    auto force = json::read_optional(v, json::read_bool);
    if (!force) return Err{std::move(force).error()};
    p.force = force->value_or(false);
    return {};
  });
  if (!r) return Err{std::move(r).error().message};
  return p;
}

// Cannot refuse: an inspection with no "State" object still gives running false, exitCode 0,
// oomKilled false and an empty status. Callers can therefore count on these four keys.
Json inspect_state_reply(const Json& inspection) {
  const Json* state = nullptr;
  if (inspection.is_object()) {
    auto it = inspection.find("State");
    if (it != inspection.end() && it->is_object()) state = &*it;
  }
  // Stands in for a missing state, so that `s` has an object to refer to and the lookups below
  // need no separate case.
  static const Json kNone = Json::object();
  const Json& s = state ? *state : kNone;
  Json out = Json::object();
  const bool* running = member<bool>(s, "Running");
  out["running"] = running ? *running : false;
  std::int64_t exit_code = 0;
  // is_number_integer holds for signed and unsigned numbers alike, so 137 is taken in either form,
  // while 1.5 or "1" leaves the 0.
  if (auto it = s.find("ExitCode"); it != s.end() && it->is_number_integer()) exit_code = it->get<std::int64_t>();
  out["exitCode"] = exit_code;
  const bool* oom = member<bool>(s, "OOMKilled");
  out["oomKilled"] = oom ? *oom : false;
  const std::string* status = member<std::string>(s, "Status");
  out["status"] = status ? *status : std::string();
  // The key is left out, not set empty, when there is no health text. A state with "Health":
  // {"Status": "healthy"} adds healthStatus "healthy".
  if (auto it = s.find("Health"); it != s.end() && it->is_object()) {
    if (const std::string* health = member<std::string>(*it, "Status")) out["healthStatus"] = *health;
  }
  return out;
}

awaitable<ModuleResult> container_start(const DockerModule& module, Json payload) {
  auto p = read_container_ref_payload(payload);
  if (!p) co_return Err{ModuleError::bad_payload(std::move(p).error())};
  auto client = module.docker_client();
  if (!client) co_return Err{std::move(client).error()};
  // The reference leads into what `client` holds, so `client` has to outlive the await; the other
  // handlers rely on the same order.
  const DockerClient& engine = **client;
  co_return null_or(co_await engine.start_container(p->container_id), "start_container");
}

awaitable<ModuleResult> container_restart(const DockerModule& module, Json payload) {
  auto p = read_container_ref_payload(payload);
  if (!p) co_return Err{ModuleError::bad_payload(std::move(p).error())};
  auto client = module.docker_client();
  if (!client) co_return Err{std::move(client).error()};
  const DockerClient& engine = **client;
  // The engine lets the container exit by itself for up to the grace period before killing it, so
  // this await can last that long.
  co_return null_or(co_await engine.restart_container(p->container_id, kStopGraceSeconds), "restart_container");
}

awaitable<ModuleResult> container_stop(const DockerModule& module, Json payload) {
  auto p = read_stop_payload(payload);
  if (!p) co_return Err{ModuleError::bad_payload(std::move(p).error())};
  auto client = module.docker_client();
  if (!client) co_return Err{std::move(client).error()};
  const DockerClient& engine = **client;
  // A kill takes no grace period. Each branch passes its own call name, which keeps a failed kill
  // apart from a failed stop in the answer.
  if (p->force) co_return null_or(co_await engine.kill_container(p->container_id), "kill_container");
  co_return null_or(co_await engine.stop_container(p->container_id, kStopGraceSeconds), "stop_container");
}

awaitable<ModuleResult> container_remove(const DockerModule& module, Json payload) {
  auto p = read_remove_payload(payload);
  if (!p) co_return Err{ModuleError::bad_payload(std::move(p).error())};
  auto client = module.docker_client();
  if (!client) co_return Err{std::move(client).error()};
  const DockerClient& engine = **client;
  // null_or does not fit here: this error is a record with a message, not plain text, and
  // removal_settled must see it before it is reduced to text. Only a failure it does not accept
  // reaches the controller.
  auto r = co_await engine.remove_container(p->container_id, p->force);
  if (r) co_return ModuleResult(Json(nullptr));
  if (removal_settled(r.error())) co_return ModuleResult(Json(nullptr));
  co_return Err{ModuleError::failed("remove_container: " + r.error().message)};
}

awaitable<ModuleResult> container_inspect(const DockerModule& module, Json payload) {
  auto p = read_container_ref_payload(payload);
  if (!p) co_return Err{ModuleError::bad_payload(std::move(p).error())};
  auto client = module.docker_client();
  if (!client) co_return Err{std::move(client).error()};
  const DockerClient& engine = **client;
  auto r = co_await engine.inspect_container(p->container_id);
  if (!r) co_return Err{ModuleError::failed("inspect_container: " + r.error())};
  // The state sits under its own "state" key, and the rest of the engine's inspection is not
  // passed on.
  Json reply = Json::object();
  reply["state"] = inspect_state_reply(*r);
  co_return ModuleResult(std::move(reply));
}

}  // namespace gpuz::modules::docker
