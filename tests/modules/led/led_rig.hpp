// A node for the LED session tests: a sysfs tree with ENE boards on their own
// adapters, the simulated bus behind the adapter opener, a fresh LED state and a
// manifest path whose folder holds the worker local state.
#pragma once

#include "../../rgb/rgb_rig.hpp"

#include "base/poison.hpp"
#include "gpu/gpu_records.hpp"
#include "node/local_state.hpp"
#include "rgb/lighting/led_state.hpp"
#include "rgb/lighting/sessions.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <thread>

namespace gpuz::test {

struct LedCard {
  std::string pci;        // sysfs form
  std::uint32_t adapter;  // its one adapter, with an ENE chip at 0x67
};

inline const LedCard kCard0{"0000:01:00.0", 3};
inline const LedCard kCard1{"0000:02:00.0", 4};

struct LedRig {
  RgbRig rig;
  TempDir state_dir;
  std::filesystem::path manifest_path = state_dir.path / "manifest.json";
  std::shared_ptr<PoisonMutex<rgb::lighting::LedState>> state = std::make_shared<PoisonMutex<rgb::lighting::LedState>>();
  std::shared_ptr<std::mutex> hardware_lock = std::make_shared<std::mutex>();
  std::map<std::uint32_t, fake_i2c::EneGpuDevice*> chips;  // by adapter

  // Called before each transfer with the adapter; may throw.
  std::function<void(std::uint32_t, std::span<const std::uint8_t>)> on_write;
  // How many transfers are running on each adapter right now, and the most seen.
  std::mutex flight_mu;
  std::map<std::uint32_t, int> in_flight;
  int most_in_flight = 0;

  explicit LedRig(std::vector<LedCard> cards = {kCard0, kCard1}) {
    FakeSysfs tree;
    for (const auto& c : cards) {
      tree.pci.push_back(FakePciFunction{c.pci, "", 0x10DE, 0x2684, 0x1043, 0x889C, {c.adapter}});
      auto& chip = rig.world->add_device<fake_i2c::EneGpuDevice>(c.adapter, 0x67);
      const std::string name = "AUMA0-E6K5-0107";
      chip.set_name(std::vector<std::uint8_t>(name.begin(), name.end()));
      std::vector<std::uint8_t> config(64, 0);
      config[0x03] = 4;
      chip.set_config(config);
      chips[c.adapter] = &chip;
    }
    rig.write_tree(tree);
  }

  rgb::lighting::LedRuntimeRegistry registry() {
    return rgb::lighting::LedRuntimeRegistry{state, hardware_lock,
                                   std::make_shared<PoisonMutex<std::optional<rgb::LedDiscoverySnapshot>>>(),
                                   std::make_shared<std::atomic<bool>>(false),
                                   std::make_shared<PoisonMutex<rgb::LedReportCache>>()};
  }

  // The simulated bus, each adapter wrapped so that a test sees (and may break)
  // every write and overlapping transfers are counted.
  rgb::RgbHardware hardware();

  // The colour and control registers of the chip on `adapter`: the light it shows.
  // The apply register (0x80A0) is a trigger, not part of that state.
  std::vector<std::uint8_t> registers(std::uint32_t adapter) const {
    std::vector<std::uint8_t> out;
    for (std::uint16_t r = 0x8000; r < 0x8200; ++r) {
      if (r != 0x80A0) out.push_back(chips.at(adapter)->reg(r));
    }
    return out;
  }

  // Takes the chip off its adapter: every later transfer to it is NACKed.
  void unplug(std::uint32_t adapter) { rig.world->add_adapter(adapter).devices.erase(0x67); }

  std::filesystem::path state_path() const { return worker_state_path(manifest_path); }
  WorkerLocalState saved() const { return load_worker_state(state_path()).value(); }
};

class WatchedRigBus final : public rgb::I2cBus {
 public:
  WatchedRigBus(LedRig& rig, std::uint32_t adapter, rgb::I2cBusHandle inner)
      : rig_(rig), adapter_(adapter), inner_(std::move(inner)) {}

  rgb::RgbResult<void> write(std::uint8_t address, std::span<const std::uint8_t> bytes) override {
    Flight f(*this);
    if (rig_.on_write) rig_.on_write(adapter_, bytes);
    return inner_->write(address, bytes);
  }
  rgb::RgbResult<std::vector<std::uint8_t>> read(std::uint8_t address, std::size_t n) override {
    Flight f(*this);
    return inner_->read(address, n);
  }
  rgb::RgbResult<std::vector<std::uint8_t>> write_read(std::uint8_t address, std::span<const std::uint8_t> bytes,
                                                       std::size_t n) override {
    Flight f(*this);
    if (rig_.on_write) rig_.on_write(adapter_, bytes);
    return inner_->write_read(address, bytes, n);
  }

 private:
  // Marks a transfer as running for a moment, long enough for an overlapping one
  // on another thread to be seen.
  struct Flight {
    explicit Flight(WatchedRigBus& b) : b_(b) {
      std::lock_guard lk(b_.rig_.flight_mu);
      int n = ++b_.rig_.in_flight[b_.adapter_];
      b_.rig_.most_in_flight = std::max(b_.rig_.most_in_flight, n);
    }
    ~Flight() {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      std::lock_guard lk(b_.rig_.flight_mu);
      --b_.rig_.in_flight[b_.adapter_];
    }
    WatchedRigBus& b_;
  };
  LedRig& rig_;
  std::uint32_t adapter_;
  rgb::I2cBusHandle inner_;
};

inline rgb::RgbHardware LedRig::hardware() {
  rgb::RgbHardware hw = rig.hardware();
  auto open = hw.open_adapter;
  hw.open_adapter = [this, open](std::uint32_t n) -> rgb::RgbResult<rgb::I2cBusHandle> {
    auto bus = open(n);
    if (!bus) return bus;
    return rgb::I2cBusHandle(std::make_unique<WatchedRigBus>(*this, n, std::move(bus).value()));
  };
  return hw;
}

inline gpu::GpuInventoryEntry inventory_entry(std::uint32_t index, std::string bus_id, std::string uuid,
                                              std::string name = "NVIDIA RTX 4090") {
  gpu::GpuInventoryEntry e;
  e.index = index;
  e.name = std::move(name);
  e.pci_bus_id = std::move(bus_id);
  e.gpu_uuid = std::move(uuid);
  return e;
}

}  // namespace gpuz::test
