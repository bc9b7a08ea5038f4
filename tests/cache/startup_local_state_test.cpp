/*
 * Tests the start-up step that settles on a local models folder, remembers it in worker-state.json
 * beside the manifest and takes the GPU inventory from a mock. resolve_local_state_at_startup is
 * judged by the result it returns, settle_local_state_at_startup by its log lines and the
 * inventory it hands back. A failed save or a failed inventory must be reported without stopping
 * the rest. The tests steer the choice of folder through the manifest, the environment or a
 * previously saved state.
 */
#include "cache/startup_local_state.hpp"

#include "node/local_state.hpp"
#include "support/standins/hub_fixture.hpp"
#include "support/gpu/mock_gpu_backend.hpp"
#include "support/log_capture.hpp"
#include "support/process/mount_ns.hpp"
#include "support/scoped.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

using namespace gpuz;
using ::testing::Return;
namespace fs = std::filesystem;

namespace {

// The argument is the inside of the array: JSON objects already joined by commas, with no
// brackets.
std::string manifest_with_disks(const std::string& disks) {
  return R"({"schemaVersion":2,"image":"","dataRoot":"/data","mode":"worker","cacheDisks":[)" + disks + "]}";
}

}  // namespace

TEST(StartupLocalState, SavesTheResolvedPrimaryFolder) {
  test::TempDir dir;
  test::EnvGuard env;
  // With these unset, the folder can come only from the manifest or the saved state, not from the
  // machine running the test.
  env.unset("GPUZ_CACHE_HOST_PATH");
  env.unset("HF_HOME");
  env.unset("GPUZ_MODELS_SHARED_PATH");
  fs::path manifest = dir.path / "manifest.json";
  fs::path ro = dir.path / "ro", rw = dir.path / "rw";
  // The first disk is read-only, so the second must be the one chosen and saved.
  test::write_text(manifest, manifest_with_disks(R"({"hostPath":")" + ro.string() + R"(","readOnly":true},)"
                                                 R"({"hostPath":")" + rw.string() + R"("})"));
  test::MockGpuBackend gpu;
  gpu::GpuInventoryEntry e;
  EXPECT_CALL(gpu, gpu_inventory()).WillOnce(Return(gpu::GpuResult<std::vector<gpu::GpuInventoryEntry>>(
      std::vector<gpu::GpuInventoryEntry>{e})));
  StartupLocalState s = resolve_local_state_at_startup(manifest, gpu);
  EXPECT_FALSE(s.save_error);
  // Alternative 0 holds the GPU list and alternative 1 the error text, which the second half of
  // the test reads.
  ASSERT_EQ(s.inventory.index(), 0u);
  EXPECT_EQ(std::get<0>(s.inventory).size(), 1u);
  auto state = load_worker_state(dir.path / "worker-state.json");
  ASSERT_TRUE(state.ok());
  EXPECT_EQ(state->localModelsPath, std::optional<std::string>(rw.string()));
  // Only the owner may read or write the state file.
  EXPECT_EQ(test::mode_of(dir.path / "worker-state.json") & 0777, 0600u);

  // Without a manifest the remembered folder is the default root, created.
  fs::remove(manifest);
  fs::path remembered = dir.path / "remembered";
  // The surrounding spaces and newline must be gone by the time the folder is created and the
  // state is loaded again.
  ASSERT_TRUE(save_local_models_path(manifest, "  " + remembered.string() + "\n").ok());
  // A failed inventory must not keep the folder from being created and remembered.
  EXPECT_CALL(gpu, gpu_inventory()).WillOnce(Return(gpu::GpuResult<std::vector<gpu::GpuInventoryEntry>>(
      Err{std::string("NVML init failed: no library")})));
  StartupLocalState again = resolve_local_state_at_startup(manifest, gpu);
  EXPECT_FALSE(again.save_error);
  EXPECT_EQ(std::get<1>(again.inventory), "NVML init failed: no library");
  EXPECT_TRUE(fs::is_directory(remembered));
  EXPECT_EQ(load_worker_state(dir.path / "worker-state.json")->localModelsPath,
            std::optional<std::string>(remembered.string()));
}

TEST(StartupLocalState, SaveFailuresAreReportedNotFatal) {
  test::TempDir dir;
  // Whitespace alone counts as empty, since the path is trimmed first.
  EXPECT_EQ(save_local_models_path(dir.path / "manifest.json", " \t").error().message(), "local models path is empty");
  // The state file's place is taken by a directory: neither read nor written.
  fs::create_directories(dir.path / "worker-state.json");
  test::EnvGuard env;
  env.set("GPUZ_CACHE_HOST_PATH", (dir.path / "cache").string());
  test::MockGpuBackend gpu;
  EXPECT_CALL(gpu, gpu_inventory()).WillOnce(Return(gpu::GpuResult<std::vector<gpu::GpuInventoryEntry>>(
      std::vector<gpu::GpuInventoryEntry>{})));
  StartupLocalState s = resolve_local_state_at_startup(dir.path / "manifest.json", gpu);
  ASSERT_TRUE(s.save_error);
  // The cache folder is still created although the choice could not be saved.
  EXPECT_TRUE(fs::is_directory(dir.path / "cache"));

  // The start-up names the file it could not write.
  auto shared_gpu = std::make_shared<test::MockGpuBackend>();
  EXPECT_CALL(*shared_gpu, gpu_inventory()).WillOnce(Return(gpu::GpuResult<std::vector<gpu::GpuInventoryEntry>>(
      std::vector<gpu::GpuInventoryEntry>{})));
  test::LogCapture logs("info");
  (void)block_on(settle_local_state_at_startup(dir.path / "manifest.json", shared_gpu, std::nullopt));
  // The path logged is that of the state file, not of the manifest passed in.
  EXPECT_EQ(logs.count({"could not save local models folder", "path=" + (dir.path / "worker-state.json").string(),
                        "error="}),
            1u)
      << logs.text();
}

// A full disk beside the manifest (a 64 KiB tmpfs, filled, in a private mount
// namespace of a child process): the state cannot be saved, and no empty temporary
// is left beside it.
TEST(StartupLocalState, AStateAFullDiskRefusesLeavesNoTemporary) {
  test::TempDir dir;
  const fs::path cfg = dir.path / "cfg";
  fs::create_directories(cfg);
  // The child reports its findings as a string and the parent does the checking, because a failed
  // expectation in the child would not reach this test.
  const std::string got = test::in_private_mounts([&]() -> std::string {
    if (::mount("tmpfs", cfg.c_str(), "tmpfs", 0, "size=64k") != 0) return "mount failed";
    const int fd = ::open((cfg / "fill").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    char block[4096] = {};
    // The loop could write 256 KiB, four times the size of the filesystem, so it ends when a write
    // fails.
    for (int i = 0; i < 64 && ::write(fd, block, sizeof block) > 0; ++i) {
    }
    ::close(fd);
    auto saved = save_local_models_path(cfg / "manifest.json", "/srv/models");
    std::string out = saved ? std::string("saved") : saved.error().message();
    std::string left;
    // Whatever is there besides the filler was left by the failed save, and is listed by name so
    // that a failure shows it.
    for (const auto& e : fs::directory_iterator(cfg)) {
      if (e.path().filename() != "fill") left += " " + e.path().filename().string();
    }
    return out + "|" + (left.empty() ? "nothing left" : "left:" + left);
  });
  EXPECT_EQ(got, "No space left on device|nothing left");
}

// A node without the GPU library is told so once, by the start-up's GPU probe: the
// inventory for the LED replay fails with the same text and says nothing more. Any
// other inventory failure is still named.
TEST(StartupLocalState, AnInventoryFailureTheStartUpNamedIsNotNamedAgain) {
  const std::string failure = "NVML init failed: libnvidia-ml.so.1: cannot open shared object file";
  // The mock fails with the same text in each row; only what the start-up already named differs.
  // An equal text silences the warning, while none or a different one leaves it.
  const std::pair<std::optional<std::string>, bool> rows[] = {
      {failure, false}, {std::nullopt, true}, {std::string("NVML device_count failed: Unknown"), true}};
  for (const auto& [named, warns] : rows) {
    SCOPED_TRACE(named.value_or("(none named)"));
    test::TempDir dir;
    test::EnvGuard env;
    env.set("GPUZ_CACHE_HOST_PATH", (dir.path / "cache").string());
    auto gpu = std::make_shared<test::MockGpuBackend>();
    EXPECT_CALL(*gpu, gpu_inventory())
        .WillOnce(Return(gpu::GpuResult<std::vector<gpu::GpuInventoryEntry>>(Err{failure})));
    test::LogCapture logs("info");
    auto inventory = block_on(settle_local_state_at_startup(dir.path / "manifest.json", gpu, named));
    // The failure is not fatal, warned about or not: the caller gets an empty list.
    EXPECT_TRUE(inventory.empty());
    EXPECT_EQ(logs.count({"WARN", "could not inventory GPUs for durable LED replay", "error=" + failure}),
              warns ? 1u : 0u)
        << logs.text();
  }
}
