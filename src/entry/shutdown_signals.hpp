// SIGTERM and SIGINT, caught from the daemon's first step on.
#pragma once

#include "base/runtime.hpp"

namespace gpuz {

// From now on, for the life of the process, SIGTERM and SIGINT no longer end it by
// their default action: the first one is kept for every wait below, so a signal
// that comes during the start-up or while the node waits for enrollment ends the
// daemon the way one that comes while it runs does. A second call changes nothing.
void catch_shutdown_signals();
// Whether `catch_shutdown_signals` ran.
bool shutdown_signals_caught();
// Completes once a caught SIGTERM or SIGINT has come (at once when one already has).
awaitable<void> wait_caught_shutdown_signal();

}  // namespace gpuz
