// Saved LED effects put back at start-up, the match of a saved GPU to the present
// ones, and the default preset for cards without a saved effect.
#include "rgb/lighting/durable.hpp"

#include "modules/led/led_rig.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

using namespace gpuz;
using namespace gpuz::rgb::lighting;
using gpuz::test::inventory_entry;
using gpuz::test::kCard0;
using gpuz::test::kCard1;
using gpuz::test::LedRig;
using gpuz::test::LogCapture;

namespace {

// The bus ids carry an eight-digit domain while saved entries use the short form (0000:01:00.0),
// so a match by address has to bring both to one spelling first.
std::vector<gpu::GpuInventoryEntry> two_gpus() {
  return {inventory_entry(0, "00000000:01:00.0", "GPU-aaa"), inventory_entry(1, "00000000:02:00.0", "GPU-bbb")};
}

// Builds one element of the state file's effect list as raw JSON, so a test can also store entries
// that reading or replaying must refuse. Name and vendor are fixed to values that fit the
// inventory, which leaves UUID, address and effect to decide the outcome.
Json saved_effect(std::optional<std::string> uuid, std::string pci, std::string effect, std::vector<std::string> colors,
                  std::optional<int> speed = {}) {
  Json e = Json::object();
  // Without a UUID the key is left out altogether instead of being written as null; speed below is
  // handled the same way.
  if (uuid) e["gpuUuid"] = *uuid;
  e["pciBdf"] = std::move(pci);
  e["gpuName"] = "nvidia rtx 4090";
  e["vendor"] = "nvidia";
  e["effect"] = std::move(effect);
  e["colors"] = colors;
  if (speed) e["speed"] = *speed;
  return e;
}

// Replaces the whole saved state. A failed ASSERT leaves just this helper, so the calling test
// would carry on with the state it had before.
void write_state(const LedRig& r, std::vector<Json> effects) {
  WorkerLocalState st;
  st.ledEffects = std::move(effects);
  ASSERT_TRUE(save_worker_state(r.state_path(), st).ok());
}

TEST(MatchSavedEffect, ByUuidAloneElseByAddressNameAndVendor) {
  auto inventory = two_gpus();
  // The bus id of this third card cannot be parsed. It sits in the list for all the cases below
  // and must not disturb the matches of the other two cards.
  inventory.push_back(inventory_entry(2, "bad", "GPU-ccc"));
  // Each identity is validated before it is matched, as a loaded entry would be, so the tolerance
  // for case and blanks shown here belongs to the two steps together.
  const auto validated = [](LedGpuIdentity id) { return validate_led_identity(id).value(); };

  // Name "x" and vendor "y" fit no card, so a hit can come from the UUID alone. The padded
  // upper-case text still finds GPU-bbb.
  auto upper = match_saved_effect(validated({kCard1.pci, "x", "y", "  GPU-BBB "}), inventory);
  ASSERT_TRUE(upper.ok()) << upper.error();
  EXPECT_EQ(upper->gpu_index, 1u);
  EXPECT_EQ(upper->pci_address, kCard1.pci);

  // The UUID decides: the saved address of another card does not matter...
  auto moved = match_saved_effect(validated({kCard0.pci, "x", "y", "gpu-bbb"}), inventory);
  ASSERT_TRUE(moved.ok());
  EXPECT_EQ(moved->gpu_index, 1u);
  // ...and a UUID nobody has is not matched by address, name and vendor.
  auto gone = match_saved_effect(validated({kCard0.pci, "nvidia rtx 4090", "nvidia", "gpu-zzz"}), inventory);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error(), "saved GPU identity is not present (uuid=Some(\"gpu-zzz\"), pciBdf=0000:01:00.0)");

  // With no UUID, address, name and vendor must all agree, ignoring case. The next case keeps
  // address and vendor, changes the name and finds nothing.
  auto by_address = match_saved_effect(validated({kCard0.pci, "NVIDIA RTX 4090", "NVIDIA", {}}), inventory);
  ASSERT_TRUE(by_address.ok());
  EXPECT_EQ(by_address->gpu_index, 0u);
  auto other_name = match_saved_effect(validated({kCard0.pci, "nvidia a100", "nvidia", {}}), inventory);
  ASSERT_FALSE(other_name.ok());
  EXPECT_EQ(other_name.error(), "saved GPU identity is not present (uuid=None, pciBdf=0000:01:00.0)");

  // The UUID finds GPU 2 first and its address is needed afterwards, so the error names that
  // card's bus id instead of saying the GPU is absent. The saved address is not used as a
  // substitute.
  auto unusable = match_saved_effect(validated({kCard0.pci, "x", "y", "gpu-ccc"}), inventory);
  ASSERT_FALSE(unusable.ok());
  EXPECT_EQ(unusable.error(), "GPU 2 has no usable PCI bus id");
}

TEST(DefaultPreset, TheFirstPresetTheControllerOffers) {
  using rgb::RgbEffectInfo;
  // After the id and name come the smallest and largest colour counts, then three flags. In the
  // expected requests the first flag brings the value 50, the second 100 and the third a
  // direction; a flag that is off leaves its field empty.
  const RgbEffectInfo rainbow{"rainbow", "Rainbow", 0, 0, true, false, true};
  const RgbEffectInfo rainbow_colours{"rainbow", "Rainbow", 2, 4, false, true, false};
  const RgbEffectInfo static0{"static", "Static", 0, 0, false, false, false};
  const RgbEffectInfo static1{"static", "Static", 1, 1, false, true, false};
  const RgbEffectInfo direct2{"direct", "Direct", 2, 3, false, false, false};
  const RgbEffectInfo direct0{"direct", "Direct", 0, 3, false, false, false};
  const RgbEffectInfo breathing{"breathing", "Breathing", 1, 1, true, false, false};
  const Rgb blue{0x00, 0x50, 0xff};
  // The colour list is filled with blue up to the minimum: a minimum of 2 gives two, and direct
  // with 0 to 3 still gets one. Rainbow wins although static is listed before it, so the
  // controller's order does not decide.
  const struct {
    const char* what;
    std::vector<RgbEffectInfo> effects;
    std::optional<LedEffectRequest> want;
  } cases[] = {
      {"rainbow first, whatever else", {static1, rainbow},
       LedEffectRequest{"rainbow", {}, 50, {}, LedDirection::Right}},
      {"rainbow with colours", {rainbow_colours}, LedEffectRequest{"rainbow", {blue, blue}, {}, 100, {}}},
      {"static without colours does not count", {static0, direct2},
       LedEffectRequest{"direct", {blue, blue}, {}, {}, {}}},
      {"direct with no minimum gets one colour", {static0, direct0}, LedEffectRequest{"direct", {blue}, {}, {}, {}}},
      {"static", {breathing, static1}, LedEffectRequest{"static", {blue}, {}, 100, {}}},
      {"none of the three", {breathing, static0}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(default_preset_request(c.effects), c.want) << c.what;
}

TEST(DurableReplay, PutsBackSavedEffectsInFileOrderAndSkipsTheBadOnes) {
  LedRig r;
  // Entry 0 is refused on reading because locate is not a lasting effect. Entries 1 and 2 both
  // reach GPU 1, the first despite its foreign address. Entry 3 has a UUID nobody owns, and entry
  // 4 finds GPU 0 but names an unknown effect. That makes two replayed out of five.
  write_state(r, {
                     saved_effect("gpu-aaa", kCard0.pci, "LOCATE", {}),
                     saved_effect(" GPU-BBB ", "0000:7f:00.0", "static", {"0000ff"}),
                     saved_effect("gpu-bbb", kCard1.pci, "static", {"ff0000"}),
                     saved_effect("gpu-gone", kCard0.pci, "static", {"00ff00"}),
                     saved_effect("gpu-aaa", kCard0.pci, "no-such-effect", {}),
                 });
  LogCapture logs;
  auto replayed = replay_durable_led_effects(two_gpus(), r.registry(), r.manifest_path, r.hardware());
  ASSERT_TRUE(replayed.ok()) << replayed.error();
  EXPECT_EQ(*replayed, 2u);
  EXPECT_EQ(logs.count({"ignoring invalid durable LED state entry", "LED state entry 0:"}), 1u) << logs.text();
  EXPECT_EQ(logs.count({"could not replay durable LED effect", "gpu-gone"}), 1u);
  EXPECT_EQ(logs.count({"could not replay durable LED effect", "no-such-effect"}), 1u);
  // Both effects of GPU 1 went on in file order: the later one stays.
  EXPECT_EQ(r.state->lock()->lastEffects.at(1), (LedEffectRequest{"static", {{0xff, 0, 0}}, {}, {}, {}}));
  // All three entries carrying GPU 0's address failed, so no effect may be recorded for it.
  EXPECT_FALSE(r.state->lock()->lastEffects.contains(0));
}

TEST(DefaultPreset, CardsWithoutASavedEffectGetItOnceAndItIsSaved) {
  LedRig r;
  // GPU 1 has a saved effect: no preset for it, even though it was not put back.
  write_state(r, {saved_effect("gpu-bbb", kCard1.pci, "static", {"ff0000"})});
  const auto card1 = r.registers(kCard1.adapter);
  LogCapture logs;
  // An empty option puts no limit on the cards; a list of indices, as in the next test, restricts
  // the preset to those GPUs.
  apply_default_led_preset(*r.state, *r.hardware_lock, two_gpus(), std::nullopt, r.manifest_path, r.hardware());
  const LedEffectRequest preset{"rainbow", {}, 50, {}, LedDirection::Right};
  EXPECT_EQ(r.state->lock()->lastEffects.at(0), preset);
  EXPECT_FALSE(r.state->lock()->lastEffects.contains(1));
  EXPECT_EQ(r.registers(kCard1.adapter), card1);
  EXPECT_EQ(logs.count({"default LED preset applied to cards without one", "count=1"}), 1u) << logs.text();
  const auto saved = r.saved();
  ASSERT_EQ(saved.ledEffects.size(), 2u);
  // The entry that was already saved keeps position 0 and the preset is appended after it.
  EXPECT_EQ(saved.ledEffects[1]["effect"], "rainbow");
  EXPECT_EQ(saved.ledEffects[1]["gpuUuid"], "gpu-aaa");

  // A second run finds both saved: nothing changes, nothing is logged.
  LogCapture quiet;
  // Emptied so that a second application would show up as a new entry. It also proves that the
  // saved file, not this map, is what holds the preset back.
  r.state->lock()->lastEffects.clear();
  apply_default_led_preset(*r.state, *r.hardware_lock, two_gpus(), std::nullopt, r.manifest_path, r.hardware());
  EXPECT_TRUE(r.state->lock()->lastEffects.empty());
  EXPECT_EQ(quiet.count({"default LED preset"}), 0u);
}

TEST(DefaultPreset, LocatedCardsAndThoseOutsideTheListAreLeftAlone) {
  LedRig r;
  ASSERT_TRUE(start_locate(0, kCard0.pci, *r.hardware_lock, *r.state, r.hardware()).ok());
  // GPU 0 is on the list but being located, and GPU 1 is free but not listed, so neither qualifies
  // and no state file is created.
  apply_default_led_preset(*r.state, *r.hardware_lock, two_gpus(), std::vector<std::uint32_t>{0}, r.manifest_path,
                           r.hardware());
  EXPECT_TRUE(r.state->lock()->lastEffects.empty());
  EXPECT_FALSE(std::filesystem::exists(r.state_path()));

  LedDiscoverySnapshot snapshot;
  // The snapshot names card 1 alone, and the refresh takes its list of allowed GPUs from it. GPU 0
  // is therefore out twice: it is missing here and still located.
  snapshot.controllable = {rgb::ControllableCard{kCard1.pci, "asus-ene", "x", "exact", 4, kCard1.adapter}};
  refresh_default_preset(*r.state, *r.hardware_lock, two_gpus(), snapshot, r.manifest_path, r.hardware());
  EXPECT_TRUE(r.state->lock()->lastEffects.contains(1));
  EXPECT_FALSE(r.state->lock()->lastEffects.contains(0));
  EXPECT_EQ(r.saved().ledEffects.size(), 1u);
}

TEST(DurableReplay, AnEmptyStateReplaysNothing) {
  LedRig r;
  // A fresh rig has no state file yet, which counts as zero effects and not as an error.
  auto replayed = replay_durable_led_effects(two_gpus(), r.registry(), r.manifest_path, r.hardware());
  ASSERT_TRUE(replayed.ok());
  EXPECT_EQ(*replayed, 0u);
  write_state(r, {Json("not an object")});
  auto broken = read_durable_led_effects(r.manifest_path);
  // A broken element does not fail the read; it is reported in a list of its own, so one bad entry
  // cannot cost the others.
  ASSERT_TRUE(broken.ok());
  ASSERT_EQ(broken->entry_errors.size(), 1u);
  // Searching backwards from position 0 tests for a prefix. The reason after the colon is left
  // open.
  EXPECT_EQ(broken->entry_errors[0].rfind("LED state entry 0: ", 0), 0u);
}

}  // namespace
