// Which I2C adapters belong to which GPU, and what board the GPU is: both read from
// sysfs, nothing opened. Every reader takes the sysfs root so that tests can point
// it at a tree of their own; the worker always passes the default "/sys".
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace gpuz::rgb {

inline constexpr const char* kSysfsRoot = "/sys";

// Adapter N ("/dev/i2c-N") and the PCI address of the device that owns it, as
// sysfs spells it (dddd:bb:dd.f).
struct GpuI2cAdapter {
  std::uint32_t adapter = 0;
  std::string pci_address;
  bool operator==(const GpuI2cAdapter&) const = default;
};

// The board's PCI ids; each absent when its file could not be read or parsed.
struct GpuPciIds {
  std::optional<std::uint16_t> subsystem_vendor;
  std::optional<std::uint16_t> subsystem_device;
  std::optional<std::uint16_t> vendor;
  std::optional<std::uint16_t> device;
  bool operator==(const GpuPciIds&) const = default;
};

inline constexpr std::uint16_t kPciVendorNvidia = 0x10DE;
inline constexpr std::uint16_t kPciVendorAmd = 0x1002;

// The I2C adapters of NVIDIA and AMD devices, in the order the directory lists
// them; empty when "bus/i2c/devices" cannot be read. Never fails.
std::vector<GpuI2cAdapter> list_gpu_i2c_adapters(const std::filesystem::path& sysfs = kSysfsRoot);

// The four id files of "bus/pci/devices/{pci_address}".
GpuPciIds read_gpu_pci_ids(const std::string& pci_address, const std::filesystem::path& sysfs = kSysfsRoot);

// A hexadecimal u16 file such as "0x10de\n"; only the lower-case "0x" prefix is
// known. Absent when unreadable or malformed.
std::optional<std::uint16_t> read_sysfs_hex_u16(const std::filesystem::path& file);

std::optional<std::uint16_t> read_pci_vendor(const std::string& pci_address,
                                             const std::filesystem::path& sysfs = kSysfsRoot);

// Whether a path component has the shape of a PCI address: 12 bytes hhhh:hh:hh.h,
// hexadecimal digits of either case.
bool is_pci_address_component(std::string_view name);

}  // namespace gpuz::rgb
