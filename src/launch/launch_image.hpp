// The engine image of a launch, staged on a Docker node. Kept apart from the
// launch because the image staging and the payload records each define their own
// LAN registry source record; this translates one into the other.
#pragma once

#include "base/result.hpp"
#include "base/runtime.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace gpuz {
struct ModuleContext;
}

namespace gpuz::launch {

struct LaunchImageSource {
  std::string host;
  std::uint16_t port = 0;
  std::string grant;
  std::string serving_node_id;
};

// `stage_engine_image` without a stage operation.
awaitable<Result<std::string, std::string>> stage_launch_engine_image(const ModuleContext& ctx, std::string image,
                                                                      std::optional<LaunchImageSource> source);

}  // namespace gpuz::launch
