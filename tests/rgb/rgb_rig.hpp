// A GPU node for the RGB discovery tests: a sysfs tree in a temporary folder and a
// simulated I2C world behind the adapter opener, which records what it opened.
#pragma once

#include "rgb/controllers/ene.hpp"
#include "rgb/discovery.hpp"
#include "support/gpu/fake_i2c.hpp"
#include "support/gpu/fake_sysfs.hpp"
#include "support/scoped.hpp"

#include "family_devices.hpp"

#include <fmt/format.h>

#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace gpuz::test {

struct RgbRig {
  TempDir dir;
  std::shared_ptr<fake_i2c::World> world = std::make_shared<fake_i2c::World>();
  std::mutex mu;
  std::vector<std::uint32_t> opened;

  void write_tree(const FakeSysfs& tree) { write_fake_sysfs(dir.path, tree); }

  rgb::RgbHardware hardware() {
    rgb::RgbHardware hw;
    hw.sysfs = dir.path;
    hw.open_adapter = [this](std::uint32_t n) {
      {
        std::lock_guard lk(mu);
        opened.push_back(n);
      }
      return open_fake_i2c_bus(world, n);
    };
    return hw;
  }

  // An ENE chip that passes identification (a named chip with four zones).
  void add_ene(std::uint32_t bus, std::uint8_t address) {
    auto& chip = world->add_device<fake_i2c::EneGpuDevice>(bus, address);
    const std::string name = "AUMA0-E6K5-0107";
    chip.set_name(std::vector<std::uint8_t>(name.begin(), name.end()));
    std::vector<std::uint8_t> config(64, 0);
    config[0x03] = 4;
    chip.set_config(config);
  }

  // A device of a family by its catalogue name, or "answer" (acks everything).
  void add(std::uint32_t bus, std::uint8_t address, const std::string& family) {
    if (family == "answer") {
      world->add_device<fake_i2c::AnswerDevice>(bus, address);
      return;
    }
    if (family == "AuraGpuDirect") {
      world->add_device<fake_i2c::AuraGpuDirectDevice>(bus, address);
      return;
    }
    auto device = fake_i2c::make_family_device(family);
    if (!device) throw std::invalid_argument("no emulator for family " + family);
    world->add_adapter(bus).devices[address] = std::move(device);
  }

  void refuse_open(std::uint32_t bus) { world->add_adapter(bus).open_errno = EACCES; }

  // Transfers that carried a message to `address` (on any adapter when `bus` < 0).
  std::size_t transfers_to(std::uint8_t address, long bus = -1) const {
    std::size_t n = 0;
    for (const auto& t : world->record()) {
      if (bus >= 0 && t.bus != static_cast<std::uint32_t>(bus)) continue;
      if (!t.messages.empty() && t.messages[0].address == address) ++n;
    }
    return n;
  }

  void write_id(const std::string& pci, const std::string& file, std::uint16_t value) {
    std::ofstream(dir.path / "bus/pci/devices" / pci / file) << fmt::format("0x{:04x}\n", value);
  }
};

}  // namespace gpuz::test
