/*
 * Carries out the registry commands against the environment handed in: one flips the LAN registry
 * switch, the other drives an engine pull to its end. Both check the payload before they act, and
 * a failed probe or pull returns before any inventory is sent.
 */
#include "modules/registry/commands.hpp"

#include "config.hpp"
#include "registry/image_reference.hpp"
#include "registry/lan_switch.hpp"

#include <fmt/format.h>

namespace gpuz::modules::registry {

namespace {

constexpr std::string_view kLanRegistryDisabled = "LAN image registry disabled";

Json config_reply(bool enabled, bool ready, std::string detail) {
  Json j = Json::object();
  j["enabled"] = enabled;
  j["ready"] = ready;
  j["detail"] = std::move(detail);
  return j;
}

}  // namespace

awaitable<ModuleResult> configure_lan_registry(const Json& payload, const ModuleContext& ctx,
                                               const RegistryEnvironment& env) {
  // Stays null unless the key holds a real boolean, so 1 or "true" is refused like a missing key
  // and never read as off.
  const Json* enabled = nullptr;
  if (payload.is_object()) {
    auto it = payload.find("enabled");
    if (it != payload.end() && it->is_boolean()) enabled = &*it;
  }
  if (!enabled) co_return Err{ModuleError::bad_payload("enabled is required")};
  if (!enabled->get<bool>()) {
    set_lan_registry_enabled(false);
    co_return ModuleResult(config_reply(false, false, std::string(kLanRegistryDisabled)));
  }
  ImageStoreCheck check = co_await env.probe_image_store();
  if (!check.ready) co_return Err{ModuleError::failed(std::move(check.text))};
  // Set after the probe passed and before the inventory goes out, so the inventory is built with
  // the switch already on.
  set_lan_registry_enabled(true);
  co_await env.publish_inventory(ctx);
  co_return ModuleResult(config_reply(true, true, std::move(check.text)));
}

awaitable<ModuleResult> pull_engine_image(const Json& payload, const ModuleContext& ctx,
                                          const RegistryEnvironment& env) {
  std::string image;
  if (payload.is_object()) {
    auto it = payload.find("image");
    if (it != payload.end() && it->is_string()) image = it->get<std::string>();
  }
  // Trimming serves only this test: a name of blanks is refused, while any other goes on exactly
  // as it was sent.
  if (trim(image).empty()) co_return Err{ModuleError::bad_payload("image is required")};
  auto engine = env.open_engine();
  if (!engine) co_return Err{ModuleError::unavailable(fmt::format("docker: {}", engine.error()))};
  PullOptions options = pull_options_for_reference(image);
  auto stream = co_await (*engine)->pull_image(options.from_image, options.tag);
  if (!stream) co_return Err{ModuleError::failed(fmt::format("pull {}: {}", image, stream.error()))};
  // Progress is read to the end and not reported; a failed item fails the pull.
  while (true) {
    auto item = co_await next_pull_progress(**stream);
    if (!item) co_return Err{ModuleError::failed(fmt::format("pull {}: {}", image, item.error()))};
    // An item that arrived without error but is empty marks the end of the stream; only then does
    // the pull count as done.
    if (!*item) break;
  }
  co_await env.publish_inventory(ctx);
  Json reply = Json::object();
  reply["ok"] = true;
  co_return ModuleResult(std::move(reply));
}

}  // namespace gpuz::modules::registry
