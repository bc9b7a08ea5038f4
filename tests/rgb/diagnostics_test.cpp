// The card diagnosis over a temporary sysfs tree and the simulated I2C world: the
// verdict of every card, the per-GPU entries, the address sweep cache, the log
// lines and the error reports for unsupported boards.
#include "rgb/diagnostics.hpp"

#include "error/error_reports.hpp"
#include "rgb_rig.hpp"
#include "support/gpu/scripted_gpu_backend.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

using namespace gpuz::rgb;
using gpuz::ErrorReport;
using gpuz::ErrorReportKind;
using gpuz::error_report_queue;
using gpuz::test::FakePciFunction;
using gpuz::test::FakeSysfs;
using gpuz::test::RgbRig;
using Json = nlohmann::ordered_json;

namespace {

// Builds small sysfs trees with simulated i2c chips, runs build_led_report over them and checks
// the card diagnoses, the GPU entries led_gpu_diagnostics makes from them, the log lines and the
// error reports. Each run probes the cards for a controller; a card without one has its addresses
// swept, and the answers stay in the LedReportCache under its PCI address. The error report queue
// outlives a single test, so tests that check reports drain it first, and they use different
// subsystem ids because a board already reported is not reported again.
FakePciFunction gpu(std::string address, std::uint16_t sv, std::uint16_t sd, std::vector<std::uint32_t> buses,
                    std::uint16_t device = 0x2684) {
  return FakePciFunction{std::move(address), "", 0x10DE, device, sv, sd, std::move(buses)};
}

gpuz::gpu::GpuInventoryEntry entry(std::uint32_t index, std::optional<std::string> bus_id) {
  gpuz::gpu::GpuInventoryEntry e;
  e.index = index;
  e.name = "GPU";
  e.pci_bus_id = std::move(bus_id);
  return e;
}

// One card of every verdict; `base` keeps the subsystem devices (and so the
// report keys) of each test apart from the others'.
void node_with_every_verdict(RgbRig& rig, std::uint16_t base) {
  // The sixth card names its adapters as 14, 13 on purpose: the diagnosis is expected to list them
  // as 13, 14. The first card keeps a fixed subsystem device because its catalogue row must match,
  // and it files no report, so it needs no key of its own.
  rig.write_tree(FakeSysfs{{
      gpu("0000:01:00.0", 0x1043, 0x889C, {3}),                         // ENE board of a catalogue row
      gpu("0000:02:00.0", 0x1B4C, base + 1, {5}),                       // Galax chip, board unknown
      gpu("0000:03:00.0", 0x1B4C, base + 2, {7}),                       // something at 0x29 only
      gpu("0000:04:00.0", 0x1043, base + 3, {9}),                       // no ENE chip at the ENE address
      gpu("0000:05:00.0", 0x1462, base + 4, {11}, 0x2204),              // MSI board, answer at 0x2D only
      gpu("0000:06:00.0", 0x1B4C, base + 5, {14, 13}),                  // no device node opens
  }});
  rig.add_ene(3, 0x67);
  rig.add(5, 0x51, "GalaxV2");
  // An "answer" device acknowledges its address and reads as zeros. The sweep therefore sees it,
  // but no driver finds its signature there, which gives the verdicts for a card that answers
  // without being controllable.
  rig.add(7, 0x29, "answer");
  rig.add(9, 0x67, "answer");
  rig.add(11, 0x2D, "answer");
  rig.refuse_open(13);
  rig.refuse_open(14);
}

std::vector<ErrorReport> reports_of_kind(std::vector<ErrorReport> all) {
  std::vector<ErrorReport> out;
  for (auto& r : all) {
    // Other kinds of report may sit in the same queue; they are dropped so that the counts below
    // concern the RGB reports alone.
    if (r.kind == ErrorReportKind::HardwareRgb) out.push_back(std::move(r));
  }
  return out;
}

// Takes "effects" out of a record: checks its form and returns its size.
std::size_t take_effects(Json& record, const Json& first) {
  EXPECT_TRUE(record.contains("effects"));
  // An ASSERT cannot be used in a function that returns a value, so a missing key returns 0 here,
  // which then fails the caller's size check.
  if (!record.contains("effects")) return 0;
  // Copied before the erase, which destroys the original. With the long list gone, the rest of the
  // record can be compared with a literal.
  Json effects = record["effects"];
  record.erase("effects");
  EXPECT_EQ(effects.at(0), first);
  return effects.size();
}

TEST(LedDiagnostics, EveryVerdictAndTheEntryOfEveryGpu) {
  RgbRig rig;
  node_with_every_verdict(rig, 0x1000);
  gpuz::PoisonMutex<LedReportCache> cache;
  std::mutex hardware;
  // Discards what earlier tests left in the queue, since the reports are counted exactly at the
  // end.
  error_report_queue().take_all();
  gpuz::test::LogCapture logs;
  const LedDiscoverySnapshot snap = build_led_report(cache, hardware, rig.hardware());

  // Only the two cards with an identified controller appear here; the last number of each is its
  // i2c bus, 3 and 5 as in the tree.
  EXPECT_EQ(snap.controllable,
            (std::vector<ControllableCard>{{"0000:01:00.0", "asus-ene", "ENE-6K5xx", "exact", 4, 3},
                                           {"0000:02:00.0", "galax", "Galax/KFA2 v2", "exact", 1, 5}}));

  gpuz::test::ScriptedGpuBackend gpus;
  // Nine GPUs for six cards. The inventory writes the PCI domain with eight digits and the
  // diagnosis with four, so the join has to normalise the ids. Index 6 names a card that is not in
  // the tree, 7 has no bus id, and 8 repeats the first card, which must yield a second full entry.
  gpus.inventory = std::vector<gpuz::gpu::GpuInventoryEntry>{
      entry(0, "00000000:01:00.0"), entry(1, "00000000:02:00.0"), entry(2, "00000000:03:00.0"),
      entry(3, "00000000:04:00.0"), entry(4, "00000000:05:00.0"), entry(5, "00000000:06:00.0"),
      entry(6, "00000000:07:00.0"), entry(7, std::nullopt),       entry(8, "00000000:01:00.0")};
  Json got = led_gpu_diagnostics(gpus, snap.cards);
  // Stops the test if an entry is missing, because got[8] is read below.
  ASSERT_EQ(got.size(), 9u);
  const Json off = Json::parse(
      R"({"id":"off","label":"Off","colorsMin":0,"colorsMax":0,"speed":false,"brightness":false,"direction":false})");
  EXPECT_EQ(take_effects(got[0], off), 10u);
  EXPECT_EQ(take_effects(got[1], off), 5u);
  EXPECT_EQ(take_effects(got[8], off), 10u);

  // An ordered_json compares its keys in order, so the position of gpuIndex matters: it comes last
  // in an entry taken from a card diagnosis and first in one that has no diagnosis behind it. The
  // exact board match carries no debug block, while the slot fallback does, although both are
  // controllable. expectedHere is true for 0x67 on the ASUS card, where EneGpu@0x67 is a
  // candidate, and false for 0x2d on the MSI card, whose only candidate is 0x68.
  const Json want = Json::parse(R"([
{"pciBdf":"0000:01:00.0","code":"controllable","detail":"controllable RGB controller detected","i2cBus":3,
 "vendor":"asus-ene","chip":"ENE-6K5xx","restoreCapability":"exact","matchedBy":"exact_board",
 "identifiedBy":"signature","validatedHw":false,"gpuIndex":0},
{"pciBdf":"0000:02:00.0","code":"controllable","detail":"controllable RGB controller detected","i2cBus":5,
 "vendor":"galax","chip":"Galax/KFA2 v2","restoreCapability":"exact","matchedBy":"pci_slot_fallback",
 "identifiedBy":"signature","validatedHw":false,
 "debug":{"pciVendor":"0x10de","pciDevice":"0x2684","subsystemVendor":"0x1b4c","subsystemDevice":"0x1001",
          "i2cBuses":[5]},
 "gpuIndex":1},
{"pciBdf":"0000:03:00.0","code":"board_not_catalogued",
 "detail":"this board has no RGB catalog row, and no self-identifying controller answered on its i2c adapters",
 "debug":{"pciVendor":"0x10de","pciDevice":"0x2684","subsystemVendor":"0x1b4c","subsystemDevice":"0x1002",
          "i2cBuses":[7],"answeringAddresses":[{"i2cBus":7,"address":"0x29","expectedHere":false}]},
 "gpuIndex":2},
{"pciBdf":"0000:04:00.0","code":"controller_no_ack",
 "detail":"no RGB controller answered on any i2c adapter of this card",
 "debug":{"pciVendor":"0x10de","pciDevice":"0x2684","subsystemVendor":"0x1043","subsystemDevice":"0x1003",
          "i2cBuses":[9],"answeringAddresses":[{"i2cBus":9,"address":"0x67","expectedHere":true}],
          "catalogCandidates":["EneGpu@0x67","AuraGpuDirect@0x29","AuraGpuDirect@0x2a"]},
 "gpuIndex":3},
{"pciBdf":"0000:05:00.0","code":"controller_no_ack",
 "detail":"no RGB controller answered on any i2c adapter of this card",
 "debug":{"pciVendor":"0x10de","pciDevice":"0x2204","subsystemVendor":"0x1462","subsystemDevice":"0x1004",
          "i2cBuses":[11],"answeringAddresses":[{"i2cBus":11,"address":"0x2d","expectedHere":false}],
          "catalogCandidates":["MsiGpu@0x68"]},
 "gpuIndex":4},
{"pciBdf":"0000:06:00.0","code":"device_node_unavailable",
 "detail":"GPU i2c adapters exist but their device nodes are unavailable",
 "debug":{"pciVendor":"0x10de","pciDevice":"0x2684","subsystemVendor":"0x1b4c","subsystemDevice":"0x1005",
          "i2cBuses":[13,14],
          "unopenableBuses":[{"i2cBus":13,"error":"i2c error: open /dev/i2c-13: Permission denied"},
                             {"i2cBus":14,"error":"i2c error: open /dev/i2c-14: Permission denied"}]},
 "gpuIndex":5},
{"gpuIndex":6,"pciBdf":"0000:07:00.0","code":"no_i2c_adapter","detail":"no GPU-owned i2c adapter was found in sysfs"},
{"gpuIndex":7,"code":"no_pci_bus_id","detail":"GPU inventory has no usable PCI bus id"},
{"pciBdf":"0000:01:00.0","code":"controllable","detail":"controllable RGB controller detected","i2cBus":3,
 "vendor":"asus-ene","chip":"ENE-6K5xx","restoreCapability":"exact","matchedBy":"exact_board",
 "identifiedBy":"signature","validatedHw":false,"gpuIndex":8}
])");
  EXPECT_EQ(got, want) << got.dump(1);

  // The slot-fallback card warns; the unopenable one warns; the others without a
  // controller only leave a debug line.
  EXPECT_EQ(logs.count({"RGB controller found on this card's PCI slot but no catalog row names this board", "0000:02:00.0",
                        "Galax/KFA2 v2"}),
            1u);
  EXPECT_EQ(logs.count({"led: this card's i2c adapters cannot be opened", "0000:06:00.0"}), 1u);
  // The two are the ASUS card 04 and the MSI card 05, which share this verdict.
  EXPECT_EQ(logs.count({"led: no controllable RGB controller on this card", "ControllerNoAck"}), 2u);
  EXPECT_EQ(logs.count({"led: no controllable RGB controller on this card", "BoardNotCatalogued", "0000:03:00.0"}),
            1u);

  // Reports: the slot-fallback board, the uncatalogued board that answered, and the
  // board whose own controller address answered; not the MSI board whose only
  // answer was elsewhere, nor the unopenable one.
  const auto reports = reports_of_kind(error_report_queue().take_all());
  // The reports come in the order of the cards; the size is asserted because the elements are
  // indexed next.
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[0].message, "UnsupportedRgbCard(subsys=0x1b4c:0x1001 dev=0x10de:0x2684)");
  EXPECT_EQ(reports[0].detail, "RGB locate works on this card, but no catalog row names this board");
  EXPECT_EQ(reports[0].context->dump(),
            R"({"i2c_buses":"5","discovery_code":"controllable","matched_by":"pci_slot_fallback",)"
            R"("identified_by":"signature","driver":"galax / Galax/KFA2 v2","subsystem_vendor":"0x1b4c",)"
            R"("subsystem_device":"0x1001","pci_vendor":"0x10de","pci_device":"0x2684"})");
  EXPECT_EQ(reports[1].message, "UnsupportedRgbCard(subsys=0x1b4c:0x1002 dev=0x10de:0x2684)");
  EXPECT_EQ(reports[1].detail, "a device answered at a catalogued RGB address but no driver could identify it");
  EXPECT_EQ(reports[2].message, "UnsupportedRgbCard(subsys=0x1043:0x1003 dev=0x10de:0x2684)");
  // 9@0x67* is the answer that the JSON above gives as bus 9, address 0x67, expectedHere true.
  // Comparing the dumped text also fixes the order of the keys.
  EXPECT_EQ(reports[2].context->dump(),
            R"({"answering_addresses":"9@0x67*","catalog_candidates":"EneGpu@0x67, AuraGpuDirect@0x29, )"
            R"(AuraGpuDirect@0x2a","i2c_buses":"9","discovery_code":"controller_no_ack",)"
            R"("subsystem_vendor":"0x1043","subsystem_device":"0x1003","pci_vendor":"0x10de","pci_device":"0x2684"})");
  for (const auto& r : reports) EXPECT_TRUE(r.frames.empty());
}

TEST(LedDiagnostics, SweepsAddressesOnlyWhenTheCardChangedAndReportsOnce) {
  RgbRig rig;
  node_with_every_verdict(rig, 0x2000);
  gpuz::PoisonMutex<LedReportCache> cache;
  std::mutex hardware;
  error_report_queue().take_all();

  // 0x2D, 0x49 and 0x60 are no candidate of any card here: only the sweep reaches them.
  const auto first = build_led_report(cache, hardware, rig.hardware());
  for (std::uint32_t bus : {7u, 9u, 11u}) {
    for (std::uint8_t a : {0x2D, 0x49, 0x60}) EXPECT_EQ(rig.transfers_to(a, bus), 1u) << bus << " " << int(a);
  }
  EXPECT_EQ(rig.transfers_to(0x2D, 3) + rig.transfers_to(0x2D, 5), 0u);  // controllable cards are not swept
  EXPECT_EQ(reports_of_kind(error_report_queue().take_all()).size(), 3u);
  // Six cards less the two controllable ones: the card whose device nodes do not open has an entry
  // as well.
  EXPECT_EQ(cache.lock()->size(), 4u);

  // Without this the counts below would still include the sweep of the first run.
  rig.world->clear_record();
  const auto second = build_led_report(cache, hardware, rig.hardware());
  for (std::uint32_t bus : {7u, 9u, 11u}) EXPECT_EQ(rig.transfers_to(0x2D, bus), 0u) << bus;
  ASSERT_EQ(second.cards.size(), first.cards.size());
  // The second run rebuilds its diagnoses from cached answers, and they must not differ from the
  // swept ones in any field.
  for (std::size_t i = 0; i < first.cards.size(); ++i) {
    EXPECT_EQ(card_diagnosis_to_json(second.cards[i]), card_diagnosis_to_json(first.cards[i]));
  }
  // The queue was emptied after the first run, so what holds the reports back is the memory of the
  // keys already filed, not the copies in the queue.
  EXPECT_TRUE(reports_of_kind(error_report_queue().take_all()).empty());

  // New ids on the MSI board: swept again; the others keep their cache entries.
  rig.write_id("0000:05:00.0", "subsystem_device", 0x2104);
  rig.world->clear_record();
  build_led_report(cache, hardware, rig.hardware());
  EXPECT_EQ(rig.transfers_to(0x2D, 11), 1u);
  // The counts are unsigned, so a sum of zero means that neither bus was swept.
  EXPECT_EQ(rig.transfers_to(0x2D, 7) + rig.transfers_to(0x2D, 9), 0u);

  // A card that now answers drops out of the cache.
  rig.add_ene(9, 0x67);
  // The ids of this card did not change and its cache entry still matched, yet the new chip is
  // found: the cache spares only the sweep, never the probe for a controller.
  build_led_report(cache, hardware, rig.hardware());
  EXPECT_FALSE(cache.lock()->contains("0000:04:00.0"));
  EXPECT_TRUE(cache.lock()->contains("0000:03:00.0"));
}

TEST(LedDiagnostics, AReportTheQueueRefusedIsFiledByALaterRun) {
  RgbRig rig;
  rig.write_tree(FakeSysfs{{gpu("0000:03:00.0", 0x1B4C, 0x3002, {7})}});
  rig.add(7, 0x29, "answer");
  gpuz::PoisonMutex<LedReportCache> cache;
  std::mutex hardware;
  error_report_queue().take_all();
  const std::string message = "UnsupportedRgbCard(subsys=0x1b4c:0x3002 dev=0x10de:0x2684)";

  // The queue is busy for the whole first run: the report is lost and its key forgotten.
  error_report_queue().while_held([&] { build_led_report(cache, hardware, rig.hardware()); });
  EXPECT_TRUE(reports_of_kind(error_report_queue().take_all()).empty());

  // The card is unchanged since the first run, and the report still gets filed: a cached sweep
  // must not suppress a report that never reached the queue.
  build_led_report(cache, hardware, rig.hardware());
  auto reports = reports_of_kind(error_report_queue().take_all());
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].message, message);

  // Now that the queue has accepted the report, its key is kept and the board stays silent.
  build_led_report(cache, hardware, rig.hardware());
  EXPECT_TRUE(reports_of_kind(error_report_queue().take_all()).empty());
}

TEST(LedDiagnostics, APoisonedCacheIsEmptiedAndTheCardsSweptAgain) {
  RgbRig rig;
  rig.write_tree(FakeSysfs{{gpu("0000:03:00.0", 0x1B4C, 0x4002, {7})}});
  rig.add(7, 0x29, "answer");
  // An entry that matches the card exactly, but with answers it never gave: only a
  // sweep can replace them.
  const LedReportCacheEntry planted{{7}, {{7, 0x60, false}}, GpuPciIds{0x1B4C, 0x4002, 0x10DE, 0x2684},
                                    LedDiscoveryCode::BoardNotCatalogued};
  std::mutex hardware;
  const Json sweep = Json::parse(R"([{"i2cBus":7,"address":"0x29","expectedHere":false}])");
  const Json planted_json = Json::parse(R"([{"i2cBus":7,"address":"0x60","expectedHere":false}])");

  gpuz::PoisonMutex<LedReportCache> healthy;
  (*healthy.lock())["0000:03:00.0"] = planted;
  // The control case: with a healthy cache the planted entry is believed and 0x60 is shown,
  // although only 0x29 would answer. This proves that the entry matches, so a different result
  // below can come only from the poisoning.
  auto snap = build_led_report(healthy, hardware, rig.hardware());
  EXPECT_EQ(card_diagnosis_to_json(snap.cards.at(0))["debug"]["answeringAddresses"], planted_json);

  gpuz::PoisonMutex<LedReportCache> poisoned;
  try {
    auto guard = poisoned.lock();
    (*guard)["0000:03:00.0"] = planted;
    // The guard is still alive when the exception leaves the block, and releasing it during
    // unwinding is what marks the mutex as poisoned. Thrown after the guard's scope, the exception
    // would leave the cache healthy.
    throw std::runtime_error("diagnosis failed half-way");
  } catch (const std::runtime_error&) {
  }
  // The planted entry may come from a half-finished run, so the whole cache is emptied and the
  // sweep finds 0x29 again.
  snap = build_led_report(poisoned, hardware, rig.hardware());
  EXPECT_EQ(card_diagnosis_to_json(snap.cards.at(0))["debug"]["answeringAddresses"], sweep);
  EXPECT_FALSE(poisoned.lock().poisoned());
  // The run also cleared the poison and stored the fresh answer under the same key, so later runs
  // can use the cache again.
  EXPECT_EQ(poisoned.lock()->at("0000:03:00.0").answering, (std::vector<AnsweringAddress>{{7, 0x29, false}}));
}

TEST(LedDiagnostics, UnreadableIdsAreLeftOutAndReportedAsUnknown) {
  RgbRig rig;
  FakePciFunction card = gpu("0000:08:00.0", 0, 0, {7});
  // An empty optional stands for an id that cannot be read. The zeros passed to gpu() only fill
  // the parameters and are gone before the tree is written.
  card.subsystem_vendor.reset();
  card.subsystem_device.reset();
  card.device.reset();
  rig.write_tree(FakeSysfs{{card}});
  rig.add(7, 0x51, "answer");  // answers, but is no Galax chip
  gpuz::PoisonMutex<LedReportCache> cache;
  std::mutex hardware;
  error_report_queue().take_all();
  const auto snap = build_led_report(cache, hardware, rig.hardware());
  ASSERT_EQ(snap.cards.size(), 1u);
  // Unknown ids are missing from the JSON, not written as zero or null; in the report message
  // below each of them turns into a question mark.
  EXPECT_EQ(card_diagnosis_to_json(snap.cards[0])["debug"].dump(),
            R"({"pciVendor":"0x10de","i2cBuses":[7],)"
            R"("answeringAddresses":[{"i2cBus":7,"address":"0x51","expectedHere":false}]})");
  auto reports = reports_of_kind(error_report_queue().take_all());
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].message, "UnsupportedRgbCard(subsys=?:? dev=0x10de:?)");
}

TEST(LedDiagnostics, WaitsWhileTheHardwareLockIsHeld) {
  RgbRig rig;
  rig.write_tree(FakeSysfs{{gpu("0000:01:00.0", 0x1043, 0x889C, {3})}});
  rig.add_ene(3, 0x67);
  gpuz::PoisonMutex<LedReportCache> cache;
  std::mutex hardware;
  // Takes the lock before the thread starts, so the diagnosis cannot get ahead of the test.
  std::unique_lock held(hardware);
  std::atomic<bool> done{false};
  LedDiscoverySnapshot snap;
  std::thread t([&] {
    snap = build_led_report(cache, hardware, rig.hardware());
    done = true;
  });
  // Gives the thread time to reach the lock. A run that ignored the lock would finish or leave
  // transfers within this time; a thread that is slow to start cannot make the checks fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(done.load());
  EXPECT_TRUE(rig.world->record().empty());
  held.unlock();
  // snap is a plain object written by the thread, so it may be read only after the join; done is
  // atomic because it is read while the thread runs.
  t.join();
  EXPECT_EQ(snap.controllable.size(), 1u);
  EXPECT_FALSE(rig.world->record().empty());
}

TEST(LedDiagnostics, AFailedInventoryGivesNoEntries) {
  gpuz::test::ScriptedGpuBackend gpus;
  gpus.inventory = gpuz::gpu::GpuResult<std::vector<gpuz::gpu::GpuInventoryEntry>>(gpuz::Err(std::string("nvml down")));
  // A failed inventory becomes an empty array, so the caller gets a valid JSON value and no error
  // to handle.
  EXPECT_EQ(led_gpu_diagnostics(gpus, {}), Json::array());
}

TEST(LedDiagnostics, ProbeAddressesAreTheCatalogueOnesOutsideTheWritingFamilies) {
  // The list is ascending and without duplicates. 0x63, where the discovery tests place the
  // Gigabyte Fusion 2 chip, is absent: the sweep must not touch addresses of families whose probe
  // has to write.
  EXPECT_EQ(answering_probe_addresses(),
            (std::vector<std::uint8_t>{0x23, 0x29, 0x2A, 0x2D, 0x49, 0x51, 0x60, 0x67, 0x68}));
}

}  // namespace
