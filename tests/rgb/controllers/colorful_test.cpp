// The Colorful driver: checksummed colour frames, and the handshake.
#include "rgb/controllers/colorful.hpp"

#include "family_devices.hpp"
#include "support/gpu/fake_i2c.hpp"

#include <gtest/gtest.h>

using namespace gpuz;
using namespace gpuz::rgb;
using gpuz::fake_i2c::PacketDevice;
using gpuz::fake_i2c::World;
using gpuz::test::FakeI2cBus;
using gpuz::test::transfer_texts;

namespace {

constexpr std::uint32_t kColorfulBus = 1;
constexpr std::uint8_t kColorfulAddr = 0x61;

// The world owns the emulated chip. The chip pointer only borrows it, so it is valid as long as
// the world keeps the device.
struct ColorfulRig {
  std::shared_ptr<World> world = std::make_shared<World>();
  PacketDevice* chip;
  ColorfulRig() {
    auto d = fake_i2c::make_family_device("Colorful");
    // The pointer is taken before the move below, because d gives up the device there.
    chip = static_cast<PacketDevice*>(d.get());
    world->add_adapter(kColorfulBus).devices[kColorfulAddr] = std::move(d);
  }
  std::vector<std::string> transfers() const { return transfer_texts(*world, kColorfulBus); }
};

TEST(ColorfulController, FramesCarryTheSumOfTheirBytes) {
  // The last two bytes are the sum of all bytes before them, low byte first. For black,
  // aa+ef+12+03+01+ff is 0x2AE, sent as ae 02; white adds 3 * 0xff and gives 0x5AB, sent as ab 05.
  // Integer colours hold red in the lowest byte, so 0x332211 and the Rgb 11, 22, 33 give the same
  // frame.
  const std::vector<std::pair<std::function<RgbResult<void>(ColorfulController&)>, std::string>> cases = {
      {[](auto& c) { return c.turn_off(); }, "waaef120301ff000000ae02"},
      {[](auto& c) { return c.set_static_color(0xFFFFFF); }, "waaef120301ffffffffab05"},
      {[](auto& c) { return c.set_static_color(0x332211); }, "waaef120301ff1122331403"},
      {[](auto& c) {
         auto v = check_effect_colors(LedEffectRequest{"direct", {{0x11, 0x22, 0x33}}}, c.effects());
         return c.apply_effect(*v);
       },
       "waaef120301ff1122331403"},
  };
  for (const auto& [op, frame] : cases) {
    ColorfulRig rig;
    ColorfulController c(std::make_unique<FakeI2cBus>(rig.world, kColorfulBus), kColorfulAddr);
    const auto r = op(c);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(rig.transfers(), std::vector<std::string>{frame});
  }
}

TEST(ColorfulController, OnlyDirectWithoutParameters) {
  ColorfulRig rig;
  ColorfulController c(std::make_unique<FakeI2cBus>(rig.world, kColorfulBus), kColorfulAddr);
  EXPECT_EQ(c.effects().size(), 1u);
  // Built by hand to get past check_effect_colors: the driver itself has to refuse a speed on
  // direct, and do so before it sends anything.
  const auto r = c.apply_effect(ValidatedEffect{{"direct", {{1, 2, 3}}, 5}, EffectParameterForm::Speed, 5});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "unsupported: effect direct has unexpected validated parameter form speed");
  EXPECT_TRUE(rig.transfers().empty());
  auto s = c.snapshot();
  ASSERT_TRUE(s.ok());
  // The snapshot is a single tag byte and costs no transfer. Restoring it sends the same frame as
  // turn_off, and another tag is refused.
  EXPECT_EQ(*s, std::vector<std::uint8_t>{0x61});
  ASSERT_TRUE(c.restore(*s).ok());
  EXPECT_EQ(rig.transfers(), std::vector<std::string>{"waaef120301ff000000ae02"});
  EXPECT_FALSE(c.restore(std::vector<std::uint8_t>{0x60}).ok());
}

TEST(ColorfulIdentification, TheReplyMustBeginAaEf81) {
  // The fourth reply byte may have any value; a mismatch in the first or third byte is enough to
  // refuse.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"aaef8100", true}, {"aaef8199", true}, {"aaef8000", false}, {"00ef8100", false}};
  for (const auto& [reply, accepted] : cases) {
    ColorfulRig rig;
    rig.chip->reply = fake_i2c::from_hex(reply);
    FakeI2cBus bus(rig.world, kColorfulBus);
    EXPECT_EQ(identify_colorful(bus, kColorfulAddr).ok(), accepted) << reply;
    // The request carries the same kind of checksum: aa+ef+81+02 is 0x21C, sent as 1c 02.
    EXPECT_EQ(rig.transfers().front(), "waaef81021c02");
  }
}

}  // namespace
