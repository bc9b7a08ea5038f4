/*
 * Turns an inventory entry into normalised text, so that differences in case or outer blanks do
 * not make one GPU look like two. An entry needs a usable PCI address to get an identity, but not
 * a UUID.
 */
#include "rgb/lighting/targets.hpp"

#include "base/text/ascii.hpp"
#include "base/text/quote.hpp"
#include "config.hpp"
#include "gpu/pci_bus_id.hpp"

namespace gpuz::rgb::lighting {

std::optional<LedGpuIdentity> led_identity_of(const gpu::GpuInventoryEntry& entry) {
  auto pci = gpu::sysfs_pci_address_from_nvml(entry.pci_bus_id);
  if (!pci) return std::nullopt;
  LedGpuIdentity id;
  id.pciBdf = std::move(*pci);
  id.gpuName = ascii_lower(trim(entry.name));
  id.vendor = ascii_lower(trim(entry.vendor));
  id.uuid = led_uuid_of(entry);
  return id;
}

std::optional<std::string> led_uuid_of(const gpu::GpuInventoryEntry& entry) {
  // A MIG entry without a parent UUID yields nothing; its own UUID is not used instead.
  const auto& uuid = entry.gpu_uuid_kind == gpu::GpuUuidKind::Mig ? entry.parent_gpu_uuid : entry.gpu_uuid;
  if (!uuid) return std::nullopt;
  std::string u = ascii_lower(trim(*uuid));
  if (u.empty()) return std::nullopt;
  return u;
}

std::string debug_optional_text(const std::optional<std::string>& text) {
  if (!text) return "None";
  return "Some(" + quoted_literal(*text) + ")";
}

}  // namespace gpuz::rgb::lighting
