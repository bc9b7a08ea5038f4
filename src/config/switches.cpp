#include "config/switches.hpp"

#include "base/text/ascii.hpp"

#include <filesystem>

namespace gpuz::config {

std::optional<std::string> cache_host_path_setting() {
  auto v = env_non_empty("GPUZ_CACHE_HOST_PATH");
  if (!v || v->starts_with('/')) return v;
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) return v;
  return (cwd / *v).string();
}

std::vector<SettingFallback> switch_setting_fallbacks() {
  std::vector<SettingFallback> out;
  if (auto v = env_value("GPUZ_DISCOVERY_PORT"); v && parse_u16(*v) == std::optional<std::uint16_t>(0)) {
    // Taken as given, but a query sent to port 0 reaches no controller.
    out.push_back({"GPUZ_DISCOVERY_PORT", *v, "a port number from 1 to 65535",
                   "0, where no controller answers (DISCOVERY_ENABLED=false turns discovery off)"});
  }
  if (auto v = env_value("GPUZ_DATA_GATEWAY");
      v && !v->empty() && !ascii_iequals(*v, "off") && !ascii_iequals(*v, "on")) {
    // "false", "0" or "no" leave the gateway listening on every interface.
    out.push_back({"GPUZ_DATA_GATEWAY", *v, "off (any letter case) turns the gateway off; on, or no value, leaves it on",
                   "on: the data gateway listens on every interface"});
  }
  if (auto v = env_value("GPUZ_ENGINE_RUNTIME");
      v && !v->empty() && !ascii_iequals(*v, "process") && !ascii_iequals(*v, "docker")) {
    out.push_back({"GPUZ_ENGINE_RUNTIME", *v, "docker or process (any letter case, no blanks)", "docker"});
  }
  if (auto v = env_non_empty("GPUZ_CACHE_HOST_PATH"); v && !v->starts_with('/')) {
    out.push_back({"GPUZ_CACHE_HOST_PATH", *v, "an absolute path", *cache_host_path_setting()});
  }
  return out;
}

}  // namespace gpuz::config
