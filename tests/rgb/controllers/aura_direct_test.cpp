// The Aura direct-register driver against the emulated chip.
#include "rgb/controllers/aura_direct.hpp"

#include "support/gpu/fake_i2c.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>

using namespace gpuz;
using namespace gpuz::rgb;
using gpuz::fake_i2c::AuraGpuDirectDevice;
using gpuz::fake_i2c::Fault;
using gpuz::fake_i2c::World;
using gpuz::test::FakeI2cBus;
using gpuz::test::transfer_texts;

namespace {

constexpr std::uint32_t kAuraDirectBus = 2;
// One of the two addresses at which the catalogue lists this family; the other is 0x29.
constexpr std::uint8_t kAuraDirectAddr = 0x2A;

// Members are initialised in the order they are declared, so world must stay ahead of chip, whose
// initialiser adds the device to it. The chip pointer owns nothing and is good only while the
// world keeps the device.
struct AuraDirectRig {
  std::shared_ptr<World> world = std::make_shared<World>();
  AuraGpuDirectDevice* chip = &world->add_device<AuraGpuDirectDevice>(kAuraDirectBus, kAuraDirectAddr);

  // Each call makes a new bus on the same world, so register values and the transfer record
  // outlast any one controller.
  AuraDirectController controller() { return AuraDirectController(std::make_unique<FakeI2cBus>(world, kAuraDirectBus), kAuraDirectAddr); }
  // In these texts "w04ff" writes ff to register 04, "w04 r10" selects register 04 and reads 10
  // back, and a trailing "!ENXIO" marks a transfer that failed.
  std::vector<std::string> transfers() const { return transfer_texts(*world, kAuraDirectBus); }
};

// Sends the request through the real check against the controller's own effect list. No speed,
// brightness or direction is given, so the result has the bare form that the driver expects.
ValidatedEffect validated(const RgbController& c, std::string key, std::vector<Rgb> colors = {}) {
  auto v = check_effect_colors(LedEffectRequest{std::move(key), std::move(colors), {}, {}, {}}, c.effects());
  EXPECT_TRUE(v.ok()) << v.error().message();
  return *v;
}

// The transfers must match in full and in order; the registers are a selection, and an empty map
// checks none.
struct AuraDirectCase {
  std::string name;
  std::function<RgbResult<void>(AuraDirectController&)> op;
  std::vector<std::string> transfers;
  std::map<std::uint8_t, std::uint8_t> registers;
};

// Colour effects write red, green and blue to 0x04, 0x05 and 0x06 and the mode to 0x07 last, so
// the new mode starts with its colour in place. "direct" and "static" share mode 1, and "off" is
// that same mode with black. The packed colour 0xCCCCCC is equal in all channels, so the static
// case with 11, 22, 33 is the one that proves the channel order.
TEST(AuraDirectController, OperationsSendExactlyTheseTransfers) {
  const std::vector<AuraDirectCase> cases = {
      {"breathing ff8000",
       [](AuraDirectController& c) { return c.apply_effect(validated(c, "breathing", {{0xFF, 0x80, 0x00}})); },
       {"w04ff", "w0580", "w0600", "w0702"},
       {{0x04, 0xFF}, {0x05, 0x80}, {0x06, 0x00}, {0x07, 2}}},
      {"locate colour",
       [](AuraDirectController& c) { return c.set_static_color(0xCCCCCC); },
       {"w04cc", "w05cc", "w06cc", "w0701"},
       {{0x04, 0xCC}, {0x07, 1}}},
      {"static keeps red green blue order",
       [](AuraDirectController& c) { return c.apply_effect(validated(c, "static", {{0x11, 0x22, 0x33}})); },
       {"w0411", "w0522", "w0633", "w0701"},
       {{0x04, 0x11}, {0x05, 0x22}, {0x06, 0x33}}},
      {"flashing", [](AuraDirectController& c) { return c.apply_effect(validated(c, "flashing", {{1, 2, 3}})); },
       {"w0401", "w0502", "w0603", "w0703"}, {{0x07, 3}}},
      {"direct", [](AuraDirectController& c) { return c.apply_effect(validated(c, "direct", {{1, 2, 3}})); },
       {"w0401", "w0502", "w0603", "w0701"}, {{0x07, 1}}},
      {"spectrum cycle leaves the colour registers untouched",
       [](AuraDirectController& c) { return c.apply_effect(validated(c, "spectrum-cycle")); },
       {"w0704"},
       {{0x04, 0x12}, {0x05, 0x34}, {0x06, 0x56}, {0x07, 4}}},
      {"off is black and static", [](AuraDirectController& c) { return c.apply_effect(validated(c, "off")); },
       {"w0400", "w0500", "w0600", "w0701"}, {{0x04, 0}, {0x05, 0}, {0x06, 0}, {0x07, 1}}},
      {"turn off", [](AuraDirectController& c) { return c.turn_off(); }, {"w0400", "w0500", "w0600", "w0701"}, {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    AuraDirectRig rig;
    // Distinct non-zero values make both outcomes visible: "off" has to replace them with zeros,
    // and "spectrum-cycle" has to leave 12, 34, 56 as they are.
    rig.chip->set_reg(0x04, 0x12);
    rig.chip->set_reg(0x05, 0x34);
    rig.chip->set_reg(0x06, 0x56);
    auto c = rig.controller();
    const auto r = tc.op(c);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(rig.transfers(), tc.transfers);
    for (const auto& [reg, value] : tc.registers) EXPECT_EQ(rig.chip->reg(reg), value) << int(reg);
  }
}

// The effects are built by hand to get past check_effect_colors, which would refuse a speed for
// this driver's "breathing". The driver must therefore check the form itself, before the first
// transfer.
TEST(AuraDirectController, EveryEffectRequiresTheBareForm) {
  AuraDirectRig rig;
  auto c = rig.controller();
  const auto r = c.apply_effect(
      ValidatedEffect{LedEffectRequest{"breathing", {{1, 2, 3}}, 50, {}, {}}, EffectParameterForm::Speed, 50, {}, {}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "unsupported: effect breathing has unexpected validated parameter form speed");
  // The form is the right one here and the key is the problem, yet the error is the same
  // unexpected-form text, now ending in "none".
  const auto unknown = c.apply_effect(ValidatedEffect{LedEffectRequest{"rainbow", {}, {}, {}, {}}});
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message(), "unsupported: effect rainbow has unexpected validated parameter form none");
  EXPECT_TRUE(rig.transfers().empty());
}

TEST(AuraDirectController, SnapshotAndRestoreRoundTrip) {
  AuraDirectRig rig;
  rig.chip->set_reg(0x04, 0x10);
  rig.chip->set_reg(0x05, 0x20);
  rig.chip->set_reg(0x06, 0x30);
  rig.chip->set_reg(0x07, 2);
  auto c = rig.controller();
  auto s = c.snapshot();
  ASSERT_TRUE(s.ok()) << s.error().message();
  // The tag 0xA0, then registers 0x04 to 0x07: three colour bytes and the mode.
  EXPECT_EQ(*s, (std::vector<std::uint8_t>{0xA0, 0x10, 0x20, 0x30, 2}));
  EXPECT_EQ(rig.transfers(), (std::vector<std::string>{"w04 r10", "w05 r20", "w06 r30", "w07 r02"}));

  // Changes all four registers, so that the restore has something to undo.
  ASSERT_TRUE(c.set_static_color(0xCCCCCC).ok());
  // Drops the transfers of the snapshot and the static colour, leaving the record with those of
  // the restore.
  rig.world->clear_record();
  ASSERT_TRUE(c.restore(*s).ok());
  // The restore writes in the same order as an effect does, colours first and mode last.
  EXPECT_EQ(rig.transfers(), (std::vector<std::string>{"w0410", "w0520", "w0630", "w0702"}));
  EXPECT_EQ(rig.chip->reg(0x04), 0x10);
  EXPECT_EQ(rig.chip->reg(0x07), 2);
}

// The tag is checked before the length: the empty snapshot gets the foreign-controller text, while
// four bytes with the right tag are one short of the five needed. Both checks come before any
// write, so a bad snapshot cannot leave the chip half restored.
TEST(AuraDirectController, MalformedSnapshotsAreRefusedBeforeAnyTransfer) {
  const std::vector<std::pair<std::vector<std::uint8_t>, std::string>> cases = {
      {{0xA0, 1, 2, 3}, "unsupported: Aura snapshot too short"},
      {{0xE0, 1, 2, 3, 4}, "unsupported: restore called with a snapshot from a different controller"},
      {{}, "unsupported: restore called with a snapshot from a different controller"},
  };
  for (const auto& [snapshot, text] : cases) {
    AuraDirectRig rig;
    auto c = rig.controller();
    const auto r = c.restore(snapshot);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), text);
    EXPECT_TRUE(rig.transfers().empty());
  }
}

TEST(AuraDirectController, AFailedTransferEndsTheSequence) {
  AuraDirectRig rig;
  // The second transfer to the chip fails, which is the write of green.
  rig.world->add_fault(kAuraDirectBus, Fault{kAuraDirectAddr, 2, ENXIO});
  auto c = rig.controller();
  const auto r = c.set_static_color(0x0000FF);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "i2c error: I2C_RDWR ioctl failed: No such device or address");
  // Blue and mode are not sent after the failure. Nothing is rolled back either: red keeps its new
  // value, so a caller that wants the old state must restore a snapshot.
  EXPECT_EQ(rig.transfers(), (std::vector<std::string>{"w04ff", "w0500 !ENXIO"}));
  EXPECT_EQ(rig.chip->reg(0x04), 0xFF);
}

// Register 0x20 supplies the high byte and 0x21 the low byte, so 0x15 and 0x89 make 0x1589, and
// the same bytes swapped read as 0x8915. A wrong value is reported as unsupported and a silent
// address as an i2c error, which lets a caller tell another chip from no chip. The first row has
// no tweak and relies on the emulated chip's initial values.
TEST(AuraIdentification, AcceptsOnlyTheMagicValue) {
  const std::vector<std::tuple<std::string, std::function<void(AuraDirectRig&)>, std::string>> cases = {
      {"0x15 then 0x89", nullptr, ""},
      {"low byte differs", [](AuraDirectRig& r) { r.chip->set_reg(0x21, 0x88); },
       "unsupported: Aura identification reads 0x1588, expected 0x1589"},
      {"bytes swapped", [](AuraDirectRig& r) { r.chip->set_reg(0x20, 0x89); r.chip->set_reg(0x21, 0x15); },
       "unsupported: Aura identification reads 0x8915, expected 0x1589"},
      {"nothing at the address", [](AuraDirectRig& r) { r.world->adapter(kAuraDirectBus)->devices.clear(); },
       "i2c error: I2C_RDWR ioctl failed: No such device or address"},
  };
  for (const auto& [name, tweak, error] : cases) {
    SCOPED_TRACE(name);
    AuraDirectRig rig;
    if (tweak) tweak(rig);
    // Identification works on a bare bus because it comes before there is a controller to ask.
    FakeI2cBus bus(rig.world, kAuraDirectBus);
    const auto r = identify_aura_direct(bus, kAuraDirectAddr);
    if (error.empty()) {
      EXPECT_TRUE(r.ok()) << r.error().message();
      // Two reads and no register write, so probing leaves the chip's settings unchanged.
      EXPECT_EQ(rig.transfers(), (std::vector<std::string>{"w20 r15", "w21 r89"}));
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), error);
    }
  }
}

TEST(AuraDirectController, DescribesItself) {
  AuraDirectRig rig;
  auto c = rig.controller();
  EXPECT_EQ(c.vendor_key(), "asus-aura");
  EXPECT_EQ(c.chip_name(), "ENE/ITE (Aura direct)");
  EXPECT_EQ(c.zone_count(), 1u);
  // "exact" is the promise that the round-trip test above bears out for the four registers.
  EXPECT_EQ(c.restore_capability(), "exact");
  std::vector<std::string> keys;
  for (const auto& e : c.effects()) keys.emplace_back(e.key);
  // The order is compared too, so a new effect or a reordered list has to be entered here.
  EXPECT_EQ(keys, (std::vector<std::string>{"off", "direct", "static", "breathing", "flashing", "spectrum-cycle"}));
}

}  // namespace
