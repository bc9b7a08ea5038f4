#include "gateway/settings.hpp"

#include "base/log.hpp"
#include "base/text/utf8.hpp"
#include "config.hpp"
#include "handover/env.hpp"

#include <atomic>

namespace gpuz::gateway {

namespace {

constexpr std::string_view kGatewayConfigTarget = "gpu_zorvane_worker::gateway";

// The variable's value when it is set and valid UTF-8; a value that is not text
// counts as unset.
std::optional<std::string> env_text(const char* name) {
  auto v = env_value(name);
  if (!v || !is_valid_utf8(*v)) return std::nullopt;
  return v;
}

// Decimal, "+" allowed once in front, no blanks; nothing on overflow.
std::optional<std::uint64_t> parse_limit(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.size() > 19) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

}  // namespace

std::uint16_t configured_model_transfer_port() {
  return read_port_setting("GPUZ_MODEL_TRANSFER_PORT", kDefaultModelTransferPort, false).port;
}

std::uint64_t listener_limit_from_env(std::string_view variable, const std::optional<std::string>& value,
                                      std::uint64_t fallback, std::uint64_t ceiling) {
  if (!value) return fallback;
  auto parsed = parse_limit(*value);
  if (parsed && *parsed >= 1 && *parsed <= ceiling) return *parsed;
  log::warn(kGatewayConfigTarget, "invalid listener connection limit; using default",
            {{"variable", variable}, {"default", fallback}, {"ceiling", ceiling}});
  return fallback;
}

std::uint64_t data_gateway_max_connections() {
  static const std::uint64_t limit =
      listener_limit_from_env("GPUZ_DATA_GATEWAY_MAX_CONNS", env_text("GPUZ_DATA_GATEWAY_MAX_CONNS"),
                              kDefaultDataGatewayMaxConns, kDataGatewayMaxConnsCeiling);
  return limit;
}

std::uint64_t model_transfer_max_connections() {
  static const std::uint64_t limit =
      listener_limit_from_env("GPUZ_MODEL_TRANSFER_MAX_CONNS", env_text("GPUZ_MODEL_TRANSFER_MAX_CONNS"),
                              kDefaultModelTransferMaxConns, kModelTransferMaxConnsCeiling);
  return limit;
}

std::uint16_t data_gateway_port() {
  if (auto env = handover::read_handover_env()) return env->gatewayPort;
  return configured_data_port();
}

namespace {
std::atomic<std::uint16_t>& bound_port_value() {
  static std::atomic<std::uint16_t> port{0};
  return port;
}
}  // namespace

std::uint16_t bound_gateway_port() { return bound_port_value().load(); }

void set_bound_gateway_port(std::uint16_t port) {
  bound_port_value().store(port);
  if (port != 0) gateway_bound_signal().raise();
}

Signal& gateway_bound_signal() {
  static auto* s = new Signal();
  return *s;
}

std::uint16_t announced_gateway_port() {
  const auto bound = bound_gateway_port();
  return bound != 0 ? bound : data_gateway_port();
}

}  // namespace gpuz::gateway
