// The availability line of the `led` module, its host-status object with the
// background discovery, and its commands as the controller sends them.
#include "modules/led/report.hpp"

#include "gpu/async_gpu_backend.hpp"
#include "modules/led.hpp"
#include "support/modules/module_fixture.hpp"
#include "support/gpu/scripted_gpu_backend.hpp"

#include "modules/led/led_rig.hpp"

#include <gtest/gtest.h>

#include <thread>

#include <condition_variable>
#include <fstream>

using namespace gpuz;
using namespace gpuz::modules;
using namespace gpuz::rgb::lighting;
using gpuz::test::inventory_entry;
using gpuz::test::kCard0;
using gpuz::test::kCard1;
using gpuz::test::LedRig;
using gpuz::test::TempDir;

namespace {

// The module over the rig's node, with the rig's own registry, and a session
// context whose GPU backend lists the rig's two GPUs.
struct LedNode {
  LedRig rig;
  std::shared_ptr<test::ScriptedGpuBackend> gpus = std::make_shared<test::ScriptedGpuBackend>();
  // Copied out of `rig`, so it has to stay declared after it: members are initialised in
  // declaration order.
  LedRuntimeRegistry registry = rig.registry();
  std::shared_ptr<TaskGroup> tasks = std::make_shared<TaskGroup>();
  ModuleContext ctx;

  explicit LedNode(ThreadStarter starter = default_thread_starter()) {
    // Only indices 0 and 1 exist on this node, which is what makes index 9 unknown in the command
    // tests.
    gpus->inventory = std::vector<gpu::GpuInventoryEntry>{inventory_entry(0, "00000000:01:00.0", "GPU-aaa"),
                                                          inventory_entry(1, "00000000:02:00.0", "GPU-bbb")};
    ctx.config.paths.manifest_path = rig.manifest_path;
    // The backend wraps the same object `gpus` points to, so a test can still change the inventory
    // after the node is built.
    ctx.gpu = std::make_shared<const gpu::AsyncGpuBackend>(gpus);
    ctx.tasks = tasks;
    options.hardware = rig.hardware();
    options.start_thread = std::move(starter);
  }
  // Closes the task group and waits for it while `rig` and `registry` still exist, because a
  // discovery started by a report runs in that group and uses them. The destructor body runs
  // before any member is destroyed.
  ~LedNode() { block_on(tasks->close()); }

  // Reads `options` at the call, so a test that replaces the hardware does it first. The
  // registry's state sits behind pointers, which lets a test watch through `registry` what the
  // module does.
  LedModule module() const { return LedModule(options, registry); }
  LedModuleOptions options;
};

TEST(LedStatus, TheFiveCasesInOrder) {
  TempDir dir;
  // Leaving out `program` omits the "ledBinary" key altogether, which is a different case from a
  // key that holds only spaces.
  auto manifest = [&](const char* name, std::optional<std::string> program) {
    Json m = Json{{"image", ""}, {"dataRoot", "/d"}};
    if (program) m["ledBinary"] = *program;
    auto p = dir.path / name;
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before its path is used.
    std::ofstream(p) << m.dump();
    return p;
  };
  const auto with_program = manifest("p.json", "/usr/local/bin/led");
  const auto blank = manifest("b.json", "   ");
  const auto without = manifest("n.json", std::nullopt);
  // Each row is settled by the first rule that fits. The process runtime wins even with root and a
  // program present; then root suffices without a program; then a named program suffices without
  // root. A missing key, a blank program and an absent manifest file all end in the same
  // unavailable text.
  const struct {
    bool process_runtime;
    bool root;
    std::filesystem::path manifest;
    bool available;
    std::string_view detail;
  } cases[] = {
      {true, true, with_program, false, modules::led::kLedProcessRuntimeDetail},
      {false, true, without, true, modules::led::kLedNativeDetail},
      {false, false, with_program, true, modules::led::kLedProgramDetail},
      {false, false, without, false, modules::led::kLedUnavailableDetail},
      {false, false, blank, false, modules::led::kLedUnavailableDetail},
      {false, false, dir.path / "missing.json", false, modules::led::kLedUnavailableDetail},
  };
  for (const auto& c : cases) {
    ModuleStatus st = modules::led::led_status_of(c.process_runtime, c.root, c.manifest);
    EXPECT_EQ(st.name, "led");
    EXPECT_EQ(st.available, c.available) << c.manifest;
    EXPECT_EQ(st.detail, c.detail) << c.manifest;
  }
}

TEST(LedReport, TwoQuickReportsStartOneDiscoveryThenTheSnapshotIsShown) {
  start_scheduler();
  // The gate's variables are declared before `node`, so they are destroyed after it; its
  // destructor waits for the discovery task that may still be using them.
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  LedNode node;
  rgb::RgbHardware gated = node.rig.hardware();
  // The real opener is kept in its own variable because the replacement has to call it. Going
  // through `gated.open_adapter` instead would call the gate again without end.
  auto open = gated.open_adapter;
  gated.open_adapter = [&, open](std::uint32_t n) {
    std::unique_lock lk(mu);
    // The wait is capped so that a failed check cannot hang the run; after 20 seconds the adapter
    // opens as if released.
    cv.wait_for(lk, std::chrono::seconds(20), [&] { return released; });
    return open(n);
  };
  node.options.hardware = gated;
  // GPU 3 is stored before GPU 1, yet the report must list 1 first: the order is by index, not by
  // insertion. GPU 3 is also absent from the inventory and still shown.
  node.registry.led_state->lock()->lastEffects[3] = LedEffectRequest{"rainbow", {}, 20, {}, LedDirection::Left};
  node.registry.led_state->lock()->lastEffects[1] = LedEffectRequest{"static", {{0xab, 0xcd, 0xef}}, {}, 70, {}};
  const LedModule module = node.module();

  // The comparison is on dumped text, so key order matters too. Fields that were not set are left
  // out: GPU 1 has no speed or direction, GPU 3 no colours or brightness.
  const std::string pending =
      R"({"activeLocateGpus":[],"lastEffects":[{"gpuIndex":1,"effect":{"effect":"static","colors":["abcdef"],)"
      R"("brightness":70}},{"gpuIndex":3,"effect":{"effect":"rainbow","speed":20,"direction":"left"}}],)"
      R"("discoveryPending":true})";
  auto first = module.report(node.ctx);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->dump(), pending);
  auto second = module.report(node.ctx);
  EXPECT_EQ(second->dump(), pending);
  // The gate is still shut, so the first discovery cannot have ended; a second one started by the
  // second report would make this 2.
  EXPECT_EQ(node.tasks->running(), 1u);
  EXPECT_TRUE(node.registry.discovery_running->load());
  {
    // The flag changes under the mutex, so the waiting thread cannot miss the change between
    // testing it and going to sleep.
    std::lock_guard lk(mu);
    released = true;
  }
  cv.notify_all();
  // Polls for roughly ten seconds at most, 2000 rounds of 5 ms, and the check after the loop turns
  // a timeout into a failure.
  for (int i = 0; i < 2000 && node.registry.discovery_running->load(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_FALSE(node.registry.discovery_running->load());
  auto done = module.report(node.ctx);
  ASSERT_TRUE(done);
  EXPECT_EQ((*done)["controllableGpus"], Json::array({0, 1}));
  EXPECT_FALSE(done->contains("discoveryPending"));
  ASSERT_EQ((*done)["gpuDiagnostics"].size(), 2u);
  // GPU 0 had no effect yet: the discovery gave it the default preset.
  EXPECT_EQ(node.registry.led_state->lock()->lastEffects.at(0).effect, "rainbow");
  // Effects 1 and 3 were put into memory only, so the one saved entry fits the preset given to GPU
  // 0.
  EXPECT_EQ(node.rig.saved().ledEffects.size(), 1u);
}

TEST(LedModuleCommands, RequestErrorsTouchNoHardware) {
  LedNode node;
  const LedModule module = node.module();
  auto unknown = block_on(module.handle(kHostLedCommand, Json{{"gpuIndex", 9}, {"intent", "locate"}}, node.ctx));
  ASSERT_TRUE(!unknown.ok());
  EXPECT_EQ(unknown.error().display(), "bad payload: unknown GPU index 9");
  // One known index does not rescue the batch: index 9 refuses the whole request before GPU 0 is
  // touched.
  auto batch = block_on(module.handle(
      kHostLedCommand, Json{{"intent", "effect_batch"}, {"gpuIndices", {0, 9}}, {"effect", "static"}}, node.ctx));
  ASSERT_TRUE(!batch.ok());
  EXPECT_EQ(batch.error().display(), "bad payload: unknown GPU index 9");
  EXPECT_TRUE(node.rig.rig.opened.empty());

  // The effect name "x" passes the request checks, so what surfaces is the inventory's own error,
  // without the "bad payload" prefix.
  node.gpus->inventory = Err{std::string("NVML init failed: no driver")};
  auto failing = block_on(module.handle(kHostLedCommand, Json{{"gpuIndex", 0}, {"intent", "effect"}, {"effect", "x"}},
                                        node.ctx));
  ASSERT_TRUE(!failing.ok());
  EXPECT_EQ(failing.error().display(), "NVML init failed: no driver");
  // A clear needs no inventory.
  auto cleared = block_on(module.handle(kHostLedCommand, Json{{"gpuIndex", 0}, {"intent", "clear"}}, node.ctx));
  ASSERT_TRUE(cleared.ok());
  // Clearing a GPU that is not being located is a success with a note, not an error.
  EXPECT_EQ((*cleared)["note"], "no active locate");
}

TEST(LedModuleCommands, RefreshOnAFailingInventoryAnswersEmptyLists) {
  LedNode node;
  node.gpus->inventory = Err{std::string("NVML init failed: no driver")};
  const LedModule module = node.module();
  auto r = block_on(module.handle(kHostLedRefreshCommand, Json::object(), node.ctx));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->dump(), R"({"ok":true,"controllableGpus":[],"activeLocateGpus":[],"gpuDiagnostics":[]})");
  // The empty result is stored as a finished discovery, which differs from having no discovery
  // yet.
  EXPECT_TRUE(node.registry.discovery->lock()->has_value());
}

TEST(LedModuleCommands, LocateEffectAndBatchThroughTheModule) {
  LedNode node;
  const LedModule module = node.module();
  auto located = block_on(module.handle(kHostLedCommand, Json{{"gpuIndex", 1}, {"intent", "locate"}}, node.ctx));
  ASSERT_TRUE(located.ok());
  EXPECT_EQ((*located)["gpuIndex"], 1);
  auto refresh = block_on(module.handle(kHostLedRefreshCommand, Json::object(), node.ctx));
  ASSERT_TRUE(refresh.ok());
  EXPECT_EQ((*refresh)["controllableGpus"], Json::array({0, 1}));
  // The refresh must leave the running locate on GPU 1 in place.
  EXPECT_EQ((*refresh)["activeLocateGpus"], Json::array({1}));

  auto effect = block_on(module.handle(
      kHostLedCommand, Json{{"gpuIndex", 0}, {"intent", "effect"}, {"effect", "static"}, {"colors", {"00ff00"}}},
      node.ctx));
  ASSERT_TRUE(effect.ok());
  EXPECT_EQ((*effect)["durable"], true);
  const auto saved = node.rig.saved();
  ASSERT_TRUE(!saved.ledEffects.empty());
  // The inventory says "GPU-aaa"; the saved form is in lower case. Only the last entry is checked,
  // since the effect just applied is the newest.
  EXPECT_EQ(saved.ledEffects.back()["gpuUuid"], "gpu-aaa");
  EXPECT_EQ(saved.ledEffects.back()["colors"], Json::array({"00ff00"}));
}

TEST(LedModuleCommands, ABatchWhoseThreadCannotStartFailsWhole) {
  // This starter fails at once without running the function it is given, as a system short of
  // threads would.
  LedNode node([](std::function<void()>) -> Result<JoinableThread, std::string> {
    return Err{std::string("Resource temporarily unavailable")};
  });
  const LedModule module = node.module();
  auto r = block_on(module.handle(
      kHostLedCommand, Json{{"intent", "effect_batch"}, {"gpuIndices", {0, 1}}, {"effect", "static"}}, node.ctx));
  ASSERT_TRUE(!r.ok());
  // The failure is reported once for the whole batch, with the starter's text after a prefix, and
  // not as a result for each GPU.
  EXPECT_EQ(r.error().display(), "effect batch task failed: Resource temporarily unavailable");
}

}  // namespace
