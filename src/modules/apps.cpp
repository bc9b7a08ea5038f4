/*
 * Routes an apps command name to the coroutine that carries it out and hands the payload over by
 * move. Names are compared exactly, so a name that differs in case ends in the owns-no-command
 * error. A name added to the module's command list needs a branch here too.
 */
#include "modules/apps.hpp"

#include "modules/apps/launch.hpp"
#include "modules/apps/preflight.hpp"
#include "modules/apps/removal.hpp"

namespace gpuz::modules {

awaitable<ModuleResult> run_apps_command(std::string_view command, Json payload, const ModuleContext& ctx) {
  if (command == kAppPreflightCommand) co_return co_await modules::apps::preflight_app(std::move(payload), ctx);
  if (command == kAppPullCommand) co_return co_await modules::apps::pull_app_image(std::move(payload), ctx);
  if (command == kAppLaunchCommand) co_return co_await modules::apps::launch_app(std::move(payload), ctx);
  if (command == kAppNetworkRemoveCommand) co_return co_await modules::apps::remove_app_network(std::move(payload), ctx);
  if (command == kAppPurgeDataCommand) co_return co_await modules::apps::purge_app_data_command(std::move(payload), ctx);
  co_return Err{ModuleError::owns_no_command("apps", command)};
}

}  // namespace gpuz::modules
