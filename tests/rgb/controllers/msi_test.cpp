// The MSI driver, both generations, against their register emulators; the second
// generation's pauses are recorded between the transfers instead of slept.
#include "rgb/controllers/msi.hpp"

#include "family_devices.hpp"
#include "support/gpu/fake_i2c.hpp"

#include <gtest/gtest.h>

#include <functional>

using namespace gpuz;
using namespace gpuz::rgb;
using gpuz::fake_i2c::Fault;
using gpuz::fake_i2c::RegisterDevice;
using gpuz::fake_i2c::World;
using gpuz::test::FakeI2cBus;
using gpuz::test::transfer_texts;
using gpuz::test::apply_checked;
using gpuz::test::kA;
using gpuz::test::kB;

namespace {

constexpr std::uint32_t kMsiBus = 2;
constexpr std::uint8_t kMsiAddr = 0x68;

// Merges two sources into one ordered log: the transfers the world records and the pauses the
// driver asks for. The pause callback holds a pointer to this rig, so a rig must stay where it was
// built and not be moved.
struct MsiRig {
  std::shared_ptr<World> world = std::make_shared<World>();
  RegisterDevice* chip;
  std::vector<std::string> log;  // transfers with "pause 20" where the driver paused
  // How many of the world's recorded transfers are already in the log. It relies on that record
  // only growing, so clearing the world's record here would make later transfers go missing.
  std::size_t seen = 0;
  std::unique_ptr<MsiController> controller;

  explicit MsiRig(bool second) {
    auto d = fake_i2c::make_family_device(second ? "MsiGpuV2" : "MsiGpu");
    chip = static_cast<RegisterDevice*>(d.get());
    world->add_adapter(kMsiBus).devices[kMsiAddr] = std::move(d);
    controller = std::make_unique<MsiController>(std::make_unique<FakeI2cBus>(world, kMsiBus), kMsiAddr, second,
                                                 [this](std::chrono::milliseconds d) {
                                                   // Transfers made since the last pause have to enter
                                                   // the log before this pause does, or the order would
                                                   // be lost.
                                                   catch_up();
                                                   log.push_back("pause " + std::to_string(d.count()));
                                                 });
  }
  void catch_up() {
    const auto t = transfer_texts(*world, kMsiBus);
    for (; seen < t.size(); ++seen) log.push_back(t[seen]);
  }
  // The last catch-up picks up writes with no pause after them, which for the first generation is
  // all of them.
  std::vector<std::string> events() {
    catch_up();
    return log;
  }
  // Catches up before clearing so that older transfers count as seen; otherwise the next events()
  // call would bring them back.
  void forget() {
    catch_up();
    log.clear();
  }
};

// Each write followed by the second generation's pause.
std::vector<std::string> paced(std::vector<std::string> writes) {
  std::vector<std::string> out;
  for (auto& w : writes) {
    out.push_back(std::move(w));
    out.push_back("pause 20");
  }
  return out;
}

struct MsiCase {
  std::string name;
  bool second;
  std::function<RgbResult<void>(RgbController&)> op;
  std::vector<std::string> events;
};

TEST(MsiController, OperationsSendExactlyTheseTransfers) {
  // The first generation opens with 26, the second with 2e and a 22 write of 1c; both write the
  // final mode to 22 last. V1 colour slots start at 30, 27 and 2a. One colour fills all three, and
  // with two the second fills slots 2 and 3. V1 brightness is written as given, while V2 turns 0,
  // 50 and 100 into 20, 60 and 100 (14, 3c and 64 in hex). Speed 24 gives 04 and 25 gives 02 in
  // V1; V2 gives 04 at 0, 02 at 50 and 01 from the tested 75 up.
  const std::vector<MsiCase> cases = {
      {"v1 static colour", false, [](auto& x) { return x.set_static_color(0x332211); },
       {"w2600", "w3011", "w3122", "w3233", "w3664", "w2213"}},
      {"v1 static with one colour fills all three slots", false,
       [](auto& x) { return apply_checked(x, {"static", {kA}, {}, 100}); },
       {"w2600", "w3011", "w3122", "w3233", "w2711", "w2822", "w2933", "w2a11", "w2b22", "w2c33", "w3664",
        "w2213"}},
      {"v1 rainbow writes no colour, speed 24 is slow", false,
       [](auto& x) { return apply_checked(x, {"rainbow", {}, 24, 50}); }, {"w2600", "w3632", "w3804", "w2208"}},
      {"v1 wave is mode 1F", false, [](auto& x) { return apply_checked(x, {"wave", {kA, kB}, 25, 0}); },
       {"w2600", "w3011", "w3122", "w3233", "w2744", "w2855", "w2966", "w2a44", "w2b55", "w2c66", "w3600",
        "w3802", "w221f"}},
      {"v1 off", false, [](auto& x) { return apply_checked(x, {"off"}); }, {"w2600", "w2201"}},
      {"v2 static colour", true, [](auto& x) { return x.set_static_color(0x332211); },
       paced({"w2e00", "w221c", "w3011", "w3122", "w3233", "w3664", "w2213"})},
      {"v2 brightness 0 is 20", true, [](auto& x) { return apply_checked(x, {"static", {kA}, {}, 0}); },
       paced({"w2e00", "w221c", "w3011", "w3122", "w3233", "w3614", "w2213"})},
      {"v2 wave to the left: style 3, colours as blue green red", true,
       [](auto& x) { return apply_checked(x, {"wave", {kA}, 75, 100, LedDirection::Left}); },
       paced({"w2e00", "w221c", "w4603", "w27332211", "w28332211", "w29332211", "w3664", "w3801", "w2208"})},
      {"v2 rainbow wave to the right: style 0", true,
       [](auto& x) { return apply_checked(x, {"rainbow-wave", {}, 100, 100, LedDirection::Right}); },
       paced({"w2e00", "w221c", "w4600", "w3664", "w3801", "w2208"})},
      {"v2 breathing: two 4-byte colours", true, [](auto& x) { return apply_checked(x, {"breathing", {kA, kB}, 0, 50}); },
       paced({"w2e00", "w221c", "w27332211", "w28665544", "w363c", "w3804", "w2204"})},
      {"v2 colour cycle: style 1", true, [](auto& x) { return apply_checked(x, {"color-cycle", {kA}, 50, 100}); },
       paced({"w2e00", "w221c", "w4601", "w27332211", "w28332211", "w29332211", "w3664", "w3802", "w2207"})},
      {"v2 magic: style 0, no colour", true, [](auto& x) { return apply_checked(x, {"magic", {}, 50, 100}); },
       paced({"w2e00", "w221c", "w4600", "w3664", "w3802", "w2207"})},
      {"v2 meteor writes slot 1", true, [](auto& x) { return apply_checked(x, {"meteor", {kA, kB}, 50, 100}); },
       paced({"w2e00", "w221c", "w3011", "w3122", "w3233", "w3664", "w3802", "w2216"})},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    MsiRig rig(tc.second);
    const auto r = tc.op(*rig.controller);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(rig.events(), tc.events);
  }
}

TEST(MsiController, KeysOutsideTheModeTableAreRefusedBeforeAnyWrite) {
  MsiRig v2(true);
  // The form and values fit each other, so the key alone causes the refusal. Rhythm is an effect
  // of the first generation only.
  const auto rhythm =
      v2.controller->apply_effect(ValidatedEffect{{"rhythm", {kA}, 50, 50}, EffectParameterForm::SpeedBrightness, 50, 50});
  ASSERT_FALSE(rhythm.ok());
  EXPECT_EQ(rhythm.error().message(), "unsupported: effect rhythm is not available on MSI GPU");
  const auto unknown =
      v2.controller->apply_effect(ValidatedEffect{{"sparkle", {}, {}, 50}, EffectParameterForm::Brightness, {}, 50});
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message(), "unsupported: effect sparkle is not available on MSI GPU");
  // Static is in the table, so this gets past the key and fails on the form, with a different
  // message.
  const auto form = v2.controller->apply_effect(ValidatedEffect{{"static", {kA}}, EffectParameterForm::None});
  ASSERT_FALSE(form.ok());
  EXPECT_EQ(form.error().message(), "unsupported: effect static has unexpected validated parameter form none");
  // No event at all means that neither a transfer nor a pause took place in the three refused
  // calls.
  EXPECT_TRUE(v2.events().empty());
  // The first generation knows rhythm.
  MsiRig v1(false);
  EXPECT_TRUE(apply_checked(*v1.controller, {"rhythm", {kA}, 50, 50}).ok());
}

TEST(MsiController, NoPauseAfterAFailedWriteAndNothingAfterIt) {
  MsiRig rig(true);
  // Lets the first two writes through and fails the third, the one to register 30. The driver must
  // then stop: no pause follows, registers 31 and 32 are not written, and the mode is not set.
  rig.world->add_fault(kMsiBus, Fault{kMsiAddr, 3, EIO});
  const auto r = rig.controller->set_static_color(0x332211);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "i2c error: I2C_RDWR ioctl failed: Input/output error");
  EXPECT_EQ(rig.events(), (std::vector<std::string>{"w2e00", "pause 20", "w221c", "pause 20", "w3011 !EIO"}));
}

TEST(MsiController, FirstGenerationSnapshotAndRestore) {
  MsiRig rig(false);
  const std::uint8_t slots[] = {0x30, 0x31, 0x32, 0x27, 0x28, 0x29, 0x2A, 0x2B, 0x2C};
  // Values A0 to A8 in slot order make each byte of the snapshot traceable to its register.
  for (std::uint8_t i = 0; i < 9; ++i) rig.chip->set_reg(slots[i], static_cast<std::uint8_t>(0xA0 + i));
  rig.chip->set_reg(0x22, 0x04);
  rig.chip->set_reg(0x36, 0x50);
  rig.chip->set_reg(0x38, 0x02);
  auto s = rig.controller->snapshot();
  ASSERT_TRUE(s.ok());
  // The layout is the marker 33, a 01 that says state was saved, registers 22, 36 and 38, and then
  // the nine colour bytes in the order of slots: 14 bytes in all.
  EXPECT_EQ(*s, (std::vector<std::uint8_t>{0x33, 0x01, 0x04, 0x50, 0x02, 0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6,
                                           0xA7, 0xA8}));
  ASSERT_TRUE(rig.controller->set_static_color(0xFFFFFF).ok());
  // Drops the snapshot reads and the static colour's writes so that only the restore is compared.
  rig.forget();
  ASSERT_TRUE(rig.controller->restore(*s).ok());
  // Restore goes in a different order from the snapshot: 26 first, then the colours, then 38 and
  // 36, and the mode in 22 last, as in the normal effects.
  EXPECT_EQ(rig.events(), (std::vector<std::string>{"w2600", "w30a0", "w31a1", "w32a2", "w27a3", "w28a4", "w29a5",
                                                    "w2aa6", "w2ba7", "w2ca8", "w3802", "w3650", "w2204"}));
}

TEST(MsiController, SecondGenerationRestoreTurnsOffAndOnlyTheExplicitRestoreIsUnpaced) {
  MsiRig rig(true);
  auto s = rig.controller->snapshot();
  ASSERT_TRUE(s.ok());
  // The 00 after the marker means that no state was saved, so restore has nothing to write back
  // and turns the lights off instead. The event list below also shows that taking this snapshot
  // caused no transfer.
  EXPECT_EQ(*s, (std::vector<std::uint8_t>{0x33, 0x00}));
  EXPECT_EQ(rig.controller->restore_capability(), "off");
  ASSERT_TRUE(rig.controller->restore(*s).ok());
  EXPECT_EQ(rig.events(), paced({"w2e00", "w221c", "w3000", "w3100", "w3200", "w3664", "w2213"}));
  // A full saved state is written without pauses.
  rig.forget();
  // Marker, saved flag, mode 13, brightness 64 and speed 01, followed by nine zero colour bytes,
  // which is the 14-byte layout of the first generation's snapshot.
  std::vector<std::uint8_t> full = {0x33, 0x01, 0x13, 0x64, 0x01};
  full.insert(full.end(), 9, 0x00);
  EXPECT_FALSE(rig.controller->restore(full).ok());  // the ITE9 has no slots 2 and 3 to write
  // Restore stops at the first failed write, so the remaining colours, speed, brightness and mode
  // are not sent. This path also leaves out the 221c write that the effects make after 2e00.
  EXPECT_EQ(rig.events(), (std::vector<std::string>{"w2e00", "w3000", "w3100", "w3200", "w2700 !ENXIO"}));
}

TEST(MsiIdentification, RegisterModeMustRead) {
  MsiRig rig(false);
  FakeI2cBus bus(rig.world, kMsiBus);
  EXPECT_TRUE(identify_msi(bus, kMsiAddr).ok());
  // The rig holds a device only at 0x68, so a read at 0x69 finds nothing to answer it and
  // identification must fail.
  EXPECT_FALSE(identify_msi(bus, 0x69).ok());
}

TEST(MsiController, DescribesBothGenerations) {
  MsiRig v1(false);
  MsiRig v2(true);
  EXPECT_EQ(v1.controller->chip_name(), "MSI-GPU (v1)");
  EXPECT_EQ(v2.controller->chip_name(), "MSI-ITE9 (v2)");
  EXPECT_EQ(v1.controller->effects().size(), 20u);
  EXPECT_EQ(v2.controller->effects().size(), 16u);
  // Checks the position as well as the key, so reordering the effect list would be noticed here.
  EXPECT_EQ(v2.controller->effects()[2].key, "rainbow-wave");
  EXPECT_TRUE(v2.controller->effects()[2].takes_direction);
}

}  // namespace
