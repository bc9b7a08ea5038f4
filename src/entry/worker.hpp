// The body of the daemon.
#pragma once

#include "base/runtime.hpp"
#include "base/task_group.hpp"
#include "entry/shutdown_signals.hpp"
#include "error.hpp"

namespace gpuz {

// Brings the node up and runs until a stop signal of `signals`, which the daemon
// caught from its first step; a stop at any moment of the start-up ends it as one
// while it runs does.
awaitable<WorkerResult<void>> run_worker(ShutdownSignals& signals);

// The end of the process: closes `owned`, then asks every other task still running
// to stop, and waits for all of them within `limit` in total. Those still running
// then (a blocking job cannot be interrupted) are named with their owners in the
// log line "tasks still running at exit".
awaitable<void> stop_every_task(TaskGroup& owned, Clock::duration limit);

}  // namespace gpuz
