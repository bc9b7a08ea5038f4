// The body of the daemon.
#pragma once

#include "base/runtime.hpp"
#include "base/task_group.hpp"
#include "error.hpp"

namespace gpuz {

// Brings the node up and runs until a shutdown signal.
awaitable<WorkerResult<void>> run_worker();

// The end of the process: closes `owned`, then asks every other task still running
// to stop, and waits for all of them within `limit` in total. Those still running
// then (a blocking job cannot be interrupted) are named with their owners in the
// log line "tasks still running at exit".
awaitable<void> stop_every_task(TaskGroup& owned, Clock::duration limit);

// Completes on the first SIGTERM or SIGINT.
awaitable<void> wait_for_shutdown_signal();

}  // namespace gpuz
