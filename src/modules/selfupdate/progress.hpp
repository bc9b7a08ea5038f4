// What a replacement tells the controller about its handover while it runs: each
// failed main-process hand-off of the old generation as it is counted, and the
// completion once this process took the node over.
#pragma once

#include "base/runtime.hpp"
#include "base/sync.hpp"
#include "handover/env.hpp"
#include "module.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace gpuz::modules::selfupdate {

inline constexpr auto kHandoverProgressPoll = std::chrono::milliseconds(100);

// Reads the handover record of `runtime_dir` (on the blocking pool) every `poll`:
// a barrier-failure count above the last one reported is offered as
// "worker:handover_metric"; once the handover finished, "worker:handover_complete"
// is offered with the record's count and the task ends. Both events are offered
// without waiting. Runs for one session of a replacement whose handover is not over.
awaitable<void> report_handover_metrics(std::string generation, std::shared_ptr<const ModuleContext> ctx,
                                        std::filesystem::path runtime_dir,
                                        Clock::duration poll = kHandoverProgressPoll,
                                        std::function<bool()> finished = handover::handover_finished);

}  // namespace gpuz::modules::selfupdate
