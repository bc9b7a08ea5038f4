// The register and packet families through the preloaded i2c-dev stand-in: a child
// process runs the product's drivers, and the requests that reached the "kernel"
// equal what the in-process double records for the same operations.
#include "rgb/controllers/colorful.hpp"
#include "rgb/controllers/evga.hpp"
#include "rgb/controllers/galax.hpp"
#include "rgb/controllers/msi.hpp"

#include "support/gpu/fake_i2c.hpp"
#include "support/process/process.hpp"
#include "support/scoped.hpp"

#include <gtest/gtest.h>

#include <fstream>

using namespace gpuz;
using namespace gpuz::rgb;
using gpuz::test::apply_checked;
using gpuz::fake_i2c::World;
using gpuz::test::FakeI2cBus;
using JsonV = nlohmann::json;

namespace {

// Both sides of each comparison start from this one description: the child reads it from a file
// and the in-process World is built from it directly. The addresses must match those in the tool's
// operation strings, such as "GalaxV2@0x51", and the adapter number must match the "2" passed to
// the tool and to FakeI2cBus.
const JsonV kState = JsonV::parse(R"({
  "adapters": {"2": {"devices": {
    "0x68": {"family": "MsiGpuV2"},
    "0x51": {"family": "GalaxV2", "registers": {"0x2d": 2}},
    "0x61": {"family": "Colorful"},
    "0x2d": {"family": "EvgaGpuV3"}}}}
})");

// The log and times run in step: times[i] is the moment of log[i], split off so that the logs can
// be compared for equality.
struct Run {
  gpuz::test::ProcessResult process;
  std::vector<JsonV> log;
  std::vector<long long> times;
};

// Writes the state file, runs the tool on adapter 2 with the given operations, then parses the
// log, which holds one JSON object per line. The directory is local to this call, so the log has
// to be read in full before returning.
Run run_tool(const std::vector<std::string>& ops) {
  gpuz::test::TempDir dir;
  std::ofstream(dir.path / "state.json") << kState.dump();
  gpuz::test::ProcessOptions opts;
  opts.own_netns = false;
  opts.env = {{"LD_PRELOAD", gpuz::test::fake_i2c_dev_preload()},
              {"GPUZ_FAKE_I2C_STATE", (dir.path / "state.json").string()},
              {"GPUZ_FAKE_I2C_LOG", (dir.path / "log.jsonl").string()}};
  std::vector<std::string> argv = {gpuz::test::i2c_driver_tool(), "2"};
  argv.insert(argv.end(), ops.begin(), ops.end());
  Run run{gpuz::test::run_process(argv, opts), {}, {}};
  std::ifstream in(dir.path / "log.jsonl");
  std::string line;
  // A log that could not be opened gives no lines here and so an empty Run, not an error; the
  // tests check for content themselves.
  while (std::getline(in, line)) {
    JsonV j = JsonV::parse(line);
    run.times.push_back(j.at("time_us").get<long long>());
    // The timestamp differs from run to run and has no counterpart in the in-process record, so
    // leaving it in would make equality fail.
    j.erase("time_us");
    run.log.push_back(j);
  }
  return run;
}

std::vector<JsonV> record_json(const World& w) {
  std::vector<JsonV> out;
  for (const auto& t : w.record()) out.push_back(fake_i2c::transfer_json(t));
  return out;
}

TEST(FamilyDoors, MsiSecondGenerationPausesAfterEveryWriteInTheRealProcess) {
  const auto run = run_tool({"MsiGpuV2@0x68", "static=112233", "effect=wave,colors=ff8000,speed=80,brightness=50,direction=left"});
  ASSERT_EQ(run.process.exit_code, 0) << run.process.out << run.process.err;

  auto world = std::shared_ptr<World>(World::from_json(kState));
  FakeI2cBus probe(world, 2);
  // The child's log begins with the identification traffic, so the same probe has to run here
  // first for the two records to line up.
  ASSERT_TRUE(identify_msi(probe, 0x68).ok());
  // The pause callback does nothing because only the child's timing is measured; the order and
  // content of the writes do not depend on it.
  MsiController c(std::make_unique<FakeI2cBus>(world, 2), 0x68, true, [](std::chrono::milliseconds) {});
  // The integer form keeps red in the low byte, so 0x332211 is the same colour as the tool's
  // "static=112233".
  ASSERT_TRUE(c.set_static_color(0x332211).ok());
  ASSERT_TRUE(apply_checked(c, {"wave", {{0xFF, 0x80, 0x00}}, 80, 50, LedDirection::Left}).ok());
  EXPECT_EQ(run.log, record_json(*world));
  // After the identification read every request is a paced write: the next one comes
  // no sooner than 20 ms later.
  ASSERT_GT(run.times.size(), 2u);
  // Entry 0 is the identification read and entry 1 the first write, so the first gap to measure is
  // between entries 1 and 2. Times are in microseconds, hence 20000 for 20 ms.
  for (std::size_t i = 2; i < run.times.size(); ++i) EXPECT_GE(run.times[i] - run.times[i - 1], 20000) << i;
}

TEST(FamilyDoors, GalaxColorfulAndEvgaAmpereAgree) {
  struct FamilyDoorsCase {
    std::vector<std::string> ops;
    // Repeats the tool's operations in the same order on a fresh world. An ASSERT inside it leaves
    // only the lambda, so the comparison in the loop still runs afterwards.
    std::function<void(std::shared_ptr<World>)> same;
  };
  const std::vector<FamilyDoorsCase> cases = {
      {{"GalaxV2@0x51", "effect=static,colors=102030,speed=50,brightness=100", "snapshot", "restore"},
       [](std::shared_ptr<World> w) {
         FakeI2cBus probe(w, 2);
         ASSERT_TRUE(identify_galax_v2(probe, 0x51).ok());
         GalaxController c(std::make_unique<FakeI2cBus>(w, 2), 0x51, GalaxController::Generation::V2);
         ASSERT_TRUE(apply_checked(c, {"static", {{0x10, 0x20, 0x30}}, 50, 100}).ok());
         auto s = c.snapshot();
         ASSERT_TRUE(s.ok());
         ASSERT_TRUE(c.restore(*s).ok());
       }},
      {{"Colorful@0x61", "static=ffffff", "off"},
       [](std::shared_ptr<World> w) {
         FakeI2cBus probe(w, 2);
         ASSERT_TRUE(identify_colorful(probe, 0x61).ok());
         ColorfulController c(std::make_unique<FakeI2cBus>(w, 2), 0x61);
         ASSERT_TRUE(c.set_static_color(0xFFFFFF).ok());
         ASSERT_TRUE(c.turn_off().ok());
       }},
      {{"EvgaGpuV3@0x2d", "effect=color-cycle,colors=ff0000+00ff00+0000ff,speed=40,brightness=60", "off"},
       [](std::shared_ptr<World> w) {
         FakeI2cBus probe(w, 2);
         ASSERT_TRUE(identify_evga_ampere(probe, 0x2D).ok());
         EvgaAmpereController c(std::make_unique<FakeI2cBus>(w, 2), 0x2D);
         ASSERT_TRUE(apply_checked(c, {"color-cycle", {{0xFF, 0, 0}, {0, 0xFF, 0}, {0, 0, 0xFF}}, 40, 60}).ok());
         ASSERT_TRUE(c.turn_off().ok());
       }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.ops[0]);
    const auto run = run_tool(tc.ops);
    ASSERT_EQ(run.process.exit_code, 0) << run.process.out << run.process.err;
    auto world = std::shared_ptr<World>(World::from_json(kState));
    tc.same(world);
    // Two empty lists would compare equal, so this makes sure that the child's requests were
    // logged at all.
    ASSERT_FALSE(run.log.empty());
    EXPECT_EQ(run.log, record_json(*world));
  }
}

}  // namespace
