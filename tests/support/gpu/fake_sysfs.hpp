// A small sysfs tree of PCI devices and I2C adapters, laid out as the kernel lays
// out "/sys": devices under "devices/pci0000:00/...", nested below their upstream
// bridges, with "bus/pci/devices/{address}" and "bus/i2c/devices/i2c-N" as relative
// links into it. The RGB readers take it as their sysfs root; a daemon sees it as
// "/sys" through `FixedPaths::sysfs_dir`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace gpuz::test {

struct FakePciFunction {
  std::string address;          // "0000:01:00.0"
  std::string parent;           // the upstream bridge's address; "" under the root complex
  std::optional<std::uint16_t> vendor;
  std::optional<std::uint16_t> device;
  std::optional<std::uint16_t> subsystem_vendor;
  std::optional<std::uint16_t> subsystem_device;
  std::vector<std::uint32_t> i2c_adapters;  // "i2c-N" folders of this function
};

struct FakeSysfs {
  std::vector<FakePciFunction> pci;  // a parent before its children
  // Adapters outside any PCI device ("devices/platform/i2c-gpio/i2c-N").
  std::vector<std::uint32_t> platform_i2c_adapters;
  // I2C client devices listed beside the adapters, named "{adapter}-{address:04x}".
  std::vector<std::pair<std::uint32_t, std::uint16_t>> i2c_clients;
};

// Writes the tree below `root` (created when missing). Id files hold "0x%04x\n".
void write_fake_sysfs(const std::filesystem::path& root, const FakeSysfs& tree);

// An NVIDIA GPU at `address` behind the bridge `bridge` (written as an Intel root
// port), with the given subsystem ids and adapters.
std::vector<FakePciFunction> nvidia_gpu_behind_bridge(const std::string& bridge, const std::string& address,
                                                      std::uint16_t subsystem_vendor, std::uint16_t subsystem_device,
                                                      std::vector<std::uint32_t> adapters);

}  // namespace gpuz::test
