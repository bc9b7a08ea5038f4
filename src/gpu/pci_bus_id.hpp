// The one reading of a PCI bus id as the management library and the CUDA driver
// print it ("00000000:3B:00.0", "0000:3b:00.0"), so that both sides of a match
// and the sysfs lookups agree on the form.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace gpuz::gpu {

// Trimmed, lower-cased, the domain cut or zero-padded to four digits
// ("0000:3b:00.0"); nothing when the text has fewer than three colon-separated
// parts.
std::optional<std::string> normalized_pci_bus_id(std::string_view bus_id);

// A GPU's PCI address as sysfs names it ("00000000:3B:00.0" gives "0000:3b:00.0"),
// or none for a missing or malformed bus id (only hex digits, ':' and '.').
std::optional<std::string> sysfs_pci_address_from_nvml(const std::optional<std::string>& bus_id);

}  // namespace gpuz::gpu
