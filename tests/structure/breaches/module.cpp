// The framework naming a concrete module.
#include "modules/discovery_relay.hpp"
