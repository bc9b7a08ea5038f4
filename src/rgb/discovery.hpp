// Finding the RGB controller of one GPU: its own I2C adapters from sysfs, the
// board's candidates from the catalogue, and each candidate's identification
// transaction, first answer wins. Nothing is scanned blindly.
#pragma once

#include "rgb/catalog.hpp"
#include "rgb/controller.hpp"
#include "rgb/gpu_adapters.hpp"
#include "rgb/i2c_bus.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace gpuz::rgb {

using RgbControllerHandle = std::unique_ptr<RgbController>;

// Where discovery and the diagnostics read sysfs and how they open an adapter.
// The defaults are the machine's own; tests point them at a tree and a simulated
// bus of their own.
struct RgbHardware {
  std::filesystem::path sysfs = kSysfsRoot;
  std::function<RgbResult<I2cBusHandle>(std::uint32_t)> open_adapter = open_i2c_bus;
};

struct ProbeResult {
  RgbControllerHandle controller;  // owns the bus
  LedMatchKind match = LedMatchKind::ExactBoard;
  bool validated_hw = false;
  LedEvidence evidence = LedEvidence::Signature;
};

// Either a result, or no result and the bus handed back (still open).
struct ProbeOutcome {
  std::optional<ProbeResult> result;
  I2cBusHandle bus;
};

// Runs each candidate's identification in order; failed transfers and mismatches
// only reject that candidate. `subsystem_device_known` sets the fourth zone of the
// PNY Epic-X controller.
ProbeOutcome probe_rgb_candidates(I2cBusHandle bus, bool subsystem_device_known,
                                  std::span<const ProbeCandidate> candidates);

// The controller of the GPU at `pci_address` (sysfs form, dddd:bb:dd.f), found on
// the first of its adapters where a candidate answers. NoController otherwise,
// with the reason.
RgbResult<RgbControllerHandle> discover_rgb_controller(const std::string& pci_address,
                                                       const RgbHardware& hw = {});

}  // namespace gpuz::rgb
