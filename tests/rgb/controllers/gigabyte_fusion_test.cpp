// The Gigabyte Fusion drivers against their packet emulators.
#include "rgb/controllers/gigabyte_fusion.hpp"

#include "family_devices.hpp"
#include "support/gpu/fake_i2c.hpp"

#include <gtest/gtest.h>

#include <functional>

using namespace gpuz;
using namespace gpuz::rgb;
using gpuz::fake_i2c::PacketDevice;
using gpuz::fake_i2c::World;
using gpuz::test::FakeI2cBus;
using gpuz::test::transfer_texts;
using gpuz::test::apply_checked;
using gpuz::test::world_with;
using gpuz::test::kA;

namespace {

constexpr std::uint32_t kFusionBus = 9;

// Turns a run of hex digits into one expected write per byte, so "0563" becomes "w05" and "w63".
// The input needs an even number of digits, or the last write would hold a single digit.
std::vector<std::string> singles(const std::string& hex) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < hex.size(); i += 2) out.push_back("w" + hex.substr(i, 2));
  return out;
}

TEST(FusionV1Controller, EveryByteIsItsOwnWrite) {
  struct FusionCase {
    std::uint8_t address;
    std::function<RgbResult<void>(RgbController&)> op;
    std::string bytes;
  };
  // A colour is sent as 40 and three colour bytes, the mode as 88, mode, speed and brightness.
  // Brightness 50 goes out as 0x32 (50) but 100 as 0x63 (99); speed 0 gives 00, 100 gives 09, and
  // no speed gives 05. Address 0x62 gets both groups padded with zeros to eight bytes, while 0x48
  // gets them at four. The spectrum cycle has no colour group. Adjacent string literals are
  // joined, so the split within a row means nothing.
  const std::vector<FusionCase> cases = {
      {0x48, [](auto& x) { return x.set_static_color(0x332211); }, "401122338801" "0563"},
      {0x62, [](auto& x) { return x.set_static_color(0x332211); }, "4011223300000000880105630000" "0000"},
      {0x48, [](auto& x) { return apply_checked(x, {"breathing", {kA}, 100, 100}); }, "40112233" "88020963"},
      {0x48, [](auto& x) { return apply_checked(x, {"static", {kA}, {}, 0}); }, "40112233" "88010500"},
      {0x48, [](auto& x) { return apply_checked(x, {"spectrum-cycle", {}, 0, 50}); }, "88110032"},
  };
  for (const auto& tc : cases) {
    auto world = world_with(kFusionBus, "GigabyteFusionGpu", tc.address);
    FusionV1Controller c(std::make_unique<FakeI2cBus>(world, kFusionBus), tc.address);
    const auto r = tc.op(c);
    ASSERT_TRUE(r.ok()) << r.error().message();
    // Each byte must show up as a separate transfer; the same bytes sent as one longer write would
    // fail here.
    EXPECT_EQ(transfer_texts(*world, kFusionBus), singles(tc.bytes)) << tc.bytes;
  }
}

TEST(Fusion2Controller, PacketsPerZone) {
  auto world = world_with(kFusionBus, "GigabyteFusion2Gpu", 0x50);
  Fusion2Controller c(std::make_unique<FakeI2cBus>(world, kFusionBus), 0x50);
  // Each of the five zones gets a mode packet, with the zone number in its sixth byte, and then
  // its colour in a layout that depends on the zone. Zones 1 and 2 use a b0 packet with the colour
  // twice, zone 3 a b1 packet with it once, and zones 4 and 5 a 40 packet that repeats the zone
  // number after the colour.
  ASSERT_TRUE(c.set_static_color(0x332211).ok());
  EXPECT_EQ(transfer_texts(*world, kFusionBus),
            (std::vector<std::string>{"w8801026300010000", "wb001112233112233", "w8801026300020000",
                                      "wb001112233112233", "w8801026300030000", "wb101112233000000",
                                      "w8801026300040000", "w4011223304000000", "w8801026300050000",
                                      "w4011223305000000"}));
}

TEST(Fusion2Controller, ColourCycleSendsModePacketsOnly) {
  auto world = world_with(kFusionBus, "GigabyteFusion2Gpu", 0x50);
  Fusion2Controller c(std::make_unique<FakeI2cBus>(world, kFusionBus), 0x50);
  // Speed 100 becomes 05 in the third byte and brightness 100 becomes 0x63. No colour packet may
  // follow, so exactly one packet per zone is expected.
  ASSERT_TRUE(apply_checked(c, {"color-cycle", {}, 100, 100}).ok());
  EXPECT_EQ(transfer_texts(*world, kFusionBus),
            (std::vector<std::string>{"w8803056300010000", "w8803056300020000", "w8803056300030000",
                                      "w8803056300040000", "w8803056300050000"}));
}

TEST(Fusion2Controller, TricolorSendsColourPairsPerZone) {
  auto world = world_with(kFusionBus, "GigabyteFusion2Gpu", 0x50);
  Fusion2Controller c(std::make_unique<FakeI2cBus>(world, kFusionBus), 0x50);
  // Three colours are spread over four colour packets of two colours each: the first holds colours
  // 1 and 2, and the other three are filled with colour 3.
  ASSERT_TRUE(apply_checked(c, {"tricolor", {{1, 1, 1}, {2, 2, 2}, {3, 3, 3}}, 0, 100}).ok());
  const auto t = transfer_texts(*world, kFusionBus);
  // Five zones with one mode packet and four colour packets each. It is an ASSERT because the
  // slice and the indexes below would run past the end of a shorter list.
  ASSERT_EQ(t.size(), 5u * 5);
  EXPECT_EQ(std::vector<std::string>(t.begin(), t.begin() + 5),
            (std::vector<std::string>{"w880b006303010000", "wb00b010101020202", "wb10b030303030303",
                                      "wb20b030303030303", "wb30b030303030303"}));
  // Index 20 is where the fifth zone starts, after four zones of five packets. Its colour packets
  // begin at c0 instead of the b0 used for zone 1.
  EXPECT_EQ(t[20], "w880b006303050000");
  EXPECT_EQ(t[21], "wc00b010101020202");
}

TEST(Fusion2Controller, GradientAndColourShiftCarryTheirExtraByte) {
  auto world = world_with(kFusionBus, "GigabyteFusion2Gpu", 0x50);
  Fusion2Controller c(std::make_unique<FakeI2cBus>(world, kFusionBus), 0x50);
  // The fifth byte of the mode packet, zero in the other modes tested here, is 08 for the gradient
  // and 05 for the colour shift. Speed 50 gives 03 and brightness 50 gives 0x32 in both.
  ASSERT_TRUE(apply_checked(c, {"gradient", {kA}, 50, 50}).ok());
  EXPECT_EQ(transfer_texts(*world, kFusionBus).front(), "w8805033208010000");
  // Without clearing the record, front() would still return the gradient's first packet.
  world->clear_record();
  ASSERT_TRUE(apply_checked(c, {"color-shift", {kA, kA, kA, kA, kA}, 50, 50}).ok());
  EXPECT_EQ(transfer_texts(*world, kFusionBus).front(), "w8806033205010000");
}

TEST(Fusion2BlackwellController, SixZonePackets) {
  // Builds a whole 64-byte packet: nine head bytes, one zone byte and 54 zero bytes. The zone is
  // written as "0" and a decimal digit, which is valid hex only for zones 0 to 9.
  const auto packet = [](const std::string& head, int zone) {
    return "w" + head + "0" + std::to_string(zone) + std::string(54 * 2, '0');
  };
  struct FusionCase {
    std::function<RgbResult<void>(RgbController&)> op;
    std::string head;
  };
  // The fifth head byte is the brightness, where 100 becomes 0a and 0 becomes 01, so it does not
  // drop to zero. The three bytes after it are the colour, which stays zero for off and for the
  // colour cycle.
  const std::vector<FusionCase> cases = {
      {[](auto& x) { return x.set_static_color(0x332211); }, "160100030a11223300"},
      {[](auto& x) { return apply_checked(x, {"static", {kA}, {}, 100}); }, "120101040a11223300"},
      {[](auto& x) { return apply_checked(x, {"direct", {kA}, {}, 0}); }, "160100040111223300"},
      {[](auto& x) { return apply_checked(x, {"off"}); }, "120100040a00000000"},
      {[](auto& x) { return apply_checked(x, {"color-cycle", {}, 100, 100}); }, "120105060a00000000"},
  };
  for (const auto& tc : cases) {
    auto world = world_with(kFusionBus, "GigabyteFusion2Blackwell", 0x75);
    Fusion2BlackwellController c(std::make_unique<FakeI2cBus>(world, kFusionBus), 0x75);
    ASSERT_TRUE(tc.op(c).ok());
    std::vector<std::string> want;
    // Zones count from 0 to 5 here, whereas the Fusion2Controller packets count from 1 to 5.
    for (int z = 0; z < 6; ++z) want.push_back(packet(tc.head, z));
    EXPECT_EQ(transfer_texts(*world, kFusionBus), want) << tc.head;
  }
}

TEST(FusionControllers, AnotherFormIsRefusedAndRestoreTurnsOff) {
  auto world = world_with(kFusionBus, "GigabyteFusion2Gpu", 0x50);
  Fusion2Controller c(std::make_unique<FakeI2cBus>(world, kFusionBus), 0x50);
  const auto r = c.apply_effect(ValidatedEffect{{"static", {kA}}, EffectParameterForm::None});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "unsupported: effect static has unexpected validated parameter form none");
  EXPECT_TRUE(transfer_texts(*world, kFusionBus).empty());
  auto s = c.snapshot();
  // The snapshot is a single marker byte with no saved colours, which is why restoring it can only
  // switch to black.
  EXPECT_EQ(*s, std::vector<std::uint8_t>{0x72});
  ASSERT_TRUE(c.restore(*s).ok());
  // Only the first packet is looked at. It equals the first packet of a static colour, since the
  // colour follows in a packet of its own.
  EXPECT_EQ(transfer_texts(*world, kFusionBus).front(), "w8801026300010000");
  // Any marker other than the controller's own has to be refused; 0x71 differs from 0x72 by one.
  EXPECT_FALSE(c.restore(std::vector<std::uint8_t>{0x71}).ok());
}

TEST(FusionIdentification, AcceptsAndRefuses) {
  struct FusionCase {
    std::string name;
    std::string family;
    std::uint8_t address;
    std::string reply;
    bool accepted;
  };
  // At 0x48 the first generation is accepted even though the reply is 0000. At 0x47 the reply must
  // be AB and then a known second byte, so 14 passes and 13 does not. Fusion 2 is decided by the
  // first byte alone, and Blackwell by the first three: the two Blackwell rows differ only in the
  // third byte and both end in 55.
  const std::vector<FusionCase> cases = {
      {"v1 at 0x48 without reading back", "GigabyteFusionGpu", 0x48, "0000", true},
      {"v1 elsewhere AB then 14", "GigabyteFusionGpu", 0x47, "ab14", true},
      {"v1 second read outside the models", "GigabyteFusionGpu", 0x47, "ab13", false},
      {"v1 first read not AB", "GigabyteFusionGpu", 0x47, "aa10", false},
      {"Fusion 2 first byte AB", "GigabyteFusion2Gpu", 0x50, "ab000000", true},
      {"Fusion 2 first byte not AB", "GigabyteFusion2Gpu", 0x50, "ba000000", false},
      {"Blackwell 01 01 01", "GigabyteFusion2Blackwell", 0x75, "01010155", true},
      {"Blackwell reply not 01 01 01", "GigabyteFusion2Blackwell", 0x75, "01010055", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto world = world_with(kFusionBus, tc.family, tc.address);
    world->device<PacketDevice>(kFusionBus, tc.address)->reply = fake_i2c::from_hex(tc.reply);
    FakeI2cBus bus(world, kFusionBus);
    const auto r = tc.family == "GigabyteFusionGpu"    ? identify_fusion_v1(bus, tc.address)
                   : tc.family == "GigabyteFusion2Gpu" ? identify_fusion2(bus, tc.address)
                                                       : identify_fusion2_blackwell(bus, tc.address);
    EXPECT_EQ(r.ok(), tc.accepted);
  }
  // The three [00] after [AB] may fail without rejecting the candidate.
  auto world = world_with(kFusionBus, "GigabyteFusionGpu", 0x48);
  // The fault hits the second transfer at this address, which is the first 00 after AB. The
  // expected list shows that the two remaining writes are still sent after the error.
  world->add_fault(kFusionBus, fake_i2c::Fault{0x48, 2, EIO});
  FakeI2cBus bus(world, kFusionBus);
  EXPECT_TRUE(identify_fusion_v1(bus, 0x48).ok());
  EXPECT_EQ(transfer_texts(*world, kFusionBus), (std::vector<std::string>{"wab", "w00 !EIO", "w00", "w00"}));
}

}  // namespace
