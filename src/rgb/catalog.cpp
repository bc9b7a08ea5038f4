/*
 * Turns a board's PCI ids into the ordered list of family and address pairs worth probing.
 * matching_catalog_rows filters the constant table by subsystem ids, and build_probe_candidates
 * appends the fallback pairs that this filter did not yield, so guesses based on the board or its
 * vendor come before blind ones. Nothing here touches a bus, and the functions share only constant
 * tables.
 */
#include "rgb/catalog.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace gpuz::rgb {

namespace {

using F = RgbControllerFamily;

// Indexed by the numeric value of RgbControllerFamily, so the order must follow the enum: value 5
// gives "GigabyteFusion2Gpu". A name put in the wrong place would mislabel candidates without a
// compile error.
constexpr std::array<std::string_view, 17> kFamilyNames = {
    "EneGpu",         "AuraGpuDirect", "MsiGpu",      "MsiGpuV2",        "GigabyteFusionGpu",
    "GigabyteFusion2Gpu", "GigabyteFusion2Blackwell", "EvgaGpuV1", "EvgaGpuV2", "EvgaGpuV3",
    "EvgaGp102",      "PnyGpu",        "PnyLovelace", "PnyArgbEpicX",    "GalaxV1",
    "GalaxV2",        "Colorful",
};

// Families whose identification writes to the device: tried only on boards that a
// row names exactly, never on a whole vendor's range or a blind slot probe.
bool needs_exact_board(RgbControllerFamily f) {
  return f == F::GigabyteFusionGpu || f == F::GigabyteFusion2Gpu || f == F::GigabyteFusion2Blackwell ||
         f == F::Colorful;
}

// A family listed here is tried on every board, even one with no subsystem ids, but only at the
// addresses its catalogue rows carry.
bool is_fallback_family(RgbControllerFamily f) {
  return f == F::EneGpu || f == F::AuraGpuDirect || f == F::EvgaGp102 || f == F::GalaxV1 || f == F::GalaxV2;
}

// The MSI chip generation follows the GPU generation: NVIDIA devices from 0x2600
// on (and any board whose GPU cannot be told) carry the second one.
RgbControllerFamily msi_generation(const GpuPciIds& ids) {
  // A missing vendor is handled as NVIDIA. Device 0x2204 then gives MsiGpu, 0x2684 gives MsiGpuV2,
  // and a missing device gives MsiGpuV2. Another vendor gives MsiGpu whatever its device id.
  if (!ids.vendor || *ids.vendor == kPciVendorNvidia) {
    return (!ids.device || *ids.device >= 0x2600) ? F::MsiGpuV2 : F::MsiGpu;
  }
  return F::MsiGpu;
}

}  // namespace

// Row order becomes candidate order, so an exact board row must stand before its vendor's row with
// device 0 to be tried first. The header declares the same array size, so adding a row means
// changing the count in both places.
const std::array<RgbBoardCatalogRow, 26> kRgbBoardCatalog = {{
    {"ASUS ROG STRIX RTX 4090 Gaming OC", 0, 0x1043, 0x889C, 0x67, F::EneGpu, false},
    {"ASUS TUF RTX 4090 Gaming OC", 0, 0x1043, 0x889A, 0x67, F::EneGpu, false},
    {"ASUS ROG MATRIX PLATINUM RTX 4090", 0, 0x1043, 0x8934, 0x67, F::EneGpu, false},
    {"ASUS ROG STRIX RTX 4080 Gaming OC", 0, 0x1043, 0x88BF, 0x67, F::EneGpu, false},
    {"ASUS TUF RTX 4080 SUPER Gaming OC", 0, 0x1043, 0x8962, 0x67, F::EneGpu, false},
    {"ASUS ROG ASTRAL RTX 5090 OC", 0, 0x1043, 0x89E3, 0x67, F::EneGpu, false},
    {"ASUS TUF RTX 5090 Gaming OC", 0, 0x1043, 0x89EE, 0x67, F::EneGpu, false},
    {"ASUS ROG ASTRAL RTX 5080 OC", 0, 0x1043, 0x89DE, 0x67, F::EneGpu, false},
    {"ASUS ROG MATRIX PLATINUM RTX 5090", 0, 0x1043, 0x8A61, 0x67, F::EneGpu, false},
    {"ASUS ROG STRIX RTX 3090 Gaming OC", 0, 0x1043, 0x87AF, 0x67, F::EneGpu, false},
    {"ASUS TUF RTX 3090 Ti Gaming OC", 0, 0x1043, 0x8874, 0x67, F::EneGpu, false},
    {"ASUS ROG STRIX RTX 4070 Ti SUPER Gaming OC", 0, 0x1043, 0x896D, 0x67, F::EneGpu, false},
    {"ASUS Aura ENE GPU (RTX 30/40/50) \u2014 read-only probe + self-describing config table", 0, 0x1043, 0,
     0x67, F::EneGpu, false},
    {"ASUS Aura GPU direct-register (Pascal, addr 0x29), magic 0x1589", 1, 0x1043, 0, 0x29, F::AuraGpuDirect,
     false},
    {"ASUS Aura GPU direct-register (Turing+, addr 0x2A), magic 0x1589", 1, 0x1043, 0, 0x2A, F::AuraGpuDirect,
     false},
    {"MSI GPU at 0x68 \u2014 v1 (RTX 20/30, readback) or ITE9 v2 (RTX 40/50), by generation.", 1, 0x1462, 0,
     0x68, F::MsiGpu, false},
    {"Gigabyte GeForce RTX 3090 Vision OC \u2014 exact board row, Fusion 2 at 0x63", 5, 0x1458, 0x4044, 0x63,
     F::GigabyteFusion2Gpu, false},
    {"Gigabyte RGB Fusion 2 Blackwell (RTX 50). SINGLE_ZONE layout by default.", 1, 0x1458, 0, 0x75,
     F::GigabyteFusion2Blackwell, false},
    {"Gigabyte RGB Fusion 2 (RTX 20/30/40, RX 6000/7000). Address varies per model.", 5, 0x1458, 0, 0x50,
     F::GigabyteFusion2Gpu, false},
    {"EVGA Ampere (RTX 30). 6-byte firmware read confirms.", 1, 0x3842, 0, 0x2D, F::EvgaGpuV3, false},
    {"EVGA Turing (RTX 20). Pascal uses EvgaGpuV1 at the same address.", 1, 0x3842, 0, 0x49, F::EvgaGpuV2, false},
    {"PNY XLR8 VERTO Lovelace (RTX 40). RTX 50 ARGB Epic-X uses PnyArgbEpicX at 0x60.", 3, 0x196E, 0, 0x60,
     F::PnyLovelace, false},
    {"PNY / Palit Turing-Ada register controller.", 1, 0x196E, 0, 0x49, F::PnyGpu, false},
    {"Galax/KFA2 v2 Xtreme Tuner (RTX 50). Confirms via read reg 0x00 == 0x80.", 1, 0x10DE, 0, 0x51, F::GalaxV2,
     false},
    {"Galax/KFA2 v1 (RTX 20/30). Confirms via read reg 0x00 in {0x27,0x30}.", 1, 0x10DE, 0, 0x23, F::GalaxV1,
     false},
    {"Colorful iGame. Handshake reply starts AA EF 81.", 1, 0x7377, 0, 0x61, F::Colorful, false},
}};

std::string_view rgb_family_name(RgbControllerFamily family) {
  const auto i = static_cast<std::size_t>(family);
  // A number outside the enum, such as 17, gives "unknown" instead of reading past the array.
  return i < kFamilyNames.size() ? kFamilyNames[i] : std::string_view("unknown");
}

std::string_view led_match_kind_name(LedMatchKind kind) {
  switch (kind) {
    case LedMatchKind::ExactBoard:
      return "exact_board";
    case LedMatchKind::VendorCatalog:
      return "vendor_catalog";
    case LedMatchKind::PciSlotFallback:
      return "pci_slot_fallback";
  }
  return "exact_board";
}

std::string_view led_evidence_name(LedEvidence evidence) {
  return evidence == LedEvidence::Signature ? "signature" : "vendor_presence";
}

std::vector<ProbeCandidate> matching_catalog_rows(const GpuPciIds& ids) {
  std::vector<ProbeCandidate> out;
  // Without a subsystem vendor no row can match, which leaves build_probe_candidates with the slot
  // fallbacks alone.
  if (!ids.subsystem_vendor) return out;
  for (const RgbBoardCatalogRow& row : kRgbBoardCatalog) {
    if (row.subsystem_vendor != *ids.subsystem_vendor) continue;
    const bool exact = row.subsystem_device != 0;
    // A row for one board needs a device id that is known and equal; a missing id does not count
    // as a match.
    if (exact && (!ids.subsystem_device || *ids.subsystem_device != row.subsystem_device)) continue;
    if (!exact && needs_exact_board(row.family)) continue;
    ProbeCandidate c;
    // A vendor-wide row cannot vouch for the particular board, so its candidate stays unvalidated
    // whatever the row's flag says.
    c.validated_hw = exact && row.validated_hw;
    c.match = exact ? LedMatchKind::ExactBoard : LedMatchKind::VendorCatalog;
    // For MSI the row fixes only the address; the family comes from the GPU's own PCI ids.
    c.family = (row.family == F::MsiGpu || row.family == F::MsiGpuV2) ? msi_generation(ids) : row.family;
    c.address = row.address;
    out.push_back(c);
  }
  return out;
}

std::vector<ProbeCandidate> build_probe_candidates(const GpuPciIds& ids) {
  std::vector<ProbeCandidate> out = matching_catalog_rows(ids);
  // Many rows share one pair, such as the ASUS boards at 0x67, so each pair is kept once, in the
  // order it first appears.
  std::vector<std::pair<RgbControllerFamily, std::uint8_t>> pairs;
  for (const RgbBoardCatalogRow& row : kRgbBoardCatalog) {
    if (!is_fallback_family(row.family)) continue;
    const std::pair p{row.family, row.address};
    if (std::find(pairs.begin(), pairs.end(), p) == pairs.end()) pairs.push_back(p);
  }
  for (const auto& [family, address] : pairs) {
    // Only family and address are compared, so a pair already found through the catalogue keeps
    // its stronger match kind. ASUS board 0x1043/0x889A gets four catalogue candidates (EneGpu at
    // 0x67 from both its own and the vendor row, AuraGpuDirect at 0x29 and 0x2A), then GalaxV2 at
    // 0x51 and GalaxV1 at 0x23 as fallbacks.
    const bool held = std::any_of(out.begin(), out.end(), [&, family = family, address = address](const ProbeCandidate& c) {
      return c.family == family && c.address == address;
    });
    if (!held) out.push_back(ProbeCandidate{false, LedMatchKind::PciSlotFallback, family, address});
  }
  return out;
}

std::string candidate_text(const ProbeCandidate& c) {
  return fmt::format("{}@0x{:02x}", rgb_family_name(c.family), c.address);
}

}  // namespace gpuz::rgb
