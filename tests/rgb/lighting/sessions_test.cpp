// Locate, clear, effects and batches over a temporary sysfs tree and the simulated
// I2C bus, with the durable effects in a temporary worker local state.
#include "rgb/lighting/sessions.hpp"

#include "modules/led/led_rig.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace gpuz;
using namespace gpuz::rgb::lighting;
using gpuz::test::kCard0;
using gpuz::test::kCard1;
using gpuz::test::LedRig;

namespace {

// Name and vendor are the same for all cards, so in the tests below identities differ by address
// and UUID alone.
LedGpuIdentity identity(const std::string& pci, std::optional<std::string> uuid) {
  return LedGpuIdentity{pci, "nvidia rtx 4090", "nvidia", std::move(uuid)};
}

LedEffectRequest static_red() { return LedEffectRequest{"static", {{0xff, 0, 0}}, {}, {}, {}}; }

// Passes on the rig's own state and hardware lock, so a test can inspect both once the session has
// returned.
LedBatchRequest batch_of(LedRig& r, std::vector<LedTarget> targets, LedEffectRequest request = static_red()) {
  return LedBatchRequest{std::move(targets), std::move(request), r.manifest_path, r.state, r.hardware_lock};
}

TEST(LedLocate, LightsTheCardAndTheClearBringsBackWhatWasThere) {
  LedRig r;
  // Register contents from before the locate; the clear at the end must reproduce exactly these.
  const auto before = r.registers(kCard0.adapter);
  auto located = start_locate(0, kCard0.pci, *r.hardware_lock, *r.state, r.hardware());
  ASSERT_TRUE(located.ok()) << located.error().display();
  // The chip text is taken from the answer itself, so the comparison checks that the field exists
  // but not what it says.
  const std::string chip((*located)["chip"].get<std::string>());
  Json expected = {{"ok", true},       {"gpuIndex", 0},     {"intent", "locate"},  {"vendor", "asus-ene"},
                   {"chip", chip},     {"zones", 4},        {"restoreCapability", "exact"},
                   {"restorePresetKnown", false},           {"color", "cccccc"},   {"brightness", 80},
                   {"animation", "static"}};
  EXPECT_EQ(*located, expected);
  EXPECT_NE(r.registers(kCard0.adapter), before);
  // Located again: only the colour again; the first snapshot stays.
  const auto lit = r.registers(kCard0.adapter);
  // A second snapshot taken now would record the locate colour as the state to go back to. The
  // comparison with the first registers after the clear would catch that.
  ASSERT_TRUE(start_locate(0, kCard0.pci, *r.hardware_lock, *r.state, r.hardware()).ok());
  EXPECT_EQ(r.registers(kCard0.adapter), lit);
  EXPECT_EQ(r.state->lock()->activeLocates.size(), 1u);

  auto cleared = clear_locate(*r.state, 0);
  ASSERT_TRUE(cleared.ok()) << cleared.error().display();
  // Compared as text, so the order of the fields counts as well.
  EXPECT_EQ(cleared->dump(), R"({"ok":true,"gpuIndex":0,"intent":"clear"})");
  EXPECT_EQ(r.registers(kCard0.adapter), before);
  EXPECT_TRUE(r.state->lock()->activeLocates.empty());

  // Nothing left to clear: answered without touching the bus.
  const auto transfers = r.rig.world->record().size();
  auto again = clear_locate(*r.state, 0);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->dump(), R"({"ok":true,"gpuIndex":0,"intent":"clear","note":"no active locate"})");
  EXPECT_EQ(r.rig.world->record().size(), transfers);
}

// The effect has to come before the locate: it fills lastEffects, and that makes
// restorePresetKnown true, where the test above, without an effect, gets false.
TEST(LedLocate, AfterAnEffectTheLocateKnowsItsRestorePreset) {
  LedRig r;
  auto applied = apply_gpu_effect(0, kCard0.pci, identity(kCard0.pci, "gpu-0"), static_red(), r.manifest_path,
                                  *r.hardware_lock, *r.state, r.hardware());
  ASSERT_TRUE(applied.ok()) << applied.error().display();

  auto located = start_locate(0, kCard0.pci, *r.hardware_lock, *r.state, r.hardware());
  ASSERT_TRUE(located.ok());
  EXPECT_TRUE((*located)["restorePresetKnown"].get<bool>());
  ASSERT_TRUE(clear_locate(*r.state, 0).ok());
  EXPECT_TRUE(r.state->lock()->activeLocates.empty());
  // Clearing removes the locate but keeps the recorded effect.
  EXPECT_EQ(r.state->lock()->lastEffects.at(0), static_red());
}

TEST(LedLocate, AnotherGpuIsOnlyLocatedOnceTheFirstIsRestored) {
  LedRig r;
  ASSERT_TRUE(start_locate(0, kCard0.pci, *r.hardware_lock, *r.state, r.hardware()).ok());
  const auto card1_before = r.registers(kCard1.adapter);
  // With its adapter gone, card 0 can no longer be restored. Locating card 1 has to restore card 0
  // first, so the second call fails before it touches card 1.
  r.unplug(kCard0.adapter);
  auto second = start_locate(1, kCard1.pci, *r.hardware_lock, *r.state, r.hardware());
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().kind(), ModuleError::Kind::Failed);
  // Tests for a prefix, because the rest of the text comes from the failed transfer.
  EXPECT_EQ(second.error().text().rfind("i2c error: ", 0), 0u) << second.error().text();
  {
    auto s = r.state->lock();
    // The failed restore keeps its entry, and with it the snapshot that a later clear needs.
    EXPECT_TRUE(s->activeLocates.contains(0));
    EXPECT_FALSE(s->activeLocates.contains(1));
  }
  EXPECT_EQ(r.registers(kCard1.adapter), card1_before);
  // Succeeds only if the error path gave the hardware lock back. The call takes the lock itself,
  // hence the unlock after it.
  EXPECT_TRUE(r.hardware_lock->try_lock());
  r.hardware_lock->unlock();
}

TEST(LedLocate, WithTheCardRestoredTheOtherLocateMovesOver) {
  LedRig r;
  const auto card0_before = r.registers(kCard0.adapter);
  ASSERT_TRUE(start_locate(0, kCard0.pci, *r.hardware_lock, *r.state, r.hardware()).ok());
  ASSERT_TRUE(start_locate(1, kCard1.pci, *r.hardware_lock, *r.state, r.hardware()).ok());
  // Moving the locate over first returns card 0 to its registers from before, so at most one card
  // stays lit.
  EXPECT_EQ(r.registers(kCard0.adapter), card0_before);
  auto s = r.state->lock();
  ASSERT_EQ(s->activeLocates.size(), 1u);
  EXPECT_TRUE(s->activeLocates.contains(1));
}

TEST(LedErrors, RgbErrorsMapToTheirModuleErrors) {
  // A missing controller becomes Unavailable and a bad colour BadPayload, each with its own prefix
  // in the displayed text. The I2C and unsupported errors become Failed, whose display is the RGB
  // message unchanged.
  const struct {
    rgb::RgbError error;
    ModuleError::Kind kind;
    std::string display;
  } cases[] = {
      {rgb::RgbError::no_controller("no controllable RGB controller for 0000:01:00.0: x"), ModuleError::Kind::Unavailable,
       "capability unavailable: no controllable RGB controller for 0000:01:00.0: x"},
      {rgb::RgbError::invalid_color("bad"), ModuleError::Kind::BadPayload, "bad payload: bad"},
      {rgb::RgbError::i2c("EIO"), ModuleError::Kind::Failed, rgb::RgbError::i2c("EIO").message()},
      {rgb::RgbError::unsupported("nope"), ModuleError::Kind::Failed, rgb::RgbError::unsupported("nope").message()},
  };
  for (const auto& c : cases) {
    ModuleError e = led_module_error(c.error);
    EXPECT_EQ(e.kind(), c.kind) << c.display;
    EXPECT_EQ(e.display(), c.display);
  }
}

TEST(LedEffect, ALocatedGpuRefusesEffectsAndNothingIsSaved) {
  LedRig r;
  ASSERT_TRUE(start_locate(0, kCard0.pci, *r.hardware_lock, *r.state, r.hardware()).ok());
  auto applied = apply_gpu_effect(0, kCard0.pci, identity(kCard0.pci, "gpu-0"), static_red(), r.manifest_path,
                                  *r.hardware_lock, *r.state, r.hardware());
  ASSERT_FALSE(applied.ok());
  EXPECT_EQ(applied.error().display(), "GPU 0 is being located; clear locate before applying an effect");
  // The refusal comes before both the save and the record in lastEffects, so a restart cannot
  // bring back an effect that was never shown.
  EXPECT_FALSE(std::filesystem::exists(r.state_path()));
  EXPECT_FALSE(r.state->lock()->lastEffects.contains(0));
}

TEST(LedEffect, AppliedAndSavedOrAppliedWithThePersistenceError) {
  LedRig r;
  auto applied = apply_gpu_effect(0, kCard0.pci, identity(kCard0.pci, "gpu-0"), static_red(), r.manifest_path,
                                  *r.hardware_lock, *r.state, r.hardware());
  ASSERT_TRUE(applied.ok());
  // The chip is again copied from the answer; the other fields are fixed.
  Json expected = {{"ok", true},           {"gpuIndex", 0},     {"intent", "effect"}, {"effect", "static"},
                   {"vendor", "asus-ene"},   {"chip", (*applied)["chip"]}, {"applied", true}, {"durable", true}};
  EXPECT_EQ(*applied, expected);
  EXPECT_EQ(r.saved().ledEffects.size(), 1u);

  // The state folder is a file now: the light stays, the answer says why it is not
  // durable.
  LedRig broken;
  // A plain file takes the place of the folder, so no state file can be created beneath it.
  // Changing permissions instead would not stop a test run as root.
  std::filesystem::remove_all(broken.state_dir.path);
  { std::ofstream(broken.state_dir.path) << "x"; }
  auto kept = apply_gpu_effect(1, kCard1.pci, identity(kCard1.pci, "gpu-1"), static_red(), broken.manifest_path,
                               *broken.hardware_lock, *broken.state, broken.hardware());
  // The call still succeeds, because the light did change. Callers have to look at durable to
  // learn that the effect will not survive a restart.
  ASSERT_TRUE(kept.ok());
  EXPECT_TRUE((*kept)["applied"].get<bool>());
  EXPECT_FALSE((*kept)["durable"].get<bool>());
  EXPECT_TRUE((*kept)["persistenceError"].is_string());
  EXPECT_TRUE(broken.state->lock()->lastEffects.contains(1));
  // The path is a plain file by now, so the test removes it itself.
  std::filesystem::remove(broken.state_dir.path);
}

TEST(LedBatch, NothingPreparedAnswersEveryElementAndSavesNothing) {
  LedRig r;
  // Neither address exists in the rig's sysfs tree, so both targets fail while being prepared and
  // no effect is written.
  auto out = run_led_session(batch_of(r, {{7, identity("0000:09:00.0", "gpu-7")}, {8, identity("0000:0a:00.0", {})}}),
                             r.hardware());
  ASSERT_TRUE(out.ok()) << out.error();
  // The batch as a whole reports durable because there was nothing to save and so no save failed.
  // The elements still say false, each for its own GPU.
  EXPECT_EQ((*out)["durable"], true);
  EXPECT_FALSE(out->contains("persistenceError"));
  ASSERT_EQ((*out)["results"].size(), 2u);
  for (const auto& e : (*out)["results"]) {
    EXPECT_EQ(e["ok"], false);
    EXPECT_EQ(e["applied"], false);
    EXPECT_EQ(e["durable"], false);
    EXPECT_NE(e["error"].get<std::string>().find("no GPU i2c bus found in sysfs"), std::string::npos);
  }
  EXPECT_EQ((*out)["results"][0]["gpuIndex"], 7);
  EXPECT_FALSE(std::filesystem::exists(r.state_path()));
}

TEST(LedBatch, ALocatedGpuFailsAloneAndTheOthersAreAppliedAndSavedOnce) {
  LedRig r;
  ASSERT_TRUE(start_locate(0, kCard0.pci, *r.hardware_lock, *r.state, r.hardware()).ok());
  auto out = run_led_session(
      batch_of(r, {{0, identity(kCard0.pci, "gpu-0")}, {1, identity(kCard1.pci, "gpu-1")}}), r.hardware());
  ASSERT_TRUE(out.ok()) << out.error();
  // The whole text is compared: results keep the order of the targets, and the outer ok stays true
  // although one GPU was refused.
  EXPECT_EQ(out->dump(),
            R"({"ok":true,"intent":"effect_batch","effect":"static","results":[)"
            R"({"gpuIndex":0,"ok":false,"error":"GPU 0 is being located; clear locate before applying an effect",)"
            R"("applied":false,"durable":false},)"
            R"({"gpuIndex":1,"ok":true,"applied":true,"durable":true}],"durable":true})");
  const auto saved = r.saved();
  ASSERT_EQ(saved.ledEffects.size(), 1u);
  EXPECT_EQ(saved.ledEffects[0]["gpuUuid"], "gpu-1");
  EXPECT_TRUE(r.state->lock()->lastEffects.contains(1));
}

TEST(LedBatch, PanickingThreadsBecomeTheirOwnErrors) {
  // Preparation of card 1 throws: its element says so and card 0 still gets the light.
  {
    LedRig r;
    auto hw = r.hardware();
    // The rig's own opener is copied before the member is replaced, and the new function holds
    // that copy. Calling through hw instead would make it call itself.
    auto open = hw.open_adapter;
    hw.open_adapter = [open](std::uint32_t n) -> rgb::RgbResult<rgb::I2cBusHandle> {
      if (n == kCard1.adapter) throw std::runtime_error("adapter exploded");
      return open(n);
    };
    auto out = run_led_session(batch_of(r, {{0, identity(kCard0.pci, "gpu-0")}, {1, identity(kCard1.pci, "gpu-1")}}),
                               hw);
    ASSERT_TRUE(out.ok());
    const auto& results = (*out)["results"];
    ASSERT_EQ(results.size(), 2u);
    // An exception in one preparation thread stays with its own target. The session still knows
    // which slot the thread served, so the element carries index 1 and a fixed text, not the text
    // of the exception.
    EXPECT_EQ(results[0]["ok"], true);
    EXPECT_EQ(results[1]["gpuIndex"], 1);
    EXPECT_EQ(results[1]["error"], "LED preparation task panicked");
  }
  // The effect write on card 0 throws: an element without index comes last.
  {
    LedRig r;
    // Throwing on any write at all would already break identification and test the preparation
    // once more. The filter lets register selection pass and strikes at the effect.
    r.on_write = [](std::uint32_t adapter, std::span<const std::uint8_t> bytes) {
      // Identification only selects and reads registers; the effect writes them
      // ([01 value] and [03 n bytes...]).
      if (adapter == kCard0.adapter && !bytes.empty() && (bytes[0] == 0x01 || bytes[0] == 0x03)) {
        throw std::runtime_error("write exploded");
      }
    };
    auto out = run_led_session(batch_of(r, {{0, identity(kCard0.pci, "gpu-0")}, {1, identity(kCard1.pci, "gpu-1")}}),
                               r.hardware());
    ASSERT_TRUE(out.ok());
    // A thread that dies during the effect phase leaves no index behind, so its element has null
    // and moves behind the others, although GPU 0 was the first target. Card 1 is unaffected and
    // is the one that gets saved.
    EXPECT_EQ((*out)["results"].dump(),
              R"([{"gpuIndex":1,"ok":true,"applied":true,"durable":true},)"
              R"({"gpuIndex":null,"ok":false,"error":"LED effect task panicked","applied":false,"durable":false}])");
    const auto saved = r.saved();
    ASSERT_EQ(saved.ledEffects.size(), 1u);
    EXPECT_EQ(saved.ledEffects[0]["gpuUuid"], "gpu-1");
  }
}

TEST(LedBatch, AGpuAndItsMigInstanceShareOneThreadAndKeepTheirSlots) {
  LedRig r;
  // Targets 0 and 2 sit on the same card and therefore on the same adapter. They must run one
  // after the other, since interleaved transfers would mix up register selection and data.
  auto out = run_led_session(batch_of(r, {{0, identity(kCard0.pci, "gpu-0")},
                                          {1, identity(kCard1.pci, "gpu-1")},
                                          {2, identity(kCard0.pci, "gpu-0")}}),
                             r.hardware());
  ASSERT_TRUE(out.ok());
  const auto& results = (*out)["results"];
  ASSERT_EQ(results.size(), 3u);
  // Sharing a thread must not reorder the answers: slot 2 still belongs to GPU 2, although its
  // work is done together with that of GPU 0.
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(results[i]["gpuIndex"], i);
    EXPECT_EQ(results[i]["ok"], true) << results[i].dump();
  }
  EXPECT_EQ(r.most_in_flight, 1) << "two transfers ran on one adapter at once";
  // GPU 0 and its MIG instance share one saved record; GPU 1 has the other.
  EXPECT_EQ(r.saved().ledEffects.size(), 2u);
}

TEST(LedBatch, AThreadThatCannotStartFailsTheBatchAndReleasesEverything) {
  // Refuses the first, second, third and fourth start in turn, each time on a fresh rig. The batch
  // must fail in all four runs, so two cards take at least four starts, spread over the
  // preparation and effect phases.
  for (int refused_call : {1, 2, 3, 4}) {
    LedRig r;
    int calls = 0;
    // Just the chosen call is refused; the others start real threads. The session therefore has to
    // deal with threads that are already running when a start fails.
    ThreadStarter starter = [&](std::function<void()> body) -> Result<JoinableThread, std::string> {
      if (++calls == refused_call) return Err{std::string("Resource temporarily unavailable")};
      return JoinableThread::start(std::move(body));
    };
    auto out = run_led_session(batch_of(r, {{0, identity(kCard0.pci, "gpu-0")}, {1, identity(kCard1.pci, "gpu-1")}}),
                               r.hardware(), starter);
    ASSERT_FALSE(out.ok()) << "refusing call " << refused_call;
    // The starter's text becomes the error of the whole batch instead of an element in the
    // results.
    EXPECT_EQ(out.error(), "Resource temporarily unavailable");
    EXPECT_TRUE(r.hardware_lock->try_lock());
    r.hardware_lock->unlock();
    // Holds for the late refusals too, when another thread may already have changed a card: a
    // failed batch saves nothing.
    EXPECT_FALSE(std::filesystem::exists(r.state_path()));
  }
}

TEST(LedUpsert, OneEntryPerGpuMatchedByUuidOrByAddressNameAndVendor) {
  LedRig r;
  const LedEffectRequest blue{"static", {{0, 0, 0xff}}, {}, {}, {}};
  ASSERT_TRUE(upsert_persisted_led_effects(r.manifest_path, {{identity(kCard0.pci, "gpu-0"), static_red()}}).ok());
  // The same UUID in upper case with a trailing blank replaces the entry instead of adding a
  // second one, so the colour turns from red to blue.
  ASSERT_TRUE(upsert_persisted_led_effects(r.manifest_path, {{identity(kCard0.pci, "GPU-0 "), blue}}).ok());
  auto saved = r.saved();
  ASSERT_EQ(saved.ledEffects.size(), 1u);
  EXPECT_EQ(saved.ledEffects[0]["colors"], Json::array({"0000ff"}));

  // Saved without UUID: found again by address, name and vendor.
  ASSERT_TRUE(upsert_persisted_led_effects(r.manifest_path, {{identity(kCard1.pci, {}), blue}}).ok());
  // The stored entry has no UUID to compare, so address, name and vendor decide. The update also
  // adds the UUID, and from then on that UUID identifies the entry.
  ASSERT_TRUE(upsert_persisted_led_effects(r.manifest_path, {{identity(kCard1.pci, "gpu-1"), static_red()}}).ok());
  saved = r.saved();
  ASSERT_EQ(saved.ledEffects.size(), 2u);
  EXPECT_EQ(saved.ledEffects[1]["gpuUuid"], "gpu-1");
  EXPECT_EQ(saved.ledEffects[1]["colors"], Json::array({"ff0000"}));

  // Two UUIDs that differ never match, whatever the address says.
  ASSERT_TRUE(upsert_persisted_led_effects(r.manifest_path, {{identity(kCard1.pci, "gpu-9"), blue}}).ok());
  // gpu-9 has the address, name and vendor of gpu-1 and still becomes a third entry, as after
  // swapping a card in the same slot.
  EXPECT_EQ(r.saved().ledEffects.size(), 3u);
}

TEST(LedUpsert, AnUnreadableEntryStaysAndATransientEffectWritesNothing) {
  LedRig r;
  WorkerLocalState st;
  // Just an address and no effect, so this element cannot be read as a saved effect.
  st.ledEffects.push_back(Json{{"pciBdf", kCard0.pci}});
  ASSERT_TRUE(save_worker_state(r.state_path(), st).ok());
  // The first pair is valid on its own, but the locate in the second refuses the whole call, so a
  // list is saved completely or not at all. The capital letter does not hide the transient effect.
  auto refused = upsert_persisted_led_effects(
      r.manifest_path, {{identity(kCard1.pci, "gpu-1"), static_red()},
                        {identity(kCard0.pci, "gpu-0"), LedEffectRequest{"Locate", {}, {}, {}, {}}}});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(r.saved().ledEffects.size(), 1u);
  ASSERT_TRUE(upsert_persisted_led_effects(r.manifest_path, {{identity(kCard0.pci, "gpu-0"), static_red()}}).ok());
  const auto saved = r.saved();
  ASSERT_EQ(saved.ledEffects.size(), 2u);
  // The unreadable entry keeps its place and content even though it shares its address with the
  // new one. It is neither matched nor dropped.
  EXPECT_EQ(saved.ledEffects[0], (Json{{"pciBdf", kCard0.pci}}));
}

TEST(LedUpsert, AnUnchangedFileIsOnlyWrittenToMakeItOwnerOnly) {
  LedRig r;
  const std::vector<std::pair<LedGpuIdentity, LedEffectRequest>> pairs = {{identity(kCard0.pci, "gpu-0"), static_red()}};
  ASSERT_TRUE(upsert_persisted_led_effects(r.manifest_path, pairs).ok());
  // A save that puts a new file in place changes the inode number, so an equal number shows that
  // the second call replaced nothing.
  struct stat first {};
  ASSERT_EQ(::stat(r.state_path().c_str(), &first), 0);
  ASSERT_TRUE(upsert_persisted_led_effects(r.manifest_path, pairs).ok());
  struct stat second {};
  ASSERT_EQ(::stat(r.state_path().c_str(), &second), 0);
  EXPECT_EQ(second.st_ino, first.st_ino) << "an unchanged owner-only file was written again";

  // The content stays the same and only the mode is wider than it should be, which must be reason
  // enough to write the file again.
  ASSERT_EQ(::chmod(r.state_path().c_str(), 0644), 0);
  ASSERT_TRUE(upsert_persisted_led_effects(r.manifest_path, pairs).ok());
  struct stat third {};
  ASSERT_EQ(::stat(r.state_path().c_str(), &third), 0);
  // The mask strips the file type bits and keeps the permission and special bits, so a leftover
  // setuid or sticky bit would fail the check too.
  EXPECT_EQ(third.st_mode & 07777, 0600u);
}

}  // namespace
