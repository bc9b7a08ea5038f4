/*
 * Turns a GPU's PCI address into a controller object ready to drive its LEDs. The card's adapters
 * are opened one at a time, its PCI ids select the catalogue candidates, and these are tested in
 * order until one answers. The open bus travels as a single owning handle: tests borrow it, the
 * winning controller takes it over, and after a miss the next candidate uses it. When nothing
 * answers, two flags gathered on the way choose the error text.
 */
#include "rgb/discovery.hpp"

#include "rgb/controllers/aura_direct.hpp"
#include "rgb/controllers/colorful.hpp"
#include "rgb/controllers/ene.hpp"
#include "rgb/controllers/evga.hpp"
#include "rgb/controllers/galax.hpp"
#include "rgb/controllers/gigabyte_fusion.hpp"
#include "rgb/controllers/msi.hpp"
#include "rgb/controllers/pny.hpp"

#include <fmt/format.h>

namespace gpuz::rgb {

namespace {

using F = RgbControllerFamily;

// The evidence travels with the controller because the families differ in what their test proves:
// the MSI, PNY and EVGA V1 to V3 cases report VendorPresence, the other cases Signature.
struct Identified {
  RgbControllerHandle controller;
  LedEvidence evidence = LedEvidence::Signature;
};

// Identifies the candidate's family at its address; on success builds the
// controller, which takes the bus. On failure the bus stays with the caller.
std::optional<Identified> identify(I2cBusHandle& bus, bool subsystem_device_known, const ProbeCandidate& c) {
  const std::uint8_t a = c.address;
  auto sig = [](RgbControllerHandle h) { return Identified{std::move(h), LedEvidence::Signature}; };
  auto presence = [](RgbControllerHandle h) { return Identified{std::move(h), LedEvidence::VendorPresence}; };
  // In each case the test runs on the borrowed bus before std::move(bus) empties the caller's
  // handle. Moving it earlier would leave later candidates a null bus after a failed test.
  switch (c.family) {
    case F::EneGpu: {
      auto layout = identify_ene(*bus, a);
      if (!layout) return std::nullopt;
      return sig(std::make_unique<EneController>(std::move(bus), a, *layout));
    }
    case F::AuraGpuDirect:
      if (!identify_aura_direct(*bus, a)) return std::nullopt;
      return sig(std::make_unique<AuraDirectController>(std::move(bus), a));
    case F::MsiGpu:
    case F::MsiGpuV2:
      if (!identify_msi(*bus, a)) return std::nullopt;
      // Both MSI families share one test and one class; the flag is true only for MsiGpuV2, so the
      // candidate's family, not the bus, tells them apart.
      return presence(std::make_unique<MsiController>(std::move(bus), a, c.family == F::MsiGpuV2));
    case F::GigabyteFusionGpu:
      if (!identify_fusion_v1(*bus, a)) return std::nullopt;
      return sig(std::make_unique<FusionV1Controller>(std::move(bus), a));
    case F::GigabyteFusion2Gpu:
      if (!identify_fusion2(*bus, a)) return std::nullopt;
      return sig(std::make_unique<Fusion2Controller>(std::move(bus), a));
    case F::GigabyteFusion2Blackwell:
      if (!identify_fusion2_blackwell(*bus, a)) return std::nullopt;
      return sig(std::make_unique<Fusion2BlackwellController>(std::move(bus), a));
    case F::EvgaGpuV1:
      if (!identify_evga_register(*bus, a)) return std::nullopt;
      return presence(std::make_unique<EvgaPascalController>(std::move(bus), a));
    case F::EvgaGpuV2:
      if (!identify_evga_register(*bus, a)) return std::nullopt;
      return presence(std::make_unique<EvgaTuringController>(std::move(bus), a));
    case F::EvgaGpuV3:
      if (!identify_evga_ampere(*bus, a)) return std::nullopt;
      return presence(std::make_unique<EvgaAmpereController>(std::move(bus), a));
    case F::EvgaGp102:
      if (!identify_evga_gp102(*bus, a)) return std::nullopt;
      return sig(std::make_unique<EvgaGp102Controller>(std::move(bus)));
    case F::PnyGpu:
      if (!identify_pny(*bus, a)) return std::nullopt;
      return presence(std::make_unique<PnyTuringAdaController>(std::move(bus), a));
    case F::PnyLovelace:
      if (!identify_pny(*bus, a)) return std::nullopt;
      return presence(std::make_unique<PnyLovelaceController>(std::move(bus), a));
    case F::PnyArgbEpicX:
      if (!identify_pny(*bus, a)) return std::nullopt;
      return presence(std::make_unique<PnyEpicXController>(std::move(bus), a, subsystem_device_known));
    case F::GalaxV1:
      if (!identify_galax_v1(*bus, a)) return std::nullopt;
      return sig(std::make_unique<GalaxController>(std::move(bus), a, GalaxController::Generation::V1));
    case F::GalaxV2:
      if (!identify_galax_v2(*bus, a)) return std::nullopt;
      return sig(std::make_unique<GalaxController>(std::move(bus), a, GalaxController::Generation::V2));
    case F::Colorful:
      if (!identify_colorful(*bus, a)) return std::nullopt;
      return sig(std::make_unique<ColorfulController>(std::move(bus), a));
  }
  return std::nullopt;
}

}  // namespace

ProbeOutcome probe_rgb_candidates(I2cBusHandle bus, bool subsystem_device_known,
                                  std::span<const ProbeCandidate> candidates) {
  for (const ProbeCandidate& c : candidates) {
    auto found = identify(bus, subsystem_device_known, c);
    // A miss left the handle filled, so the next candidate probes the same open bus. With three
    // candidates and the second answering, the third is never contacted.
    if (!found) continue;
    ProbeOutcome out;
    // out.bus stays null here, since the controller now owns the bus.
    out.result = ProbeResult{std::move(found->controller), c.match, c.validated_hw, found->evidence};
    return out;
  }
  return ProbeOutcome{std::nullopt, std::move(bus)};
}

RgbResult<RgbControllerHandle> discover_rgb_controller(const std::string& pci_address, const RgbHardware& hw) {
  bool probed = false;
  bool unopenable = false;
  for (const GpuI2cAdapter& adapter : list_gpu_i2c_adapters(hw.sysfs)) {
    if (adapter.pci_address != pci_address) continue;
    auto bus = hw.open_adapter(adapter.adapter);
    if (!bus) {
      // One adapter that cannot be opened does not end the search; another adapter of the same
      // card may still lead to the controller.
      unopenable = true;
      continue;
    }
    const GpuPciIds ids = read_gpu_pci_ids(pci_address, hw.sysfs);
    const auto candidates = build_probe_candidates(ids);
    ProbeOutcome out = probe_rgb_candidates(std::move(*bus), ids.subsystem_device.has_value(), candidates);
    if (out.result) return std::move(out.result->controller);
    probed = true;  // the bus closes here, before the next adapter opens
  }
  std::string_view reason = "no GPU i2c bus found in sysfs";
  // A completed probe outranks a failed open: if one adapter cannot be opened and another is
  // probed without an answer, the message says that no known controller answered. With neither
  // flag set, no listed adapter belonged to this address.
  if (probed) {
    reason = "i2c bus present but no known RGB controller answered";
  } else if (unopenable) {
    reason =
        "i2c bus present but /dev/i2c-N is not openable (load the i2c-dev kernel module, run the worker as root)";
  }
  return Err{RgbError::no_controller(fmt::format("{}: {}", pci_address, reason))};
}

}  // namespace gpuz::rgb
