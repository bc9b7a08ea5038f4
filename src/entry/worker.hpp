// The body of the daemon.
#pragma once

#include "base/runtime.hpp"
#include "error.hpp"

namespace gpuz {

// Brings the node up and runs until a shutdown signal.
awaitable<WorkerResult<void>> run_worker();

// Completes on the first SIGTERM or SIGINT.
awaitable<void> wait_for_shutdown_signal();

}  // namespace gpuz
