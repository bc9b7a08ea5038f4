// The board catalogue and the ordered candidates a board's ids give.
#include "rgb/catalog.hpp"

#include <gtest/gtest.h>

#include <set>

using namespace gpuz::rgb;

namespace {

using F = RgbControllerFamily;
using K = LedMatchKind;

// Sets the first field to false in each expected candidate, so the cases spell out just match
// kind, family and address.
ProbeCandidate cand(K k, F f, std::uint8_t a) { return ProbeCandidate{false, k, f, a}; }

// An empty optional stands for an id that could not be read. The GPU's own ids default to one
// fixed pair, so cases about the subsystem ids vary nothing else; the MSI test passes its own.
GpuPciIds ids(std::optional<std::uint16_t> sv, std::optional<std::uint16_t> sd,
              std::optional<std::uint16_t> v = 0x10DE, std::optional<std::uint16_t> d = 0x2684) {
  return GpuPciIds{sv, sd, v, d};
}

// The order matters, since the lists are compared element by element. A board without a matching
// row gets exactly this list; one with matching rows gets them first, then what is left of this
// list in the same order.
const std::vector<ProbeCandidate> kFiveFallbacks = {
    cand(K::PciSlotFallback, F::EneGpu, 0x67),        cand(K::PciSlotFallback, F::AuraGpuDirect, 0x29),
    cand(K::PciSlotFallback, F::AuraGpuDirect, 0x2A), cand(K::PciSlotFallback, F::GalaxV2, 0x51),
    cand(K::PciSlotFallback, F::GalaxV1, 0x23),
};

// Rows are checked by position, so inserting or moving one in the catalogue shifts the indexes
// used here.
TEST(RgbBoardCatalog, RowsInOrderWithTheirNamesAndNoValidatedBoard) {
  ASSERT_EQ(kRgbBoardCatalog.size(), 26u);
  EXPECT_EQ(kRgbBoardCatalog[0].name, "ASUS ROG STRIX RTX 4090 Gaming OC");
  // The escapes are the UTF-8 bytes of a dash. A hex escape takes in all hex digits that follow
  // it, so the space after \x94 is needed to end it.
  EXPECT_EQ(kRgbBoardCatalog[12].name,
            "ASUS Aura ENE GPU (RTX 30/40/50) \xE2\x80\x94 read-only probe + self-describing config table");
  EXPECT_EQ(kRgbBoardCatalog[16].name,
            "Gigabyte GeForce RTX 3090 Vision OC \xE2\x80\x94 exact board row, Fusion 2 at 0x63");
  EXPECT_EQ(kRgbBoardCatalog[16].subsystem_device, 0x4044);
  EXPECT_EQ(kRgbBoardCatalog[16].declared_zones, 5u);
  EXPECT_EQ(kRgbBoardCatalog[25].name, "Colorful iGame. Handshake reply starts AA EF 81.");
  EXPECT_EQ(kRgbBoardCatalog[25].family, F::Colorful);
  // Fails as soon as any row is marked as validated, so setting that flag means changing this test
  // as well.
  for (const auto& row : kRgbBoardCatalog) EXPECT_FALSE(row.validated_hw) << row.name;
  EXPECT_EQ(rgb_family_name(F::GigabyteFusion2Blackwell), "GigabyteFusion2Blackwell");
  EXPECT_EQ(rgb_family_name(F::Colorful), "Colorful");
}

// Removal of duplicates touches the fallbacks alone. For 0x1043/0x889C, EneGpu at 0x67 stays in
// twice, as exact row and as vendor row, while its fallback goes, along with both AuraGpuDirect
// fallbacks; the two Galax ones remain. A known device does not help when the subsystem vendor is
// unreadable: the result is the plain fallback list.
TEST(BuildProbeCandidates, CatalogueRowsThenTheMissingFallbacks) {
  const struct {
    const char* what;
    GpuPciIds ids;
    std::vector<ProbeCandidate> want;
  } cases[] = {
      {"ASUS board row, its vendor rows, fallbacks not already listed",
       ids(0x1043, 0x889C),
       {cand(K::ExactBoard, F::EneGpu, 0x67), cand(K::VendorCatalog, F::EneGpu, 0x67),
        cand(K::VendorCatalog, F::AuraGpuDirect, 0x29), cand(K::VendorCatalog, F::AuraGpuDirect, 0x2A),
        cand(K::PciSlotFallback, F::GalaxV2, 0x51), cand(K::PciSlotFallback, F::GalaxV1, 0x23)}},
      {"ASUS board with an unknown device: vendor rows only",
       ids(0x1043, std::nullopt),
       {cand(K::VendorCatalog, F::EneGpu, 0x67), cand(K::VendorCatalog, F::AuraGpuDirect, 0x29),
        cand(K::VendorCatalog, F::AuraGpuDirect, 0x2A), cand(K::PciSlotFallback, F::GalaxV2, 0x51),
        cand(K::PciSlotFallback, F::GalaxV1, 0x23)}},
      {"reference board",
       ids(0x10DE, 0x1234),
       {cand(K::VendorCatalog, F::GalaxV2, 0x51), cand(K::VendorCatalog, F::GalaxV1, 0x23),
        cand(K::PciSlotFallback, F::EneGpu, 0x67), cand(K::PciSlotFallback, F::AuraGpuDirect, 0x29),
        cand(K::PciSlotFallback, F::AuraGpuDirect, 0x2A)}},
      {"unreadable subsystem ids", ids(std::nullopt, std::nullopt), kFiveFallbacks},
      {"unreadable subsystem vendor, known device", ids(std::nullopt, 0x889C), kFiveFallbacks},
      {"Gigabyte board no row names", ids(0x1458, 0x4045), kFiveFallbacks},
      {"Gigabyte board with an unknown device", ids(0x1458, std::nullopt), kFiveFallbacks},
      {"Colorful board (its only row needs an exact device)", ids(0x7377, 0x1234), kFiveFallbacks},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(build_probe_candidates(c.ids), c.want) << c.what;
  }
}

// Device 0x4044 has a row of its own, whereas 0x4045 in the test above gets fallbacks only: the
// match is on the exact device, not on a range.
TEST(BuildProbeCandidates, TheExactGigabyteBoardGetsItsFusion2Row) {
  auto got = matching_catalog_rows(ids(0x1458, 0x4044));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], cand(K::ExactBoard, F::GigabyteFusion2Gpu, 0x63));
  EXPECT_EQ(candidate_text(got[0]), "GigabyteFusion2Gpu@0x63");
}

// For GPU vendor 0x10DE, or an unreadable one, the family changes between device 0x25FF and
// 0x2600, and an unreadable device counts as the newer side. With vendor 0x1002 it is MsiGpu even
// for 0x2684, so the device threshold does not apply there.
TEST(BuildProbeCandidates, MsiGenerationFollowsTheGpu) {
  const struct {
    std::optional<std::uint16_t> vendor, device;
    F want;
  } cases[] = {
      {0x10DE, 0x2204, F::MsiGpu},   {0x10DE, 0x25FF, F::MsiGpu},   {0x10DE, 0x2600, F::MsiGpuV2},
      {0x10DE, 0x2684, F::MsiGpuV2}, {0x10DE, std::nullopt, F::MsiGpuV2},
      {std::nullopt, 0x2204, F::MsiGpu}, {std::nullopt, std::nullopt, F::MsiGpuV2},
      {0x1002, 0x2684, F::MsiGpu},   {0x1002, std::nullopt, F::MsiGpu},
  };
  for (const auto& c : cases) {
    // Subsystem device 0x3000 yields a single vendor-level match, so the GPU ids alone decide the
    // outcome.
    auto got = matching_catalog_rows(ids(0x1462, 0x3000, c.vendor, c.device));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], cand(K::VendorCatalog, c.want, 0x68))
        << "vendor " << c.vendor.value_or(0) << " device " << c.device.value_or(0);
  }
}

// Crosses each catalogue vendor with each catalogue device, not just the pairs that occur in a
// row, so a device listed for one vendor is also tried under the others. New rows are covered
// without editing this test.
TEST(BuildProbeCandidates, WriteIdentifiedFamiliesOnlyThroughAnExactRowAndNoPairTwiceAsFallback) {
  // Every vendor of the catalogue, with every device any row names and one no row names.
  std::set<std::uint16_t> vendors, devices = {0x0001};
  for (const auto& row : kRgbBoardCatalog) {
    vendors.insert(row.subsystem_vendor);
    devices.insert(row.subsystem_device);
  }
  for (std::uint16_t v : vendors) {
    for (std::uint16_t d : devices) {
      const auto list = build_probe_candidates(ids(v, d));
      for (std::size_t i = 0; i < list.size(); ++i) {
        const auto& c = list[i];
        // These four families may be listed only for a board that a row names exactly. A
        // vendor-wide or fallback entry would bring them to boards nobody listed.
        const bool writes = c.family == F::GigabyteFusionGpu || c.family == F::GigabyteFusion2Gpu ||
                            c.family == F::GigabyteFusion2Blackwell || c.family == F::Colorful;
        if (writes) {
          EXPECT_EQ(c.match, K::ExactBoard) << v << "/" << d;
        }
        // The duplicate rule concerns fallbacks; an exact row and a vendor row may name the same
        // pair.
        if (c.match != K::PciSlotFallback) continue;
        for (std::size_t j = 0; j < list.size(); ++j) {
          if (j != i) {
            // Both parts count: AuraGpuDirect is a legitimate fallback at 0x29 and again at 0x2A.
            EXPECT_FALSE(list[j].family == c.family && list[j].address == c.address) << v << "/" << d;
          }
        }
      }
    }
  }
}

}  // namespace
