// How the LED code names the GPUs of the inventory: the identity it saves with a
// durable effect, built from one inventory entry.
#pragma once

#include "gpu/gpu_records.hpp"
#include "node/led_effect.hpp"

#include <optional>
#include <string>

namespace gpuz::rgb::lighting {

// The entry's PCI address in sysfs form, its name and vendor trimmed and
// lower-cased, and its UUID (the parent GPU's for a MIG entry) the same way,
// absent when empty. Nothing when the PCI bus id has no sysfs form.
std::optional<LedGpuIdentity> led_identity_of(const gpu::GpuInventoryEntry& entry);

// The UUID LED control knows the entry by: the parent GPU's for a MIG entry,
// trimmed and lower-cased; nothing when missing or empty.
std::optional<std::string> led_uuid_of(const gpu::GpuInventoryEntry& entry);

// An optional text as operators read it in a message: Some("text") with the text
// quoted and escaped, or None.
std::string debug_optional_text(const std::optional<std::string>& text);

}  // namespace gpuz::rgb::lighting
