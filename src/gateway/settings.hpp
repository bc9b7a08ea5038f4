// The listeners' settings from the environment: the model-transfer port, read at
// every call, and the connection limit of each listener, read once per process.
#pragma once

#include "base/sync.hpp"
#include "config.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace gpuz::gateway {

inline constexpr std::uint16_t kDefaultModelTransferPort = 8301;
inline constexpr std::uint64_t kDefaultDataGatewayMaxConns = 256;
inline constexpr std::uint64_t kDataGatewayMaxConnsCeiling = 4096;
inline constexpr std::uint64_t kDefaultModelTransferMaxConns = 64;
inline constexpr std::uint64_t kModelTransferMaxConnsCeiling = 1024;

// "GPUZ_MODEL_TRANSFER_PORT" as a decimal port ("+" allowed in front, no blanks,
// 0 refused), else 8301. Read anew at every call.
std::uint16_t configured_model_transfer_port();

// The data gateway's port: the handover's gateway port in a replacement process,
// else "GPUZ_DATA_PORT" (default 8300). Read anew at every call.
std::uint16_t data_gateway_port();

// The port the data gateway's socket holds; 0 while no gateway listener is bound.
std::uint16_t bound_gateway_port();
void set_bound_gateway_port(std::uint16_t port);
// Raised each time the gateway binds; a raise is kept until the next wait.
Signal& gateway_bound_signal();
// The port the controller is told: the bound one, else the one the gateway binds.
std::uint16_t announced_gateway_port();

// A connection limit from the variable's value: the number when it parses and lies
// in 1..ceiling, else the default.
std::uint64_t listener_limit_from_env(std::string_view variable, const std::optional<std::string>& value,
                                      std::uint64_t fallback, std::uint64_t ceiling);
// The same value's fallback, for the start-up's warning: a value that is set (empty
// included) but not taken; nothing for an unset one.
std::optional<SettingFallback> listener_limit_fallback(std::string_view variable,
                                                       const std::optional<std::string>& value,
                                                       std::uint64_t fallback, std::uint64_t ceiling);
// The fallbacks of "GPUZ_DATA_GATEWAY_MAX_CONNS" and "GPUZ_MODEL_TRANSFER_MAX_CONNS",
// as the environment is now.
std::vector<SettingFallback> listener_limit_fallbacks();

// "GPUZ_DATA_GATEWAY_MAX_CONNS" (default 256, at most 4096) and
// "GPUZ_MODEL_TRANSFER_MAX_CONNS" (default 64, at most 1024), each read on first
// use and kept for the life of the process.
std::uint64_t data_gateway_max_connections();
std::uint64_t model_transfer_max_connections();

}  // namespace gpuz::gateway
