#include "config/switches.hpp"

#include "base/text/ascii.hpp"

#include <filesystem>

#include <arpa/inet.h>

namespace gpuz::config {

namespace {

constexpr const char* kLoopback = "127.0.0.1";

// An IPv4 address in dotted decimal or an IPv6 address, as the container engine
// takes a host address for a published port: no name, no brackets, no blanks.
bool is_ip_address(const std::string& text) {
  unsigned char bytes[16];
  return ::inet_pton(AF_INET, text.c_str(), bytes) == 1 || ::inet_pton(AF_INET6, text.c_str(), bytes) == 1;
}

}  // namespace

std::optional<std::string> cache_host_path_setting() {
  auto v = env_non_empty("GPUZ_CACHE_HOST_PATH");
  if (!v) return v;
  return absolute_in_working_dir(*v);
}

std::optional<std::string> hf_home_setting() {
  auto v = env_non_empty("HF_HOME");
  if (!v) return v;
  return absolute_in_working_dir(*v);
}

std::string engine_bind_ip_setting() {
  auto v = env_non_empty("GPUZ_ENGINE_BIND_IP");
  if (!v || !is_ip_address(*v)) return kLoopback;
  return *v;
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
  if (auto v = env_non_empty("HF_HOME"); v && !v->starts_with('/')) {
    out.push_back({"HF_HOME", *v, "an absolute path", *hf_home_setting()});
  }
  if (auto v = env_non_empty("GPUZ_ENGINE_BIND_IP"); v && !is_ip_address(*v)) {
    // Loopback, as without a setting: an engine is never published wider than meant.
    out.push_back({"GPUZ_ENGINE_BIND_IP", *v, "an IPv4 or IPv6 address, such as 0.0.0.0 (no name, no blanks)",
                   kLoopback});
  }
  return out;
}

}  // namespace gpuz::config
