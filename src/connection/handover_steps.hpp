// The handover steps the controller link takes between two sessions: the
// replacement's readiness once its data gateway listens, the old generation's
// yield while a handover is in progress, and the aborted replacement's way out.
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

// How an aborted replacement waits for the old generation's finalization; tests
// shorten both.
struct AbortFinalisationTimings {
  // One wait; when it passes, the replacement says so and waits again.
  Clock::duration wait = std::chrono::seconds(120);
  Clock::duration poll = std::chrono::milliseconds(250);
};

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

// The replacement after the controller aborted its handover: it waits, serving on,
// until the old generation finalized the abort (logging and telling systemd each
// time a wait passes without it), then stops taking new inference streams and
// returns once the last open one ended; the caller then ends the process. The
// error ends the link: the record went somewhere this replacement cannot follow.
awaitable<std::optional<WorkerError>> finish_replacement_abort(AbortFinalisationTimings timings = {});

// The aborted replacement's end, once its streams are done: status 0, nothing else
// shut down first.
[[noreturn]] void exit_aborted_replacement();

}  // namespace gpuz
