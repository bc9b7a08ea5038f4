/*
 * Keeps one process-wide flag; a reader that sees a new value also sees what the setter wrote
 * before it.
 */
#include "registry/lan_switch.hpp"

#include <atomic>

namespace gpuz {

namespace {
std::atomic<bool> g_lan_registry_enabled{false};
}  // namespace

bool lan_registry_enabled() { return g_lan_registry_enabled.load(std::memory_order_acquire); }

void set_lan_registry_enabled(bool enabled) { g_lan_registry_enabled.store(enabled, std::memory_order_release); }

}  // namespace gpuz
