// The Docker Engine API client: the calls this worker makes of the local engine,
// as records. The engine is always reached over its Unix socket; the transport
// lives in src/net/. Code depends on `DockerClient`; tests hand in a double.
#pragma once

#include "base/result.hpp"
#include "base/runtime.hpp"
#include "module/envelope.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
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

// A container's labels as they stand in a block of text (a `DockerLabels`, or a
// listed container's own): read only, valid as long as that block.
class DockerLabelsView {
 public:
  DockerLabelsView() = default;

  // The value of a key; nothing when the container has no such label.
  std::optional<std::string_view> get(std::string_view key) const;
  bool empty() const { return text_.empty(); }
  // The block itself, for a record that keeps a copy.
  std::string_view text() const { return text_; }

  friend bool operator==(DockerLabelsView a, DockerLabelsView b) { return a.text_ == b.text_; }

 private:
  friend class DockerLabels;
  friend class DockerContainer;
  explicit DockerLabelsView(std::string_view text) : text_(text) {}
  std::string_view text_;
};

// A container's labels: each key once, in the order of the keys. They are kept in
// one block of text: a list of a few hundred containers carries several labels on
// each, and a map of strings made two allocations of every label, most of a
// listing's cost.
class DockerLabels {
 public:
  DockerLabels() = default;
  // The last value of a key given twice stands.
  DockerLabels(std::initializer_list<std::pair<std::string_view, std::string_view>> labels);

  // The value of a key; nothing when the container has no such label.
  std::optional<std::string_view> get(std::string_view key) const { return view().get(key); }
  // Gives a key this value, in its place among the keys.
  void set(std::string_view key, std::string_view value);
  void erase(std::string_view key);
  void clear();
  bool empty() const { return text_.empty(); }
  DockerLabelsView view() const { return DockerLabelsView(text_); }

  friend bool operator==(const DockerLabels& a, const DockerLabels& b) { return a.text_ == b.text_; }

 private:
  // Each label as the length of its key, the key, the length of its value and the
  // value; the lengths as 32-bit numbers in the machine's order.
  std::string text_;
  std::size_t last_ = 0;  // where the last label starts, for the common append
};

// Texts of a listed container kept one after another in its block (its names),
// read in their order.
class DockerTexts {
 public:
  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = std::string_view;
    iterator() = default;
    std::string_view operator*() const;
    iterator& operator++();
    iterator operator++(int) {
      iterator was = *this;
      ++*this;
      return was;
    }
    friend bool operator==(const iterator& a, const iterator& b) { return a.at_ == b.at_; }

   private:
    friend class DockerTexts;
    iterator(const char* at) : at_(at) {}
    const char* at_ = nullptr;
  };

  DockerTexts() = default;
  iterator begin() const { return iterator(text_.data()); }
  iterator end() const { return iterator(text_.data() + text_.size()); }
  bool empty() const { return text_.empty(); }
  std::size_t size() const;
  std::string_view front() const { return *begin(); }

 private:
  friend class DockerContainer;
  explicit DockerTexts(std::string_view text) : text_(text) {}
  std::string_view text_;
};

// One container as "/containers/json" lists it. A list holds some hundreds of
// them, each read from about a kilobyte of the engine's answer: a record keeps
// what it holds in one block of text, made with one allocation, rather than in a
// string or vector of each member (seven allocations and as many frees a record,
// most of the cost of reading a list).
class DockerContainer {
 public:
  // A record's members as separate values, for a record made by hand (a test, a
  // stand-in engine) or read member by member.
  struct Fields {
    std::string id;
    std::vector<std::string> names;  // as listed, with their leading "/"
    std::string image;
    std::string state;
    DockerLabels labels;
    std::vector<DockerPort> ports;
    std::string image_id;  // "ImageID": the image the container was created from
  };
  // The same as views of texts that stand elsewhere, for a reader of the answer.
  struct Parts {
    std::string_view id;
    std::span<const std::string_view> names;
    std::string_view image;
    std::string_view state;
    DockerLabelsView labels;
    std::span<const DockerPort> ports;
    std::string_view image_id;
  };

  DockerContainer() = default;
  explicit DockerContainer(const Fields& fields);
  explicit DockerContainer(const Parts& parts);

  std::string_view id() const { return part(kId); }
  DockerTexts names() const { return DockerTexts(part(kNames)); }  // with their leading "/"
  // The first of its names, by which the worker knows it; empty when it has none.
  std::string_view first_name() const {
    const DockerTexts all = names();
    return all.empty() ? std::string_view() : all.front();
  }
  std::string_view image() const { return part(kImage); }
  std::string_view state() const { return part(kState); }
  DockerLabelsView labels() const { return DockerLabelsView(part(kLabels)); }
  std::vector<DockerPort> ports() const;
  std::string_view image_id() const { return part(kImageId); }  // "ImageID"
  // The members as separate values again, to make a changed copy.
  Fields fields() const;

  friend bool operator==(const DockerContainer& a, const DockerContainer& b) {
    return a.text_ == b.text_ && a.ends_ == b.ends_;
  }

 private:
  // The parts of the block, in this order: where each ends.
  enum Part { kId, kImage, kState, kImageId, kNames, kLabels, kPorts, kParts };
  std::string_view part(Part p) const {
    const std::uint32_t from = p == 0 ? 0 : ends_[p - 1];
    return std::string_view(text_.data() + from, ends_[p] - from);
  }

  std::string text_;
  std::array<std::uint32_t, kParts> ends_{};
};

// One image as "/images/json" lists it.
struct DockerImage {
  std::string id;
  std::int64_t size = 0;
  std::vector<std::string> repo_tags;
  std::vector<std::string> repo_digests;
  std::int64_t created = 0;  // Unix seconds
  bool operator==(const DockerImage&) const = default;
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
  bool operator==(const DockerEvent&) const = default;
};

// A subscription to the engine's events.
class DockerEventStream {
 public:
  virtual ~DockerEventStream() = default;
  // The next item: an event, an error item (an unreadable record or a broken
  // connection), or nothing when the stream ended.
  virtual awaitable<std::optional<Result<DockerEvent, std::string>>> next() = 0;
};

// A container's output as the engine sends it. Each item is one piece of output
// in arrival order, from standard output or standard error alike: the payload of
// one frame of the multiplexed stream, or, for a container with a terminal, the
// bytes as they came.
class DockerLogStream {
 public:
  virtual ~DockerLogStream() = default;
  // The next piece of output, an error item (a broken connection, a corrupt
  // frame), or nothing at the end of the output. Nothing follows an error item.
  virtual awaitable<std::optional<Result<std::string, std::string>>> next() = 0;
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

// How a log body is cut into output: raw bytes (a container with a terminal) or
// the 8-byte-header frames.
enum class LogBodyFraming { Raw, Multiplexed };

// What the answer's content type says about the framing, when it can be trusted:
// the multiplexed type always; the raw type only from API 1.42 on, since older
// engines label every log body raw. Nothing when the container's terminal
// setting must decide.
std::optional<LogBodyFraming> log_framing_of_content_type(std::string_view content_type,
                                                          std::string_view api_version);
// The framing a container's inspection record implies ("Config.Tty").
LogBodyFraming log_framing_of_inspection(const Json& inspection);

// A failed call whose HTTP status matters to the caller: the engine's status (0
// when no answer came) and the same text as every other failure.
struct DockerCallError {
  std::uint16_t status = 0;
  std::string message;
};

// Whether a refused removal leaves the container gone all the same: the engine
// knows no such container (404), or another removal of it is already under way
// (409, "removal of container ... is already in progress"), as when two
// clean-ups of one engine meet. Any other refusal leaves it in place.
bool removal_settled(const DockerCallError& e);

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
  // The same, keeping the engine's status for callers that treat a 404 (the
  // container went away) apart from other failures.
  virtual awaitable<Result<Json, DockerCallError>> inspect_container_status(std::string id) const;
  // GET "/images/json".
  virtual awaitable<Result<std::vector<DockerImage>, std::string>> list_images() const = 0;
  // GET "/info": the engine's system information record.
  virtual awaitable<Result<Json, std::string>> system_info() const = 0;
  // GET "/events" with these filters, from now on.
  virtual awaitable<Result<std::unique_ptr<DockerEventStream>, std::string>> events(DockerFilters filters) const = 0;

  // POST "/containers/create?name={name}" with the creation record; the new id.
  virtual awaitable<Result<std::string, std::string>> create_container(std::string name, Json config) const = 0;
  // POST "/containers/{id}/start"; a container already running is no failure.
  virtual awaitable<Result<void, std::string>> start_container(std::string id) const = 0;
  // POST "/containers/{id}/restart?t={grace}".
  virtual awaitable<Result<void, std::string>> restart_container(std::string id, int grace_seconds) const = 0;
  // POST "/containers/{id}/stop?t={grace}" (a negative grace sends no "t": the
  // engine's default applies); a container already stopped is no failure.
  virtual awaitable<Result<void, std::string>> stop_container(std::string id, int grace_seconds) const = 0;
  // POST "/containers/{id}/kill" without a signal: the engine's default, SIGKILL.
  virtual awaitable<Result<void, std::string>> kill_container(std::string id) const = 0;
  // DELETE "/containers/{id}?force=..&v=false&link=false"; the status tells a
  // missing container and a removal already running from other refusals.
  virtual awaitable<Result<void, DockerCallError>> remove_container(std::string id, bool force) const = 0;
  // GET "/containers/{id}/logs" with stdout and stderr, without timestamps, since=0,
  // until=0, following or not, and `tail` as the engine reads it (a line count in
  // decimal). The framing is read from the answer, or from the container's
  // inspection when the answer does not say.
  virtual awaitable<Result<std::unique_ptr<DockerLogStream>, std::string>> container_logs(std::string id, bool follow,
                                                                                          std::string tail) const = 0;

  // GET "/networks/{name}": the engine's inspection record.
  virtual awaitable<Result<Json, std::string>> inspect_network(std::string name) const = 0;
  // POST "/networks/create" with this body.
  virtual awaitable<Result<void, std::string>> create_network(Json body) const = 0;
  // DELETE "/networks/{name}".
  virtual awaitable<Result<void, std::string>> remove_network(std::string name) const = 0;
  // POST "/images/create?fromImage=..&tag=..": the progress stream, which runs
  // until the pull ends. `registry_auth`, when given, is sent as the engine's
  // "X-Registry-Auth" header (see `registry_auth_header`).
  virtual awaitable<Result<std::unique_ptr<DockerPullStream>, std::string>> pull_image(
      std::string from_image, std::string tag, std::optional<std::string> registry_auth = std::nullopt) const = 0;
  // GET "/images/{name}/json": the engine's inspection record of an image named by
  // reference or id.
  virtual awaitable<Result<Json, std::string>> inspect_image(std::string name) const = 0;
  // POST "/images/{name}/tag?repo=..&tag=..".
  virtual awaitable<Result<void, std::string>> tag_image(std::string name, std::string repo, std::string tag) const = 0;
  // DELETE "/images/{name}" without options: a name of an image with other names
  // only loses that name.
  virtual awaitable<Result<void, std::string>> remove_image(std::string name) const = 0;
};

// The "X-Registry-Auth" value for a user name and password: the JSON record
// {"username":..,"password":..} in base64url with padding, as the engine reads it.
std::string registry_auth_header(std::string_view username, std::string_view password);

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
// One answer body as JSON, through the record parser's nesting limit; nothing when
// it is not JSON or nests deeper than the limit (an unreadable answer).
std::optional<Json> parse_engine_answer(std::string_view body);
// A container inspection record: a JSON object, else "unreadable container inspection".
Result<Json, std::string> parse_container_inspection(std::string_view body);
Result<std::vector<DockerContainer>, std::string> parse_container_list(std::string_view body);
Result<std::vector<DockerImage>, std::string> parse_image_list(std::string_view body);
Result<DockerEvent, std::string> parse_docker_event(std::string_view line);
// The text of a failed call: the body's "message", else "{status} {reason}".
std::string docker_error_text(std::uint16_t status, const std::string& reason, std::string_view body);

}  // namespace gpuz
