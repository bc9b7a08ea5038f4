// A node without an identity, waiting to be enrolled at start-up.
#pragma once

#include "base/runtime.hpp"
#include "config.hpp"
#include "enroll/startup_enroll.hpp"
#include "error.hpp"

namespace gpuz {

// Enrollment at start-up, ended by SIGTERM or SIGINT the way the enrolled daemon
// ends: "shutting down", then success (exit 0), rather than death by the signal.
// After a refused tokenless enrollment the signal ends it quietly, as before.
awaitable<WorkerResult<StartupEnrollment>> enroll_until_shutdown(WorkerConfig config, gpu::SharedGpuBackend gpu);

}  // namespace gpuz
