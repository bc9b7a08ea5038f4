// Where the running daemon's host status takes the facts that belong to other
// parts of the worker: the NVML write state and the manifest's public view.
#pragma once

#include "connection/command_routing.hpp"

namespace gpuz {

// The sources of the running daemon.
HostStatusSources daemon_host_status_sources();

}  // namespace gpuz
