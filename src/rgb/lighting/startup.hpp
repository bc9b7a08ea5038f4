// LED control at process start: the saved effects put back on the cards before
// the controller connection starts, then the default preset for the other cards in
// the background.
#pragma once

#include "base/runtime.hpp"
#include "base/task_group.hpp"
#include "gpu/gpu_records.hpp"
#include "rgb/discovery.hpp"

#include <filesystem>
#include <vector>

namespace gpuz::rgb::lighting {

// Replays the durable effects on the blocking pool and waits for it; unless the
// replay failed, spawns the default preset into `tasks` without waiting.
// No default arguments: a temporary made inside a co_await expression is not
// reliable with this compiler.
awaitable<void> start_led_control(std::filesystem::path manifest_path, std::vector<gpu::GpuInventoryEntry> inventory,
                                  TaskGroup& tasks);

}  // namespace gpuz::rgb::lighting
