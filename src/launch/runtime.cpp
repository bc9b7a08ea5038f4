/*
 * Probes a starting engine over HTTP, asks it for the name of its served model, and keeps two
 * launches from using one host port. Both HTTP helpers turn a failed request into an empty
 * optional. A port enters the process-wide set through reserve_launch_port and leaves it when its
 * guard releases it, both under one mutex.
 */
#include "launch/runtime.hpp"

#include "base/json_record.hpp"
#include "net/client/plain_http.hpp"

#include <nlohmann/json.hpp>

#include <mutex>
#include <set>

namespace gpuz::launch {

namespace {

// Health and model-list answers are small; anything larger is not an engine's.
constexpr std::size_t kEngineAnswerCap = 4 * 1024 * 1024;

std::mutex g_ports_mutex;
std::set<std::uint16_t>& ports_in_flight() {
  static std::set<std::uint16_t> s;
  return s;
}

}  // namespace

// A port conflict carries an empty message and would come out here as a Failed error without text,
// so a caller has to handle that kind before converting.
ModuleError EngineLaunchError::to_module_error() const {
  if (kind == Kind::Internal) return ModuleError::internal(message, code);
  return ModuleError::failed(message);
}

EngineHealthTimings& engine_health_timings() {
  static EngineHealthTimings t;
  return t;
}

awaitable<std::optional<std::uint16_t>> probe_engine_health(std::string host, std::uint16_t port, std::string path) {
  if (path.empty() || path.front() != '/') co_return std::nullopt;
  auto r = co_await net::plain_http_get(std::move(host), port, std::move(path), engine_health_timings().request_limit,
                                        kEngineAnswerCap);
  if (!r) co_return std::nullopt;
  co_return r->status;
}

std::optional<std::string> served_model_name_of(std::string_view body) {
  // The engine's answer is outside input: the record parser bounds its nesting.
  auto parsed = json::parse(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json::Value& j = *parsed;
  auto data = j.find("data");
  if (data == j.end() || !data->is_array() || data->empty()) return std::nullopt;
  // Just the first entry counts: ids "a" and "b" give "a", and a first entry without a string id
  // gives nothing.
  const auto& first = data->front();
  if (!first.is_object()) return std::nullopt;
  auto id = first.find("id");
  if (id == first.end() || !id->is_string()) return std::nullopt;
  return id->get<std::string>();
}

awaitable<std::optional<std::string>> query_served_model_name(std::string host, std::uint16_t port) {
  auto r = co_await net::plain_http_get(std::move(host), port, "/v1/models", std::chrono::milliseconds(5000),
                                        kEngineAnswerCap);
  if (!r || r->status < 200 || r->status > 299) co_return std::nullopt;
  co_return served_model_name_of(r->body);
}

LaunchPortGuard& LaunchPortGuard::operator=(LaunchPortGuard&& o) noexcept {
  // Without this test, self-assignment would release the port and leave the guard empty.
  if (this != &o) {
    release();
    port_ = o.port_;
    o.port_.reset();
  }
  return *this;
}

void LaunchPortGuard::release() {
  if (!port_) return;
  std::lock_guard lk(g_ports_mutex);
  ports_in_flight().erase(*port_);
  port_.reset();
}

std::optional<LaunchPortGuard> reserve_launch_port(std::uint16_t port) {
  std::lock_guard lk(g_ports_mutex);
  if (!ports_in_flight().insert(port).second) return std::nullopt;
  // The temporary guard is destroyed while lk is still held. Moving it into the optional has
  // emptied it, so its release returns before locking the same mutex again.
  return LaunchPortGuard(port);
}

}  // namespace gpuz::launch
