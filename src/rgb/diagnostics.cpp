/*
 * Works out, for each graphics card with I2C adapters, whether an RGB controller can be driven
 * and, if not, why. diagnose_rgb_cards groups adapters by PCI address, probes them and, where no
 * controller is found, sweeps known addresses to see what answers; a cache carried between runs
 * spares unchanged cards that sweep. build_led_report wraps it with the locks, then logs the
 * outcome and files error reports, at most one queued per board and code in a process. The JSON
 * functions render the records, and led_gpu_diagnostics joins them to the GPU inventory by PCI
 * address.
 */
#include "rgb/diagnostics.hpp"

#include "base/log.hpp"
#include "error/error_reports.hpp"
#include "gpu/pci_bus_id.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <utility>

namespace gpuz::rgb {

namespace {

constexpr std::string_view kDiagnosticsLog = "gpu_zorvane_worker::modules::led";

// A missing id stays empty instead of becoming 0x0000, so the JSON can leave the key out. Values
// are padded to four digits: 0x2d becomes "0x002d".
std::optional<std::string> id_text(const std::optional<std::uint16_t>& id) {
  if (!id) return std::nullopt;
  return fmt::format("0x{:04x}", *id);
}

std::string address_text(std::uint8_t a) { return fmt::format("0x{:02x}", a); }

template <class T, class F>
std::string join(const std::vector<T>& items, F&& text) {
  std::string out;
  for (const T& item : items) {
    if (!out.empty()) out += ", ";
    out += text(item);
  }
  return out;
}

// The keys of error reports already filed in this process.
struct ReportedSet {
  // Guards keys; hold it for any access to the set.
  std::mutex mu;
  std::set<std::string> keys;
};

// The function-local static is built on first use, which C++ makes thread-safe, and lives until
// the process ends.
ReportedSet& reported_set() {
  static ReportedSet set;
  return set;
}

// Addresses of these families are kept out of the answering sweep, which probes by reading a
// register. An address shared with another family still gets in through that family's row.
bool family_identified_by_writing(RgbControllerFamily f) {
  using F = RgbControllerFamily;
  return f == F::GigabyteFusionGpu || f == F::GigabyteFusion2Gpu || f == F::GigabyteFusion2Blackwell ||
         f == F::Colorful;
}

void file_report_once(const RgbCardDiagnosis& record, std::string_view detail) {
  // The record must carry debug data, as it is dereferenced unchecked; build_led_report skips
  // records without it before calling.
  const LedCardDebug& d = *record.debug;
  const std::string message =
      fmt::format("UnsupportedRgbCard(subsys={}:{} dev={}:{})", d.subsystem_vendor.value_or("?"),
                  d.subsystem_device.value_or("?"), d.pci_vendor.value_or("?"), d.pci_device.value_or("?"));
  // The key joins the board ids and the discovery code but not the PCI address. Two identical
  // cards with the same code thus share one report, while the same board with a different code
  // gets another.
  const std::string key = fmt::format("{}|{}", message, led_discovery_code_log(record.code));
  {
    std::lock_guard lk(reported_set().mu);
    // Inserting before filing, under the lock, means that of two threads with the same key just
    // one goes on. The lock is released before the context is built and is taken again if filing
    // fails.
    if (!reported_set().keys.insert(key).second) return;
  }
  nlohmann::ordered_json context = nlohmann::ordered_json::object();
  if (!d.answering_addresses.empty()) {
    context["answering_addresses"] = join(d.answering_addresses, [](const AnsweringAddress& a) {
      // A star marks an address the catalog expects for this board: adapter 4 answering at 0x49
      // reads "4@0x49*".
      return fmt::format("{}@{}{}", a.adapter, address_text(a.address), a.expected_here ? "*" : "");
    });
  }
  if (!d.catalog_candidates.empty()) {
    context["catalog_candidates"] = join(d.catalog_candidates, [](const std::string& s) { return s; });
  }
  if (!d.unopenable_buses.empty()) {
    context["unopenable_buses"] = join(d.unopenable_buses, [](const UnopenableBus& u) {
      return fmt::format("{}: {}", u.adapter, u.error);
    });
  }
  if (!d.i2c_buses.empty()) {
    context["i2c_buses"] = join(d.i2c_buses, [](std::uint32_t n) { return std::to_string(n); });
  }
  context["discovery_code"] = led_discovery_code_json(record.code);
  if (record.matched_by) context["matched_by"] = led_match_kind_name(*record.matched_by);
  if (record.identified_by) context["identified_by"] = led_evidence_name(*record.identified_by);
  if (record.vendor && record.chip) context["driver"] = fmt::format("{} / {}", *record.vendor, *record.chip);
  if (d.subsystem_vendor) context["subsystem_vendor"] = *d.subsystem_vendor;
  if (d.subsystem_device) context["subsystem_device"] = *d.subsystem_device;
  if (d.pci_vendor) context["pci_vendor"] = *d.pci_vendor;
  if (d.pci_device) context["pci_device"] = *d.pci_device;
  if (!record_error_report(ErrorReportKind::HardwareRgb, message, detail, {}, std::move(context))) {
    // Not queued: forget the key so that a later diagnosis files it again.
    std::lock_guard lk(reported_set().mu);
    reported_set().keys.erase(key);
  }
}

}  // namespace

std::string_view led_discovery_code_json(LedDiscoveryCode code) {
  // Without a default case, compilers can warn when a new enumerator is not handled. The return
  // after the switch covers values outside the enumerators.
  switch (code) {
    case LedDiscoveryCode::Controllable:
      return "controllable";
    case LedDiscoveryCode::NoPciBusId:
      return "no_pci_bus_id";
    case LedDiscoveryCode::NoI2cAdapter:
      return "no_i2c_adapter";
    case LedDiscoveryCode::DeviceNodeUnavailable:
      return "device_node_unavailable";
    case LedDiscoveryCode::BoardNotCatalogued:
      return "board_not_catalogued";
    case LedDiscoveryCode::ControllerNoAck:
      return "controller_no_ack";
  }
  return "controller_no_ack";
}

// This spelling is also part of the key that file_report_once uses, so changing a name changes
// which reports count as duplicates.
std::string_view led_discovery_code_log(LedDiscoveryCode code) {
  switch (code) {
    case LedDiscoveryCode::Controllable:
      return "Controllable";
    case LedDiscoveryCode::NoPciBusId:
      return "NoPciBusId";
    case LedDiscoveryCode::NoI2cAdapter:
      return "NoI2cAdapter";
    case LedDiscoveryCode::DeviceNodeUnavailable:
      return "DeviceNodeUnavailable";
    case LedDiscoveryCode::BoardNotCatalogued:
      return "BoardNotCatalogued";
    case LedDiscoveryCode::ControllerNoAck:
      return "ControllerNoAck";
  }
  return "ControllerNoAck";
}

// The text for Controllable doubles as a marker: build_led_report compares a record's detail with
// it to see whether a limitation was appended.
std::string_view led_discovery_code_detail(LedDiscoveryCode code) {
  switch (code) {
    case LedDiscoveryCode::Controllable:
      return "controllable RGB controller detected";
    case LedDiscoveryCode::NoPciBusId:
      return "GPU inventory has no usable PCI bus id";
    case LedDiscoveryCode::NoI2cAdapter:
      return "no GPU-owned i2c adapter was found in sysfs";
    case LedDiscoveryCode::DeviceNodeUnavailable:
      return "GPU i2c adapters exist but their device nodes are unavailable";
    case LedDiscoveryCode::BoardNotCatalogued:
      return "this board has no RGB catalog row, and no self-identifying controller answered on its i2c adapters";
    case LedDiscoveryCode::ControllerNoAck:
      return "no RGB controller answered on any i2c adapter of this card";
  }
  return "";
}

std::vector<std::uint8_t> answering_probe_addresses() {
  // The set removes addresses shared by several rows and yields the rest in ascending order.
  std::set<std::uint8_t> addresses;
  for (const RgbBoardCatalogRow& row : kRgbBoardCatalog) {
    if (!family_identified_by_writing(row.family)) addresses.insert(row.address);
  }
  return {addresses.begin(), addresses.end()};
}

// Expects the caller to hold the cache and hardware locks, as build_led_report does; it takes
// neither itself.
LedDiscoverySnapshot diagnose_rgb_cards(LedReportCache& cache, const RgbHardware& hw) {
  // The map is ordered, so records come out sorted by PCI address. A card without adapters gets no
  // entry, and led_gpu_diagnostics later reports that absence as NoI2cAdapter.
  std::map<std::string, std::vector<std::uint32_t>> cards;
  for (const GpuI2cAdapter& a : list_gpu_i2c_adapters(hw.sysfs)) cards[a.pci_address].push_back(a.adapter);

  LedDiscoverySnapshot snapshot;
  LedReportCache next;
  for (auto& [pci, buses] : cards) {
    // Sorting and removing duplicates, as in 5, 3, 5 to 3, 5, fixes the probing order and lets the
    // list of opened adapters be compared with the cached one.
    std::sort(buses.begin(), buses.end());
    buses.erase(std::unique(buses.begin(), buses.end()), buses.end());

    const GpuPciIds ids = read_gpu_pci_ids(pci, hw.sysfs);
    LedCardDebug debug;
    debug.pci_vendor = id_text(ids.vendor);
    debug.pci_device = id_text(ids.device);
    debug.subsystem_vendor = id_text(ids.subsystem_vendor);
    debug.subsystem_device = id_text(ids.subsystem_device);
    debug.i2c_buses = buses;

    const auto candidates = build_probe_candidates(ids);
    std::set<std::uint8_t> candidate_addresses;
    for (const ProbeCandidate& c : candidates) {
      // Slot fallback candidates are still probed below, but they do not name this board. Counting
      // them would turn BoardNotCatalogued into ControllerNoAck and mark their addresses as
      // expected.
      if (c.match == LedMatchKind::PciSlotFallback) continue;
      debug.catalog_candidates.push_back(candidate_text(c));
      candidate_addresses.insert(c.address);
    }

    // Adapters that opened but gave no controller are kept here, so the sweep can use them without
    // opening them again.
    std::vector<std::pair<std::uint32_t, I2cBusHandle>> opened;
    std::optional<ProbeResult> found;
    std::uint32_t found_bus = 0;
    for (std::uint32_t n : buses) {
      auto bus = hw.open_adapter(n);
      if (!bus) {
        debug.unopenable_buses.push_back({n, bus.error().message()});
        continue;
      }
      // The probe takes over the bus handle and, when it finds nothing, gives it back in out.bus
      // for the sweep.
      ProbeOutcome out = probe_rgb_candidates(std::move(*bus), ids.subsystem_device.has_value(), candidates);
      if (out.result) {
        found = std::move(out.result);
        found_bus = n;
        // The first controller found settles the card. Later adapters are not opened, so they
        // cannot show up in unopenable_buses.
        break;
      }
      opened.emplace_back(n, std::move(out.bus));
    }

    RgbCardDiagnosis record;
    record.pci_address = pci;
    if (found) {
      RgbController& c = *found->controller;
      record.code = LedDiscoveryCode::Controllable;
      record.i2c_bus = found_bus;
      record.vendor = std::string(c.vendor_key());
      record.chip = std::string(c.chip_name());
      record.restore_capability = std::string(c.restore_capability());
      record.effects = c.effects();
      record.matched_by = found->match;
      record.identified_by = found->evidence;
      record.validated_hw = found->validated_hw;
      // A controller found through a catalog match carries no debug data. A fallback match keeps
      // it, because build_led_report needs the ids to report the board.
      if (found->match == LedMatchKind::PciSlotFallback) record.debug = std::move(debug);
      snapshot.controllable.push_back(ControllableCard{pci, *record.vendor, *record.chip,
                                                       *record.restore_capability, c.zone_count(), found_bus});
    } else {
      // There is at least one adapter per card here, so an empty list means that none of them
      // could be opened.
      if (opened.empty()) {
        record.code = LedDiscoveryCode::DeviceNodeUnavailable;
      } else {
        record.code = debug.catalog_candidates.empty() ? LedDiscoveryCode::BoardNotCatalogued
                                                       : LedDiscoveryCode::ControllerNoAck;
      }
      std::vector<std::uint32_t> opened_numbers;
      for (const auto& o : opened) opened_numbers.push_back(o.first);

      const auto cached = cache.find(pci);
      // The sweep is skipped only if code, ids and opened adapters are all unchanged. If adapter 4
      // becomes accessible, the list goes from 3 to 3, 4 and the card is swept again.
      if (cached != cache.end() && cached->second.code == record.code && cached->second.ids == ids &&
          cached->second.opened_adapters == opened_numbers) {
        debug.answering_addresses = cached->second.answering;
      } else {
        // The catalog does not change at run time, so the address list is computed once for the
        // process.
        static const std::vector<std::uint8_t> kProbeAddresses = answering_probe_addresses();
        static constexpr std::uint8_t kRegister0[] = {0x00};
        for (auto& [n, bus] : opened) {
          for (std::uint8_t a : kProbeAddresses) {
            // Any successful one-byte read of register 0 counts as an answer; the value is not
            // looked at.
            if (bus->write_read(a, kRegister0, 1)) {
              debug.answering_addresses.push_back({n, a, candidate_addresses.contains(a)});
            }
          }
        }
      }
      // Written on a cache hit too, since next starts empty and would otherwise lose the entry. It
      // must come before debug is moved into the record on the following line.
      next[pci] = LedReportCacheEntry{opened_numbers, debug.answering_addresses, ids, record.code};
      record.debug = std::move(debug);
    }
    record.detail = std::string(led_discovery_code_detail(record.code));
    if (found) {
      // The suffix makes the detail differ from the standard text, which is how build_led_report
      // recognises a controller driven in part.
      if (auto note = found->controller->limitation()) record.detail += "; " + *note;
    }
    // The controller and every adapter left open close here.
    found.reset();
    opened.clear();
    snapshot.cards.push_back(std::move(record));
  }
  // Replacing the whole cache drops cards that have gone or are now controllable. An exception
  // before this point leaves the old cache as it was.
  cache = std::move(next);
  return snapshot;
}

LedDiscoverySnapshot build_led_report(PoisonMutex<LedReportCache>& cache, std::mutex& hardware_lock,
                                      const RgbHardware& hw) {
  // The cache lock is taken before the hardware lock; other code that needs both must keep this
  // order to avoid a deadlock. It is held until the function returns, so reports run one at a time
  // for a given cache.
  auto guard = cache.lock();
  if (guard.poisoned()) {
    // Emptying the cache costs no more than a repeated sweep, so the report can go on after an
    // earlier holder failed.
    guard->clear();
    guard.clear_poison();
  }
  LedDiscoverySnapshot snapshot;
  {
    // The inner scope frees the hardware before logging and filing, which need no bus access.
    std::lock_guard hardware(hardware_lock);
    snapshot = diagnose_rgb_cards(*guard, hw);
  }

  for (const RgbCardDiagnosis& record : snapshot.cards) {
    const std::string led_debug = record.debug ? card_debug_to_json(*record.debug).dump() : std::string();
    // A record without a match kind compares unequal here, so an empty optional needs no test of
    // its own.
    const bool fallback = record.code == LedDiscoveryCode::Controllable &&
                          record.matched_by == LedMatchKind::PciSlotFallback;
    if (fallback) {
      log::warn(kDiagnosticsLog,
                "led: RGB controller found on this card's PCI slot but no catalog row names this board \u2014 "
                "locate works; please report these ids so a row can be added",
                {{"pci_bdf", record.pci_address},
                 {"vendor", record.vendor.value_or("?")},
                 {"chip", record.chip.value_or("?")},
                 {"led_debug", led_debug}});
    } else if (record.code == LedDiscoveryCode::Controllable &&
               record.detail != led_discovery_code_detail(LedDiscoveryCode::Controllable)) {
      // Reached only when the match was not a fallback; a fallback card with a limitation is
      // logged by the branch above.
      log::warn(kDiagnosticsLog, "led: RGB controller driven in part",
                {{"pci_bdf", record.pci_address}, {"detail", record.detail}});
    } else if (record.code == LedDiscoveryCode::DeviceNodeUnavailable) {
      log::warn(kDiagnosticsLog, "led: this card's i2c adapters cannot be opened",
                {{"pci_bdf", record.pci_address}, {"detail", record.detail}, {"led_debug", led_debug}});
    } else if (record.code != LedDiscoveryCode::Controllable) {
      // Debug level, because a card without a known RGB controller is an ordinary result and not a
      // fault to warn about.
      log::debug(kDiagnosticsLog, "led: no controllable RGB controller on this card",
                 {{"pci_bdf", record.pci_address},
                  {"code", led_discovery_code_log(record.code)},
                  {"detail", record.detail},
                  {"led_debug", led_debug}});
    }

    if (!record.debug) continue;
    const LedCardDebug& d = *record.debug;
    if (record.code == LedDiscoveryCode::BoardNotCatalogued || record.code == LedDiscoveryCode::ControllerNoAck) {
      // An uncatalogued board is worth a report if anything answered; a catalogued one only if an
      // expected address did. With a candidate at 0x49 and an answer at 0x50 alone, the catalogued
      // board is not reported.
      const bool worth_reporting =
          d.catalog_candidates.empty()
              ? !d.answering_addresses.empty()
              : std::any_of(d.answering_addresses.begin(), d.answering_addresses.end(),
                            [](const AnsweringAddress& a) { return a.expected_here; });
      if (worth_reporting) {
        file_report_once(record, "a device answered at a catalogued RGB address but no driver could identify it");
      }
    } else if (fallback) {
      // DeviceNodeUnavailable reaches neither branch, so it is logged but no error report is filed
      // for it.
      file_report_once(record, "RGB locate works on this card, but no catalog row names this board");
    }
  }
  return snapshot;
}

// Keys keep their insertion order. Missing ids and empty lists are left out, except i2cBuses,
// which is written even when empty.
nlohmann::ordered_json card_debug_to_json(const LedCardDebug& d) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (d.pci_vendor) j["pciVendor"] = *d.pci_vendor;
  if (d.pci_device) j["pciDevice"] = *d.pci_device;
  if (d.subsystem_vendor) j["subsystemVendor"] = *d.subsystem_vendor;
  if (d.subsystem_device) j["subsystemDevice"] = *d.subsystem_device;
  j["i2cBuses"] = d.i2c_buses;
  if (!d.unopenable_buses.empty()) {
    // The reference points into j, so no key may be added to j while the list is being filled:
    // ordered_json stores its members in a vector, and growing it can move them.
    auto& list = j["unopenableBuses"] = nlohmann::ordered_json::array();
    for (const UnopenableBus& u : d.unopenable_buses) list.push_back({{"i2cBus", u.adapter}, {"error", u.error}});
  }
  if (!d.answering_addresses.empty()) {
    auto& list = j["answeringAddresses"] = nlohmann::ordered_json::array();
    for (const AnsweringAddress& a : d.answering_addresses) {
      list.push_back({{"i2cBus", a.adapter}, {"address", address_text(a.address)}, {"expectedHere", a.expected_here}});
    }
  }
  if (!d.catalog_candidates.empty()) j["catalogCandidates"] = d.catalog_candidates;
  return j;
}

// Optional fields are omitted rather than written as null, so a card without a controller has no
// vendor, chip or restoreCapability key.
nlohmann::ordered_json card_diagnosis_to_json(const RgbCardDiagnosis& r) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["pciBdf"] = r.pci_address;
  j["code"] = led_discovery_code_json(r.code);
  j["detail"] = r.detail;
  if (r.i2c_bus) j["i2cBus"] = *r.i2c_bus;
  if (r.vendor) j["vendor"] = *r.vendor;
  if (r.chip) j["chip"] = *r.chip;
  if (r.restore_capability) j["restoreCapability"] = *r.restore_capability;
  if (!r.effects.empty()) {
    auto& list = j["effects"] = nlohmann::ordered_json::array();
    for (const RgbEffectInfo& e : r.effects) {
      nlohmann::ordered_json o = nlohmann::ordered_json::object();
      o["id"] = e.key;
      o["label"] = e.label;
      o["colorsMin"] = e.min_colors;
      o["colorsMax"] = e.max_colors;
      o["speed"] = e.takes_speed;
      o["brightness"] = e.takes_brightness;
      o["direction"] = e.takes_direction;
      list.push_back(std::move(o));
    }
  }
  if (r.matched_by) j["matchedBy"] = led_match_kind_name(*r.matched_by);
  if (r.identified_by) j["identifiedBy"] = led_evidence_name(*r.identified_by);
  if (r.validated_hw) j["validatedHw"] = *r.validated_hw;
  if (r.debug) j["debug"] = card_debug_to_json(*r.debug);
  return j;
}

// Gives one entry per GPU in the inventory, in inventory order; cards that have adapters but are
// not in the inventory do not appear. If the inventory cannot be read, the result is an empty
// array.
nlohmann::ordered_json led_gpu_diagnostics(const gpu::GpuBackend& gpus, const std::vector<RgbCardDiagnosis>& cards) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  auto inventory = gpus.gpu_inventory();
  if (!inventory) return out;
  for (const gpu::GpuInventoryEntry& e : *inventory) {
    nlohmann::ordered_json entry = nlohmann::ordered_json::object();
    // The records are keyed by the sysfs form of the address, so the NVML form has to be converted
    // before the two can be compared.
    const auto pci = gpu::sysfs_pci_address_from_nvml(e.pci_bus_id);
    if (!pci) {
      entry["gpuIndex"] = e.index;
      entry["code"] = led_discovery_code_json(LedDiscoveryCode::NoPciBusId);
      entry["detail"] = led_discovery_code_detail(LedDiscoveryCode::NoPciBusId);
      out.push_back(std::move(entry));
      continue;
    }
    const auto it = std::find_if(cards.begin(), cards.end(),
                                 [&](const RgbCardDiagnosis& c) { return c.pci_address == *pci; });
    // diagnose_rgb_cards makes a record for every card with an adapter, so a missing record means
    // that none was found.
    if (it == cards.end()) {
      entry["gpuIndex"] = e.index;
      entry["pciBdf"] = *pci;
      entry["code"] = led_discovery_code_json(LedDiscoveryCode::NoI2cAdapter);
      entry["detail"] = led_discovery_code_detail(LedDiscoveryCode::NoI2cAdapter);
    } else {
      entry = card_diagnosis_to_json(*it);
      // Must follow the assignment above, which replaces the whole object and would discard an
      // index set earlier.
      entry["gpuIndex"] = e.index;
    }
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace gpuz::rgb
