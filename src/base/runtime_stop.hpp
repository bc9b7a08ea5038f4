// The end of the scheduler, for the end of the process.
#pragma once

#include <chrono>

namespace gpuz {

// Stops the scheduler and its I/O loops so that no handler of the program runs
// beside the process's exit (its static destructors and the libraries' own exit
// handlers, which free their tables). What is still queued stays queued, never run.
// Waits up to `limit` for the threads to finish the handler each is in; false when
// one did not. Called once by the process entry, from a thread that is not one of
// the scheduler's, after its main task has returned.
bool stop_scheduler(std::chrono::steady_clock::duration limit);

}  // namespace gpuz
