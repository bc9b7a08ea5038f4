// The `gpu_reintegration` module over the management-library and CUDA driver
// stand-ins, driven through the session's routing: payload checks, every busy
// answer, the burn-in set, cancel and shutdown.
#include "modules/gpu_reintegration.hpp"

#include "gpu/nvml_backend.hpp"
#include "modules/module_list.hpp"
#include "support/eventually.hpp"
#include "support/gpu/fake_cuda.hpp"
#include "support/gpu/fake_nvml.hpp"
#include "support/modules/module_harness.hpp"
#include "workloads/workload_gpus.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include <unistd.h>

using namespace gpuz;
using namespace gpuz::modules;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using CJson = nlohmann::json;
using namespace std::chrono_literals;

namespace {

// The first three constants are one UUID in three spellings that differ only in letter case; the
// tests use them to show that a GPU is recognised under each of them.
constexpr const char* kGpu0 = "GPU-0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9";
constexpr const char* kGpu0Upper = "GPU-0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9";
constexpr const char* kGpu0Lower = "gpu-0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9";
constexpr const char* kGpu1 = "GPU-ffffffff-0000-1111-2222-333333333333";

// Two GPUs in both stand-ins, the module over a real environment on them, and a
// thread starter that counts starts and can refuse.
struct ModuleRig : ::testing::Test {
  test::FakeNvml nvml;
  test::FakeCuda cuda;
  gpu::CudaDriverOnce driver{test::fake_cuda_library()};
  std::vector<CJson> gpus = {test::fake_gpu_json(0), test::fake_gpu_json(1)};
  CJson cuda_state;
  // Counts only the starts that were let through; a refused one leaves it unchanged.
  std::atomic<int> starts{0};
  // Filled by the thread starter under `names_mu`, in the order of the starts.
  std::vector<std::string> thread_names;
  std::mutex names_mu;
  std::atomic<bool> refuse_starts{false};
  std::shared_ptr<GpuReintegrationModule> module;
  std::unique_ptr<test::ModuleHarness> h;

  // Claims are reached through free functions and so are not bound to one fixture. Clearing them
  // before and after each test keeps a claim of one test from making a GPU look busy in the next.
  void SetUp() override {
    clear_workload_gpus();
    gpus[0]["uuid"] = kGpu0;
    gpus[1]["uuid"] = kGpu1;
    nvml.write_gpus(gpus);
    // A little free memory, so a memory pass is short.
    cuda_state = {{"devices",
                   {{{"uuid", kGpu0}, {"sm_count", 1}, {"total_mib", 2048}, {"free_mib", 576}},
                    {{"uuid", kGpu1}, {"sm_count", 1}, {"total_mib", 2048}, {"free_mib", 576}}}}};
    cuda.write(cuda_state);
  }
  void TearDown() override {
    h.reset();
    clear_workload_gpus();
  }

  // Builds the module and its harness. It is separate from `SetUp` so that a test can choose how
  // long a torture start waits for a burn-in to let go; each test has to call it before it sends a
  // command, since `h` is null until then.
  void make(std::chrono::milliseconds release_limit = 3000ms) {
    GpuReintegrationOptions o;
    o.make_env = [this](const ModuleContext& ctx) -> std::shared_ptr<reintegration::ReintegrationEnv> {
      // The driver is passed as a callable, so `driver.get()` runs when the environment asks for
      // it and not while the environment is built.
      return std::make_shared<reintegration::GpuReintegrationEnv>(ctx.gpu->backend(),
                                                                   [this]() -> const auto& { return driver.get(); });
    };
    o.start_thread = [this](std::function<void()> body, std::string name) -> Result<JoinableThread, std::string> {
      // Refuses before anything is counted or named, as a system without room for another thread
      // would: no body runs and nothing is left to join.
      if (refuse_starts) return Err{std::string("Resource temporarily unavailable")};
      ++starts;
      {
        std::lock_guard lock(names_mu);
        // Copies the name, because the start below moves it away.
        thread_names.push_back(name);
      }
      return JoinableThread::start(std::move(body), std::move(name));
    };
    o.burn_in_release_limit = release_limit;
    module = std::make_shared<GpuReintegrationModule>(std::move(o));
    h = std::make_unique<test::ModuleHarness>(module, kOutboundQueueCapacity, backend_);
  }

  // The duration is a `Json` value, so a caller can pass any type. The default of 60 is the
  // shortest one accepted, and the tests cancel instead of waiting for it to pass.
  CommandOutcome start(const std::string& uuid, Json duration = 60) {
    return h->command(kGpuTortureStartCommand, Json{{"gpuUuid", uuid}, {"durationSec", duration}});
  }
  CommandOutcome cancel(const std::string& uuid) {
    return h->command(kGpuTortureCancelCommand, Json{{"gpuUuid", uuid}});
  }
  // Sends the complete set of GPUs that should burn, not a change to it: a GPU left out is
  // stopped.
  CommandOutcome burn(const Json& uuids) { return h->command(kGpuBurnInCommand, Json{{"gpuUuids", uuids}}); }

  // The next result event, skipping progress.
  std::optional<Json> next_result(std::chrono::seconds limit = 30s) {
    // Waits in slices of one second and checks the limit between them, so it can run over by about
    // one slice. Events that are not results are taken from the queue and dropped.
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      auto m = h->next_event(1000ms);
      if (m && m->type == "worker:gpu_torture_result") return m->payload;
    }
    return std::nullopt;
  }

  // Waits until the claim exists and is held (or released, with `released`).
  bool claim_becomes(const std::string& name, bool released, std::chrono::seconds limit = 15s) {
    // Polls the snapshot every 20 ms. A claim that is not there counts as "not yet" even when a
    // release is awaited, so a wrong name ends in false after the limit and not in a false
    // success.
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      auto snap = workload_gpus_snapshot();
      auto it = snap.find(name);
      if (it != snap.end() && it->second.released_at.has_value() == released) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  gpu::SharedGpuBackend backend_ = std::make_shared<gpu::NvmlGpuBackend>(
      gpu::NvmlLibraryFiles{test::fake_nvml_library(), {test::fake_nvml_library()}});
};

// A success becomes a visible text, so a command that should have been refused shows up in the
// failed comparison instead of as an empty string.
std::string error_of(const CommandOutcome& o) { return o.success ? std::string("(success)") : o.error; }

// The UUID is checked before the duration: the row in which both are wrong reports the UUID. The
// duration must be an integer by type as well, so 60.0 and "60" are refused although their value
// would fit.
TEST_F(ModuleRig, TorturePayloadsAreCheckedInOrder) {
  make();
  const std::string bad_duration = "bad payload: durationSec must be an integer in 60..=3600";
  const std::string bad_uuid = "bad payload: gpuUuid must be a GPU UUID of 1..=128 characters";
  struct Row {
    const char* name;
    Json payload;
    std::string error;
  };
  const Row rows[] = {
      {"59", Json{{"gpuUuid", kGpu0}, {"durationSec", 59}}, bad_duration},
      {"3601", Json{{"gpuUuid", kGpu0}, {"durationSec", 3601}}, bad_duration},
      {"60.0", Json{{"gpuUuid", kGpu0}, {"durationSec", 60.0}}, bad_duration},
      {"a string", Json{{"gpuUuid", kGpu0}, {"durationSec", "60"}}, bad_duration},
      {"negative", Json{{"gpuUuid", kGpu0}, {"durationSec", -60}}, bad_duration},
      {"missing duration", Json{{"gpuUuid", kGpu0}}, bad_duration},
      {"129 bytes", Json{{"gpuUuid", std::string(129, 'a')}, {"durationSec", 60}}, bad_uuid},
      {"empty", Json{{"gpuUuid", ""}, {"durationSec", 60}}, bad_uuid},
      {"a number", Json{{"gpuUuid", 7}, {"durationSec", 60}}, bad_uuid},
      {"missing uuid, bad duration too", Json{{"durationSec", 6}}, bad_uuid},
      {"force", Json{{"gpuUuid", kGpu0}, {"durationSec", 600}, {"force", true}}, "bad payload: unexpected field force"},
      {"not an object", Json::array(), "bad payload: payload must be an object"},
      // 128 bytes pass the check; no GPU has that UUID, so listing its processes fails.
      {"128 bytes", Json{{"gpuUuid", std::string(128, 'a')}, {"durationSec", 60}},
       "cannot list the compute processes of " + std::string(128, 'a') + ": "},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = h->command(kGpuTortureStartCommand, row.payload);
    // Compares only the start of the text, since the last row's message ends with the management
    // library's own words.
    EXPECT_THAT(error_of(r), StartsWith(row.error));
  }
  // Not even the 128-byte row gets this far: its process listing fails before a thread is started.
  EXPECT_EQ(starts.load(), 0);

  // 60 and 3600 start.
  for (auto duration : {60, 3600}) {
    SCOPED_TRACE(duration);
    auto r = start(kGpu0, duration);
    ASSERT_TRUE(r.success) << r.error;
    EXPECT_EQ(r.data.dump(), R"({"started":true})");
    EXPECT_EQ(cancel(kGpu0).data.dump(), R"({"cancelled":true})");
    // Each round waits for its result; without that the second start could still find the first
    // test on the GPU and be refused.
    auto result = next_result();
    ASSERT_TRUE(result);
    EXPECT_EQ((*result)["gpuUuid"], kGpu0);
    EXPECT_EQ((*result)["failure"], "cancelled");
  }
  // Claim names count from 0 per module object.
  auto snap = workload_gpus_snapshot();
  // Ended tests keep their claims in the snapshot, so both can be looked up here. The numbers 0
  // and 1 also show that the refused payloads above used up none.
  EXPECT_TRUE(snap.contains(std::string("gpuz-reintegration-torture-") + kGpu0 + "-0"));
  EXPECT_TRUE(snap.contains(std::string("gpuz-reintegration-torture-") + kGpu0 + "-1"));
  EXPECT_EQ(thread_names, (std::vector<std::string>{"gpu-torture", "gpu-torture"}));
}

TEST_F(ModuleRig, EveryBusyAnswer) {
  make();
  // A test already runs on the GPU, under any spelling of its UUID.
  ASSERT_TRUE(start(kGpu0).success);
  // The start is repeated in each spelling while the first test runs, so the check cannot rest on
  // comparing the texts byte by byte.
  for (const char* uuid : {kGpu0, kGpu0Upper, kGpu0Lower}) {
    SCOPED_TRACE(uuid);
    EXPECT_EQ(error_of(start(uuid)), "gpu_busy: a torture test already runs on this GPU");
  }
  EXPECT_EQ(cancel(kGpu0Lower).data.dump(), R"({"cancelled":true})");
  auto first = next_result();
  ASSERT_TRUE(first);
  // The result names the GPU as the start spelled it, although the cancel used the lower-case
  // form.
  EXPECT_EQ((*first)["gpuUuid"], kGpu0);
  // After its result, a new start replaces the old entry.
  ASSERT_TRUE(start(kGpu0).success);
  EXPECT_EQ(cancel(kGpu0).data.dump(), R"({"cancelled":true})");
  ASSERT_TRUE(next_result());

  // The claim names the GPU by its index, 1, while the start names it by UUID, so the module has
  // to bring the two together to see the conflict.
  register_workload_gpus("engine-a", WorkloadKind::Container, {1});
  EXPECT_EQ(error_of(start(kGpu1)), "gpu_busy: a GPU Zorvane workload holds this GPU");
  clear_workload_gpus();

  // The process's own PID is in the list but not in the answer, which names only 4321 and 77: the
  // module does not count itself as a foreign user of the GPU.
  gpus[1]["processes"] = CJson::array({static_cast<unsigned>(::getpid()), 4321, 77});
  nvml.write_gpus(gpus);
  EXPECT_EQ(error_of(start(kGpu1)), "gpu_busy: compute process(es) PID 4321, 77 on this GPU");

  // The list is empty now, but reading it fails. The start must be refused all the same, since a
  // GPU whose processes cannot be read is not known to be free.
  gpus[1]["processes"] = CJson::array();
  gpus[1]["errors"] = {{"nvmlDeviceGetComputeRunningProcesses_v3", 999}};
  nvml.write_gpus(gpus);
  EXPECT_THAT(error_of(start(kGpu1)), StartsWith(std::string("cannot list the compute processes of ") + kGpu1 + ": "));
  // Makes the GPU listable again, so that the next refusal can come only from the thread starter.
  gpus[1].erase("errors");
  nvml.write_gpus(gpus);

  // A thread that cannot be started; the refusal gives the GPU free again.
  refuse_starts = true;
  EXPECT_EQ(error_of(start(kGpu1)), "cannot spawn the test: Resource temporarily unavailable");
  refuse_starts = false;
  // Succeeds only if the failed spawn left neither a running entry nor a held claim behind.
  ASSERT_TRUE(start(kGpu1).success);
  cancel(kGpu1);
  ASSERT_TRUE(next_result());
}

TEST_F(ModuleRig, ATortureStartWaitsForTheBurnInOfItsGpu) {
  // The wait is shortened to 1.5 s, half of the burn-in's first launch, so the first start below
  // has to time out.
  make(1500ms);
  // The burn-in's first launch takes about 3 s: longer than the start waits.
  cuda_state["burn_ns_per_iter"] = 12'000'000;
  cuda.write(cuda_state);
  const std::string burn_claim = std::string("gpuz-reintegration-burn-in-") + kGpu0 + "-0";
  ASSERT_EQ(burn(Json::array({kGpu0})).data.dump(), std::string(R"({"gpuUuids":[")") + kGpu0 + R"("]})");
  // The burn-in must hold its claim before the torture start is sent; otherwise the start might
  // find nothing to wait for.
  ASSERT_TRUE(claim_becomes(burn_claim, false));
  // Sent in upper case, so this also shows that the wait finds a burn-in that was started under
  // another spelling.
  EXPECT_EQ(error_of(start(kGpu0Upper)), "gpu_busy: the burn-in did not release the GPU in time");
  EXPECT_FALSE(workload_gpus_snapshot().at(burn_claim).released_at.has_value()) << "the burn-in keeps running";

  // Its launches adapt towards 50 ms (3 s, 0.8 s, 0.2 s, ...); from the fourth on
  // it yields well within the wait.
  auto burn_launches = [this] {
    // Counts launches by kernel name, so that only those of the burn-in are included and not the
    // kernels of a torture test.
    std::size_t n = 0;
    for (const auto& c : cuda.calls_of({"cuLaunchKernel"}))
      if (c["name"] == "gpuz_burn") ++n;
    return n;
  };
  // Polls for up to 15 s (1500 times 10 ms). Once the third launch is logged, the slow ones of 3 s
  // and 0.8 s are over, and the 0.2 s that may remain fit well into the 1.5 s wait.
  for (int i = 0; i < 1500 && burn_launches() < 3; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GE(burn_launches(), 3u);
  auto r = start(kGpu0);
  ASSERT_TRUE(r.success) << r.error;
  // Checked while the test holds the GPU: the burn-in has stamped its claim as released instead of
  // sharing the GPU.
  EXPECT_TRUE(workload_gpus_snapshot().at(burn_claim).released_at.has_value());
  cancel(kGpu0);
  auto result = next_result();
  ASSERT_TRUE(result);
  EXPECT_EQ((*result)["failure"], "cancelled");
  // After the test the burn-in takes the GPU back under the same claim.
  EXPECT_TRUE(claim_becomes(burn_claim, false));
}

TEST_F(ModuleRig, TheBurnInSetStartsAndStopsOnlyWhatChanged) {
  make();
  // One counter numbers the burn-in claims of all GPUs, so the second GPU gets 1 and not 0.
  const std::string claim_a = std::string("gpuz-reintegration-burn-in-") + kGpu0 + "-0";
  const std::string claim_b = std::string("gpuz-reintegration-burn-in-") + kGpu1 + "-1";

  // The first GPU is listed twice. The reply holds it once, in the place where it first appeared,
  // and only two threads start.
  auto r = burn(Json::array({kGpu0, kGpu1, kGpu0}));
  ASSERT_TRUE(r.success) << r.error;
  EXPECT_EQ(r.data, (Json{{"gpuUuids", Json::array({kGpu0, kGpu1})}}));
  EXPECT_EQ(starts.load(), 2);
  ASSERT_TRUE(claim_becomes(claim_a, false));
  ASSERT_TRUE(claim_becomes(claim_b, false));

  // Leaving the first GPU out is what stops it; the second one must go on untouched, with the same
  // claim and the same thread.
  r = burn(Json::array({kGpu1}));
  EXPECT_EQ(r.data, (Json{{"gpuUuids", Json::array({kGpu1})}}));
  EXPECT_TRUE(claim_becomes(claim_a, true)) << "leaving the set stamps the claim";
  EXPECT_FALSE(workload_gpus_snapshot().at(claim_b).released_at.has_value());
  EXPECT_EQ(starts.load(), 2) << "a GPU that stays keeps its thread";

  // Another spelling of a burning GPU is the same GPU.
  r = burn(Json::array({kGpu1, "GPU-FFFFFFFF-0000-1111-2222-333333333333"}));
  // Both entries name the GPU that already burns, so the reply keeps a single one and the count of
  // starts stays at 2.
  EXPECT_EQ(r.data, (Json{{"gpuUuids", Json::array({kGpu1})}}));
  EXPECT_EQ(starts.load(), 2);

  // An empty set is a valid request and stops what is left.
  r = burn(Json::array());
  EXPECT_EQ(r.data, (Json{{"gpuUuids", Json::array()}}));
  EXPECT_TRUE(claim_becomes(claim_b, true));

  // Two spellings in one request: one burn-in, named as first sent.
  r = burn(Json::array({kGpu0, kGpu0Upper}));
  EXPECT_EQ(r.data, (Json{{"gpuUuids", Json::array({kGpu0})}}));
  EXPECT_EQ(starts.load(), 3);
  // The first GPU burns again but under number 2: a claim name is not used a second time, so the
  // released claim from before stays distinct.
  EXPECT_TRUE(claim_becomes(std::string("gpuz-reintegration-burn-in-") + kGpu0 + "-2", false));
  std::lock_guard lock(names_mu);
  EXPECT_EQ(thread_names, (std::vector<std::string>{"gpu-burn-in", "gpu-burn-in", "gpu-burn-in"}));
}

TEST_F(ModuleRig, BurnInPayloadsAndSpawnFailures) {
  make();
  Json many = Json::array();
  // 65 entries, one more than allowed; the same list is cut to the limit further down.
  for (int i = 0; i < 65; ++i) many.push_back(fmt::format("GPU-{}", i));
  struct Row {
    const char* name;
    Json payload;
    std::string error;
  };
  const Row rows[] = {
      {"65 entries", Json{{"gpuUuids", many}}, "bad payload: gpuUuids holds at most 64 entries"},
      {"not an array", Json{{"gpuUuids", kGpu0}}, "bad payload: gpuUuids must be an array"},
      {"missing", Json::object(), "bad payload: gpuUuids must be an array"},
      {"an empty element", Json{{"gpuUuids", Json::array({kGpu0, ""})}},
       "bad payload: gpuUuids[] must be a GPU UUID of 1..=128 characters"},
      {"another key", Json{{"gpuUuids", Json::array()}, {"all", true}}, "bad payload: unexpected field all"},
  };
  // One bad element refuses the whole request: in the row with an empty element the first UUID is
  // valid, yet no burn-in starts.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(error_of(h->command(kGpuBurnInCommand, row.payload)), row.error);
  }
  EXPECT_EQ(starts.load(), 0);
  // Removes the element at index 64, the last one, which leaves exactly the 64 entries that are
  // allowed.
  many.erase(64);
  auto r = burn(many);  // 64 UUIDs no device has: accepted, each burn-in retries its open
  EXPECT_TRUE(r.success) << r.error;
  EXPECT_EQ(starts.load(), 64);

  refuse_starts = true;
  EXPECT_EQ(error_of(burn(Json::array({kGpu0}))), "cannot spawn the burn-in: Resource temporarily unavailable");
}

TEST_F(ModuleRig, CancelOfNothingOrOfAnEndedTestAnswersFalse) {
  make();
  // Nothing to cancel is a successful reply with false, not an error; only a malformed payload is
  // refused.
  EXPECT_EQ(cancel(kGpu0).data.dump(), R"({"cancelled":false})");
  EXPECT_EQ(error_of(h->command(kGpuTortureCancelCommand, Json{{"gpuUuid", ""}})),
            "bad payload: gpuUuid must be a GPU UUID of 1..=128 characters");
  EXPECT_EQ(error_of(h->command(kGpuTortureCancelCommand, Json{{"gpuUuid", kGpu0}, {"x", 1}})),
            "bad payload: unexpected field x");
  // A test that ends on its own: the driver refuses the kernels.
  cuda_state["jit_log"] = "ptxas fatal : unsupported target";
  cuda.write(cuda_state);
  // The start still succeeds, because the kernels are loaded later on the test's own thread. The
  // driver's refusal therefore arrives as a result event, with its log text in the detail.
  ASSERT_TRUE(start(kGpu0).success);
  auto result = next_result();
  ASSERT_TRUE(result);
  EXPECT_EQ((*result)["failure"], "cuda_error");
  EXPECT_THAT((*result)["detail"].get<std::string>(), HasSubstr("ptxas fatal : unsupported target"));
  // The result is offered as the thread's last step; give it a moment to end.
  test::eventually([&] { return cancel(kGpu0).data["cancelled"] != true; });
  EXPECT_EQ(cancel(kGpu0).data.dump(), R"({"cancelled":false})");
}

TEST_F(ModuleRig, ShutdownWithNothingAndWithARunningTest) {
  make();
  // With nothing running the shutdown must still complete, and send no event. The start that
  // follows shows that the module can be used again afterwards.
  block_on(module->shutdown());
  EXPECT_TRUE(h->events().empty());

  ASSERT_TRUE(start(kGpu0).success);
  // Runs on the other GPU, so that the shutdown has both a torture test and a burn-in thread to
  // stop.
  ASSERT_TRUE(burn(Json::array({kGpu1})).success);
  block_on(module->shutdown());
  // The test had ended and sent its result by the time the shutdown completed.
  std::optional<Json> result;
  for (const auto& m : h->events())
    if (m.type == "worker:gpu_torture_result") result = m.payload;
  ASSERT_TRUE(result);
  EXPECT_EQ((*result)["failure"], "cancelled");
  // The shutdown also ended the test's entry, so there is nothing left to cancel.
  EXPECT_EQ(cancel(kGpu0).data.dump(), R"({"cancelled":false})");
}

TEST_F(ModuleRig, StatusFromTheBackendAndNoForeignCommand) {
  make();
  auto st = module->status(h->context());
  EXPECT_TRUE(st.available);
  EXPECT_EQ(st.detail, "CUDA torture test and burn-in");
  // Given to the module directly and not through the harness, to reach the module's own refusal of
  // a foreign command.
  auto other = block_on(module->handle("cmd:gpu_details", Json::object(), h->context()));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().display(), "capability unavailable: gpu_reintegration owns no command cmd:gpu_details");

  // This context is not given the rig's backend, and the module then reports itself as not
  // available.
  test::ContextFixture no_gpu;
  EXPECT_FALSE(module->status(*no_gpu.ctx).available);

  // Makes the device count fail under the same module object. The status changes with it, so it is
  // worked out at each call and not kept from the first one.
  nvml.write({{"errors", {{"nvmlDeviceGetCount_v2", 999}}}, {"gpus", gpus}});
  st = module->status(h->context());
  EXPECT_FALSE(st.available);
  EXPECT_THAT(st.detail, HasSubstr("NVML"));
}

// Pins the module's place in the registry, index 2, and checks by pointer that its three commands
// lead to that same object.
TEST(ModuleRegistryOrder, GpuReintegrationIsThird) {
  auto reg = build_module_registry();
  ASSERT_GE(reg->modules().size(), 3u);
  EXPECT_EQ(reg->modules()[2]->name(), "gpu_reintegration");
  for (auto c : {kGpuTortureStartCommand, kGpuTortureCancelCommand, kGpuBurnInCommand})
    EXPECT_EQ(reg->find(c), reg->modules()[2].get());
}

}  // namespace
