#include "gateway/settings.hpp"

#include "base/log.hpp"
#include "base/text/utf8.hpp"
#include "config.hpp"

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
  auto v = env_text("GPUZ_MODEL_TRANSFER_PORT");
  if (!v) return kDefaultModelTransferPort;
  auto n = parse_u16(*v);
  return (n && *n != 0) ? *n : kDefaultModelTransferPort;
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

}  // namespace gpuz::gateway
