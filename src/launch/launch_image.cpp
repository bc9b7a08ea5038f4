/*
 * Hands a launch's engine image to the fetch module's staging and returns its result unchanged.
 */
#include "launch/launch_image.hpp"

#include "fetch/image/engine_image.hpp"

namespace gpuz::launch {

awaitable<Result<std::string, std::string>> stage_launch_engine_image(const ModuleContext& ctx, std::string image,
                                                                      std::optional<LaunchImageSource> source) {
  std::optional<fetch::LanRegistrySource> lan;
  // Positional, so the order has to match the fetch record's; without a source `lan` stays empty.
  if (source) lan = fetch::LanRegistrySource{source->host, source->port, source->grant, source->serving_node_id};
  auto r = co_await fetch::stage_engine_image(ctx, std::move(image), std::move(lan), std::nullopt);
  co_return r;
}

}  // namespace gpuz::launch
