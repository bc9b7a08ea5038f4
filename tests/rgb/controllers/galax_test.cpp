// The Galax/KFA2 drivers against their emulated register files.
#include "rgb/controllers/galax.hpp"

#include "family_devices.hpp"
#include "support/gpu/fake_i2c.hpp"

#include <gtest/gtest.h>

#include <functional>

using namespace gpuz;
using namespace gpuz::rgb;
using gpuz::fake_i2c::RegisterDevice;
using gpuz::fake_i2c::World;
using gpuz::test::FakeI2cBus;
using gpuz::test::transfer_texts;
using gpuz::test::apply_checked;
using Gen = GalaxController::Generation;

namespace {

constexpr std::uint32_t kGalaxBus = 3;

// Member order matters: add() needs the world to exist, and the controller needs both the world
// and the address. The chip pointer does not own its device; the world does, so it stays usable as
// long as the rig keeps that world.
struct GalaxRig {
  std::shared_ptr<World> world = std::make_shared<World>();
  RegisterDevice* chip;
  std::uint8_t address;
  GalaxController controller;

  explicit GalaxRig(Gen g)
      : chip(add(g)),
        address(g == Gen::V1 ? 0x23 : 0x51),
        controller(std::make_unique<FakeI2cBus>(world, kGalaxBus), address, g) {}

  // Takes the raw pointer before the unique pointer is moved into the adapter's device map. The
  // address is worked out again here because the address member is not yet initialised when this
  // runs.
  RegisterDevice* add(Gen g) {
    auto d = fake_i2c::make_family_device(g == Gen::V1 ? "GalaxV1" : "GalaxV2");
    auto* raw = static_cast<RegisterDevice*>(d.get());
    world->add_adapter(kGalaxBus).devices[g == Gen::V1 ? 0x23 : 0x51] = std::move(d);
    return raw;
  }
  std::vector<std::string> transfers() const { return transfer_texts(*world, kGalaxBus); }
};

struct GalaxCase {
  std::string name;
  Gen gen;
  std::function<RgbResult<void>(GalaxController&)> op;
  // Each text is "w" and the bytes in hex, register first: "w0211" writes 0x11 to register 0x02.
  std::vector<std::string> transfers;
};

TEST(GalaxController, OperationsSendExactlyTheseTransfers) {
  const Rgb c = {0x11, 0x22, 0x33};
  // The colour 0x332211 goes out low byte first, as 11, 22 and 33 to registers 02, 03 and 04. In
  // the second generation speed 0, 50 and 100 become 0, 5 and 9, written to both 21 and 22, and
  // brightness 0, 50 and 100 become 1, 2 and 3 in register 2d. The plain static colour call
  // instead writes 0x64, decimal 100, to 2d, and does so last. Effects without a colour of their
  // own skip registers 02 to 04.
  const std::vector<GalaxCase> cases = {
      {"v1 static colour", Gen::V1, [](auto& g) { return g.set_static_color(0x332211); },
       {"w0211", "w0322", "w0433", "w0500", "w0601"}},
      {"v1 static effect", Gen::V1, [&](auto& g) { return apply_checked(g, {"static", {c}}); },
       {"w0211", "w0322", "w0433", "w0500", "w0601"}},
      {"v1 breathing", Gen::V1, [&](auto& g) { return apply_checked(g, {"breathing", {c}}); },
       {"w0211", "w0322", "w0433", "w0504", "w0600"}},
      {"v1 rainbow writes no colour", Gen::V1, [](auto& g) { return apply_checked(g, {"rainbow"}); }, {"w0584", "w0602"}},
      {"v1 cycle breathing", Gen::V1, [](auto& g) { return apply_checked(g, {"cycle-breathing"}); }, {"w0584", "w0640"}},
      {"v1 turn off", Gen::V1, [](auto& g) { return g.turn_off(); }, {"w0200", "w0300", "w0400", "w0500", "w0601"}},
      {"v2 static colour ends with full brightness", Gen::V2, [](auto& g) { return g.set_static_color(0x332211); },
       {"w0211", "w0322", "w0433", "w2700", "w3001", "w2d64"}},
      {"v2 static speed 50 brightness 100", Gen::V2, [&](auto& g) { return apply_checked(g, {"static", {c}, 50, 100}); },
       {"w0211", "w0322", "w0433", "w2105", "w2205", "w2d03", "w2700", "w3001"}},
      {"v2 breathing speed 0 brightness 0", Gen::V2, [&](auto& g) { return apply_checked(g, {"breathing", {c}, 0, 0}); },
       {"w0211", "w0322", "w0433", "w2100", "w2200", "w2d01", "w2700", "w3002"}},
      {"v2 rainbow speed 100 brightness 50", Gen::V2, [](auto& g) { return apply_checked(g, {"rainbow", {}, 100, 50}); },
       {"w2109", "w2209", "w2d02", "w2700", "w3016"}},
      {"v2 off", Gen::V2, [](auto& g) { return apply_checked(g, {"off"}); }, {"w2700", "w3019"}},
      {"v2 external sync", Gen::V2, [](auto& g) { return apply_checked(g, {"external-sync"}); }, {"w2701", "w3001"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A new rig for each case keeps the recorded transfers to that one operation.
    GalaxRig rig(tc.gen);
    const auto r = tc.op(rig.controller);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(rig.transfers(), tc.transfers);
  }
}

TEST(GalaxController, AnotherFormOrKeyIsRefusedBeforeAnyWrite) {
  GalaxRig rig(Gen::V2);
  // The ValidatedEffect is put together by hand so that a known key reaches the driver with a form
  // that does not fit it; the driver has to check the form itself.
  const auto r = rig.controller.apply_effect(ValidatedEffect{{"static", {{1, 2, 3}}}, EffectParameterForm::None});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "unsupported: effect static has unexpected validated parameter form none");
  // Here the key is the problem: "wave" is refused by this driver.
  EXPECT_FALSE(rig.controller.apply_effect(ValidatedEffect{{"wave"}, EffectParameterForm::None}).ok());
  // Covers both refusals above, since the rig's record has not been cleared between them.
  EXPECT_TRUE(rig.transfers().empty());
}

TEST(GalaxController, SnapshotAndRestoreRoundTrip) {
  for (Gen g : {Gen::V1, Gen::V2}) {
    GalaxRig rig(g);
    const std::vector<std::uint8_t> regs = g == Gen::V1 ? std::vector<std::uint8_t>{0x02, 0x03, 0x04, 0x05, 0x06}
                                                        : std::vector<std::uint8_t>{0x02, 0x03, 0x04, 0x21, 0x22,
                                                                                    0x27, 0x2D, 0x30};
    // Gives each register its own value, from 0x40 upwards, so that a restore which swapped two
    // registers would be noticed.
    for (std::size_t i = 0; i < regs.size(); ++i) rig.chip->set_reg(regs[i], static_cast<std::uint8_t>(0x40 + i));
    auto s = rig.controller.snapshot();
    ASSERT_TRUE(s.ok());
    // One leading address byte and then one byte per register: 6 bytes for V1 and 9 for V2. The
    // address byte is what ties a snapshot to its controller.
    ASSERT_EQ(s->size(), 1 + regs.size());
    EXPECT_EQ((*s)[0], g == Gen::V1 ? 0x23 : 0x51);
    // Changes the colour and mode registers so that the restore has something to put back; without
    // it the final check would pass even if restore wrote nothing.
    ASSERT_TRUE(rig.controller.set_static_color(0xFFFFFF).ok());
    ASSERT_TRUE(rig.controller.restore(*s).ok());
    for (std::size_t i = 0; i < regs.size(); ++i) EXPECT_EQ(rig.chip->reg(regs[i]), 0x40 + i);
  }
}

TEST(GalaxController, RestoreOfAnUnexpectedLengthTurnsOff) {
  GalaxRig v2(Gen::V2);
  // The first byte matches the V2 address, so the snapshot counts as its own, but nine saved bytes
  // follow where eight belong. The driver then falls back to a black static colour.
  ASSERT_TRUE(v2.controller.restore(std::vector<std::uint8_t>(10, 0x51)).ok());  // nine saved bytes
  EXPECT_EQ(v2.transfers(), (std::vector<std::string>{"w0200", "w0300", "w0400", "w2700", "w3001", "w2d64"}));
  GalaxRig v1(Gen::V1);
  // Four saved bytes instead of five bring the same fallback in V1, with the exact writes of its
  // turn-off operation.
  ASSERT_TRUE(v1.controller.restore(std::vector<std::uint8_t>{0x23, 1, 2, 3, 4}).ok());
  EXPECT_EQ(v1.transfers(), (std::vector<std::string>{"w0200", "w0300", "w0400", "w0500", "w0601"}));
  // This one has the right V1 length, six bytes, but starts with 0x51 instead of 0x23. A foreign
  // address is an error and does not lead to the turn-off fallback.
  const auto foreign = v1.controller.restore(std::vector<std::uint8_t>{0x51, 1, 2, 3, 4, 5});
  ASSERT_FALSE(foreign.ok());
  EXPECT_EQ(foreign.error().message(), "unsupported: restore called with a snapshot from a different controller");
}

TEST(GalaxIdentification, ChecksRegisterZero) {
  const std::vector<std::tuple<Gen, std::uint8_t, bool>> cases = {
      {Gen::V1, 0x30, true}, {Gen::V1, 0x27, true}, {Gen::V1, 0x80, false}, {Gen::V1, 0x00, false},
      {Gen::V2, 0x80, true}, {Gen::V2, 0x30, false},
  };
  // The two generations accept different values: 0x30 passes for V1 and fails for V2, while 0x80
  // does the opposite. Zero is refused for V1.
  for (const auto& [g, value, accepted] : cases) {
    GalaxRig rig(g);
    rig.chip->set_reg(0x00, value);
    FakeI2cBus bus(rig.world, kGalaxBus);
    const auto r = g == Gen::V1 ? identify_galax_v1(bus, rig.address) : identify_galax_v2(bus, rig.address);
    // The cast makes a failure print the register value as a number; a uint8_t would be printed as
    // a character.
    EXPECT_EQ(r.ok(), accepted) << int(value);
  }
}

}  // namespace
