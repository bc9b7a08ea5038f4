// The two doors to the simulated I2C world agree: the product's drivers run in a
// separate process under the preloaded stand-in (libfake_i2c_dev.so), which sees the
// very I2C_RDWR records the product hands to the kernel, and its log must equal what
// the in-process double records for the same operations.
#include "rgb/controllers/aura_direct.hpp"
#include "rgb/controllers/ene.hpp"

#include "support/gpu/fake_i2c.hpp"
#include "support/process/process.hpp"
#include "support/scoped.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

using namespace gpuz;
using namespace gpuz::rgb;
using gpuz::fake_i2c::World;
using gpuz::test::FakeI2cBus;
using JsonV = nlohmann::json;

namespace {

// Runs the ENE and Aura drivers twice from one JSON state: in the tool process, where the
// preloaded library logs the kernel requests, and in this process over FakeI2cBus. run_tool
// returns the tool's output and log, and record_json brings the double's record into the same
// form, so the two lists compare directly. The double has to repeat the tool's steps in the same
// order, identification included, because each transfer is recorded and later reads depend on
// earlier writes. The last test checks the emulators alone.
const JsonV kState = JsonV::parse(R"({
  "adapters": {
    "5": {"devices": {
      "0x67": {"family": "EneGpu", "chip_name": "AUMA0-E6K5-0107",
               "config": "00000004",
               "registers": {"0x8020": 0, "0x8021": "0x07", "0x8022": 2, "0x8160": "0xab"}},
      "0x29": {"family": "AuraGpuDirect", "registers": {"0x04": "0x12", "0x07": 3}},
      "0x50": {"family": "answer"}}},
    "6": {"open_error": "EACCES", "devices": {"0x67": {"family": "EneGpu"}}}
  }
})");

struct ToolRun {
  gpuz::test::ProcessResult process;
  std::vector<JsonV> log;  // without the times
};

ToolRun run_tool(const std::vector<std::string>& args) {
  gpuz::test::TempDir dir;
  const auto state = dir.path / "state.json";
  const auto log = dir.path / "log.jsonl";
  // The stream is a temporary, closed at the end of this statement, so the file is complete before
  // the tool starts.
  std::ofstream(state) << kState.dump();
  gpuz::test::ProcessOptions opts;
  opts.own_netns = false;
  opts.env = {{"LD_PRELOAD", gpuz::test::fake_i2c_dev_preload()},
              {"GPUZ_FAKE_I2C_STATE", state.string()},
              {"GPUZ_FAKE_I2C_LOG", log.string()}};
  std::vector<std::string> argv = {gpuz::test::i2c_driver_tool()};
  argv.insert(argv.end(), args.begin(), args.end());
  ToolRun run{gpuz::test::run_process(argv, opts), {}};
  // The log has to be read here: the temporary directory goes away when the function returns.
  std::ifstream in(log);
  std::string line;
  long long last = 0;
  while (std::getline(in, line)) {
    JsonV j = JsonV::parse(line);
    EXPECT_TRUE(j.contains("time_us"));
    // Times may repeat but must not run backwards. They are then erased, because the double's
    // record has no times and the entries could never be equal with them.
    EXPECT_GE(j.value("time_us", 0LL), last);
    last = j.value("time_us", 0LL);
    j.erase("time_us");
    run.log.push_back(j);
  }
  return run;
}

std::vector<JsonV> record_json(const World& world) {
  std::vector<JsonV> out;
  for (const auto& t : world.record()) out.push_back(fake_i2c::transfer_json(t));
  return out;
}

std::string hex(const std::vector<std::uint8_t>& b) { return fake_i2c::to_hex(b); }

TEST(FakeI2cDev, EneOperationsReachTheKernelAsTheDoubleRecordsThem) {
  const auto run = run_tool({"5", "ene@0x67", "static=cccccc", "static=112233",
                             "effect=rainbow,speed=100,direction=right", "effect=breathing,colors=ff8000,speed=50",
                             "snapshot", "restore", "cloexec"});
  ASSERT_EQ(run.process.exit_code, 0) << run.process.out << run.process.err;

  auto world = std::shared_ptr<World>(World::from_json(kState));
  // A separate bus object on the same world: its identification reads land in the record that the
  // controller's transfers join, just as the tool's log starts with its own identification.
  FakeI2cBus probe(world, 5);
  auto layout = identify_ene(probe, 0x67);
  ASSERT_TRUE(layout.ok()) << layout.error().message();
  EneController c(std::make_unique<FakeI2cBus>(world, 5), 0x67, *layout);
  ASSERT_TRUE(c.set_static_color(0xCCCCCC).ok());
  // The tool takes 112233 as red, green, blue, while the driver's packed colour has red in the low
  // byte, hence 0x332211.
  ASSERT_TRUE(c.set_static_color(0x332211).ok());
  // apply_effect gets the result of check_effect_colors, which checks the request against the
  // effects this controller offers.
  auto rainbow = check_effect_colors(LedEffectRequest{"rainbow", {}, 100, {}, LedDirection::Right}, c.effects());
  ASSERT_TRUE(rainbow.ok());
  ASSERT_TRUE(c.apply_effect(*rainbow).ok());
  auto breathing = check_effect_colors(LedEffectRequest{"breathing", {{0xFF, 0x80, 0x00}}, 50}, c.effects());
  ASSERT_TRUE(breathing.ok());
  ASSERT_TRUE(c.apply_effect(*breathing).ok());
  auto snapshot = c.snapshot();
  ASSERT_TRUE(snapshot.ok());
  ASSERT_TRUE(c.restore(*snapshot).ok());

  // One line for the identification, then an ok for each of the four colour and effect steps, the
  // snapshot, an ok for its restore, and the close-on-exec result.
  EXPECT_EQ(run.process.out, "ene zones=4 name=AUMA0-E6K5-0107\nok\nok\nok\nok\nsnapshot " + hex(*snapshot) +
                                 "\nok\ncloexec 1\n");
  const auto expected = record_json(*world);
  // Two empty lists would also be equal, so the comparison counts only once something was
  // recorded.
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(run.log, expected);

  // Every register read is one request of two messages: the register out, then the
  // value back (a repeated start, never two requests).
  int reads = 0;
  for (const auto& t : run.log) {
    const auto& msgs = t["msgs"];
    bool any_read = false;
    for (const auto& m : msgs) any_read = any_read || m["read"].get<bool>();
    if (!any_read) {
      EXPECT_EQ(msgs.size(), 1u) << t.dump();
      continue;
    }
    ++reads;
    ASSERT_EQ(msgs.size(), 2u) << t.dump();
    EXPECT_FALSE(msgs[0]["read"].get<bool>());
    EXPECT_TRUE(msgs[1]["read"].get<bool>());
    EXPECT_EQ(msgs[1]["hex"].get<std::string>().size(), 2u);
    EXPECT_EQ(msgs[0]["addr"], 0x67);
  }
  // 124 register reads in all. A driver change that reads one register more or less shows up here,
  // even when both doors still agree with each other.
  EXPECT_EQ(reads, 16 + 80 + 28);
}

TEST(FakeI2cDev, AuraOperationsAgreeToo) {
  const auto run = run_tool({"5", "aura@0x29", "effect=breathing,colors=ff8000", "snapshot", "restore=a001020304"});
  ASSERT_EQ(run.process.exit_code, 0) << run.process.out << run.process.err;
  // The snapshot is five bytes: the tag a0, the colour ff 80 00 just set, and 02. The restore
  // argument has the same shape with other values, so it really changes the chip.
  EXPECT_EQ(run.process.out, "aura\nok\nsnapshot a0ff800002\nok\n");

  auto world = std::shared_ptr<World>(World::from_json(kState));
  FakeI2cBus probe(world, 5);
  ASSERT_TRUE(identify_aura_direct(probe, 0x29).ok());
  AuraDirectController c(std::make_unique<FakeI2cBus>(world, 5), 0x29);
  auto breathing = check_effect_colors(LedEffectRequest{"breathing", {{0xFF, 0x80, 0x00}}}, c.effects());
  ASSERT_TRUE(breathing.ok());
  ASSERT_TRUE(c.apply_effect(*breathing).ok());
  ASSERT_TRUE(c.snapshot().ok());
  ASSERT_TRUE(c.restore(std::vector<std::uint8_t>{0xA0, 1, 2, 3, 4}).ok());
  EXPECT_EQ(run.log, record_json(*world));
  ASSERT_FALSE(run.log.empty());
  // Spells out the first request, so the log is also held against a literal and not just against
  // the double: 0x20 is written to address 41 (0x29) and one byte, 0x15, comes back.
  EXPECT_EQ(run.log.front(), JsonV::parse(R"({"bus":5,"msgs":[{"addr":41,"read":false,"hex":"20"},)"
                                         R"({"addr":41,"read":true,"hex":"15"}],"result":"ok"})"));
}

TEST(FakeI2cDev, FailuresReadAsTheKernelsWould) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  // Four stages of failure: an open refused by the state, an adapter with no device node, an
  // address where nothing acknowledges, and a device that acknowledges but reads zero where the
  // ENE signature should be. Each has to end the tool with exit code 1 and its own message.
  const std::vector<Case> cases = {
      {{"6"}, "error: i2c error: open /dev/i2c-6: Permission denied\n"},
      // An adapter the state lacks goes to the real open.
      {{"7"}, "error: i2c error: open /dev/i2c-7: No such file or directory\n"},
      {{"5", "aura@0x2a"}, "error: i2c error: I2C_RDWR ioctl failed: No such device or address\n"},
      {{"5", "ene@0x50"}, "error: unsupported: ENE identification register 0xA1 reads 0x00, expected 0x01\n"},
  };
  for (const auto& tc : cases) {
    const auto run = run_tool(tc.args);
    EXPECT_EQ(run.process.exit_code, 1) << run.process.err;
    EXPECT_EQ(run.process.out, tc.out);
  }
  const auto nack = run_tool({"5", "aura@0x2a"});
  // The refused request is still logged, with the errno name as its result; the driver gives up
  // after this one attempt.
  ASSERT_EQ(nack.log.size(), 1u);
  EXPECT_EQ(nack.log[0]["result"], "ENXIO");
}

TEST(FakeI2cDev, AStateThatCannotBeReadEndsTheProgramWithTheReason) {
  gpuz::test::ProcessOptions opts;
  opts.own_netns = false;
  // The path does not exist, so the library has to stop the program itself, with code 97, instead
  // of letting it go on to real devices.
  opts.env = {{"LD_PRELOAD", gpuz::test::fake_i2c_dev_preload()}, {"GPUZ_FAKE_I2C_STATE", "/nonexistent/state.json"}};
  const auto r = gpuz::test::run_process({gpuz::test::i2c_driver_tool(), "5"}, opts);
  EXPECT_EQ(r.exit_code, 97);
  EXPECT_NE(r.err.find("libfake_i2c_dev: cannot read /nonexistent/state.json"), std::string::npos) << r.err;
}

// The emulators refuse what their chips would not take, so a wrong byte fails loudly.
TEST(FakeI2cWorld, UnknownCommandsAndEmptyAddressesAreNacked) {
  auto world = std::shared_ptr<World>(World::from_json(kState));
  FakeI2cBus bus(world, 5);
  // Each pair is an address and the bytes sent to it. In the block write, 0x02 announces two bytes
  // while three follow, so the whole message is refused.
  const std::vector<std::pair<std::uint8_t, std::vector<std::uint8_t>>> refused = {
      {0x67, {0x02, 0x00}},        // no such ENE command
      {0x67, {0x00, 0x80}},        // a select needs both address bytes
      {0x67, {0x03, 0x02, 1, 2, 3}},  // block length does not match
      {0x29, {0x20, 0x00}},        // the identification registers are read-only
      {0x29, {0x08}},              // no such register
      {0x30, {0x00}},              // nothing at this address
  };
  for (const auto& [addr, bytes] : refused) {
    const auto r = bus.write(addr, bytes);
    ASSERT_FALSE(r.ok()) << int(addr) << ' ' << hex(bytes);
    EXPECT_EQ(r.error().message(), "i2c error: I2C_RDWR ioctl failed: No such device or address");
  }
  // The ENE chip takes writes only in its control and colour registers.
  ASSERT_TRUE(bus.write(0x67, std::vector<std::uint8_t>{0x00, 0x10, 0x00}).ok());
  // The select of 0x1000 just above succeeds; only the attempt to store a value there is refused,
  // so the emulator checks the register when it is written and not when it is selected.
  EXPECT_FALSE(bus.write(0x67, std::vector<std::uint8_t>{0x01, 0x41}).ok());
  // A read with nothing selected is refused; the answer device reads zeros.
  EXPECT_FALSE(bus.read(0x29, 1).ok());
  const auto zeros = bus.read(0x50, 3);
  ASSERT_TRUE(zeros.ok());
  EXPECT_EQ(*zeros, (std::vector<std::uint8_t>{0, 0, 0}));
  // A mistyped family, or an errno name such as EWHAT, throws while the state is loaded, so a
  // faulty test state cannot pass for a chip that does not answer.
  EXPECT_THROW(World::from_json(JsonV::parse(R"({"adapters":{"1":{"devices":{"0x67":{"family":"Nope"}}}}})")),
               std::runtime_error);
  EXPECT_THROW(World::from_json(JsonV::parse(R"({"adapters":{"1":{"open_error":"EWHAT"}}})")), std::runtime_error);
}

}  // namespace
