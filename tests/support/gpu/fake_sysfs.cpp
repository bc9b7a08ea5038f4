/*
 * Builds a directory tree that imitates sysfs: real folders under "devices", and relative links to
 * them under "bus". PCI functions are written first, in list order, each recording its path so
 * that later children can be nested below it; platform adapters and I2C clients follow. The root
 * should hold no earlier tree, since creating a link that already exists throws.
 */
#include "support/gpu/fake_sysfs.hpp"

#include <fmt/format.h>

#include <fstream>
#include <map>
#include <stdexcept>

namespace gpuz::test {

namespace fs = std::filesystem;

namespace {

// An id without a value leaves its file out altogether, which differs from writing zero; a value
// of 1 is written as "0x0001".
void write_id(const fs::path& file, const std::optional<std::uint16_t>& v) {
  if (!v) return;
  std::ofstream(file) << fmt::format("0x{:04x}\n", *v);
}

// The link climbs from its own folder to the root and then descends to the target. At depth 3,
// "bus/pci/devices/X" points to "../../../devices/pci0000:00/X", so the links hold wherever the
// root is placed.
void link(const fs::path& at, const fs::path& target_from_root, int depth_below_root) {
  fs::path rel;
  for (int i = 0; i < depth_below_root; ++i) rel /= "..";
  fs::create_directories(at.parent_path());
  fs::create_symlink(rel / target_from_root, at);
}

}  // namespace

void write_fake_sysfs(const fs::path& root, const FakeSysfs& tree) {
  fs::create_directories(root / "bus/pci/devices");
  fs::create_directories(root / "bus/i2c/devices");
  std::map<std::string, fs::path> where;  // address -> path below root
  for (const auto& f : tree.pci) {
    fs::path rel;
    if (f.parent.empty()) {
      rel = fs::path("devices/pci0000:00") / f.address;
    } else {
      // Parents are looked up among the functions already written, so a child listed before its
      // bridge throws.
      auto p = where.find(f.parent);
      if (p == where.end()) throw std::invalid_argument("fake sysfs: parent " + f.parent + " is not written yet");
      rel = p->second / f.address;
    }
    where[f.address] = rel;
    fs::create_directories(root / rel);
    write_id(root / rel / "vendor", f.vendor);
    write_id(root / rel / "device", f.device);
    write_id(root / rel / "subsystem_vendor", f.subsystem_vendor);
    write_id(root / rel / "subsystem_device", f.subsystem_device);
    link(root / "bus/pci/devices" / f.address, rel, 3);
    for (std::uint32_t n : f.i2c_adapters) {
      const fs::path adapter = rel / fmt::format("i2c-{}", n);
      fs::create_directories(root / adapter);
      link(root / "bus/i2c/devices" / fmt::format("i2c-{}", n), adapter, 3);
    }
  }
  for (std::uint32_t n : tree.platform_i2c_adapters) {
    const fs::path adapter = fs::path("devices/platform/i2c-gpio") / fmt::format("i2c-{}", n);
    fs::create_directories(root / adapter);
    link(root / "bus/i2c/devices" / fmt::format("i2c-{}", n), adapter, 3);
  }
  for (const auto& [n, addr] : tree.i2c_clients) {
    // Adapter 1 with address 0x50 becomes "1-0050".
    const std::string name = fmt::format("{}-{:04x}", n, addr);
    const fs::path client = fs::path("devices/platform/i2c-clients") / name;
    fs::create_directories(root / client);
    link(root / "bus/i2c/devices" / name, client, 3);
  }
}

std::vector<FakePciFunction> nvidia_gpu_behind_bridge(const std::string& bridge, const std::string& address,
                                                      std::uint16_t subsystem_vendor, std::uint16_t subsystem_device,
                                                      std::vector<std::uint32_t> adapters) {
  // The bridge comes first because the writer must know its path before it nests the GPU. It has
  // no subsystem ids, so those two files are absent for it.
  return {
      FakePciFunction{bridge, "", 0x8086, 0x1901, std::nullopt, std::nullopt, {}},
      FakePciFunction{address, bridge, 0x10DE, 0x2684, subsystem_vendor, subsystem_device, std::move(adapters)},
  };
}

}  // namespace gpuz::test
