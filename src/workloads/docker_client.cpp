#include "workloads/docker_client.hpp"

#include "config.hpp"
#include "base/text/ascii.hpp"
#include "base/text/base64.hpp"
#include "base/json_plain.hpp"
#include "base/json_record.hpp"
#include "base/json_scan.hpp"
#include "net/json_lines.hpp"
#include "net/log_frames.hpp"
#include "net/client/unix_http.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace gpuz {

namespace {

constexpr std::string_view kUnixScheme = "unix://";

constexpr std::string_view kDefaultSocket = "/var/run/docker.sock";

std::string percent_encode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::optional<std::pair<unsigned, unsigned>> parse_version(std::string_view v) {
  const auto dot = v.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  unsigned major = 0, minor = 0;
  auto a = std::from_chars(v.data(), v.data() + dot, major);
  auto b = std::from_chars(v.data() + dot + 1, v.data() + v.size(), minor);
  if (a.ec != std::errc{} || a.ptr != v.data() + dot || b.ec != std::errc{} || b.ptr != v.data() + v.size() ||
      dot == 0 || dot + 1 == v.size())
    return std::nullopt;
  return std::make_pair(major, minor);
}

std::string text_of(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string{};
}

std::vector<std::string> texts_of(const Json& j, const char* key) {
  std::vector<std::string> out;
  auto it = j.find(key);
  if (it == j.end() || !it->is_array()) return out;
  for (const auto& v : *it) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

std::map<std::string, std::string> text_map_of(const Json& j, const char* key) {
  std::map<std::string, std::string> out;
  auto it = j.find(key);
  if (it == j.end() || !it->is_object()) return out;
  for (const auto& [k, v] : it->items()) {
    if (v.is_string()) out[k] = v.get<std::string>();
  }
  return out;
}

// The records of a JSON-lines body (events, pull progress), one line at a time.
class EngineLineStream {
 public:
  explicit EngineLineStream(std::unique_ptr<net::UnixHttpStream> s) : s_(std::move(s)) {}

  // The next line, an error when the connection broke, or nothing at the end.
  awaitable<std::optional<Result<std::string, std::string>>> next_line() {
    using Item = Result<std::string, std::string>;
    // Bounded by the stream itself: each round either yields or consumes bytes.
    for (;;) {
      if (!ready_.empty()) {
        std::string line = std::move(ready_.front());
        ready_.pop_front();
        co_return std::optional<Item>(std::move(line));
      }
      if (ended_) co_return std::nullopt;
      auto piece = co_await s_->read_some();
      if (!piece) {
        ended_ = true;
        co_return std::optional<Item>(Err{std::move(piece).error()});
      }
      if (!*piece) {
        ended_ = true;
        if (auto rest = lines_.finish(); !rest.empty()) ready_.push_back(std::move(rest));
        continue;
      }
      for (auto& l : lines_.feed(**piece)) ready_.push_back(std::move(l));
    }
  }

 private:
  std::unique_ptr<net::UnixHttpStream> s_;
  net::JsonLinesReader lines_;
  std::deque<std::string> ready_;
  bool ended_ = false;
};

class EngineEventStream final : public DockerEventStream {
 public:
  explicit EngineEventStream(std::unique_ptr<net::UnixHttpStream> s) : lines_(std::move(s)) {}

  awaitable<std::optional<Result<DockerEvent, std::string>>> next() override {
    using Item = Result<DockerEvent, std::string>;
    auto line = co_await lines_.next_line();
    if (!line) co_return std::nullopt;
    if (!*line) co_return std::optional<Item>(Err{std::move(*line).error()});
    co_return std::optional<Item>(parse_docker_event(**line));
  }

 private:
  EngineLineStream lines_;
};

class EnginePullStream final : public DockerPullStream {
 public:
  explicit EnginePullStream(std::unique_ptr<net::UnixHttpStream> s) : lines_(std::move(s)) {}

  awaitable<std::optional<Result<DockerPullItem, std::string>>> next() override {
    using Item = Result<DockerPullItem, std::string>;
    auto line = co_await lines_.next_line();
    if (!line) co_return std::nullopt;
    if (!*line) co_return std::optional<Item>(Err{std::move(*line).error()});
    auto parsed = json::parse(**line);
    if (!parsed || !parsed->is_object()) co_return std::optional<Item>(Err{std::string("unreadable pull progress record")});
    co_return std::optional<Item>(std::move(parsed).value());
  }

 private:
  EngineLineStream lines_;
};

class EngineLogStream final : public DockerLogStream {
 public:
  EngineLogStream(std::unique_ptr<net::UnixHttpStream> s, LogBodyFraming framing)
      : s_(std::move(s)), framing_(framing) {}

  awaitable<std::optional<Result<std::string, std::string>>> next() override {
    using Item = Result<std::string, std::string>;
    // Bounded by the stream itself: each round either yields or consumes bytes.
    for (;;) {
      if (!ready_.empty()) {
        std::string piece = std::move(ready_.front());
        ready_.pop_front();
        co_return std::optional<Item>(std::move(piece));
      }
      if (error_) {
        ended_ = true;
        auto e = std::move(*error_);
        error_.reset();
        co_return std::optional<Item>(Err{std::move(e)});
      }
      if (ended_) co_return std::nullopt;
      auto piece = co_await s_->read_some();
      if (!piece) {
        error_ = std::move(piece).error();
        continue;
      }
      if (!*piece) {
        ended_ = true;
        if (framing_ == LogBodyFraming::Multiplexed && frames_.pending() > 0)
          error_ = "the log stream ended inside a frame";
        continue;
      }
      if (framing_ == LogBodyFraming::Raw) {
        if (!(*piece)->empty()) ready_.push_back(std::move(**piece));
        continue;
      }
      for (auto& f : frames_.feed(**piece)) {
        if (!f.payload.empty()) ready_.push_back(std::move(f.payload));
      }
      if (frames_.failed()) error_ = *frames_.failed();
    }
  }

 private:
  std::unique_ptr<net::UnixHttpStream> s_;
  LogBodyFraming framing_;
  net::LogFrameReader frames_;
  std::deque<std::string> ready_;
  std::optional<std::string> error_;
  bool ended_ = false;
};

class EngineDockerClient final : public DockerClient, public std::enable_shared_from_this<EngineDockerClient> {
 public:
  explicit EngineDockerClient(std::string socket_path) : http_(std::move(socket_path)) {}

  awaitable<Result<void, std::string>> ping() const override {
    auto r = co_await http_.request("GET", "/_ping", {}, {}, kDockerRequestLimit);
    if (!r) co_return Err{std::move(r).error()};
    const auto& res = *r;
    {
      std::lock_guard lk(m_);
      const std::string theirs = res.head.header("Api-Version");
      if (!theirs.empty()) version_ = lower_api_version(kDockerApiVersion, theirs);
      negotiated_ = true;
    }
    if (auto refused = refusal(res.head, res.body)) co_return Err{std::move(*refused)};
    co_return Result<void, std::string>{};
  }

  awaitable<Result<std::vector<DockerContainer>, std::string>> list_containers(
      ContainerListOptions opts) const override {
    std::string target = "/containers/json";
    std::string sep = "?";
    if (opts.all) {
      target += "?all=1";
      sep = "&";
    }
    if (!opts.filters.empty()) target += sep + "filters=" + percent_encode(docker_filters_json(opts.filters));
    target = co_await versioned(std::move(target));
    // The list is read into records straight from the client's kept buffer, on
    // this side of the exchange: the records are made on the thread that goes on
    // to use them, and the answer, ten times larger than what they hold, is never
    // copied.
    using R = Result<std::vector<DockerContainer>, std::string>;
    std::optional<R> list;
    auto read = [&list](const net::UnixHttpHead& head, std::string_view body) {
      if (auto refused = refusal(head, body)) {
        list.emplace(Err{std::move(*refused)});
      } else {
        list.emplace(parse_container_list(body));
      }
    };
    auto r = co_await http_.request_read("GET", std::move(target), kDockerRequestLimit, std::move(read));
    if (!r) co_return Err{std::move(r).error()};
    co_return std::move(*list);
  }

  awaitable<Result<Json, std::string>> inspect_container(std::string id) const override {
    auto r = co_await inspect_container_status(std::move(id));
    if (!r) co_return Err{std::move(r).error().message};
    co_return Result<Json, std::string>(std::move(r).value());
  }

  awaitable<Result<Json, DockerCallError>> inspect_container_status(std::string id) const override {
    auto body = co_await call("GET", "/containers/" + percent_encode(id) + "/json", std::string());
    if (!body) co_return Err{std::move(body).error()};
    auto j = parse_container_inspection(*body);
    if (!j) co_return Err{DockerCallError{0, std::move(j).error()}};
    co_return Result<Json, DockerCallError>(std::move(j).value());
  }

  awaitable<Result<std::string, std::string>> create_container(std::string name, Json config) const override {
    auto r = co_await call("POST", "/containers/create?name=" + percent_encode(name), config.dump());
    if (!r) co_return Err{std::move(r).error().message};
    auto j = parse_engine_answer(*r);
    std::string id = j && j->is_object() ? text_of(*j, "Id") : std::string{};
    if (id.empty()) co_return Err{std::string("the engine answered the creation without an id")};
    co_return Result<std::string, std::string>(std::move(id));
  }

  awaitable<Result<void, std::string>> start_container(std::string id) const override {
    co_return unit(co_await call("POST", "/containers/" + percent_encode(id) + "/start", std::string(), true));
  }

  awaitable<Result<void, std::string>> restart_container(std::string id, int grace_seconds) const override {
    co_return unit(
        co_await call("POST", fmt::format("/containers/{}/restart?t={}", percent_encode(id), grace_seconds), std::string()));
  }

  awaitable<Result<void, std::string>> stop_container(std::string id, int grace_seconds) const override {
    // The path is built before the await: a conditional expression inside a co_await
    // has its temporaries destroyed twice by this compiler.
    std::string path = fmt::format("/containers/{}/stop", percent_encode(id));
    if (grace_seconds >= 0) path += fmt::format("?t={}", grace_seconds);
    co_return unit(co_await call("POST", std::move(path), std::string(), true));
  }

  awaitable<Result<void, std::string>> kill_container(std::string id) const override {
    co_return unit(co_await call("POST", "/containers/" + percent_encode(id) + "/kill", std::string()));
  }

  awaitable<Result<void, DockerCallError>> remove_container(std::string id, bool force) const override {
    auto r = co_await call("DELETE",
                           fmt::format("/containers/{}?force={}&v=false&link=false", percent_encode(id), force), std::string());
    if (!r) co_return Err{std::move(r).error()};
    co_return Result<void, DockerCallError>{};
  }

  awaitable<Result<std::vector<DockerImage>, std::string>> list_images() const override {
    auto body = co_await get_ok("/images/json");
    if (!body) co_return Err{std::move(body).error()};
    co_return parse_image_list(*body);
  }

  awaitable<Result<std::unique_ptr<DockerLogStream>, std::string>> container_logs(std::string id, bool follow,
                                                                                  std::string tail) const override {
    using R = Result<std::unique_ptr<DockerLogStream>, std::string>;
    const char* follow_text = follow ? "true" : "false";
    std::string target = co_await versioned(fmt::format(
        "/containers/{}/logs?stdout=true&stderr=true&follow={}&timestamps=false&since=0&until=0&tail={}",
        percent_encode(id), follow_text, percent_encode(tail)));
    std::string version;
    {
      std::lock_guard lk(m_);
      version = version_;
    }
    auto opened = co_await open_stream_ok(std::move(target));
    if (!opened) co_return Err{std::move(opened).error()};
    auto s = std::move(opened).value();
    auto framing = log_framing_of_content_type(s->head().header("Content-Type"), version);
    if (!framing) {
      auto inspection = co_await inspect_container(id);
      if (!inspection) co_return Err{std::move(inspection).error()};
      framing = log_framing_of_inspection(*inspection);
    }
    std::unique_ptr<DockerLogStream> ls = std::make_unique<EngineLogStream>(std::move(s), *framing);
    co_return R(std::move(ls));
  }

  awaitable<Result<Json, std::string>> system_info() const override {
    co_return co_await get_record("/info", "unreadable system information");
  }

  awaitable<Result<Json, std::string>> inspect_network(std::string name) const override {
    co_return co_await get_record("/networks/" + percent_encode(name), "unreadable network inspection");
  }

  awaitable<Result<void, std::string>> create_network(Json body) const override {
    co_return unit(co_await call("POST", "/networks/create", body.dump()));
  }

  awaitable<Result<void, std::string>> remove_network(std::string name) const override {
    co_return unit(co_await call("DELETE", "/networks/" + percent_encode(name), std::string()));
  }

  awaitable<Result<std::unique_ptr<DockerPullStream>, std::string>> pull_image(
      std::string from_image, std::string tag, std::optional<std::string> registry_auth) const override {
    using R = Result<std::unique_ptr<DockerPullStream>, std::string>;
    std::string target = co_await versioned(
        fmt::format("/images/create?fromImage={}&tag={}", percent_encode(from_image), percent_encode(tag)));
    std::vector<std::pair<std::string, std::string>> headers;
    if (registry_auth) headers.emplace_back("X-Registry-Auth", std::move(*registry_auth));
    auto opened = co_await open_stream_ok(std::move(target), "POST", std::move(headers));
    if (!opened) co_return Err{std::move(opened).error()};
    std::unique_ptr<DockerPullStream> ps = std::make_unique<EnginePullStream>(std::move(opened).value());
    co_return R(std::move(ps));
  }

  awaitable<Result<Json, std::string>> inspect_image(std::string name) const override {
    co_return co_await get_record("/images/" + percent_encode(name) + "/json", "unreadable image inspection");
  }

  awaitable<Result<void, std::string>> tag_image(std::string name, std::string repo, std::string tag) const override {
    co_return unit(co_await call(
        "POST",
        fmt::format("/images/{}/tag?repo={}&tag={}", percent_encode(name), percent_encode(repo), percent_encode(tag)),
        std::string()));
  }

  awaitable<Result<void, std::string>> remove_image(std::string name) const override {
    co_return unit(co_await call("DELETE", "/images/" + percent_encode(name), std::string()));
  }

  awaitable<Result<std::unique_ptr<DockerEventStream>, std::string>> events(DockerFilters filters) const override {
    using R = Result<std::unique_ptr<DockerEventStream>, std::string>;
    std::string target = co_await versioned("/events");
    if (!filters.empty()) target += "?filters=" + percent_encode(docker_filters_json(filters));
    auto opened = co_await open_stream_ok(std::move(target));
    if (!opened) co_return Err{std::move(opened).error()};
    std::unique_ptr<DockerEventStream> es = std::make_unique<EngineEventStream>(std::move(opened).value());
    co_return R(std::move(es));
  }

 private:
  // A request whose successful answer is read as a stream; any other answer is
  // the failure it says.
  awaitable<Result<std::unique_ptr<net::UnixHttpStream>, std::string>> open_stream_ok(
      std::string target, std::string method = "GET",
      std::vector<std::pair<std::string, std::string>> headers = {}) const {
    using R = Result<std::unique_ptr<net::UnixHttpStream>, std::string>;
    auto r = co_await http_.open_stream(std::move(method), std::move(target), kDockerRequestLimit, std::move(headers));
    if (!r) co_return Err{std::move(r).error()};
    auto& v = *r;
    if (auto* res = std::get_if<net::UnixHttpResponse>(&v))
      co_return Err{docker_error_text(res->head.status, res->head.reason, res->body)};
    co_return R(std::move(std::get<std::unique_ptr<net::UnixHttpStream>>(v)));
  }

  // The target under the settled API version; the first call settles it.
  awaitable<std::string> versioned(std::string path) const {
    bool need = false;
    {
      std::lock_guard lk(m_);
      need = !negotiated_;
    }
    // A failed ping leaves the version of this client; the call itself then
    // reports what is wrong with the engine.
    if (need) (void)co_await ping();
    std::lock_guard lk(m_);
    co_return "/v" + version_ + path;
  }

  // One call under the settled version: the body of a 2xx answer (and of a 304
  // when `not_modified_ok`, the engine's "nothing to do"), else the failure with
  // its status.
  awaitable<Result<std::string, DockerCallError>> call(std::string method, std::string path, std::string body,
                                                       bool not_modified_ok = false) const {
    std::string target = co_await versioned(std::move(path));
    auto r = co_await http_.request(std::move(method), std::move(target), std::move(body), {}, kDockerRequestLimit);
    if (!r) co_return Err{DockerCallError{0, std::move(r).error()}};
    auto& res = *r;
    if (res.head.status / 100 == 2 || (not_modified_ok && res.head.status == 304))
      co_return Result<std::string, DockerCallError>(std::move(res.body));
    co_return Err{DockerCallError{res.head.status, docker_error_text(res.head.status, res.head.reason, res.body)}};
  }

  static Result<void, std::string> unit(Result<std::string, DockerCallError> r) {
    if (!r) return Err{std::move(r).error().message};
    return {};
  }

  // The engine's refusal of a request in its own words; nothing for a success.
  static std::optional<std::string> refusal(const net::UnixHttpHead& head, std::string_view body) {
    if (head.status / 100 == 2) return std::nullopt;
    return docker_error_text(head.status, head.reason, body);
  }

  awaitable<Result<std::string, std::string>> get_ok(std::string path) const {
    std::string target = co_await versioned(std::move(path));
    auto r = co_await http_.request("GET", std::move(target), {}, {}, kDockerRequestLimit);
    if (!r) co_return Err{std::move(r).error()};
    auto& res = *r;
    if (auto refused = refusal(res.head, res.body)) co_return Err{std::move(*refused)};
    co_return Result<std::string, std::string>(std::move(res.body));
  }

  // A GET whose answer is one JSON object (an inspection record).
  awaitable<Result<Json, std::string>> get_record(std::string path, std::string_view unreadable) const {
    auto body = co_await get_ok(std::move(path));
    if (!body) co_return Err{std::move(body).error()};
    auto j = parse_engine_answer(*body);
    if (!j || !j->is_object()) co_return Err{std::string(unreadable)};
    co_return Result<Json, std::string>(std::move(*j));
  }

  net::UnixHttpClient http_;
  mutable std::mutex m_;
  mutable std::string version_{kDockerApiVersion};
  mutable bool negotiated_ = false;
};

}  // namespace

awaitable<Result<Json, DockerCallError>> DockerClient::inspect_container_status(std::string id) const {
  auto r = co_await inspect_container(std::move(id));
  if (!r) co_return Err{DockerCallError{0, std::move(r).error()}};
  co_return Result<Json, DockerCallError>(std::move(r).value());
}

std::string registry_auth_header(std::string_view username, std::string_view password) {
  Json auth = Json::object();
  auth["username"] = std::string(username);
  auth["password"] = std::string(password);
  std::string encoded = base64url_nopad(auth.dump());
  while (encoded.size() % 4 != 0) encoded.push_back('=');
  return encoded;
}

awaitable<Result<std::optional<DockerPullItem>, std::string>> next_pull_progress(DockerPullStream& stream) {
  using R = Result<std::optional<DockerPullItem>, std::string>;
  auto item = co_await stream.next();
  if (!item) co_return R(std::optional<DockerPullItem>{});
  if (!*item) co_return Err{std::move(*item).error()};
  DockerPullItem& record = **item;
  // The engine reports a failed pull inside the stream, under a success status.
  std::string message = text_of(record, "error");
  if (auto it = record.find("errorDetail"); message.empty() && it != record.end() && it->is_object())
    message = text_of(*it, "message");
  if (!message.empty()) co_return Err{std::move(message)};
  co_return R(std::optional<DockerPullItem>(std::move(record)));
}

namespace {

constexpr std::size_t kLabelBlock = 256;

// One label of a block and where the next one starts.
struct LabelAt {
  std::string_view key;
  std::string_view value;
  std::size_t next = 0;
};

// The length that starts a part of a block (a label's key or value, a name, a
// port's address or type).
std::uint32_t length_at(const char* at) {
  std::uint32_t n = 0;
  std::memcpy(&n, at, sizeof n);
  return n;
}
std::uint32_t length_at(std::string_view text, std::size_t at) { return length_at(text.data() + at); }

LabelAt label_at(std::string_view text, std::size_t at) {
  const std::size_t key_at = at + sizeof(std::uint32_t);
  const std::string_view key(text.data() + key_at, length_at(text, at));
  const std::size_t value_at = key_at + key.size() + sizeof(std::uint32_t);
  const std::string_view value(text.data() + value_at, length_at(text, key_at + key.size()));
  return LabelAt{key, value, value_at + value.size()};
}

void append_part(std::string& text, std::string_view part) {
  const auto n = static_cast<std::uint32_t>(part.size());
  char bytes[sizeof n];
  std::memcpy(bytes, &n, sizeof n);
  text.append(bytes, sizeof n);
  text.append(part);
}

std::string label_entry(std::string_view key, std::string_view value) {
  std::string entry;
  entry.reserve(2 * sizeof(std::uint32_t) + key.size() + value.size());
  append_part(entry, key);
  append_part(entry, value);
  return entry;
}

}  // namespace

DockerLabels::DockerLabels(std::initializer_list<std::pair<std::string_view, std::string_view>> labels) {
  for (const auto& [key, value] : labels) set(key, value);
}

std::optional<std::string_view> DockerLabelsView::get(std::string_view key) const {
  for (std::size_t at = 0; at < text_.size();) {
    const LabelAt label = label_at(text_, at);
    if (label.key == key) return label.value;
    if (label.key > key) break;
    at = label.next;
  }
  return std::nullopt;
}

void DockerLabels::set(std::string_view key, std::string_view value) {
  // The engine writes the labels in the order of their keys: each goes at the end.
  if (text_.empty() || label_at(text_, last_).key < key) {
    // The block grows in steps large enough for a container's usual few labels
    // at once, not by the doubling of each append.
    const std::size_t needed = text_.size() + 2 * sizeof(std::uint32_t) + key.size() + value.size();
    if (needed > text_.capacity()) text_.reserve(std::max({needed, 2 * text_.capacity(), kLabelBlock}));
    last_ = text_.size();
    append_part(text_, key);
    append_part(text_, value);
    return;
  }
  for (std::size_t at = 0; at < text_.size();) {
    const LabelAt label = label_at(text_, at);
    if (label.key == key) {
      const std::string entry = label_entry(key, value);
      const std::size_t old_size = label.next - at;
      text_.replace(at, old_size, entry);
      if (at < last_) last_ = last_ + entry.size() - old_size;
      return;
    }
    if (label.key > key) {
      const std::string entry = label_entry(key, value);
      text_.insert(at, entry);
      last_ += entry.size();
      return;
    }
    at = label.next;
  }
}

void DockerLabels::erase(std::string_view key) {
  for (std::size_t at = 0; at < text_.size();) {
    const LabelAt label = label_at(text_, at);
    if (label.key == key) {
      text_.erase(at, label.next - at);
      // Where the last label now starts.
      last_ = 0;
      for (std::size_t p = 0; p < text_.size(); p = label_at(text_, p).next) last_ = p;
      return;
    }
    if (label.key > key) return;
    at = label.next;
  }
}

void DockerLabels::clear() {
  text_.clear();
  last_ = 0;
}

std::string_view DockerTexts::iterator::operator*() const {
  return std::string_view(at_ + sizeof(std::uint32_t), length_at(at_));
}

DockerTexts::iterator& DockerTexts::iterator::operator++() {
  at_ += sizeof(std::uint32_t) + length_at(at_);
  return *this;
}

std::size_t DockerTexts::size() const {
  std::size_t n = 0;
  for (auto it = begin(); it != end(); ++it) ++n;
  return n;
}

namespace {

// What follows a port's address and type in a record's block: its private port,
// whether it has a public one, and that.
constexpr std::size_t kHasPublicAt = sizeof(std::uint16_t);
constexpr std::size_t kPublicAt = kHasPublicAt + 1;
constexpr std::size_t kPortNumbers = kPublicAt + sizeof(std::uint16_t);

std::size_t part_size(std::string_view part) { return sizeof(std::uint32_t) + part.size(); }

}  // namespace

DockerContainer::DockerContainer(const Fields& f) {
  const std::vector<std::string_view> names(f.names.begin(), f.names.end());
  *this = DockerContainer(Parts{.id = f.id,
                                .names = names,
                                .image = f.image,
                                .state = f.state,
                                .labels = f.labels.view(),
                                .ports = f.ports,
                                .image_id = f.image_id});
}

DockerContainer::DockerContainer(const Parts& p) {
  std::size_t size = p.id.size() + p.image.size() + p.state.size() + p.image_id.size() + p.labels.text().size();
  for (std::string_view n : p.names) size += part_size(n);
  for (const DockerPort& port : p.ports) size += part_size(port.ip) + part_size(port.type) + kPortNumbers;
  // A record's block is a part of one answer, itself bounded far below this.
  if (size > UINT32_MAX) throw std::length_error("container record too large");
  // Written in place: one size, one fill, no check of room at every piece.
  text_.resize(size);
  char* const base = text_.data();
  char* at = base;
  auto put = [&at](const void* bytes, std::size_t n) {
    if (n != 0) std::memcpy(at, bytes, n);
    at += n;
  };
  auto put_text = [&put](std::string_view t) { put(t.data(), t.size()); };
  auto put_part = [&put, &put_text](std::string_view t) {
    const auto n = static_cast<std::uint32_t>(t.size());
    put(&n, sizeof n);
    put_text(t);
  };
  auto end = [this, base, &at](Part part) { ends_[part] = static_cast<std::uint32_t>(at - base); };
  put_text(p.id);
  end(kId);
  put_text(p.image);
  end(kImage);
  put_text(p.state);
  end(kState);
  put_text(p.image_id);
  end(kImageId);
  for (std::string_view n : p.names) put_part(n);
  end(kNames);
  put_text(p.labels.text());
  end(kLabels);
  for (const DockerPort& port : p.ports) {
    put_part(port.ip);
    put_part(port.type);
    put(&port.private_port, sizeof port.private_port);
    const char has_public = port.public_port ? 1 : 0;
    put(&has_public, 1);
    const std::uint16_t public_port = port.public_port.value_or(0);
    put(&public_port, sizeof public_port);
  }
  end(kPorts);
}

std::vector<DockerPort> DockerContainer::ports() const {
  const std::string_view block = part(kPorts);
  std::vector<DockerPort> out;
  for (std::size_t at = 0; at < block.size();) {
    DockerPort& port = out.emplace_back();
    const std::uint32_t ip = length_at(block, at);
    port.ip.assign(block.substr(at + sizeof ip, ip));
    at += sizeof ip + ip;
    const std::uint32_t type = length_at(block, at);
    port.type.assign(block.substr(at + sizeof type, type));
    at += sizeof type + type;
    std::memcpy(&port.private_port, block.data() + at, sizeof port.private_port);
    if (block[at + kHasPublicAt] != 0) {
      std::uint16_t public_port = 0;
      std::memcpy(&public_port, block.data() + at + kPublicAt, sizeof public_port);
      port.public_port = public_port;
    }
    at += kPortNumbers;
  }
  return out;
}

DockerContainer::Fields DockerContainer::fields() const {
  Fields f;
  f.id = id();
  for (std::string_view n : names()) f.names.emplace_back(n);
  f.image = image();
  f.state = state();
  for (std::size_t at = 0; at < part(kLabels).size();) {
    const LabelAt label = label_at(part(kLabels), at);
    f.labels.set(label.key, label.value);
    at = label.next;
  }
  f.ports = ports();
  f.image_id = image_id();
  return f;
}

std::string docker_socket_path() {
  auto host = env_value("DOCKER_HOST");
  if (host && std::string_view(*host).starts_with(kUnixScheme)) return host->substr(kUnixScheme.size());
  return std::string(kDefaultSocket);
}

Result<std::shared_ptr<const DockerClient>, std::string> open_docker_client(const std::string& socket_path) {
  std::error_code ec;
  if (socket_path.empty() || !std::filesystem::exists(socket_path, ec))
    return Err{fmt::format("Socket not found: {}", socket_path)};
  std::shared_ptr<const DockerClient> c = std::make_shared<EngineDockerClient>(socket_path);
  return c;
}

std::string lower_api_version(std::string_view ours, std::string_view theirs) {
  auto a = parse_version(ours);
  auto b = parse_version(theirs);
  if (!a || !b) return std::string(ours);
  return std::string(*b < *a ? theirs : ours);
}

std::optional<LogBodyFraming> log_framing_of_content_type(std::string_view content_type,
                                                          std::string_view api_version) {
  const auto type = trim_blanks(content_type.substr(0, content_type.find(';')));
  if (ascii_iequals(type, "application/vnd.docker.multiplexed-stream")) return LogBodyFraming::Multiplexed;
  // Engines before 1.42 call every log body raw, framed or not.
  auto v = parse_version(api_version);
  if (ascii_iequals(type, "application/vnd.docker.raw-stream") && v && *v >= std::make_pair(1u, 42u))
    return LogBodyFraming::Raw;
  return std::nullopt;
}

LogBodyFraming log_framing_of_inspection(const Json& inspection) {
  auto config = inspection.find("Config");
  if (config == inspection.end() || !config->is_object()) return LogBodyFraming::Multiplexed;
  auto tty = config->find("Tty");
  return tty != config->end() && tty->is_boolean() && tty->get<bool>() ? LogBodyFraming::Raw
                                                                        : LogBodyFraming::Multiplexed;
}

std::string docker_filters_json(const DockerFilters& filters) {
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [k, v] : filters) j[k].push_back(v);
  return j.dump();
}

// Every answer of the engine is read through the record parser and its nesting
// limit: a hostile or broken engine must not exhaust the worker's stack with an
// answer nested thousands of levels deep. Such an answer is unreadable, like one
// that is not JSON at all.
std::optional<Json> parse_engine_answer(std::string_view body) {
  auto parsed = json::parse(body);
  if (!parsed) return std::nullopt;
  return std::move(parsed).value();
}

Result<Json, std::string> parse_container_inspection(std::string_view body) {
  auto j = parse_engine_answer(body);
  if (!j || !j->is_object()) return Err{std::string("unreadable container inspection")};
  return std::move(*j);
}

namespace {

// The members of a listed container and of its ports that a reader keeps.
enum class ContainerField { None, Id, Names, Image, ImageId, State, Labels, Ports, Ip, PrivatePort, PublicPort, Type };

// Whether a key of this many bytes is `name`: a compare of a known size, which
// the compiler makes a load or two rather than a call.
template <std::size_t N>
bool key_is(const char* k, const char (&name)[N]) {
  return std::memcmp(k, name, N - 1) == 0;
}

ContainerField container_field(std::string_view k) {
  const char* d = k.data();
  switch (k.size()) {
    case 2: return key_is(d, "Id") ? ContainerField::Id : ContainerField::None;
    case 5:
      if (key_is(d, "Names")) return ContainerField::Names;
      if (key_is(d, "Image")) return ContainerField::Image;
      if (key_is(d, "State")) return ContainerField::State;
      if (key_is(d, "Ports")) return ContainerField::Ports;
      return ContainerField::None;
    case 6: return key_is(d, "Labels") ? ContainerField::Labels : ContainerField::None;
    case 7: return key_is(d, "ImageID") ? ContainerField::ImageId : ContainerField::None;
    default: return ContainerField::None;
  }
}
ContainerField container_port_field(std::string_view k) {
  const char* d = k.data();
  switch (k.size()) {
    case 2: return key_is(d, "IP") ? ContainerField::Ip : ContainerField::None;
    case 4: return key_is(d, "Type") ? ContainerField::Type : ContainerField::None;
    case 10: return key_is(d, "PublicPort") ? ContainerField::PublicPort : ContainerField::None;
    case 11: return key_is(d, "PrivatePort") ? ContainerField::PrivatePort : ContainerField::None;
    default: return ContainerField::None;
  }
}

// Reads the container list as it is scanned, keeping only the members a record
// holds: a list of some hundred containers carries ten times more than that, and
// a value tree of all of it cost several times the answer's transfer. Each member
// is read as the tree reader would read it: the last of a repeated key stands, a
// member of another type than its own reads as empty.
class ContainerListReader final : public json::ScanEvents {
 public:
  // Room for the records a list of this many bytes is likely to hold: the engine
  // writes some hundreds of bytes of each container (its id and image id alone
  // are 64 and 71), so the list grows once at most, not at every doubling.
  explicit ContainerListReader(std::size_t text_size) { out_.reserve(text_size / kLeastRecordBytes + 1); }

  bool is_list() const { return is_list_; }
  std::vector<DockerContainer> take() {
    std::vector<DockerContainer> out;
    out.reserve(out_.size());
    for (const auto& fields : out_) out.emplace_back(fields);
    return out;
  }

  void begin_array() override { open(true); }
  void begin_object() override { open(false); }
  void end_array() override { at_.pop_back(); }
  void end_object() override { at_.pop_back(); }

  void key(std::string_view k) override {
    switch (where()) {
      case At::Record: field_ = container_field(k); break;
      case At::Port: field_ = container_port_field(k); break;
      case At::Labels: label_.assign(k); break;
      default: break;
    }
  }

  // Most of a record's bytes are members it does not hold (the command, the host
  // and network settings, the mounts): a member of no field, and anything inside
  // a value the reader skips, leaves the record as it is whatever its value.
  bool skip_value() override {
    switch (where()) {
      case At::Record:
      case At::Port: return field_ == ContainerField::None;
      case At::Skip: return true;
      default: return false;
    }
  }

  void string(std::string_view text) override {
    switch (where()) {
      case At::Record:
        if (auto* slot = record_text(); slot) {
          slot->assign(text);
        } else {
          clear_record_field();
        }
        break;
      case At::Names: out_.back().names.emplace_back(text); break;
      case At::Labels: out_.back().labels.set(label_, text); break;
      case At::Port:
        if (auto* slot = port_text(); slot) {
          slot->assign(text);
        } else {
          clear_port_field();
        }
        break;
      default: break;
    }
  }

  void scalar(const Json& v) override {
    switch (where()) {
      case At::Record: clear_record_field(); break;
      case At::Labels: out_.back().labels.erase(label_); break;
      case At::Port: {
        DockerPort& port = out_.back().ports.back();
        const bool is_port = v.is_number_unsigned() && v.get<std::uint64_t>() <= 65535;
        if (field_ == ContainerField::PrivatePort) {
          port.private_port = is_port ? static_cast<std::uint16_t>(v.get<std::uint64_t>()) : 0;
        } else if (field_ == ContainerField::PublicPort) {
          port.public_port = is_port ? std::optional<std::uint16_t>(static_cast<std::uint16_t>(v.get<std::uint64_t>()))
                                     : std::nullopt;
        } else {
          clear_port_field();
        }
        break;
      }
      default: break;
    }
  }

 private:
  // What the innermost open array or object is to the reader.
  enum class At { List, Record, Names, Labels, Ports, Port, Skip };

  At where() const { return at_.empty() ? At::Skip : at_.back(); }

  std::string* record_text() {
    DockerContainer::Fields& c = out_.back();
    switch (field_) {
      case ContainerField::Id: return &c.id;
      case ContainerField::Image: return &c.image;
      case ContainerField::ImageId: return &c.image_id;
      case ContainerField::State: return &c.state;
      default: return nullptr;
    }
  }
  std::string* port_text() {
    DockerPort& p = out_.back().ports.back();
    if (field_ == ContainerField::Ip) return &p.ip;
    if (field_ == ContainerField::Type) return &p.type;
    return nullptr;
  }
  // The member now being read is of another type than its own: it reads as empty.
  void clear_record_field() {
    DockerContainer::Fields& c = out_.back();
    if (auto* slot = record_text()) {
      slot->clear();
    } else if (field_ == ContainerField::Names) {
      c.names.clear();
    } else if (field_ == ContainerField::Labels) {
      c.labels.clear();
    } else if (field_ == ContainerField::Ports) {
      c.ports.clear();
    }
  }
  void clear_port_field() {
    DockerPort& p = out_.back().ports.back();
    if (auto* slot = port_text()) {
      slot->clear();
    } else if (field_ == ContainerField::PrivatePort) {
      p.private_port = 0;
    } else if (field_ == ContainerField::PublicPort) {
      p.public_port.reset();
    }
  }

  void open(bool array) {
    if (at_.empty() && !started_) {
      started_ = true;
      is_list_ = array;
      at_.push_back(array ? At::List : At::Skip);
      return;
    }
    At next = At::Skip;
    switch (where()) {
      case At::List:
        if (!array) {
          out_.emplace_back();
          next = At::Record;
        }
        break;
      case At::Record:
        clear_record_field();
        if (array && field_ == ContainerField::Names) next = At::Names;
        if (!array && field_ == ContainerField::Labels) next = At::Labels;
        if (array && field_ == ContainerField::Ports) next = At::Ports;
        break;
      case At::Labels: out_.back().labels.erase(label_); break;
      case At::Ports:
        if (!array) {
          out_.back().ports.emplace_back();
          next = At::Port;
        }
        break;
      case At::Port: clear_port_field(); break;
      default: break;
    }
    at_.push_back(next);
  }

  static constexpr std::size_t kLeastRecordBytes = 1024;

  std::vector<DockerContainer::Fields> out_;
  std::vector<At> at_;
  ContainerField field_ = ContainerField::None;
  std::string label_;
  bool started_ = false;
  bool is_list_ = false;
};


// Room for the records of a list of this many bytes: the engine writes some
// hundreds of bytes of each container (its id and image id alone are 64 and 71),
// so the list is made once, not grown at every doubling.
constexpr std::size_t kLeastContainerBytes = 512;

// Reads the container list as the engine writes it, straight from its text: each
// member is taken in the place it stands, with no report per value and no value
// built for a scalar. Every text it reads it reads as `ContainerListReader` does,
// and it accepts nothing the scan refuses; at anything it does not take in its
// plain form (an escape in a kept text, a number with an exponent, nesting beyond
// the limit, anything malformed) it gives up, and the list is read by the scan,
// which accepts it or refuses it on its own.
class PlainContainerList {
 public:
  explicit PlainContainerList(std::string_view text) : s_(text), steps_(text) {}

  bool read(std::vector<DockerContainer>& out) {
    if (!open('[')) return false;
    if (eat(']')) return at_end();
    // Bounded by the text: every element moves on by at least one byte.
    for (;;) {
      ws();
      if (p_ >= s_.size()) return false;
      if (s_[p_] == '{') {
        if (!record()) return false;
        out.emplace_back(DockerContainer::Parts{.id = id_,
                                                .names = names_,
                                                .image = image_,
                                                .state = state_,
                                                .labels = labels_.view(),
                                                .ports = ports_,
                                                .image_id = image_id_});
      } else if (!skip(kListDepth + 1)) {
        return false;
      }
      if (eat(',')) continue;
      if (!eat(']')) return false;
      return at_end();
    }
  }

 private:
  // The list is the outermost value; its records, their members and what those
  // hold are one level deeper each.
  static constexpr int kListDepth = 0;
  static constexpr int kRecordMember = kListDepth + 2;

  static bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
  void ws() {
    while (p_ < s_.size() && is_ws(s_[p_])) ++p_;
  }
  // The engine writes no blanks: the byte at hand is looked at before any are.
  // These few steps run at every member of every record: they are kept inline.
  [[gnu::always_inline]] bool at(char c) {
    if (p_ < s_.size()) [[likely]] {
      const char d = s_[p_];
      if (d == c) return true;
      if (!is_ws(d)) return false;
    }
    ws();
    return p_ < s_.size() && s_[p_] == c;
  }
  [[gnu::always_inline]] bool eat(char c) {
    if (!at(c)) return false;
    ++p_;
    return true;
  }
  bool open(char c) { return eat(c); }
  bool at_end() {
    ws();
    return p_ == s_.size();
  }
  // A string without escapes: its text as it stands.
  [[gnu::always_inline]] bool text(std::string_view& out) {
    if (!at('"')) return false;
    const std::size_t end = short_text_end(p_);
    if (end == 0) return false;
    out = std::string_view(s_.data() + p_ + 1, end - p_ - 2);
    p_ = end;
    return true;
  }
  // Past the closing quote of the string whose opening quote is at `p`, when its
  // closing quote is the first byte of the sixteen after the opening quote that
  // is not a plain text byte (most keys and short values); else as the steps find
  // it, 0 where they refuse it.
  [[gnu::always_inline]] std::size_t short_text_end(std::size_t p) const {
#if defined(__SSE2__)
    if (s_.size() - p > 16) {
      const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s_.data() + p + 1));
      const __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(w, _mm_set1_epi8('"')),
                                                     _mm_cmpeq_epi8(w, _mm_set1_epi8('\\'))),
                                        _mm_cmplt_epi8(w, _mm_set1_epi8(0x20)));
      const auto mask = static_cast<unsigned>(_mm_movemask_epi8(stop));
      if (mask != 0) {
        const std::size_t stop_at = p + 1 + static_cast<std::size_t>(std::countr_zero(mask));
        if (s_[stop_at] == '"') return stop_at + 1;
      }
    }
#endif
    return steps_.unescaped_string_end(p);
  }
  // A member's key and its colon.
  [[gnu::always_inline]] bool key(std::string_view& out) { return text(out) && eat(':'); }
  // Steps over a value at this depth.
  bool skip(int depth) {
    const std::size_t end = steps_.skip_plain(p_, depth);
    if (end == 0) return false;
    p_ = end;
    return true;
  }
  // Either the members of an object (`member` called at each key, past its colon)
  // or, for any other value, a step over it; `was_object` tells which.
  template <class F>
  bool members(int depth, bool& was_object, F&& member) {
    if (!at('{')) {
      was_object = false;
      return skip(depth);
    }
    was_object = true;
    ++p_;
    if (eat('}')) return true;
    // Bounded by the text: every member moves on by at least one byte.
    for (;;) {
      std::string_view k;
      if (!key(k) || !member(k)) return false;
      if (eat(',')) continue;
      return eat('}');
    }
  }
  // The same for the elements of a list.
  template <class F>
  bool elements(int depth, bool& was_list, F&& element) {
    if (!at('[')) {
      was_list = false;
      return skip(depth);
    }
    was_list = true;
    ++p_;
    if (eat(']')) return true;
    // Bounded by the text: every element moves on by at least one byte.
    for (;;) {
      if (!element()) return false;
      if (eat(',')) continue;
      return eat(']');
    }
  }

  // A text member: its text, or empty when the value is of another type.
  bool text_member(std::string_view& slot, int depth) {
    if (at('"')) return text(slot);
    slot = {};
    return skip(depth);
  }
  bool text_member(std::string& slot, int depth) {
    std::string_view t;
    if (!text_member(t, depth)) return false;
    slot.assign(t);
    return true;
  }

  // A port number: an integer from 0 to 65535 written as such; anything else is
  // no port.
  bool port_member(std::optional<std::uint16_t>& slot, int depth) {
    ws();
    const std::size_t start = p_;
    if (!skip(depth)) return false;
    const std::string_view lexeme(s_.data() + start, p_ - start);
    slot.reset();
    unsigned value = 0;
    if (lexeme.empty() || lexeme.size() > 5) return true;
    for (char c : lexeme) {
      if (c < '0' || c > '9') return true;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value <= 65535) slot = static_cast<std::uint16_t>(value);
    return true;
  }

  // One record's members into the reader's own: views of the answer's texts, and
  // labels and ports whose room stays from one record to the next.
  bool record() {
    id_ = image_ = state_ = image_id_ = {};
    names_.clear();
    labels_.clear();
    ports_.clear();
    ++p_;
    if (eat('}')) return true;
    // Bounded by the text: every member moves on by at least one byte.
    for (;;) {
      std::string_view k;
      if (!key(k)) return false;
      bool ok = true;
      bool was = false;
      switch (container_field(k)) {
        case ContainerField::Id: ok = text_member(id_, kRecordMember); break;
        case ContainerField::Image: ok = text_member(image_, kRecordMember); break;
        case ContainerField::ImageId: ok = text_member(image_id_, kRecordMember); break;
        case ContainerField::State: ok = text_member(state_, kRecordMember); break;
        case ContainerField::Names:
          names_.clear();
          ok = elements(kRecordMember, was, [&] {
            if (!at('"')) return skip(kRecordMember + 1);
            std::string_view t;
            if (!text(t)) return false;
            names_.push_back(t);
            return true;
          });
          break;
        case ContainerField::Ports:
          ports_.clear();
          ok = elements(kRecordMember, was, [&] {
            if (!at('{')) return skip(kRecordMember + 1);
            return port(ports_.emplace_back());
          });
          break;
        case ContainerField::Labels:
          labels_.clear();
          ok = members(kRecordMember, was, [&](std::string_view label) {
            if (!at('"')) {
              labels_.erase(label);
              return skip(kRecordMember + 1);
            }
            std::string_view value;
            if (!text(value)) return false;
            labels_.set(label, value);
            return true;
          });
          break;
        default: ok = skip(kRecordMember); break;
      }
      if (!ok) return false;
      if (eat(',')) continue;
      return eat('}');
    }
  }

  bool port(DockerPort& port) {
    constexpr int kPortMember = kRecordMember + 2;
    bool was = false;
    return members(kPortMember - 1, was, [&](std::string_view k) {
      switch (container_port_field(k)) {
        case ContainerField::Ip: return text_member(port.ip, kPortMember);
        case ContainerField::Type: return text_member(port.type, kPortMember);
        case ContainerField::PublicPort: return port_member(port.public_port, kPortMember);
        case ContainerField::PrivatePort: {
          std::optional<std::uint16_t> number;
          if (!port_member(number, kPortMember)) return false;
          port.private_port = number.value_or(0);
          return true;
        }
        default: break;
      }
      return skip(kPortMember);
    });
  }

  std::string_view s_;
  json::PlainSteps steps_;
  std::size_t p_ = 0;
  // The record being read.
  std::string_view id_, image_, state_, image_id_;
  std::vector<std::string_view> names_;
  DockerLabels labels_;
  std::vector<DockerPort> ports_;
};

}  // namespace

Result<std::vector<DockerContainer>, std::string> parse_container_list(std::string_view body) {
  {
    std::vector<DockerContainer> out;
    out.reserve(body.size() / kLeastContainerBytes + 1);
    if (PlainContainerList(body).read(out)) return out;
  }
  ContainerListReader reader(body.size());
  if (!json::scan(body, reader) || !reader.is_list()) return Err{std::string("unreadable container list")};
  return reader.take();
}

Result<std::vector<DockerImage>, std::string> parse_image_list(std::string_view body) {
  auto parsed = parse_engine_answer(body);
  if (!parsed || !parsed->is_array()) return Err{std::string("unreadable image list")};
  const Json& j = *parsed;
  std::vector<DockerImage> out;
  out.reserve(j.size());
  for (const auto& i : j) {
    if (!i.is_object()) continue;
    DockerImage d;
    d.id = text_of(i, "Id");
    // A figure past the signed 64-bit range (no engine has one) stays unknown, like
    // a missing one, rather than wrapping into a negative size or time.
    if (auto it = i.find("Size"); it != i.end())
      if (auto v = json::read_i64(json::Node(*it))) d.size = *v;
    if (auto it = i.find("Created"); it != i.end())
      if (auto v = json::read_i64(json::Node(*it))) d.created = *v;
    d.repo_tags = texts_of(i, "RepoTags");
    d.repo_digests = texts_of(i, "RepoDigests");
    out.push_back(std::move(d));
  }
  return out;
}

Result<DockerEvent, std::string> parse_docker_event(std::string_view line) {
  auto parsed = parse_engine_answer(line);
  if (!parsed || !parsed->is_object()) return Err{std::string("unreadable event record")};
  const Json& j = *parsed;
  DockerEvent e;
  e.type = text_of(j, "Type");
  if (auto it = j.find("Action"); it != j.end() && it->is_string()) e.action = it->get<std::string>();
  if (auto it = j.find("Actor"); it != j.end() && it->is_object()) {
    e.has_actor = true;
    e.actor_id = text_of(*it, "ID");
    e.attributes = text_map_of(*it, "Attributes");
  }
  return e;
}

bool removal_settled(const DockerCallError& e) {
  return e.status == 404 || (e.status == 409 && e.message.find("already in progress") != std::string::npos);
}

std::string docker_error_text(std::uint16_t status, const std::string& reason, std::string_view body) {
  if (auto j = parse_engine_answer(body); j && j->is_object()) {
    if (auto m = text_of(*j, "message"); !m.empty()) return m;
  }
  return fmt::format("{} {}", status, reason);
}

}  // namespace gpuz
