#include "cache/space.hpp"

#include "support/standins/hub_fixture.hpp"
#include "cache/locks/disk_reservation.hpp"
#include "support/process/mount_ns.hpp"
#include "support/scoped.hpp"

#include <gtest/gtest.h>

#include <functional>

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

using namespace gpuz;
using namespace gpuz::cache;
namespace fs = std::filesystem;

TEST(CacheSpace, UsableBytesFromFigures) {
  struct Row {
    std::uint64_t available, reserved, usable;
  };
  const Row rows[] = {
      {0, 0, 0},
      {104857600, 0, 0},  // exactly the floor: nothing usable
      {104857601, 0, 1},
      {104857600 + 1000, 400, 600},
      {104857600 + 1000, 5000, 0},  // reservations beyond the space never go negative
      {UINT64_MAX, UINT64_MAX, 0},
  };
  for (const auto& r : rows) EXPECT_EQ(usable_from_figures(r.available, r.reserved), r.usable) << r.available;
}

TEST(CacheSpace, GbValuesRoundHalvesAwayFromZero) {
  EXPECT_EQ(gb_value(0), 0.0);
  EXPECT_EQ(gb_value(1073741824), 1.0);
  EXPECT_EQ(gb_value(1073741824ULL * 3 / 2), 1.5);
  // 0.005 GiB is a half: rounds up to 0.01; just below rounds down.
  EXPECT_EQ(gb_value(5368709), 0.0);   // 0.0049999...
  EXPECT_EQ(gb_value(5368710), 0.01);  // 0.00500000...
  EXPECT_EQ(gb_value(1073741824ULL * 1024), 1024.0);
}

namespace {

// Runs `body` with a private tmpfs of `size` mounted at `mnt`, where no other test
// writes, and returns what it said.
std::string in_private_tmpfs(const fs::path& mnt, const char* size, const std::function<std::string()>& body) {
  return test::in_private_mounts([&]() -> std::string {
    std::string options = std::string("size=") + size;
    if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, options.c_str()) != 0) return "mount failed";
    return body();
  });
}

}  // namespace

TEST(CacheSpace, MeasuresThroughTheNearestExistingAncestor) {
  test::TempDir dir;
  auto here = usable_cache_bytes(dir.path / "not" / "yet");
  ASSERT_TRUE(here.has_value());
  EXPECT_FALSE(usable_cache_bytes(std::string("rel\0ative", 9)).has_value());
  EXPECT_FALSE(cache_is_critical(dir.path));

  // Another writer's reservation on the same filesystem lowers what the cache may
  // take, byte for byte: measured on a filesystem of its own, where nothing else
  // changes the free space between the two readings.
  fs::path mnt = dir.path / "mnt";
  fs::create_directories(mnt);
  std::string got = in_private_tmpfs(mnt, "256m", [&]() -> std::string {
    auto before = usable_cache_bytes(mnt / "not" / "yet");
    if (!before || *before <= 4096) return "nothing usable before";
    auto r = cache::reserve_disk_space(mnt, 4096);
    if (!r.ok()) return "reserve failed: " + r.error().message();
    auto after = usable_cache_bytes(mnt);
    if (!after) return "no reading after";
    return std::to_string(*before - *after);
  });
  EXPECT_EQ(got, "4096");
}

TEST(CacheSpace, UsabilityMessagesInOrder) {
  test::TempDir dir;
  fs::path missing = dir.path / "missing";
  auto m = check_models_cache_usable(missing);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error(), "Models cache \"" + missing.string() +
                           "\" does not exist. Configure a cache folder on the controller.");
  fs::path file = dir.path / "file";
  test::write_text(file, "x");
  auto f = check_models_cache_usable(file);
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error(), "Models cache \"" + file.string() + "\" is not readable by the worker.");
  EXPECT_TRUE(check_models_cache_usable(dir.path).ok());

  test::EnvGuard env;
  env.set("GPUZ_CACHE_HOST_PATH", missing.string() + "/deeper");
  env.unset("HF_HOME");
  env.set("GPUZ_MANIFEST_PATH", (dir.path / "manifest.json").string());
  // The default root is created by the resolution, so it exists when checked.
  EXPECT_TRUE(ensure_models_cache_usable(dir.path / "manifest.json").ok());
  EXPECT_TRUE(fs::is_directory(missing / "deeper"));
}

TEST(CacheSpace, WriteProbeNeverFollowsOrTruncates) {
  test::TempDir dir;
  EXPECT_TRUE(write_probe(dir.path));
  EXPECT_FALSE(fs::exists(dir.path / ".gpuz-write-probe"));
  EXPECT_FALSE(write_probe(dir.path / "missing"));

  // A link planted at the probe's name: the file it names keeps its content.
  fs::path victim = dir.path / "victim";
  test::write_text(victim, "precious");
  fs::create_symlink(victim, dir.path / ".gpuz-write-probe");
  EXPECT_FALSE(write_probe(dir.path));
  EXPECT_EQ(test::slurp(victim), "precious");

  auto flags = root_access_flags(dir.path);
  EXPECT_TRUE(flags.exists);
  EXPECT_TRUE(flags.readable);
  EXPECT_FALSE(flags.writable);  // the planted link refuses the probe
  fs::remove(dir.path / ".gpuz-write-probe");
  EXPECT_TRUE(root_access_flags(dir.path).writable);
  auto none = root_access_flags(dir.path / "missing");
  EXPECT_FALSE(none.exists || none.readable || none.writable);

  auto cap = fs_capacity_gb(dir.path);
  ASSERT_TRUE(cap);
  EXPECT_GE(cap->total_gb, cap->free_gb);
  EXPECT_FALSE(fs_capacity_gb(dir.path / "missing"));
}

// A real full filesystem: a 1 MiB tmpfs, filled, in a private mount namespace of a
// child process (so nothing is mounted where other tests or the host see it).
TEST(CacheSpace, FullTmpfsHasNoUsableSpace) {
  test::TempDir dir;
  fs::path mnt = dir.path / "mnt";
  fs::create_directories(mnt);
  std::string got = in_private_tmpfs(mnt, "1m", [&] {
    int fd = ::open((mnt / "fill").c_str(), O_WRONLY | O_CREAT, 0600);
    char block[4096] = {};
    for (int i = 0; i < 1024 && ::write(fd, block, sizeof block) > 0; ++i) {
    }
    ::close(fd);
    std::string out = cache_is_critical(mnt) ? "critical|" : "not critical|";
    auto r = check_models_cache_usable(mnt);
    return out + (r ? std::string("usable") : r.error());
  });
  EXPECT_EQ(got, "critical|Models cache \"" + mnt.string() +
                     "\" has no usable space. GPU Zorvane keeps 100 MiB free for the OS.");
}
