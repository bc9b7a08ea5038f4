// Finding a GPU's RGB controller on its own adapters of a temporary sysfs tree,
// over the simulated I2C world.
#include "rgb/discovery.hpp"

#include "rgb_rig.hpp"

#include <gtest/gtest.h>

using namespace gpuz::rgb;
using gpuz::test::FakePciFunction;
using gpuz::test::FakeSysfs;
using gpuz::test::RgbRig;

namespace {

// Checks the search for a GPU's RGB controller at two levels. discover_rgb_controller picks the
// adapters of one PCI address, opens them in turn and stops at the first that holds a known chip,
// or returns a reason; probe_rgb_candidates works on one open bus and tries a list of candidates
// built from the card's ids. Each test sets up its own RgbRig, which holds the sysfs tree, the
// simulated chips and a list of the adapters that were opened.
constexpr const char* kGpu = "0000:01:00.0";

FakePciFunction pci_gpu(std::string address, std::uint16_t sv, std::uint16_t sd, std::vector<std::uint32_t> buses,
                    std::uint16_t device = 0x2684) {
  return FakePciFunction{std::move(address), "", 0x10DE, device, sv, sd, std::move(buses)};
}

// The adapters of `pci` in the order sysfs lists them.
std::vector<std::uint32_t> listed(const RgbRig& rig, const std::string& pci) {
  std::vector<std::uint32_t> out;
  // The order is taken from the product's own listing and not assumed to be numeric, so the test
  // below holds whatever order the adapters come back in.
  for (const auto& a : list_gpu_i2c_adapters(rig.dir.path)) {
    if (a.pci_address == pci) out.push_back(a.adapter);
  }
  return out;
}

TEST(DiscoverRgbController, FirstAdapterWithAControllerWinsAndLaterOnesStayClosed) {
  RgbRig rig;
  // A second GPU whose adapter also holds a chip: never looked at.
  rig.write_tree(FakeSysfs{{pci_gpu(kGpu, 0x1043, 0x889C, {3, 4, 5}), pci_gpu("0000:02:00.0", 0x1043, 0x889C, {8})}});
  const auto order = listed(rig, kGpu);
  // The three positions are indexed from here on, so a shorter list has to end the test.
  ASSERT_EQ(order.size(), 3u);
  // Only the second adapter in list order has the chip; the third has one too.
  rig.world->add_adapter(order[0]);
  // Chips sit on the second and third adapter and on the other GPU's, so the search has a wrong
  // one to find if it skips ahead or ignores the PCI address.
  rig.add_ene(order[1], 0x67);
  rig.add_ene(order[2], 0x67);
  rig.add_ene(8, 0x67);

  auto found = discover_rgb_controller(kGpu, rig.hardware());
  ASSERT_TRUE(found.ok()) << found.error().message();
  EXPECT_EQ((*found)->vendor_key(), "asus-ene");
  // The exact list proves the early stop: the first adapter is opened and yields nothing, the
  // second wins, and the third is never opened.
  EXPECT_EQ(rig.opened, (std::vector<std::uint32_t>{order[0], order[1]}));
  EXPECT_EQ(rig.transfers_to(0x67, order[2]), 0u);
  EXPECT_EQ(rig.transfers_to(0x67, 8), 0u);
}

TEST(DiscoverRgbController, ReasonsInTheirPriority) {
  const std::string answered = "i2c bus present but no known RGB controller answered";
  const std::string unopenable =
      "i2c bus present but /dev/i2c-N is not openable (load the i2c-dev kernel module, run the worker as root)";
  const std::string none = "no GPU i2c bus found in sysfs";
  const struct {
    // A probe without an answer outranks a refused open: with adapters 3 and 4 and only 3 refused,
    // the reason is that nothing answered. The advice about /dev/i2c-N appears only when no
    // adapter at all could be opened.
    const char* what;
    std::vector<std::uint32_t> buses;
    std::vector<std::uint32_t> refused;
    std::string reason;
  } cases[] = {
      {"no adapter of the GPU", {}, {}, none},
      {"its only adapter does not open", {3}, {3}, unopenable},
      {"nothing answers on its adapter", {3}, {}, answered},
      {"one adapter refused, another probed without answer", {3, 4}, {3}, answered},
      {"every adapter refused", {3, 4}, {3, 4}, unopenable},
  };
  for (const auto& c : cases) {
    RgbRig rig;
    // Another GPU with a controller must not count for this one.
    rig.write_tree(FakeSysfs{{pci_gpu(kGpu, 0x1043, 0x889C, c.buses), pci_gpu("0000:02:00.0", 0x1043, 0x889C, {9})}});
    rig.add_ene(9, 0x67);
    for (auto n : c.buses) rig.world->add_adapter(n);
    for (auto n : c.refused) rig.refuse_open(n);
    auto found = discover_rgb_controller(kGpu, rig.hardware());
    ASSERT_FALSE(found.ok()) << c.what;
    EXPECT_EQ(found.error().kind(), RgbError::Kind::NoController) << c.what;
    // The full text is compared, so the PCI address and the reason are both part of what callers
    // see.
    EXPECT_EQ(found.error().message(), "no controllable RGB controller for 0000:01:00.0: " + c.reason) << c.what;
  }
}

TEST(DiscoverRgbController, ComparesThePciAddressExactly) {
  RgbRig rig;
  rig.write_tree(FakeSysfs{{pci_gpu(kGpu, 0x1043, 0x889C, {3})}});
  rig.add_ene(3, 0x67);
  // Another function number, a trailing space and the eight-digit domain all miss. A caller
  // holding an inventory id such as 00000000:01:00.0 must therefore shorten it before the call.
  for (const char* other : {"0000:01:00.1", "0000:01:00.0 ", "00000000:01:00.0"}) {
    auto found = discover_rgb_controller(other, rig.hardware());
    ASSERT_FALSE(found.ok()) << other;
    EXPECT_NE(found.error().message().find("no GPU i2c bus found in sysfs"), std::string::npos) << other;
  }
  // A mismatch is settled from sysfs alone, before any device is opened.
  EXPECT_TRUE(rig.opened.empty());
}

TEST(ProbeRgbCandidates, FirstIdentifiedCandidateWinsAndFailuresOnlyRejectTheirs) {
  const struct {
    const char* what;
    GpuPciIds ids;
    std::vector<std::pair<std::uint8_t, std::string>> devices;
    std::string_view vendor, chip;
    LedMatchKind match;
    LedEvidence evidence;
  } cases[] = {
      {"exact ASUS board", {0x1043, 0x889C, 0x10DE, 0x2684}, {{0x67, "ene"}}, "asus-ene", "ENE-6K5xx",
       LedMatchKind::ExactBoard, LedEvidence::Signature},
      {"something at the ENE address that is no ENE chip, Aura chip at 0x2A",
       {0x1043, 0x889C, 0x10DE, 0x2684}, {{0x67, "answer"}, {0x2A, "AuraGpuDirect"}}, "asus-aura",
       "ENE/ITE (Aura direct)", LedMatchKind::VendorCatalog, LedEvidence::Signature},
      {"MSI first generation answers", {0x1462, 0x3000, 0x10DE, 0x2204}, {{0x68, "MsiGpu"}}, "msi", "MSI-GPU (v1)",
       LedMatchKind::VendorCatalog, LedEvidence::VendorPresence},
      {"unknown vendor, Galax v2 chip in the slot", {0x1B4C, 0x1234, 0x10DE, 0x2684},
       {{0x29, "answer"}, {0x51, "GalaxV2"}}, "galax", "Galax/KFA2 v2", LedMatchKind::PciSlotFallback, LedEvidence::Signature},
      {"exact Gigabyte board", {0x1458, 0x4044, 0x10DE, 0x2204}, {{0x63, "GigabyteFusion2Gpu"}}, "gigabyte-fusion", "Gigabyte Fusion 2",
       LedMatchKind::ExactBoard, LedEvidence::Signature},
  };
  for (const auto& c : cases) {
    RgbRig rig;
    rig.world->add_adapter(3);
    for (const auto& [address, family] : c.devices) {
      // "ene" is a word of this table and not a family name; it selects the rig's own helper for
      // ENE chips.
      if (family == "ene") {
        rig.add_ene(3, address);
      } else {
        rig.add(3, address, family);
      }
    }
    auto bus = gpuz::test::open_fake_i2c_bus(rig.world, 3);
    ASSERT_TRUE(bus.ok());
    const auto candidates = build_probe_candidates(c.ids);
    ProbeOutcome out = probe_rgb_candidates(std::move(*bus), true, candidates);
    ASSERT_TRUE(out.result.has_value()) << c.what;
    // The bus went into the controller that was found, so none is left to hand back.
    EXPECT_EQ(out.bus, nullptr) << c.what;
    EXPECT_EQ(out.result->controller->vendor_key(), c.vendor) << c.what;
    EXPECT_EQ(out.result->controller->chip_name(), c.chip) << c.what;
    // The match belongs to the candidate that answered, not to the board: the first two cases have
    // the same ids, yet the chip at 0x67 gives ExactBoard and the one at 0x2A gives VendorCatalog.
    EXPECT_EQ(out.result->match, c.match) << c.what;
    // The MSI case rests on VendorPresence, weaker than the signature that the other four chips
    // show.
    EXPECT_EQ(out.result->evidence, c.evidence) << c.what;
    EXPECT_FALSE(out.result->validated_hw) << c.what;
  }
}

TEST(ProbeRgbCandidates, NoAnswerHandsTheBusBackOpen) {
  RgbRig rig;
  rig.add(3, 0x29, "answer");  // acknowledges, but reads no Aura magic
  auto bus = gpuz::test::open_fake_i2c_bus(rig.world, 3);
  ASSERT_TRUE(bus.ok());
  const auto candidates = build_probe_candidates(GpuPciIds{0x1043, 0x889C, 0x10DE, 0x2684});
  ProbeOutcome out = probe_rgb_candidates(std::move(*bus), true, candidates);
  EXPECT_FALSE(out.result.has_value());
  ASSERT_NE(out.bus, nullptr);
  // Every candidate was tried, and the bus handed back still carries transfers.
  for (std::uint8_t a : {0x67, 0x29, 0x2A, 0x51, 0x23}) EXPECT_GT(rig.transfers_to(a, 3), 0u) << int(a);
  const std::uint8_t reg[] = {0x00};
  // A real transfer shows that the bus is still open after all the rejected candidates; the answer
  // device returns one zero byte.
  auto answer = out.bus->write_read(0x29, reg, 1);
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(*answer, std::vector<std::uint8_t>{0x00});
}

}  // namespace
