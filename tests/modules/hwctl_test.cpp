#include "modules/hwctl.hpp"

#include "gpu/nvml_write_gate.hpp"
#include "support/modules/module_fixture.hpp"
#include "support/process/process.hpp"
#include "support/gpu/scripted_gpu_backend.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <unistd.h>

using namespace gpuz;
using namespace gpuz::modules;

namespace {

gpu::GpuDetails details(std::uint32_t index, std::string name, double max_w, double min_w) {
  gpu::GpuDetails d;
  d.index = index;
  d.name = std::move(name);
  d.power_max_limit = max_w;
  d.power_min_limit = min_w;
  return d;
}

// GPU 0 belongs to a family locked by "bench" and has power limits 100..400 W;
// GPU 1 is of no known family and reports no power limits.
std::shared_ptr<test::ScriptedGpuBackend> two_gpus() {
  auto b = std::make_shared<test::ScriptedGpuBackend>();
  b->count = std::uint32_t{2};
  b->details = std::vector<gpu::GpuDetails>{details(0, "NVIDIA H100 80GB HBM3", 400.0, 100.0),
                                            details(1, "Quadro GV100", 0.0, 0.0)};
  return b;
}

ModuleResult run(std::string_view command, const std::shared_ptr<test::ScriptedGpuBackend>& b, const Json& payload,
                 bool process_runtime = false) {
  gpu::AsyncGpuBackend gpu(b);
  if (command == kHostNvidiaCommand) return block_on(handle_host_nvidia(gpu, payload, process_runtime));
  if (command == kApplyThrottlesCommand) return block_on(handle_apply_throttles(gpu, payload, process_runtime));
  return block_on(handle_gpu_details(gpu));
}

// Writes only work as root with CAP_SYS_ADMIN; the suffix of a failure text then
// depends on the backend's GPU count alone.
void expect_root_with_sys_admin() {
  ASSERT_TRUE(gpu::running_as_root()) << "these cases need the write gate's root path";
  test::ScriptedGpuBackend one;
  one.count = std::uint32_t{1};
  ASSERT_EQ(gpu::nvml_write_blocker(one), std::nullopt) << "the test process lacks CAP_SYS_ADMIN";
}

TEST(HwctlHostNvidia, PayloadsBecomeWritesInOrder) {
  struct Row {
    const char* payload;
    std::vector<std::string> writes;
    const char* applied;  // the "applied" object, or null for a refusal
    const char* error;    // the refusal's display text
  };
  const Row rows[] = {
      {R"({"gpuIndex":1})", {}, nullptr, "bad payload: could not build nvidia args (unknown GPU model; pass mhz)"},
      {R"({"gpuIndex":0,"target":"bench"})",
       {"persistence 0 on", "lock 0 1200..1200"},
       R"({"reset":false,"lockMinMhz":1200,"lockMaxMhz":1200,"powerW":null})",
       nullptr},
      {R"({"gpuIndex":1,"target":"bench"})", {}, nullptr,
       "bad payload: could not build nvidia args (unknown GPU model; pass mhz)"},
      {R"({"gpuIndex":1,"target":"bench","mhz":1410.6,"maxMhz":1500})",
       {"persistence 1 on", "lock 1 1411..1411"},
       R"({"reset":false,"lockMinMhz":1411,"lockMaxMhz":1411,"powerW":null})",
       nullptr},
      {R"({"gpuIndex":0,"maxMhz":1500})",
       {"persistence 0 on", "lock 0 0..1500"},
       R"({"reset":false,"lockMinMhz":0,"lockMaxMhz":1500,"powerW":null})",
       nullptr},
      {R"({"gpuIndex":0,"mhz":1200,"maxMhz":1500})",
       {"persistence 0 on", "lock 0 1200..1200"},
       R"({"reset":false,"lockMinMhz":1200,"lockMaxMhz":1200,"powerW":null})",
       nullptr},
      {R"({"gpuIndex":0,"maxMhz":2.5})", {"persistence 0 on", "lock 0 0..3"},
       R"({"reset":false,"lockMinMhz":0,"lockMaxMhz":3,"powerW":null})", nullptr},
      {R"({"gpuIndex":0,"mhz":-2.5})", {"persistence 0 on", "lock 0 0..0"},
       R"({"reset":false,"lockMinMhz":0,"lockMaxMhz":0,"powerW":null})", nullptr},
      {R"({"gpuIndex":0,"mhz":1e12})", {"persistence 0 on", "lock 0 4294967295..4294967295"},
       R"({"reset":false,"lockMinMhz":4294967295,"lockMaxMhz":4294967295,"powerW":null})", nullptr},
      {R"({"gpuIndex":0,"watts":450})", {"power 0 400"},
       R"({"reset":false,"lockMinMhz":null,"lockMaxMhz":null,"powerW":400})", nullptr},
      {R"({"gpuIndex":0,"watts":50})", {"power 0 100"},
       R"({"reset":false,"lockMinMhz":null,"lockMaxMhz":null,"powerW":100})", nullptr},
      {R"({"gpuIndex":1,"target":"bench","watts":299.5})", {"power 1 300"},
       R"({"reset":false,"lockMinMhz":null,"lockMaxMhz":null,"powerW":300})", nullptr},
      {R"({"gpuIndex":0,"watts":-5})", {}, nullptr,
       "bad payload: could not build nvidia args (unknown GPU model; pass mhz)"},
      {R"({"gpuIndex":0,"watts":-5,"mhz":1200})", {"persistence 0 on", "lock 0 1200..1200"},
       R"({"reset":false,"lockMinMhz":1200,"lockMaxMhz":1200,"powerW":null})", nullptr},
      {R"({"gpuIndex":0,"target":"bench","mhz":1000,"watts":450})",
       {"persistence 0 on", "lock 0 1000..1000", "power 0 400"},
       R"({"reset":false,"lockMinMhz":1000,"lockMaxMhz":1000,"powerW":400})", nullptr},
      {R"({"gpuIndex":1,"target":"max","watts":300})", {"reset 1"},
       R"({"reset":true,"lockMinMhz":null,"lockMaxMhz":null,"powerW":null})", nullptr},
      {R"({"gpuIndex":0,"target":"max","watts":10})", {"reset 0", "power 0 400"},
       R"({"reset":true,"lockMinMhz":null,"lockMaxMhz":null,"powerW":400})", nullptr},
      {R"({"gpuIndex":0,"target":"unlock","mhz":900,"watts":300})", {"reset 0"},
       R"({"reset":true,"lockMinMhz":null,"lockMaxMhz":null,"powerW":null})", nullptr},
      {R"({"gpuIndex":0,"target":7,"mhz":"1200","maxMhz":1000})", {"persistence 0 on", "lock 0 0..1000"},
       R"({"reset":false,"lockMinMhz":0,"lockMaxMhz":1000,"powerW":null})", nullptr},
      {R"({"gpuIndex":0,"target":"normal"})", {}, nullptr, "bad payload: unknown target: normal"},
      {R"({"gpuIndex":0,"target":"Bench"})", {}, nullptr, "bad payload: unknown target: Bench"},
      {R"({"mhz":1200})", {}, nullptr, "bad payload: gpuIndex is required"},
      {R"({"gpuIndex":-1,"mhz":1200})", {}, nullptr, "bad payload: gpuIndex is required"},
      {R"({"gpuIndex":"0","mhz":1200})", {}, nullptr, "bad payload: gpuIndex is required"},
      {R"({"gpuIndex":0.0,"mhz":1200})", {}, nullptr, "bad payload: gpuIndex is required"},
      // Past 32 bits the index is refused, never reduced to another GPU's.
      {R"({"gpuIndex":4294967296,"mhz":1200})", {}, nullptr, "bad payload: gpuIndex is required"},
      {R"({"gpuIndex":4294967297,"mhz":1200})", {}, nullptr, "bad payload: gpuIndex is required"},
      {R"({"gpuIndex":4294967295,"mhz":1200})", {"persistence 4294967295 on", "lock 4294967295 1200..1200"},
       R"({"reset":false,"lockMinMhz":1200,"lockMaxMhz":1200,"powerW":null})", nullptr},
      {R"([0])", {}, nullptr, "bad payload: gpuIndex is required"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.payload);
    auto b = two_gpus();
    auto r = run(kHostNvidiaCommand, b, Json::parse(row.payload));
    EXPECT_EQ(b->writes(), row.writes);
    if (row.applied) {
      ASSERT_TRUE(r) << r.error().display();
      Json payload = Json::parse(row.payload);
      EXPECT_EQ(r->dump(), R"({"ok":true,"gpuIndex":)" + payload["gpuIndex"].dump() + R"(,"applied":)" +
                               std::string(row.applied) + "}");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().display(), row.error);
    }
  }
}

TEST(HwctlHostNvidia, WithoutDetailsTheRequestComesFromThePayloadAlone) {
  auto b = two_gpus();
  b->details = Err{std::string("NVML init failed: boom")};
  auto bench = run(kHostNvidiaCommand, b, Json{{"gpuIndex", 0}, {"target", "bench"}});
  ASSERT_FALSE(bench);
  EXPECT_EQ(bench.error().text(), "could not build nvidia args (unknown GPU model; pass mhz)");
  auto watts = run(kHostNvidiaCommand, b, Json{{"gpuIndex", 0}, {"watts", 450}});
  ASSERT_TRUE(watts);
  EXPECT_EQ(b->writes(), (std::vector<std::string>{"power 0 450"}));
}

TEST(HwctlHostNvidia, AFailingStepStopsTheRequestAndNamesTheWriteGateReason) {
  ASSERT_NO_FATAL_FAILURE(expect_root_with_sys_admin());
  const std::string perm = "the current user does not have permission to perform this operation";
  struct Row {
    const char* failing;
    const char* payload;
    gpu::GpuResult<std::uint32_t> count;
    std::vector<std::string> writes;
    std::string error;
  };
  const Row rows[] = {
      {"persistence", R"({"gpuIndex":0,"target":"bench","watts":300})", std::uint32_t{2}, {"persistence 0 on"},
       "could not enable persistence mode: " + perm},
      {"lock", R"({"gpuIndex":0,"mhz":1500,"watts":300})", std::uint32_t{2}, {"persistence 0 on", "lock 0 1500..1500"},
       "could not lock clocks to 1500\u20131500 MHz: " + perm},
      {"power", R"({"gpuIndex":0,"mhz":1500,"watts":300})", std::uint32_t{2},
       {"persistence 0 on", "lock 0 1500..1500", "power 0 300"},
       "could not set power limit to 300 W: " + perm},
      {"reset", R"({"gpuIndex":0,"target":"max"})", std::uint32_t{2}, {"reset 0"},
       "could not reset locked clocks: " + perm},
      {"lock", R"({"gpuIndex":0,"maxMhz":900})", std::uint32_t{0}, {"persistence 0 on", "lock 0 0..900"},
       "could not lock clocks to 0\u2013900 MHz: " + perm + " \u2014 no NVML-capable GPU on this node"},
      {"lock", R"({"gpuIndex":0,"maxMhz":900})", Err{std::string("NVML init failed: gone")},
       {"persistence 0 on", "lock 0 0..900"},
       "could not lock clocks to 0\u2013900 MHz: " + perm + " \u2014 NVML is unavailable: NVML init failed: gone"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.payload);
    auto b = two_gpus();
    b->write_errors[row.failing] = perm;
    b->count = row.count;
    auto r = run(kHostNvidiaCommand, b, Json::parse(row.payload));
    EXPECT_EQ(b->writes(), row.writes);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ModuleError::Kind::Failed);
    EXPECT_EQ(r.error().display(), row.error);
  }
}

TEST(HwctlApplyThrottles, EntriesRunInOrderAndOnlySuccessesCount) {
  auto b = two_gpus();
  auto r = run(kApplyThrottlesCommand, b, Json::parse(R"({"caps":[{"gpuIndex":0,"maxMhz":1500},{"maxMhz":900},
      {"gpuIndex":1},{"gpuIndex":4294967296,"maxMhz":700},"junk",{"gpuIndex":1,"maxMhz":"800"}]})"));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->dump(), R"({"applied":3,"failed":[]})");
  EXPECT_EQ(b->writes(), (std::vector<std::string>{"persistence 0 on", "lock 0 0..1500", "reset 1", "reset 1"}));

  auto failing = two_gpus();
  failing->write_errors["lock"] = "Not Supported";
  r = run(kApplyThrottlesCommand, failing,
          Json::parse(R"({"caps":[{"gpuIndex":0,"maxMhz":1500},{"gpuIndex":1},{"gpuIndex":1,"maxMhz":600.5}]})"));
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["applied"], 1);
  ASSERT_EQ((*r)["failed"].size(), 2u);
  EXPECT_EQ((*r)["failed"][0]["gpuIndex"], 0);
  EXPECT_TRUE((*r)["failed"][0]["error"].get<std::string>().starts_with("could not lock clocks to 0\u20131500 MHz: Not Supported"));
  EXPECT_EQ((*r)["failed"][1]["gpuIndex"], 1);
  EXPECT_TRUE((*r)["failed"][1]["error"].get<std::string>().starts_with("could not lock clocks to 0\u2013601 MHz"));
  std::vector<std::string> keys;
  for (auto it = (*r)["failed"][0].begin(); it != (*r)["failed"][0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"gpuIndex", "error"}));

  for (const char* bad : {R"({})", R"({"caps":{}})", R"({"caps":null})", R"([])"}) {
    auto refused = run(kApplyThrottlesCommand, two_gpus(), Json::parse(bad));
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().display(), "bad payload: caps must be an array");
  }
}

TEST(HwctlModule, ProcessRuntimeRefusesWritesButNotDetails) {
  auto b = two_gpus();
  for (auto command : {kHostNvidiaCommand, kApplyThrottlesCommand}) {
    auto r = run(command, b, Json{{"gpuIndex", 0}, {"mhz", 1200}, {"caps", Json::array()}}, true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "capability unavailable: hwctl writes unavailable in process runtime");
  }
  EXPECT_TRUE(b->writes().empty());

  test::ContextFixture fx;
  ModuleContext ctx = *fx.ctx;
  ctx.gpu = std::make_shared<gpu::AsyncGpuBackend>(b);
  HwctlModule m;
  ::setenv("GPUZ_ENGINE_RUNTIME", "PROCESS", 1);
  Json lock = {{"gpuIndex", 0}, {"mhz", 1200}};
  Json none;
  auto refused = block_on(m.handle(kHostNvidiaCommand, lock, ctx));
  auto details = block_on(m.handle(kGpuDetailsCommand, none, ctx));
  ::unsetenv("GPUZ_ENGINE_RUNTIME");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "hwctl writes unavailable in process runtime");
  ASSERT_TRUE(details);
  ASSERT_EQ(details->size(), 2u);
  EXPECT_EQ((*details)[0].dump(), gpu::gpu_details_to_json(b->details.value()[0]).dump());
  auto other = block_on(m.handle("cmd:pcie_aer", none, ctx));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text(), "hwctl owns no command cmd:pcie_aer");
}

TEST(HwctlModule, DetailsFailureIsTheBackendText) {
  auto b = two_gpus();
  b->details = Err{std::string("NVML init failed: driver not loaded")};
  auto r = run(kGpuDetailsCommand, b, Json(nullptr));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ModuleError::Kind::Failed);
  EXPECT_EQ(r.error().display(), "NVML init failed: driver not loaded");
}

TEST(HwctlModule, StatusCountsGpusAndSaysWhetherWritesWork) {
  ASSERT_NO_FATAL_FAILURE(expect_root_with_sys_admin());
  test::ScriptedGpuBackend b;
  b.count = std::uint32_t{2};
  ModuleStatus s = hwctl_status(b);
  EXPECT_EQ(s.name, "hwctl");
  EXPECT_TRUE(s.available);
  EXPECT_EQ(s.detail, "2 GPU(s), NVML writes enabled");
  b.count = std::uint32_t{0};
  s = hwctl_status(b);
  EXPECT_FALSE(s.available);
  EXPECT_EQ(s.detail, "no GPU present");
  b.count = Err{std::string("NVML init failed: Driver Not Loaded")};
  s = hwctl_status(b);
  EXPECT_FALSE(s.available);
  EXPECT_EQ(s.detail, "NVML init failed: Driver Not Loaded");
}

// As an ordinary user the module stays available and every failing write says why.
TEST(HwctlModule, AsAnOrdinaryUserStatusAndFailuresNameTheMissingRoot) {
  ASSERT_EQ(::geteuid(), 0u) << "this test switches to an ordinary user and needs root to do so";
  std::string out = std::filesystem::temp_directory_path() / ("hwctl-child-" + std::to_string(::getpid()));
  std::ofstream(out).flush();
  ::chmod(out.c_str(), 0666);
  std::vector<std::string> args = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--",
                                   std::filesystem::read_symlink("/proc/self/exe").string(),
                                   "--gtest_also_run_disabled_tests",
                                   "--gtest_filter=HwctlChild.DISABLED_StatusAndFailureAsNobody"};
  test::ProcessOptions opts;
  opts.own_netns = false;
  opts.env = {{"GPUZ_TEST_HWCTL_OUT", out}};
  auto r = test::run_process(args, opts);
  std::ifstream in(out);
  Json got = Json::parse(in);
  std::filesystem::remove(out);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(got["available"], true);
  EXPECT_EQ(got["detail"], "2 GPU(s), NVML writes unavailable \u2014 the worker is not running as root");
  EXPECT_EQ(got["error"],
            "could not enable persistence mode: the current user does not have permission to perform this operation"
            " \u2014 the worker is not running as root");
}

TEST(HwctlChild, DISABLED_StatusAndFailureAsNobody) {
  const char* out = std::getenv("GPUZ_TEST_HWCTL_OUT");
  ASSERT_TRUE(out);
  auto b = two_gpus();
  b->write_errors["persistence"] = "the current user does not have permission to perform this operation";
  ModuleStatus s = hwctl_status(*b);
  auto r = run(kHostNvidiaCommand, b, Json{{"gpuIndex", 0}, {"target", "bench"}});
  ASSERT_FALSE(r);
  std::ofstream(out) << Json{{"available", s.available}, {"detail", s.detail}, {"error", r.error().text()}}.dump();
}

}  // namespace
