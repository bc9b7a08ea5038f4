// The built-in catalogue of RGB boards: which controller family answers at which
// I2C address on which GPU board (by PCI subsystem ids), and the ordered list of
// candidates that discovery tries on a board's adapters.
#pragma once

#include "rgb/gpu_adapters.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace gpuz::rgb {

enum class RgbControllerFamily : std::uint8_t {
  EneGpu = 0,
  AuraGpuDirect = 1,
  MsiGpu = 2,
  MsiGpuV2 = 3,
  GigabyteFusionGpu = 4,
  GigabyteFusion2Gpu = 5,
  GigabyteFusion2Blackwell = 6,
  EvgaGpuV1 = 7,
  EvgaGpuV2 = 8,
  EvgaGpuV3 = 9,
  EvgaGp102 = 10,
  PnyGpu = 11,
  PnyLovelace = 12,
  PnyArgbEpicX = 13,
  GalaxV1 = 14,
  GalaxV2 = 15,
  Colorful = 16,
};

// "EneGpu", "AuraGpuDirect", ...
std::string_view rgb_family_name(RgbControllerFamily family);

struct RgbBoardCatalogRow {
  std::string_view name;
  // The zone layout recorded for the board (0: the controller reads it from the
  // device). Informational: every controller reports its own zone count.
  std::uint64_t declared_zones = 0;
  std::uint16_t subsystem_vendor = 0;
  std::uint16_t subsystem_device = 0;  // 0: any device of the vendor
  std::uint8_t address = 0;            // 7-bit
  RgbControllerFamily family = RgbControllerFamily::EneGpu;
  bool validated_hw = false;
};

extern const std::array<RgbBoardCatalogRow, 26> kRgbBoardCatalog;

// How a candidate came to be tried.
enum class LedMatchKind : std::uint8_t { ExactBoard = 0, VendorCatalog = 1, PciSlotFallback = 2 };
// "exact_board", "vendor_catalog", "pci_slot_fallback".
std::string_view led_match_kind_name(LedMatchKind kind);

// How the controller proved what it is: a value it must return, or only that
// something answers at the vendor's address.
enum class LedEvidence : std::uint8_t { Signature = 0, VendorPresence = 1 };
// "signature", "vendor_presence".
std::string_view led_evidence_name(LedEvidence evidence);

struct ProbeCandidate {
  bool validated_hw = false;
  LedMatchKind match = LedMatchKind::ExactBoard;
  RgbControllerFamily family = RgbControllerFamily::EneGpu;
  std::uint8_t address = 0;
  bool operator==(const ProbeCandidate&) const = default;
};

// The catalogue rows that name this board or its vendor, in row order.
std::vector<ProbeCandidate> matching_catalog_rows(const GpuPciIds& ids);

// The catalogue candidates, then the slot fallbacks the list does not hold yet.
std::vector<ProbeCandidate> build_probe_candidates(const GpuPciIds& ids);

// "{family name}@0x{address:02x}".
std::string candidate_text(const ProbeCandidate& c);

}  // namespace gpuz::rgb
