/*
 * Turns environment text into the listeners' ports and connection limits, and holds the port the
 * data gateway is bound to. The limit getters and the start-up report put a value through the same
 * check, so a value is reported as a fallback exactly when it is set but the default replaces it.
 * The bound port is process-wide state paired with a signal: storing a nonzero port raises the
 * signal, and the announced port prefers the stored one over the configured one.
 */
#include "gateway/settings.hpp"

#include "base/text/utf8.hpp"
#include "config.hpp"
#include "handover/env.hpp"

#include <fmt/format.h>

#include <atomic>

namespace gpuz::gateway {

namespace {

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
  // Nineteen digits at most reach 9999999999999999999, below the 64-bit maximum of
  // 18446744073709551615, so the loop cannot wrap. Leading zeros count towards the length, and a
  // lone "+" is empty by now.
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

namespace {

std::optional<std::uint64_t> taken_limit(const std::optional<std::string>& value, std::uint64_t ceiling) {
  if (!value) return std::nullopt;
  auto parsed = parse_limit(*value);
  // Out of range is refused, not clamped: with a ceiling of 4096, "4096" is taken, while "0" and
  // "4097" give nothing and lead to the default.
  if (parsed && *parsed >= 1 && *parsed <= ceiling) return parsed;
  return std::nullopt;
}

}  // namespace

// A value that cannot be taken is named once, at the start-up, with the other
// settings (`listener_limit_fallbacks`): the limit itself is read when a listener
// first starts, which a node without an identity never reaches.
std::uint64_t listener_limit_from_env(std::string_view variable, const std::optional<std::string>& value,
                                      std::uint64_t fallback, std::uint64_t ceiling) {
  return taken_limit(value, ceiling).value_or(fallback);
}

std::optional<SettingFallback> listener_limit_fallback(std::string_view variable,
                                                       const std::optional<std::string>& value,
                                                       std::uint64_t fallback, std::uint64_t ceiling) {
  if (!value || taken_limit(value, ceiling)) return std::nullopt;
  return SettingFallback{std::string(variable), *value, fmt::format("a whole number from 1 to {}", ceiling),
                         std::to_string(fallback)};
}

std::vector<SettingFallback> listener_limit_fallbacks() {
  std::vector<SettingFallback> out;
  if (auto f = listener_limit_fallback("GPUZ_DATA_GATEWAY_MAX_CONNS", env_text("GPUZ_DATA_GATEWAY_MAX_CONNS"),
                                       kDefaultDataGatewayMaxConns, kDataGatewayMaxConnsCeiling)) {
    out.push_back(std::move(*f));
  }
  if (auto f = listener_limit_fallback("GPUZ_MODEL_TRANSFER_MAX_CONNS", env_text("GPUZ_MODEL_TRANSFER_MAX_CONNS"),
                                       kDefaultModelTransferMaxConns, kModelTransferMaxConnsCeiling)) {
    out.push_back(std::move(*f));
  }
  return out;
}

std::uint64_t data_gateway_max_connections() {
  // Initialized once even if threads race to the first call. A later change of the variable shows
  // in listener_limit_fallbacks but no longer in this limit.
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
  // Stored before the raise, so that a waiter woken by the signal reads the new port. Zero marks
  // the gateway as unbound and wakes nobody.
  bound_port_value().store(port);
  if (port != 0) gateway_bound_signal().raise();
}

Signal& gateway_bound_signal() {
  // Never deleted, so code still running while statics are destroyed at exit can use the signal.
  static auto* s = new Signal();
  return *s;
}

std::uint16_t announced_gateway_port() {
  // Loaded once: a second load for the return could give 0 if the port were cleared after the
  // test.
  const auto bound = bound_gateway_port();
  return bound != 0 ? bound : data_gateway_port();
}

}  // namespace gpuz::gateway
