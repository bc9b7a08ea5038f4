// The handover steps the controller link takes between two sessions: the
// replacement's readiness once its data gateway listens, and the old generation's
// yield while a handover is in progress.
#pragma once

#include "base/runtime.hpp"
#include "base/sync.hpp"
#include "base/task.hpp"
#include "error.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

namespace gpuz {

inline constexpr auto kReplacementReadinessDeadline = std::chrono::seconds(30);

// While this process has a handover in progress: sets the connection-yielded flag
// (the health endpoint then leaves its port to the replacement) and wakes the
// handover's waiters. Otherwise nothing.
void signal_handover_yield();

// The replacement's readiness: waits until its data gateway is bound (at most
// `deadline`), then marks the handover record replacement_ready. The error ends the
// link: a replacement that cannot serve must not take the node.
awaitable<std::optional<WorkerError>> await_replacement_readiness(
    Clock::duration deadline = kReplacementReadinessDeadline,
    std::function<std::uint16_t()> bound_port = nullptr);

// The old generation's yield after a session ended during its handover: it lets go
// of the model-transfer port (stopping `listener`), waits until the handover is no
// longer in progress (a completed one ends the process first) and starts a new
// listener with `restart`.
awaitable<void> yield_to_replacement(TaskHandle& listener, std::function<TaskHandle()> restart);

}  // namespace gpuz
