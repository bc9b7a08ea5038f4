// The PNY-family drivers against their emulators.
#include "rgb/controllers/pny.hpp"

#include "family_devices.hpp"
#include "support/gpu/fake_i2c.hpp"

#include <gtest/gtest.h>

#include <functional>

using namespace gpuz;
using namespace gpuz::rgb;
using gpuz::fake_i2c::World;
using gpuz::test::FakeI2cBus;
using gpuz::test::transfer_texts;
using gpuz::test::apply_checked;
using gpuz::test::world_with;

namespace {

// Runs the PNY drivers against emulated chips on a simulated i2c bus and compares the writes they
// send with literal texts. A text is w and the bytes in hex, so we246 sends 0x46 to register 0xE2.
// The table tests go through run_pny_cases; the others build their own world and read its record
// afterwards. Packed colours hold red in the low byte: 0x302010 is the Rgb {0x10, 0x20, 0x30}.
constexpr std::uint32_t kPnyBus = 6;

struct PnyCase {
  std::string name;
  std::function<RgbResult<void>(RgbController&)> op;
  std::vector<std::string> transfers;
};

// Each case gets a new world, so the record holds only what building the controller and one
// operation sent, and no register value carries over from the case before. A failed ASSERT_TRUE
// leaves this helper and so skips the rest of the table.
void run_pny_cases(const std::string& family, std::uint8_t address,
               const std::function<std::unique_ptr<RgbController>(I2cBusHandle)>& make, const std::vector<PnyCase>& cases) {
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto world = world_with(kPnyBus, family, address);
    auto c = make(std::make_unique<FakeI2cBus>(world, kPnyBus));
    const auto r = tc.op(*c);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(transfer_texts(*world, kPnyBus), tc.transfers);
  }
}

// Brightness is sent as a plain percentage in register 6F: 40 becomes 0x28, and 100 (0x64) goes
// out when the request names none. turn_off is the static sequence with a black colour, whereas
// the off effect stops after E0 and 60.
TEST(PnyTuringAdaController, OperationsSendExactlyTheseTransfers) {
  const Rgb c = {0x10, 0x20, 0x30};
  run_pny_cases("PnyGpu", 0x49,
            [](I2cBusHandle b) { return std::make_unique<PnyTuringAdaController>(std::move(b), 0x49); },
            {
                {"static colour: blue before green", [](auto& x) { return x.set_static_color(0x302010); },
                 {"we000", "w6001", "w6c10", "w6e30", "w6d20", "w6f64"}},
                {"static with brightness 40", [&](auto& x) { return apply_checked(x, {"static", {c}, {}, 40}); },
                 {"we000", "w6001", "w6c10", "w6e30", "w6d20", "w6f28"}},
                {"off", [](auto& x) { return apply_checked(x, {"off"}); }, {"we000", "w6000"}},
                {"colour cycle speed 70", [](auto& x) { return apply_checked(x, {"color-cycle", {}, 70}); },
                 {"we001", "we100", "we246", "we31f"}},
                {"strobe speed 100 brightness 40", [&](auto& x) { return apply_checked(x, {"strobe", {c}, 100, 40}); },
                 {"we002", "we100", "we2ff", "we300", "we410", "we520", "we630", "we728", "we805"}},
                {"turn off", [](auto& x) { return x.turn_off(); },
                 {"we000", "w6001", "w6c00", "w6e00", "w6d00", "w6f64"}},
            });
}

// Each write has eight bytes: 02, the effect, the brightness, a speed or zone byte, 00 and the
// colour. Brightness is scaled to a byte, so 50 becomes 0x80. The speed byte falls as the speed
// rises: wave sends 0xBF at speed 0 and 0x00 at 100. The static effect puts the zone, 0 to 2, in
// that place.
TEST(PnyLovelaceController, OperationsSendExactlyTheseTransfers) {
  const Rgb c = {0x10, 0x20, 0x30};
  run_pny_cases("PnyLovelace", 0x60,
            [](I2cBusHandle b) { return std::make_unique<PnyLovelaceController>(std::move(b), 0x60); },
            {
                {"static colour, three zones", [](auto& x) { return x.set_static_color(0x302010); },
                 {"w0206ff0000102030", "w0206ff0100102030", "w0206ff0200102030"}},
                {"off", [](auto& x) { return apply_checked(x, {"off"}); }, {"w0200000000000000"}},
                {"wave speed 100", [](auto& x) { return apply_checked(x, {"wave", {}, 100, 100}); }, {"w0204ff0000000000"}},
                {"wave speed 0", [](auto& x) { return apply_checked(x, {"wave", {}, 0, 50}); }, {"w020480bf00000000"}},
                {"breathing", [&](auto& x) { return apply_checked(x, {"breathing", {c}, 50}); }, {"w0202ff0d00102030"}},
                {"colour cycle", [](auto& x) { return apply_checked(x, {"color-cycle", {}, 0, 100}); }, {"w0203ffb200000000"}},
                {"flashing", [&](auto& x) { return apply_checked(x, {"flashing", {c}, 0, 0}); }, {"w0205004d00102030"}},
            });
}

TEST(PnyEpicXController, ZonesAndLeds) {
  for (bool fourth : {false, true}) {
    SCOPED_TRACE(fourth);
    auto world = world_with(kPnyBus, "PnyArgbEpicX", 0x60);
    PnyEpicXController c(std::make_unique<FakeI2cBus>(world, kPnyBus), 0x60, fourth);
    EXPECT_EQ(c.zone_count(), fourth ? 4u : 3u);
    ASSERT_TRUE(c.set_static_color(0x302010).ok());
    const auto t = transfer_texts(*world, kPnyBus);
    int headers = 0;
    int leds = 0;
    // A header has seven bytes, thus 14 hex digits after the w; an LED write has eight. The
    // conditional picks the counter that ++ then raises.
    for (const auto& x : t) (x.size() == 1 + 14 ? headers : leds)++;
    EXPECT_EQ(headers, fourth ? 3 : 2);
    // Register 04 takes LEDs 0x00 to 0x17 (24 writes) and register 02 takes 0x00 to 0x10 (17),
    // which makes 41; the fourth zone adds three.
    EXPECT_EQ(leds, fourth ? 44 : 41);
    EXPECT_EQ(t[0], "w0409ff00000000");
    EXPECT_EQ(t[1], "w0409ff0000102030");
    EXPECT_EQ(t[24], "w0409ff1700102030");
    EXPECT_EQ(t[25], "w0209ff00000000");
    EXPECT_EQ(t.back(), fourth ? "w0f09ff0000102030" : "w0209ff1000102030");
  }
}

TEST(PnyEpicXController, EffectPrograms) {
  // With the fourth zone present, one effect is the same program sent to three registers: 04, 02
  // and 0F.
  run_pny_cases("PnyArgbEpicX", 0x60,
            [](I2cBusHandle b) { return std::make_unique<PnyEpicXController>(std::move(b), 0x60, true); },
            {
                {"off", [](auto& x) { return apply_checked(x, {"off"}); },
                 {"w0400000000000000", "w0200000000000000", "w0f00000000000000"}},
                {"spectrum cycle speed 0 brightness 100", [](auto& x) { return apply_checked(x, {"spectrum-cycle", {}, 0, 100}); },
                 {"w0403ff0f00000000", "w0203ff0f00000000", "w0f03ff0f00000000"}},
                {"rainbow wave speed 50 brightness 50", [](auto& x) { return apply_checked(x, {"rainbow-wave", {}, 50, 50}); },
                 {"w040a803000000000", "w020a803000000000", "w0f0a803000000000"}},
            });
}

TEST(PnyControllers, SnapshotIsTheTagAndRestoreTurnsOff) {
  auto world = world_with(kPnyBus, "PnyLovelace", 0x60);
  PnyLovelaceController c(std::make_unique<FakeI2cBus>(world, kPnyBus), 0x60);
  auto s = c.snapshot();
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(*s, std::vector<std::uint8_t>{0x60});
  ASSERT_TRUE(c.restore(*s).ok());
  // The single write is the restore's off program, which also shows that snapshot() put nothing on
  // the bus. A tag of the other PNY family, 0x9E, is refused below.
  EXPECT_EQ(transfer_texts(*world, kPnyBus), std::vector<std::string>{"w0200000000000000"});
  EXPECT_FALSE(c.restore(std::vector<std::uint8_t>{0x9E}).ok());
  auto other = world_with(kPnyBus, "PnyGpu", 0x49);
  EXPECT_EQ(*PnyTuringAdaController(std::make_unique<FakeI2cBus>(other, kPnyBus), 0x49).snapshot(),
            std::vector<std::uint8_t>{0x9E});
}

TEST(PnyIdentification, RegisterZeroMustRead) {
  auto world = world_with(kPnyBus, "PnyGpu", 0x49);
  FakeI2cBus bus(world, kPnyBus);
  EXPECT_TRUE(identify_pny(bus, 0x49).ok());
  EXPECT_FALSE(identify_pny(bus, 0x4A).ok());
}

}  // namespace
