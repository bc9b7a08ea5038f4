// The ENE driver against the emulated chip: the exact transfers of each operation
// and the chip's registers afterwards.
#include "rgb/controllers/ene.hpp"

#include "support/gpu/fake_i2c.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>

using namespace gpuz;
using namespace gpuz::rgb;
using gpuz::fake_i2c::EneGpuDevice;
using gpuz::fake_i2c::Fault;
using gpuz::fake_i2c::World;
using gpuz::test::FakeI2cBus;
using gpuz::test::transfer_texts;

namespace {

constexpr std::uint32_t kEneBus = 4;
constexpr std::uint8_t kEneAddr = 0x67;

// The configuration block is 64 bytes, zero except for one. Identification takes the LED count
// from byte 0x02 or 0x03 depending on the chip name, so the index decides which names will see the
// value.
std::vector<std::uint8_t> config_with(std::size_t index, std::uint8_t value) {
  std::vector<std::uint8_t> c(64, 0);
  c[index] = value;
  return c;
}

// Copies by length, so zero bytes and bytes that are not UTF-8 survive.
std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// One emulated chip on its own world. The chip pointer is borrowed from the world, and each bus
// opened here shares that world, so identification and controller act on the same registers and
// the same transfer record. By default the chip has a listed name and 4 LEDs.
struct EneRig {
  std::shared_ptr<World> world = std::make_shared<World>();
  EneGpuDevice* chip = nullptr;

  explicit EneRig(std::string_view name = "AUMA0-E6K5-0107", std::vector<std::uint8_t> config = config_with(0x03, 4)) {
    chip = &world->add_device<EneGpuDevice>(kEneBus, kEneAddr);
    chip->set_name(bytes_of(name));
    chip->set_config(config);
  }

  // The bus lives only for this call; what it did stays in the world's record.
  RgbResult<EneChipLayout> identify() {
    FakeI2cBus bus(world, kEneBus);
    return identify_ene(bus, kEneAddr);
  }

  // Identified through the chip itself; the record starts empty afterwards.
  std::unique_ptr<EneController> controller() {
    // EXPECT is used here because the fatal ASSERT macros work only in functions returning void.
    // Clearing the record does not reset the transfer count that faults go by, so a fault set
    // later must still count the identification transfers.
    auto layout = identify();
    EXPECT_TRUE(layout.ok()) << layout.error().message();
    world->clear_record();
    return std::make_unique<EneController>(std::make_unique<FakeI2cBus>(world, kEneBus), kEneAddr, *layout);
  }

  std::vector<std::string> transfers() const { return transfer_texts(*world, kEneBus); }
};

// The fourth field, left empty here, is the brightness; the effects in these tests are requested
// without one.
LedEffectRequest request(std::string effect, std::vector<Rgb> colors = {}, std::optional<std::uint8_t> speed = {},
                         std::optional<LedDirection> direction = {}) {
  return LedEffectRequest{std::move(effect), std::move(colors), speed, std::nullopt, direction};
}

// Runs the same check a real request goes through, against the effects this controller offers.
// Tests that need an effect the check would not produce build a ValidatedEffect by hand instead.
ValidatedEffect validated(const RgbController& c, const LedEffectRequest& r) {
  auto v = check_effect_colors(r, c.effects());
  EXPECT_TRUE(v.ok()) << v.error().message();
  return *v;
}

// Expected transfers for colouring a bank: each zone takes a register select (command 00, register
// high byte first) and a three-byte block write (command 03, length 03). Zones lie 3 registers
// apart, so 4 zones from 0x8100 select 0x8100, 0x8103, 0x8106 and 0x8109. The colour must be given
// in chip order, red blue green.
std::vector<std::string> blocks(std::uint16_t base, unsigned zones, const std::string& rbg) {
  std::vector<std::string> out;
  for (unsigned i = 0; i < zones; ++i) {
    char sel[16];
    std::snprintf(sel, sizeof sel, "w00%04x", base + 3 * i);
    out.push_back(sel);
    out.push_back("w0303" + rbg);
  }
  return out;
}

struct OperationCase {
  std::string name;
  std::function<void(EneController&)> before;  // not recorded
  std::function<RgbResult<void>(EneController&)> op;
  // Empty means that the operation must be refused and send nothing.
  std::vector<std::string> transfers;
  // Checked after the operation; registers not listed here are not compared.
  std::map<std::uint16_t, std::uint8_t> registers;
};

TEST(EneController, OperationsSendExactlyTheseTransfers) {
  // Switching to direct mode is two register writes, each a select followed by command 01 with the
  // value: 0x8020 is set to 1, then 0x80A0 is set to 1 to apply it.
  const std::vector<std::string> to_direct = {"w008020", "w0101", "w0080a0", "w0101"};
  // An effect writes its colours first, if it has any, then speed 0x8022, direction 0x8023, mode
  // 0x8021, direct switch 0x8020 off, and last the apply register 0x80A0. Effect colours go to the
  // bank at 0x8160, so the direct bank at 0x8100 keeps its old colour. The integer 0x332211 is red
  // 11, green 22, blue 33, which becomes 11 33 22 on the chip.
  const std::vector<OperationCase> cases = {
      {"locate colour switches to direct mode, then one block per zone",
       nullptr,
       [](EneController& c) { return c.set_static_color(0xCCCCCC); },
       to_direct + blocks(0x8100, 4, "cccccc"),
       {{0x8020, 1}, {0x80A0, 1}, {0x8100, 0xCC}, {0x810B, 0xCC}}},
      {"a second colour sends the blocks only, red blue green on the chip",
       [](EneController& c) { ASSERT_TRUE(c.set_static_color(0xCCCCCC).ok()); },
       [](EneController& c) { return c.set_static_color(0x332211); },
       blocks(0x8100, 4, "113322"),
       {{0x8020, 1}, {0x8100, 0x11}, {0x8101, 0x33}, {0x8102, 0x22}, {0x8109, 0x11}, {0x810B, 0x22}}},
      {"turn off is black in direct mode",
       nullptr,
       [](EneController& c) { return c.turn_off(); },
       to_direct + blocks(0x8100, 4, "000000"),
       {{0x8020, 1}, {0x8100, 0}}},
      {"rainbow at speed 100 to the right",
       nullptr,
       [](EneController& c) {
         // Speed 100 becomes register value 0, the right direction 1 and rainbow mode 5.
         return c.apply_effect(validated(c, request("rainbow", {}, 100, LedDirection::Right)));
       },
       {"w008022", "w0100", "w008023", "w0101", "w008021", "w0105", "w008020", "w0100", "w0080a0", "w0101"},
       {{0x8022, 0}, {0x8023, 1}, {0x8021, 5}, {0x8020, 0}, {0x80A0, 1}}},
      {"breathing writes the effect bank first, speed 50 is 2",
       [](EneController& c) { ASSERT_TRUE(c.set_static_color(0xCCCCCC).ok()); },
       [](EneController& c) { return c.apply_effect(validated(c, request("breathing", {{0xFF, 0x80, 0x00}}, 50))); },
       blocks(0x8160, 4, "ff0080") +
           std::vector<std::string>{"w008022", "w0102", "w008023", "w0100", "w008021", "w0102", "w008020", "w0100",
                                    "w0080a0", "w0101"},
       {{0x8160, 0xFF}, {0x8161, 0x00}, {0x8162, 0x80}, {0x8022, 2}, {0x8021, 2}, {0x8020, 0},
        {0x8100, 0xCC}}},
      {"direct is the static colour, and after an effect it switches back to direct mode",
       [](EneController& c) {
         // Leaves direct mode with mode 4 and speed 4 in the registers. The switch back touches
         // neither, so both values are still expected after the direct colour.
         ASSERT_TRUE(c.apply_effect(validated(c, request("spectrum-cycle", {}, 0))).ok());
       },
       [](EneController& c) { return c.apply_effect(validated(c, request("direct", {{0x01, 0x02, 0x03}}))); },
       to_direct + blocks(0x8100, 4, "010302"),
       {{0x8020, 1}, {0x8021, 4}, {0x8022, 4}, {0x8100, 0x01}, {0x8101, 0x03}, {0x8102, 0x02}}},
      {"off is mode 0 without colours",
       nullptr,
       [](EneController& c) { return c.apply_effect(validated(c, request("off"))); },
       {"w008022", "w0100", "w008023", "w0100", "w008021", "w0100", "w008020", "w0100", "w0080a0", "w0101"},
       {{0x8021, 0}, {0x8020, 0}}},
      {"an effect key the chip does not know sends nothing",
       nullptr,
       [](EneController& c) {
         // check_effect_colors is bypassed, because this key is not among the controller's effects
         // and the refusal has to come from apply_effect itself.
         return c.apply_effect(ValidatedEffect{request("wave"), EffectParameterForm::None, {}, {}, {}});
       },
       {},
       {}},
      {"a known key with another parameter form sends nothing",
       nullptr,
       [](EneController& c) {
         // The key is valid, but rainbow expects a direction along with its speed; the form is
         // compared before the first transfer.
         return c.apply_effect(ValidatedEffect{request("rainbow", {}, 10), EffectParameterForm::Speed, 10, {}, {}});
       },
       {},
       {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A new rig for each case, since both the chip's registers and the controller's memory of
    // direct mode carry over between operations.
    EneRig rig;
    auto c = rig.controller();
    // A case given nullptr has an empty std::function, which must not be called. An ASSERT that
    // fails inside the preparation leaves only that lambda, and the case still goes on.
    if (tc.before) {
      tc.before(*c);
      rig.world->clear_record();
    }
    const auto result = tc.op(*c);
    if (tc.transfers.empty()) {
      EXPECT_FALSE(result.ok());
    } else {
      EXPECT_TRUE(result.ok()) << result.error().message();
    }
    EXPECT_EQ(rig.transfers(), tc.transfers);
    // The transfers show what was sent; this shows where the chip put it, including values the
    // operation had to leave alone.
    for (const auto& [reg, value] : tc.registers) EXPECT_EQ(rig.chip->reg(reg), value) << std::hex << reg;
  }
}

TEST(EneController, RefusedEffectFormsNameTheKeyAndTheForm) {
  EneRig rig;
  auto c = rig.controller();
  // The hand-built effect has a speed but no direction. The error text names both the key and the
  // form received, so it differs from the one for an unknown key.
  const auto wrong = c->apply_effect(ValidatedEffect{request("rainbow", {}, 10), EffectParameterForm::Speed, 10, {}, {}});
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().message(), "unsupported: effect rainbow has unexpected validated parameter form speed");
  // Direct takes the static colour path instead of the effect path, yet it must check its form
  // just the same.
  const auto direct =
      c->apply_effect(ValidatedEffect{request("direct", {{1, 2, 3}}, 5), EffectParameterForm::Speed, 5, {}, {}});
  ASSERT_FALSE(direct.ok());
  EXPECT_EQ(direct.error().message(), "unsupported: effect direct has unexpected validated parameter form speed");
}

TEST(EneController, SpeedRegisterFromRequestSpeed) {
  // Faster requests give smaller values, in steps of 25 rounded to the nearest: 87 is 0.52 steps
  // below 100 and gives 1, while 99 is 0.04 steps below and gives 0. Speeds above 100 count as
  // 100, so 255 also gives 0.
  const std::pair<unsigned, unsigned> cases[] = {{100, 0}, {99, 0}, {87, 1}, {75, 1}, {62, 2}, {50, 2}, {25, 3}, {0, 4}, {255, 0}};
  for (auto [speed, reg] : cases) EXPECT_EQ(ene_speed_value(static_cast<std::uint8_t>(speed)), reg) << speed;
}

TEST(EneController, RepeatedStaticColoursSwitchToDirectModeOnce) {
  EneRig rig;
  auto c = rig.controller();
  ASSERT_TRUE(c->set_static_color(0x010203).ok());
  ASSERT_TRUE(c->set_static_color(0x040506).ok());
  const auto t = rig.transfers();
  EXPECT_EQ(std::count(t.begin(), t.end(), "w008020"), 1);
  // Four transfers for the one switch, then for each of the two colours 4 zones of two transfers:
  // 4 + 2 * 8 = 20.
  EXPECT_EQ(t.size(), 4u + 2 * 8u);
}

TEST(EneController, TheFirstFailedTransferEndsTheOperationAndNothingIsRolledBack) {
  EneRig rig;
  // The controller must exist before the fault is added, because its identification is part of the
  // count. Faults count from 1: number 177 selects 0x8020, 178 writes it and 179 is the select
  // that fails.
  auto c = rig.controller();
  // Transfers to the chip so far: 16 identification reads and 80 register reads of
  // two transfers each; the third of set_static_color (select 0x80A0) fails.
  rig.world->add_fault(kEneBus, Fault{kEneAddr, 16 + 160 + 3, EIO});
  const auto r = c->set_static_color(0x112233);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), RgbError::Kind::I2c);
  EXPECT_EQ(r.error().message(), "i2c error: I2C_RDWR ioctl failed: Input/output error");
  // The failed transfer is recorded with its error, and no colour block follows it.
  EXPECT_EQ(rig.transfers(), (std::vector<std::string>{"w008020", "w0101", "w0080a0 !EIO"}));
  // The switch had already reached the chip and stays set, while the direct bank is still
  // untouched.
  EXPECT_EQ(rig.chip->reg(0x8020), 1);
  EXPECT_EQ(rig.chip->reg(0x8100), 0);
  // Direct mode was never confirmed, so the next colour switches again.
  rig.world->clear_record();
  // The fault hits one transfer only, so the same call now goes through.
  ASSERT_TRUE(c->set_static_color(0x112233).ok());
  EXPECT_EQ(rig.transfers().front(), "w008020");
}

TEST(EneController, SnapshotIsTagModesEffectBankDirectBank) {
  EneRig rig;
  // Each register gets a different value, so a swapped bank or a shifted offset would show in the
  // snapshot.
  for (std::uint16_t i = 0; i < 12; ++i) {
    rig.chip->set_reg(0x8160 + i, static_cast<std::uint8_t>(0x60 + i));
    rig.chip->set_reg(0x8100 + i, static_cast<std::uint8_t>(0x10 + i));
  }
  rig.chip->set_reg(0x8020, 1);
  rig.chip->set_reg(0x8021, 7);
  rig.chip->set_reg(0x8022, 3);
  rig.chip->set_reg(0x8023, 1);
  // Identification only reads, so the values set above are still there for the snapshot.
  auto c = rig.controller();
  auto s = c->snapshot();
  ASSERT_TRUE(s.ok()) << s.error().message();
  ASSERT_EQ(s->size(), 1u + 4 + 24);
  // The tag 0xE0, then registers 0x8020 to 0x8023 in address order: direct switch, mode, speed,
  // direction.
  std::vector<std::uint8_t> want = {0xE0, 1, 7, 3, 1};
  for (std::uint8_t i = 0; i < 12; ++i) want.push_back(0x60 + i);
  for (std::uint8_t i = 0; i < 12; ++i) want.push_back(0x10 + i);
  EXPECT_EQ(*s, want);
  const auto t = rig.transfers();
  // 4 control registers and 24 colour registers are read one at a time, each with a select and a
  // read. The effect bank therefore begins at transfer 2 * 4 = 8.
  ASSERT_EQ(t.size(), 2u * 28);
  EXPECT_EQ(t[0], "w008020");
  EXPECT_EQ(t[1], "w81 r01");
  EXPECT_EQ(t[8], "w008160");
  EXPECT_EQ(t[9], "w81 r60");
}

TEST(EneController, RestoreBringsBackTheSnapshotsRegisters) {
  EneRig rig;
  for (std::uint16_t i = 0; i < 12; ++i) {
    rig.chip->set_reg(0x8160 + i, static_cast<std::uint8_t>(0xA0 + i));
    rig.chip->set_reg(0x8100 + i, static_cast<std::uint8_t>(0x30 + i));
  }
  rig.chip->set_reg(0x8020, 1);
  rig.chip->set_reg(0x8021, 9);
  rig.chip->set_reg(0x8022, 2);
  rig.chip->set_reg(0x8023, 1);
  auto c = rig.controller();
  auto s = c->snapshot();
  ASSERT_TRUE(s.ok());
  // The whole range is kept, not just the snapshotted registers, so that a stray write by the
  // restore or by the operations before it would be noticed too.
  std::map<std::uint16_t, std::uint8_t> before;
  for (std::uint16_t r = 0x8000; r < 0x8200; ++r) before[r] = rig.chip->reg(r);

  // Between them these two calls overwrite both colour banks and the mode, speed, direction and
  // direct switch, so the restore has something to undo in each group.
  ASSERT_TRUE(c->set_static_color(0xCCCCCC).ok());
  ASSERT_TRUE(c->apply_effect(validated(*c, request("chase", {{9, 9, 9}}, 0, LedDirection::Left))).ok());
  rig.world->clear_record();
  ASSERT_TRUE(c->restore(*s).ok());
  // Every register as snapshotted, except the apply register the restore ends with.
  for (std::uint16_t r = 0x8000; r < 0x8200; ++r) {
    // The apply register was 0 before any operation and is left at 1, so it cannot match.
    if (r != kEneApply) {
      EXPECT_EQ(rig.chip->reg(r), before[r]) << std::hex << r;
    }
  }
  EXPECT_EQ(rig.chip->reg(kEneApply), 1);
  const auto t = rig.transfers();
  // 8 colour blocks, then mode, speed, direction, the direct switch and apply.
  ASSERT_EQ(t.size(), 2u * 8 + 10);
  EXPECT_EQ(t[0], "w008160");
  // The bytes go back exactly as they were read. They are already in chip order, and reordering
  // them as a colour would swap green and blue.
  EXPECT_EQ(t[1], "w0303a0a1a2");
  // The effect bank's 4 blocks take transfers 0 to 7, so the direct bank starts at 8.
  EXPECT_EQ(t[8], "w008100");
  // The direct switch comes after the colours and the mode, and the apply write closes the
  // sequence.
  EXPECT_EQ(std::vector<std::string>(t.end() - 10, t.end()),
            (std::vector<std::string>{"w008021", "w0109", "w008022", "w0102", "w008023", "w0101", "w008020", "w0101",
                                      "w0080a0", "w0101"}));
  // The direct switch came back on: the next colour needs no switch.
  rig.world->clear_record();
  // The controller takes its idea of direct mode from the restored switch value, not from the
  // effect that ran before. A snapshot with the switch on therefore lets the next colour go
  // straight to the blocks.
  ASSERT_TRUE(c->set_static_color(0x000001).ok());
  EXPECT_EQ(rig.transfers().front(), "w008100");
}

TEST(EneController, MalformedSnapshotsAreRefusedBeforeAnyTransfer) {
  // The tag is checked first, which also covers the empty snapshot. Next come the 5 bytes of tag
  // and control registers, then the full length for this chip: 4 zones need 1 + 4 + 24 = 29 bytes,
  // so the last case with 28 is one short.
  const std::vector<std::pair<std::vector<std::uint8_t>, std::string>> cases = {
      {{}, "unsupported: restore called with a snapshot from a different controller"},
      {{0xA0, 0, 0, 0, 0}, "unsupported: restore called with a snapshot from a different controller"},
      {{0xE0, 1, 0, 0}, "unsupported: ENE snapshot too short"},
      {{0xE0, 1, 5, 2, 0, 1, 2, 3, 4, 5}, "unsupported: ENE snapshot is incomplete"},
      {std::vector<std::uint8_t>(1 + 4 + 23, 0xE0), "unsupported: ENE snapshot is incomplete"},
  };
  for (const auto& [snapshot, text] : cases) {
    EneRig rig;
    auto c = rig.controller();
    const auto r = c->restore(snapshot);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error().message(), text);
    // A partial restore would leave old and new values mixed on the chip, so the length is settled
    // before the first write.
    EXPECT_TRUE(rig.transfers().empty()) << text;
  }
}

TEST(EneController, AnOversizedSnapshotWritesNoRegisterPastTheDirectBank) {
  EneRig rig;
  auto c = rig.controller();
  std::vector<std::uint8_t> s = {0xE0, 1, 1, 0, 0};
  // Fills both banks of a 4-zone chip exactly: 2 * 4 * 3 = 24 bytes.
  s.insert(s.end(), 24, 0x42);
  s.insert(s.end(), 6, 0x99);  // two groups past the direct bank
  // Extra bytes are ignored, not refused. The last register of the direct bank is 0x8100 + 11 =
  // 0x810B; the surplus groups would have begun at 0x810C.
  ASSERT_TRUE(c->restore(s).ok());
  EXPECT_EQ(rig.chip->reg(0x810B), 0x42);
  EXPECT_EQ(rig.chip->reg(0x810C), 0x00);
}

struct IdentCase {
  std::string name;
  std::vector<std::uint8_t> chip_name;
  std::vector<std::uint8_t> config;
  // Runs after the chip has its name and configuration and before identification; it may break the
  // chip, the bus or a transfer.
  std::function<void(EneRig&)> tweak;
  std::optional<EneChipLayout> layout;  // none: refused
  // Compared only when layout is empty.
  std::string error;
};

TEST(EneIdentification, AcceptsAndRefusesChips) {
  // Unlisted names use banks at 0x8000 and 0x8010, where 5 zones are the limit: 5 * 3 = 15
  // registers end at 0x801E, while a sixth zone would end at 0x8021, inside the control registers.
  // When zones are cut, the last layout field keeps the reported count, itself capped at 64, so
  // 200 appears as 64. A count of 0 becomes 1 zone. Fault 18 follows 16 identification reads and
  // the select of 0x1000, so it hits the read of the first name byte.
  const std::vector<IdentCase> cases = {
      {"listed name with LED count 0 in byte 0x03", bytes_of("AUMA0-E6K5-0107"), config_with(0x03, 0), nullptr,
       EneChipLayout{"AUMA0-E6K5-0107", 1, 0x8100, 0x8160}, ""},
      {"listed name reads byte 0x03, not 0x02", bytes_of("AUMA0-E6K5-1114"),
       [] { auto c = config_with(0x03, 6); c[0x02] = 9; return c; }(), nullptr,
       EneChipLayout{"AUMA0-E6K5-1114", 6, 0x8100, 0x8160}, ""},
      {"second group reads byte 0x02", bytes_of("ROG STRIX ARION"), config_with(0x02, 3), nullptr,
       EneChipLayout{"ROG STRIX ARION", 3, 0x8100, 0x8160}, ""},
      {"unknown name, 200 LEDs: the low banks hold 5 zones", bytes_of("SOME-OTHER-CHIP"), config_with(0x02, 200),
       nullptr, EneChipLayout{"SOME-OTHER-CHIP", 5, 0x8000, 0x8010, 64}, ""},
      {"unknown name, 5 LEDs fit below the control registers", bytes_of("SOME-OTHER-CHIP"), config_with(0x02, 5),
       nullptr, EneChipLayout{"SOME-OTHER-CHIP", 5, 0x8000, 0x8010}, ""},
      {"unknown name, 6 LEDs would reach them", bytes_of("SOME-OTHER-CHIP"), config_with(0x02, 6), nullptr,
       EneChipLayout{"SOME-OTHER-CHIP", 5, 0x8000, 0x8010, 6}, ""},
      {"a listed name keeps its LED count in the high banks", bytes_of("AUMA0-E6K5-0107"), config_with(0x03, 12),
       nullptr, EneChipLayout{"AUMA0-E6K5-0107", 12, 0x8100, 0x8160}, ""},
      {"a name that is not UTF-8 counts as empty", {0xFF, 0x41, 0xC3}, config_with(0x02, 2), nullptr,
       EneChipLayout{"", 2, 0x8000, 0x8010}, ""},
      {"a listed name with bytes after its zero is still that name",
       [] { auto n = bytes_of("AUMA0-E6K5-0104"); n.push_back(0); n.push_back('X'); return n; }(),
       config_with(0x02, 2), nullptr, EneChipLayout{"AUMA0-E6K5-0104", 2, 0x8100, 0x8160}, ""},
      {"a wrong value at 0xA5", bytes_of("AUMA0-E6K5-0107"), config_with(0x03, 4),
       [](EneRig& r) { r.chip->ident[5] = 0x07; }, std::nullopt,
       "unsupported: ENE identification register 0xA5 reads 0x07, expected 0x05"},
      {"a failed name read", bytes_of("AUMA0-E6K5-0107"), config_with(0x03, 4),
       [](EneRig& r) { r.world->add_fault(kEneBus, Fault{kEneAddr, 18, EIO}); }, std::nullopt,
       "i2c error: I2C_RDWR ioctl failed: Input/output error"},
      {"nothing at the address", bytes_of("AUMA0-E6K5-0107"), config_with(0x03, 4),
       [](EneRig& r) { r.world->adapter(kEneBus)->devices.clear(); }, std::nullopt,
       "i2c error: I2C_RDWR ioctl failed: No such device or address"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The length is passed explicitly because the name bytes may contain a zero and have no
    // terminator.
    EneRig rig(std::string_view(reinterpret_cast<const char*>(tc.chip_name.data()), tc.chip_name.size()), tc.config);
    if (tc.tweak) tc.tweak(rig);
    const auto r = rig.identify();
    if (tc.layout) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(*r, *tc.layout);
      // 16 identification reads of one transfer each, then 16 name and 64 configuration registers
      // of two transfers each.
      EXPECT_EQ(rig.transfers().size(), 16u + 2 * 80);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), tc.error);
    }
  }
}

TEST(EneController, AnUnknownChipWithManyLedsNeverHasItsControlRegistersColoured) {
  // A 12-LED chip of no known name: colour banks of 12 zones from 0x8000 and 0x8010
  // would run over the direct switch, mode, speed and direction at 0x8020..0x8023.
  EneRig rig("SOME-OTHER-CHIP", config_with(0x02, 12));
  auto c = rig.controller();
  EXPECT_EQ(c->zone_count(), kEneFallbackMaxZones);
  const auto note = c->limitation();
  ASSERT_TRUE(note.has_value());
  EXPECT_NE(note->find("reports 12 LEDs; only the first 5 are lit"), std::string::npos) << *note;

  const std::uint32_t grey = 0xCCCCCC;
  // Three operations cover both paths: direct mode colours one bank, static and breathing the
  // other. Grey has equal channels, so the chip's channel order does not matter below, and 0xCC is
  // none of the values the driver puts in a control register.
  ASSERT_TRUE(c->set_static_color(grey).ok());  // what a locate writes
  ASSERT_TRUE(c->apply_effect(validated(*c, request("static", {Rgb{0xCC, 0xCC, 0xCC}}))).ok());
  ASSERT_TRUE(c->apply_effect(validated(*c, request("breathing", {Rgb{0xCC, 0xCC, 0xCC}}, 50))).ok());
  for (std::uint16_t r = kEneDirectSwitch; r <= kEneDirection; ++r) {
    EXPECT_NE(rig.chip->reg(r), 0xCC) << std::hex << r;
  }
  EXPECT_EQ(rig.chip->reg(kEneMode), 2);  // breathing, as asked
  // Every zone driven is lit in both banks.
  for (unsigned z = 0; z < kEneFallbackMaxZones; ++z) {
    // The first register of each zone is checked in one bank and the last in the other; for zone 4
    // the latter is 0x8010 + 12 + 2 = 0x801E, just below the control registers.
    EXPECT_EQ(rig.chip->reg(static_cast<std::uint16_t>(0x8000 + 3 * z)), 0xCC) << z;
    EXPECT_EQ(rig.chip->reg(static_cast<std::uint16_t>(0x8010 + 3 * z + 2)), 0xCC) << z;
  }

  // A known chip is driven in full and has nothing to say.
  EneRig known("AUMA0-E6K5-0107", config_with(0x03, 12));
  // Each call to controller() identifies the chip again and builds a separate controller.
  EXPECT_EQ(known.controller()->zone_count(), 12u);
  EXPECT_FALSE(known.controller()->limitation().has_value());
}

TEST(EneIdentification, ReadsIdentificationThenNameThenConfigurationOneRegisterAtATime) {
  EneRig rig;
  ASSERT_TRUE(rig.identify().ok());
  const auto t = rig.transfers();
  // Identification registers are read with a combined write and read, one transfer each. The other
  // 80 registers need a select and a read: 16 + 2 * 80 = 176.
  ASSERT_EQ(t.size(), 176u);
  EXPECT_EQ(t[0], "wa0 r00");
  EXPECT_EQ(t[15], "waf r0f");
  EXPECT_EQ(t[16], "w001000");
  EXPECT_EQ(t[17], "w81 r41");  // 'A'
  EXPECT_EQ(t[18], "w001001");
  // The 16 name registers from 0x1000 take transfers 16 to 47, so the configuration at 0x1C00
  // starts at 48. Its byte 0x03 is then read at 48 + 2 * 3 + 1 = 55.
  EXPECT_EQ(t[48], "w001c00");
  EXPECT_EQ(t[55], "w81 r04");  // configuration byte 0x03
  EXPECT_EQ(t[175], "w81 r00");
}

TEST(EneIdentification, AWrongIdentificationValueStopsTheReads) {
  EneRig rig;
  rig.chip->ident[5] = 0x07;
  ASSERT_FALSE(rig.identify().ok());
  // Registers 0xA0 to 0xA5 are read and the sixth does not match; neither the name nor the
  // configuration is asked for.
  EXPECT_EQ(rig.transfers().size(), 6u);
}

TEST(EneController, DescribesItself) {
  EneRig rig;
  auto c = rig.controller();
  EXPECT_EQ(c->vendor_key(), "asus-ene");
  EXPECT_EQ(c->chip_name(), "ENE-6K5xx");
  // The count comes from the rig's configuration byte 0x03, whereas the chip name above is not the
  // name string read from the chip.
  EXPECT_EQ(c->zone_count(), 4u);
  EXPECT_EQ(c->restore_capability(), "exact");
  std::vector<std::string> keys;
  for (const auto& e : c->effects()) keys.emplace_back(e.key);
  // Comparing whole vectors fixes the order as well as the set of keys.
  EXPECT_EQ(keys, (std::vector<std::string>{"off", "direct", "static", "breathing", "flashing", "spectrum-cycle",
                                            "rainbow", "chase-fade", "chase", "random-flicker"}));
}

}  // namespace
