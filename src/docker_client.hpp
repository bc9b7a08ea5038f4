// The Docker Engine API client: the calls this worker makes of the local engine,
// as records. The engine is always reached over its Unix socket; the transport
// lives in src/net/. Code depends on `DockerClient`; tests hand in a double.
#pragma once

#include "base/result.hpp"
#include "base/runtime.hpp"
#include "connection/envelope.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace gpuz {

// One port of a listed container.
struct DockerPort {
  std::string ip;  // the host address of the binding ("" when not published)
  std::uint16_t private_port = 0;
  std::optional<std::uint16_t> public_port;
  std::string type;
};

// One container as "/containers/json" lists it.
struct DockerContainer {
  std::string id;
  std::vector<std::string> names;  // as listed, with their leading "/"
  std::string image;
  std::string state;
  std::map<std::string, std::string> labels;
  std::vector<DockerPort> ports;
};

// One image as "/images/json" lists it.
struct DockerImage {
  std::string id;
  std::int64_t size = 0;
  std::vector<std::string> repo_tags;
  std::vector<std::string> repo_digests;
};

// Filters of a listing, sent as the engine's JSON filter map.
using DockerFilters = std::vector<std::pair<std::string, std::string>>;

struct ContainerListOptions {
  bool all = false;  // stopped containers too
  DockerFilters filters;
};

// One item of the event stream. `action` and `has_actor` are false/empty when the
// engine's record lacked them.
struct DockerEvent {
  std::string type;
  std::optional<std::string> action;
  bool has_actor = false;
  std::string actor_id;
  std::map<std::string, std::string> attributes;
};

// A subscription to the engine's events.
class DockerEventStream {
 public:
  virtual ~DockerEventStream() = default;
  // The next item: an event, an error item (an unreadable record or a broken
  // connection), or nothing when the stream ended.
  virtual awaitable<std::optional<Result<DockerEvent, std::string>>> next() = 0;
};

// One item of an image pull's progress stream, as the engine wrote it.
using DockerPullItem = Json;

// The progress stream of an image pull ("/images/create").
class DockerPullStream {
 public:
  virtual ~DockerPullStream() = default;
  // The next item: a record, an error item (an unreadable record or a broken
  // connection), or nothing when the stream ended.
  virtual awaitable<std::optional<Result<DockerPullItem, std::string>>> next() = 0;
};

// The engine API version this worker speaks; an older engine is spoken to in its
// own version.
inline constexpr std::string_view kDockerApiVersion = "1.45";
// Every request is bounded by this; a stream up to its response head.
inline constexpr std::chrono::seconds kDockerRequestLimit{120};

// Every failure is one text: the engine's "message" when it sent one, else the
// status line, else the transport's error.
class DockerClient {
 public:
  virtual ~DockerClient() = default;

  // GET "/_ping"; also settles the API version used from then on.
  virtual awaitable<Result<void, std::string>> ping() const = 0;
  // GET "/containers/json".
  virtual awaitable<Result<std::vector<DockerContainer>, std::string>> list_containers(
      ContainerListOptions opts) const = 0;
  // GET "/containers/{id}/json": the engine's inspection record.
  virtual awaitable<Result<Json, std::string>> inspect_container(std::string id) const = 0;
  // GET "/images/json".
  virtual awaitable<Result<std::vector<DockerImage>, std::string>> list_images() const = 0;
  // GET "/events" with these filters, from now on.
  virtual awaitable<Result<std::unique_ptr<DockerEventStream>, std::string>> events(DockerFilters filters) const = 0;
  // GET "/networks/{name}": the engine's inspection record.
  virtual awaitable<Result<Json, std::string>> inspect_network(std::string name) const = 0;
  // POST "/networks/create" with this body.
  virtual awaitable<Result<void, std::string>> create_network(Json body) const = 0;
  // DELETE "/networks/{name}".
  virtual awaitable<Result<void, std::string>> remove_network(std::string name) const = 0;
  // POST "/containers/create?name={name}" with this body: the new container's id.
  virtual awaitable<Result<std::string, std::string>> create_container(std::string name, Json body) const = 0;
  // POST "/containers/{id}/start".
  virtual awaitable<Result<void, std::string>> start_container(std::string id) const = 0;
  // DELETE "/containers/{id}", with "force" when asked.
  virtual awaitable<Result<void, std::string>> remove_container(std::string id, bool force) const = 0;
  // POST "/images/create?fromImage=..&tag=.." without registry credentials: the
  // progress stream, which runs until the pull ends.
  virtual awaitable<Result<std::unique_ptr<DockerPullStream>, std::string>> pull_image(std::string from_image,
                                                                                        std::string tag) const = 0;
};

// Reads a pull's progress stream one item at a time: the next item, nothing at the
// end of the stream, or the failure of the pull (a broken stream, or an item that
// carries an error message, whose message is the failure).
awaitable<Result<std::optional<DockerPullItem>, std::string>> next_pull_progress(DockerPullStream& stream);

// The engine's socket path: "DOCKER_HOST" without "unix://" when it begins with
// "unix://", else "/var/run/docker.sock".
std::string docker_socket_path();

// Opens a client of the engine; sends nothing. Fails "Socket not found: {path}"
// when the socket path does not exist.
Result<std::shared_ptr<const DockerClient>, std::string> open_docker_client(const std::string& socket_path);

// The lower of two "major.minor" API versions; `ours` when `theirs` is unreadable.
std::string lower_api_version(std::string_view ours, std::string_view theirs);

// The filter map as the engine reads it: {"key":["value",...],...}.
std::string docker_filters_json(const DockerFilters& filters);

// Records of the engine's answers, apart from the transport (tests feed them).
Result<std::vector<DockerContainer>, std::string> parse_container_list(std::string_view body);
Result<std::vector<DockerImage>, std::string> parse_image_list(std::string_view body);
Result<DockerEvent, std::string> parse_docker_event(std::string_view line);
// The text of a failed call: the body's "message", else "{status} {reason}".
std::string docker_error_text(std::uint16_t status, const std::string& reason, std::string_view body);

}  // namespace gpuz
