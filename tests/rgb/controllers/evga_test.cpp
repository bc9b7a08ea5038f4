// The EVGA drivers against their emulators.
#include "rgb/controllers/evga.hpp"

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
using gpuz::test::world_with;
using gpuz::test::kA;
using gpuz::test::kB;

namespace {

constexpr std::uint32_t kEvgaBus = 8;

// Register 0x0E takes these four values in this order before a Turing operation writes its
// settings, and the lock sequence below closes the operation. Each text is a write of one register
// followed by its value.
const std::vector<std::string> kTuringUnlock = {"w0ee5", "w0ee9", "w0ef5", "w0ef9"};
const std::vector<std::string> kTuringLock = {"w0801", "w0ef0", "w0ee0"};

// Two colour slots, each of three channel registers followed by its own brightness: a goes to 0x6C
// to 0x6E, b to 0x70 to 0x72. Colours are six hex digits in the order red, green, blue, and both
// slots get the same brightness.
std::vector<std::string> turing_colours(const std::string& a, const std::string& b, const std::string& brightness) {
  return {"w6c" + a.substr(0, 2), "w6d" + a.substr(2, 2), "w6e" + a.substr(4, 2), "w6f" + brightness,
          "w70" + b.substr(0, 2), "w71" + b.substr(2, 2), "w72" + b.substr(4, 2), "w73" + brightness};
}

// Both times are four hex digits with the low byte first, so 2500, which is 0x09C4, is written as
// c409. The time t goes to three register pairs and u to two, in the order the driver sends them.
std::vector<std::string> turing_timing(const std::string& t, const std::string& u) {
  return {"w74" + t.substr(0, 2), "w75" + t.substr(2, 2), "w64" + u.substr(0, 2), "w65" + u.substr(2, 2),
          "w68" + t.substr(0, 2), "w69" + t.substr(2, 2), "w62" + u.substr(0, 2), "w63" + u.substr(2, 2),
          "w66" + t.substr(0, 2), "w67" + t.substr(2, 2)};
}

struct EvgaCase {
  std::string name;
  std::function<RgbResult<void>(RgbController&)> op;
  std::vector<std::string> transfers;
};

// Builds a new world and controller for each case, so its record holds that operation alone. Every
// case here must succeed; refusals are tested separately. The controller is made through a
// callback because the drivers differ only in type and address.
void run_evga_cases(const std::string& family, std::uint8_t address,
               const std::function<std::unique_ptr<RgbController>(I2cBusHandle)>& make, const std::vector<EvgaCase>& cases) {
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto world = world_with(kEvgaBus, family, address);
    auto c = make(std::make_unique<FakeI2cBus>(world, kEvgaBus));
    const auto r = tc.op(*c);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(transfer_texts(*world, kEvgaBus), tc.transfers);
  }
}

TEST(EvgaPascalController, OperationsSendExactlyTheseTransfers) {
  // The colour registers 0x09 to 0x0B are written before the mode in 0x0C, and modes without a
  // colour write 0x0C alone. The last case has the right tag but one byte too few, which turns the
  // light off and still counts as success.
  run_evga_cases("EvgaGpuV1", 0x49, [](I2cBusHandle b) { return std::make_unique<EvgaPascalController>(std::move(b), 0x49); },
            {
                {"static colour", [](auto& x) { return x.set_static_color(0x332211); },
                 {"w0911", "w0a22", "w0b33", "w0c01"}},
                {"off", [](auto& x) { return apply_checked(x, {"off"}); }, {"w0c00"}},
                {"rainbow", [](auto& x) { return apply_checked(x, {"rainbow"}); }, {"w0c02"}},
                {"breathing", [](auto& x) { return apply_checked(x, {"breathing", {kA}}); },
                 {"w0911", "w0a22", "w0b33", "w0c05"}},
                {"restore of three saved bytes turns off",
                 [](auto& x) { return x.restore(std::vector<std::uint8_t>{0xE1, 1, 2, 3}); }, {"w0c00"}},
            });
}

TEST(EvgaPascalController, SnapshotAndRestoreRoundTrip) {
  auto world = world_with(kEvgaBus, "EvgaGpuV1", 0x49);
  auto* chip = world->device<RegisterDevice>(kEvgaBus, 0x49);
  // Register 0x09 gets 0x19 and so on up to 0x0C with 0x1C, so each snapshot byte shows which
  // register it came from.
  for (std::uint8_t r = 0x09; r <= 0x0C; ++r) chip->set_reg(r, static_cast<std::uint8_t>(r + 0x10));
  EvgaPascalController c(std::make_unique<FakeI2cBus>(world, kEvgaBus), 0x49);
  auto s = c.snapshot();
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(*s, (std::vector<std::uint8_t>{0xE1, 0x19, 0x1A, 0x1B, 0x1C}));
  // Changes all four registers, without which the restore would have nothing to prove.
  ASSERT_TRUE(c.set_static_color(0xFFFFFF).ok());
  world->clear_record();
  ASSERT_TRUE(c.restore(*s).ok());
  EXPECT_EQ(transfer_texts(*world, kEvgaBus), (std::vector<std::string>{"w0919", "w0a1a", "w0b1b", "w0c1c"}));
  // The length is right but the tag belongs to another driver's snapshot. Unlike a wrong length,
  // this is an error and does not turn the light off.
  const auto foreign = c.restore(std::vector<std::uint8_t>{0xE2, 1, 2, 3, 4});
  ASSERT_FALSE(foreign.ok());
  EXPECT_EQ(foreign.error().message(), "unsupported: restore called with a snapshot from a different controller");
}

TEST(EvgaTuringController, OperationsSendExactlyTheseTransfers) {
  // The mode in 0x60 is written after colours and timing, just before the lock. Brightness is sent
  // as requested, so 50 becomes 0x32. Breathing with one colour puts it in both slots, while a
  // static colour leaves the second slot black.
  run_evga_cases("EvgaGpuV2", 0x49, [](I2cBusHandle b) { return std::make_unique<EvgaTuringController>(std::move(b), 0x49); },
            {
                {"static colour", [](auto& x) { return x.set_static_color(0x332211); },
                 kTuringUnlock + turing_colours("112233", "000000", "64") + std::vector<std::string>{"w6001"} +
                     kTuringLock},
                {"off", [](auto& x) { return apply_checked(x, {"off"}); },
                 kTuringUnlock + turing_colours("000000", "000000", "00") + std::vector<std::string>{"w6000"} +
                     kTuringLock},
                {"spectrum cycle", [](auto& x) { return apply_checked(x, {"spectrum-cycle", {}, {}, 50}); },
                 kTuringUnlock + turing_colours("000000", "000000", "32") + std::vector<std::string>{"w600f"} +
                     kTuringLock},
                {"flashing speed 0: 2500 and 0", [](auto& x) { return apply_checked(x, {"flashing", {kA, kB}, 0, 100}); },
                 kTuringUnlock + turing_colours("112233", "445566", "64") + turing_timing("c409", "0000") +
                     std::vector<std::string>{"w6033"} + kTuringLock},
                {"breathing speed 100: 250 everywhere", [](auto& x) { return apply_checked(x, {"breathing", {kA}, 100, 10}); },
                 kTuringUnlock + turing_colours("112233", "112233", "0a") + turing_timing("fa00", "fa00") +
                     std::vector<std::string>{"w6022"} + kTuringLock},
            });
  // The registers hold ten times these results: flashing at speed 0 gives 250 and is written as
  // 2500, breathing at speed 100 gives 25 and is written as 250.
  EXPECT_EQ(EvgaTuringController::flashing_timing(0), 250);
  EXPECT_EQ(EvgaTuringController::breathing_timing(100), 25);
  EXPECT_EQ(EvgaTuringController::breathing_timing(0), 125);
}

TEST(EvgaTuringController, SnapshotAndRestoreRoundTrip) {
  auto world = world_with(kEvgaBus, "EvgaGpuV2", 0x49);
  auto* chip = world->device<RegisterDevice>(kEvgaBus, 0x49);
  chip->set_reg(0x19, 0x99);
  // Every register holds its own address, which makes a misplaced byte easy to spot after the
  // restore.
  for (std::uint8_t r = 0x60; r <= 0x75; ++r) chip->set_reg(r, r);
  EvgaTuringController c(std::make_unique<FakeI2cBus>(world, kEvgaBus), 0x49);
  auto s = c.snapshot();
  ASSERT_TRUE(s.ok());
  // The tag, register 0x19 and the 22 registers 0x60 to 0x75.
  ASSERT_EQ(s->size(), 24u);
  EXPECT_EQ((*s)[0], 0xE2);
  EXPECT_EQ((*s)[1], 0x99);
  EXPECT_EQ((*s)[23], 0x75);
  // The static colour and the breathing effect together disturb colours, brightness, mode and
  // timing before the restore.
  ASSERT_TRUE(c.set_static_color(0xFFFFFF).ok());
  ASSERT_TRUE(apply_checked(c, {"breathing", {kA}, 0, 0}).ok());
  world->clear_record();
  ASSERT_TRUE(c.restore(*s).ok());
  for (std::uint8_t r = 0x60; r <= 0x75; ++r) EXPECT_EQ(chip->reg(r), r);
  const auto t = transfer_texts(*world, kEvgaBus);
  // Register 0x19 is also restored within the unlocked stretch, right after the four unlock
  // writes.
  EXPECT_EQ(std::vector<std::string>(t.begin(), t.begin() + 5),
            (std::vector<std::string>{"w0ee5", "w0ee9", "w0ef5", "w0ef9", "w1999"}));
  // Unlock, register 0x19, the 22 registers from 0x60 up as 20 and 2, and the lock: 30 transfers.
  EXPECT_EQ(t.size(), 4u + 1 + 20 + 2 + 3);
  // Any other length turns off.
  world->clear_record();
  ASSERT_TRUE(c.restore(std::vector<std::uint8_t>(23, 0xE2)).ok());
  // Turning off sends 4 unlock writes and 8 colour writes, so the mode write is at index 12.
  EXPECT_EQ(transfer_texts(*world, kEvgaBus).at(12), "w6000");
}

TEST(EvgaAmpereController, OperationsSendExactlyTheseTransfers) {
  // In the block writes here the second byte is the number of bytes that follow it; this one
  // announces 4.
  const std::string unlock = "wb204c6ebea15";
  // Closes each operation and carries the mode k: one mode byte, seven ff and a final 01 make the
  // announced 9 bytes.
  const auto commit = [](const std::string& k) { return "wc009" + k + "ffffffffffffff01"; };
  // Parameters go out between unlock and commit. Brightness 100 is sent as ff and 0 as 00. Times
  // are low byte first: e803 is 1000, 204e is 20000. The cycle and stack blocks announce 0x1e, or
  // 30 bytes: seven colour slots of 4 bytes, each beginning with the brightness, and a 2-byte
  // time. Three colours fill 12 bytes and leave 16 as ff. The number of colours travels in a block
  // of its own, as does the direction of the stack.
  run_evga_cases("EvgaGpuV3", 0x2D, [](I2cBusHandle b) { return std::make_unique<EvgaAmpereController>(std::move(b), 0x2D); },
            {
                {"off: unlock and commit only", [](auto& x) { return apply_checked(x, {"off"}); }, {unlock, commit("00")}},
                {"static colour", [](auto& x) { return x.set_static_color(0x332211); },
                 {unlock, "wc104ff112233", commit("01")}},
                {"static effect", [](auto& x) { return apply_checked(x, {"static", {kA}, {}, 100}); },
                 {unlock, "wc104ff112233", commit("01")}},
                {"breathing speed 100", [](auto& x) { return apply_checked(x, {"breathing", {kA, kB}, 100, 0}); },
                 {unlock, "wc50900112233445566e803", commit("02")}},
                {"spectrum cycle speed 0", [](auto& x) { return apply_checked(x, {"spectrum-cycle", {}, 0, 100}); },
                 {unlock, "wc903ff204e", commit("03")}},
                {"wave speed 0", [](auto& x) { return apply_checked(x, {"wave", {kA}, 0, 100}); },
                 {unlock, "wd506ff1122336301", commit("06")}},
                {"star speed 100", [](auto& x) { return apply_checked(x, {"star", {}, 100, 100}); },
                 {unlock, "wd903fff401", commit("07")}},
                {"colour cycle with three colours",
                 [](auto& x) { return apply_checked(x, {"color-cycle", {kA, kB, {7, 8, 9}}, 100, 100}); },
                 {unlock, "we50403ffffff",
                  "wcd1eff112233ff445566ff070809" + std::string(16 * 2, 'f') + "e803", commit("04")}},
                {"colour stack to the left",
                 [](auto& x) { return apply_checked(x, {"color-stack", {kA, kB}, 100, 100, LedDirection::Left}); },
                 {unlock, "we60402ffffff", "web0401ffffff",
                  "wdd1eff112233ff445566" + std::string(20 * 2, 'f') + "e803", commit("08")}},
            });
}

// A bus whose firmware read comes back short, as a broken adapter might answer.
class ShortReadBus final : public I2cBus {
 public:
  RgbResult<void> write(std::uint8_t, std::span<const std::uint8_t>) override { return {}; }
  RgbResult<std::vector<std::uint8_t>> read(std::uint8_t, std::size_t n) override {
    return std::vector<std::uint8_t>(n, 0);
  }
  // Returns one byte fewer than asked for yet reports success, so the caller has to check the
  // length itself. The requested length must be at least 1.
  RgbResult<std::vector<std::uint8_t>> write_read(std::uint8_t, std::span<const std::uint8_t>, std::size_t n) override {
    return std::vector<std::uint8_t>(n - 1, 0);
  }
};

TEST(EvgaIdentification, AcceptsAndRefuses) {
  auto ampere = world_with(kEvgaBus, "EvgaGpuV3", 0x2D);
  FakeI2cBus ampere_bus(ampere, kEvgaBus);
  EXPECT_TRUE(identify_evga_ampere(ampere_bus, 0x2D).ok());
  // Identification is a single combined read of 6 bytes and writes no setting.
  EXPECT_EQ(transfer_texts(*ampere, kEvgaBus), std::vector<std::string>{"wb1 r000102030405"});
  ShortReadBus short_bus;
  const auto short_read = identify_evga_ampere(short_bus, 0x2D);
  ASSERT_FALSE(short_read.ok());
  // The bus reported no error, so the refusal comes from the length check: 6 bytes asked for, 5
  // received.
  EXPECT_EQ(short_read.error().message(), "unsupported: EVGA Ampere firmware read gave 5 bytes");

  for (std::uint8_t v : {0x91, 0x1F, 0x90}) {
    auto gp102 = world_with(kEvgaBus, "EvgaGp102", 0x49);
    gp102->device<RegisterDevice>(kEvgaBus, 0x49)->set_reg(0x04, v);
    FakeI2cBus bus(gp102, kEvgaBus);
    // Both 0x91 and 0x1F in register 0x04 are accepted and 0x90 is not. The cast makes a failure
    // print a number, since a byte would be streamed as a character.
    EXPECT_EQ(identify_evga_gp102(bus, 0x49).ok(), v != 0x90) << int(v);
  }
  auto pascal = world_with(kEvgaBus, "EvgaGpuV1", 0x49);
  FakeI2cBus pascal_bus(pascal, kEvgaBus);
  EXPECT_TRUE(identify_evga_register(pascal_bus, 0x49).ok());
  // The world was built with its chip at 0x49, and the same check at 0x2D has to fail.
  EXPECT_FALSE(identify_evga_register(pascal_bus, 0x2D).ok());
}

TEST(EvgaGp102Controller, AlwaysTalksToAddress4A) {
  auto world = world_with(kEvgaBus, "EvgaGp102", kEvgaGp102Address);
  // The constructor takes no address, unlike the other drivers in these tests.
  EvgaGp102Controller c(std::make_unique<FakeI2cBus>(world, kEvgaBus));
  ASSERT_TRUE(apply_checked(c, {"direct", {kA}}).ok());
  // Here the mode in 0x0C comes first, and only the colour writes stand between the 0x0E writes
  // that open and close the sequence.
  EXPECT_EQ(transfer_texts(*world, kEvgaBus),
            (std::vector<std::string>{"w0c01", "w0ee5", "w0ee9", "w0911", "w0a22", "w0b33", "w0ee0"}));
  const auto record = world->record();
  // The transfer texts leave out the address, so it is checked on the raw record.
  for (const auto& t : record) EXPECT_EQ(t.messages[0].address, 0x4A);
  // The snapshot holds only a tag and no register values.
  EXPECT_EQ(*c.snapshot(), std::vector<std::uint8_t>{0xE4});
}

}  // namespace
