// Why each GPU card can or cannot be lit: one record per card that owns I2C
// adapters, with a verdict, the controller found or the raw evidence the
// maintainers need to add a missing board, and the per-GPU diagnostic entries.
#pragma once

#include "base/poison.hpp"
#include "gpu/gpu_backend.hpp"
#include "rgb/catalog.hpp"
#include "rgb/controller.hpp"
#include "rgb/discovery.hpp"
#include "rgb/gpu_adapters.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gpuz::rgb {

enum class LedDiscoveryCode : std::uint8_t {
  Controllable,
  NoPciBusId,
  NoI2cAdapter,
  DeviceNodeUnavailable,
  BoardNotCatalogued,
  ControllerNoAck,
};

// "controllable", "no_pci_bus_id", ...
std::string_view led_discovery_code_json(LedDiscoveryCode code);
// "Controllable", "NoPciBusId", ...
std::string_view led_discovery_code_log(LedDiscoveryCode code);
// The verdict text stored as "detail".
std::string_view led_discovery_code_detail(LedDiscoveryCode code);

struct UnopenableBus {
  std::uint32_t adapter = 0;
  std::string error;  // the error as operators read it
  bool operator==(const UnopenableBus&) const = default;
};

struct AnsweringAddress {
  std::uint32_t adapter = 0;
  std::uint8_t address = 0;
  bool expected_here = false;  // the address of one of the board's catalogue candidates
  bool operator==(const AnsweringAddress&) const = default;
};

struct LedCardDebug {
  std::optional<std::string> pci_vendor;  // "0x%04x"
  std::optional<std::string> pci_device;
  std::optional<std::string> subsystem_vendor;
  std::optional<std::string> subsystem_device;
  std::vector<std::uint32_t> i2c_buses;  // ascending
  std::vector<UnopenableBus> unopenable_buses;
  std::vector<AnsweringAddress> answering_addresses;
  std::vector<std::string> catalog_candidates;  // "{family}@0x{address:02x}"
};

struct RgbCardDiagnosis {
  std::string pci_address;
  LedDiscoveryCode code = LedDiscoveryCode::ControllerNoAck;
  std::string detail;
  std::optional<std::uint32_t> i2c_bus;
  std::optional<std::string> vendor;
  std::optional<std::string> chip;
  std::optional<std::string> restore_capability;
  std::vector<RgbEffectInfo> effects;
  std::optional<LedMatchKind> matched_by;
  std::optional<LedEvidence> identified_by;
  std::optional<bool> validated_hw;
  std::optional<LedCardDebug> debug;
};

struct ControllableCard {
  std::string pci_address;
  std::string vendor;
  std::string chip;
  std::string restore_capability;
  unsigned zone_count = 0;
  std::uint32_t adapter = 0;
  bool operator==(const ControllableCard&) const = default;
};

// Both lists in ascending byte order of the PCI address.
struct LedDiscoverySnapshot {
  std::vector<ControllableCard> controllable;
  std::vector<RgbCardDiagnosis> cards;
};

// What the last diagnosis saw of a card that ended without a controller; an
// unchanged card takes its answering addresses from here instead of probing again.
struct LedReportCacheEntry {
  std::vector<std::uint32_t> opened_adapters;  // ascending
  std::vector<AnsweringAddress> answering;
  GpuPciIds ids;
  LedDiscoveryCode code = LedDiscoveryCode::ControllerNoAck;
};
using LedReportCache = std::map<std::string, LedReportCacheEntry>;

// The catalogued addresses a board may answer at, ascending; the write-identified
// families are left out because their addresses are only probed by writing.
std::vector<std::uint8_t> answering_probe_addresses();

// One record per card that owns adapters; replaces `cache` by this run's entries.
// Never fails.
LedDiscoverySnapshot diagnose_rgb_cards(LedReportCache& cache, const RgbHardware& hw = {});

// The diagnosis under the report cache and the hardware lock (in that order, so the
// probes never land between the transfers of a locate or an effect), one log line
// per problem card, and one error report per unsupported board and process.
LedDiscoverySnapshot build_led_report(PoisonMutex<LedReportCache>& cache, std::mutex& hardware_lock,
                                      const RgbHardware& hw = {});

nlohmann::ordered_json card_debug_to_json(const LedCardDebug& debug);
nlohmann::ordered_json card_diagnosis_to_json(const RgbCardDiagnosis& record);

// One entry per GPU of the inventory, in inventory order; empty when the inventory
// cannot be read.
nlohmann::ordered_json led_gpu_diagnostics(const gpu::GpuBackend& gpus, const std::vector<RgbCardDiagnosis>& cards);

}  // namespace gpuz::rgb
