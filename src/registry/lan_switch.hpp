// Whether this node's LAN image registry serves images. Off when the process starts
// and never stored: after a restart the registry stays off until the controller
// turns it on again. The controller's switch sets it; the gateway reads it on every
// registry request, from any thread, without a lock.
#pragma once

namespace gpuz {

bool lan_registry_enabled();
void set_lan_registry_enabled(bool enabled);

}  // namespace gpuz
