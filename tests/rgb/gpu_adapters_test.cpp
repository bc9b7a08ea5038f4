// The sysfs readers over trees written by the test: which adapters belong to which
// GPU, and the PCI id files.
#include "rgb/gpu_adapters.hpp"

#include "support/gpu/fake_sysfs.hpp"
#include "support/fixed_paths.hpp"
#include "support/process/process.hpp"
#include "support/scoped.hpp"

#include <gtest/gtest.h>

#include <fstream>

using namespace gpuz::rgb;
using gpuz::test::FakePciFunction;
using gpuz::test::FakeSysfs;
using gpuz::test::TempDir;
using gpuz::test::write_fake_sysfs;
namespace fs = std::filesystem;

namespace {

TEST(ListGpuI2cAdapters, TiesEachAdapterToTheGpuNotTheBridge) {
  TempDir dir;
  FakeSysfs tree;
  tree.pci = gpuz::test::nvidia_gpu_behind_bridge("0000:00:01.0", "0000:01:00.0", 0x1043, 0x889C, {3, 4});
  // An AMD GPU directly under the root complex, and a chipset SMBus controller.
  tree.pci.push_back(FakePciFunction{"0000:0a:00.0", "", 0x1002, 0x744C, 0x1DA2, 0xE471, {7}});
  tree.pci.push_back(FakePciFunction{"0000:00:1f.4", "", 0x8086, 0xA323, 0x1043, 0x8694, {0}});
  tree.platform_i2c_adapters = {9};
  tree.i2c_clients = {{3, 0x50}};
  write_fake_sysfs(dir.path, tree);
  // Names that are not adapters, even though they link into the GPU.
  fs::create_symlink("../../../devices/pci0000:00/0000:00:01.0/0000:01:00.0/i2c-3",
                     dir.path / "bus/i2c/devices/i2c-abc");
  fs::create_symlink("../../../devices/pci0000:00/0000:00:01.0/0000:01:00.0/i2c-3",
                     dir.path / "bus/i2c/devices/i2c-99999999999");
  fs::create_symlink("../../../devices/pci0000:00/0000:00:01.0/0000:01:00.0/i2c-4",
                     dir.path / "bus/i2c/devices/i2c-");
  // An adapter whose link is broken.
  fs::create_symlink("../../../devices/nowhere/i2c-12", dir.path / "bus/i2c/devices/i2c-12");

  auto adapters = list_gpu_i2c_adapters(dir.path);
  // Directory order is not sorted; compare as a set, then check that the order the
  // directory gave is kept.
  std::vector<GpuI2cAdapter> sorted = adapters;
  std::sort(sorted.begin(), sorted.end(), [](auto& a, auto& b) { return a.adapter < b.adapter; });
  EXPECT_EQ(sorted, (std::vector<GpuI2cAdapter>{{3, "0000:01:00.0"}, {4, "0000:01:00.0"}, {7, "0000:0a:00.0"}}));
  std::vector<std::uint32_t> dir_order;
  for (const auto& e : fs::directory_iterator(dir.path / "bus/i2c/devices")) {
    const std::string n = e.path().filename().string();
    if (n == "i2c-3" || n == "i2c-4" || n == "i2c-7") dir_order.push_back(std::stoul(n.substr(4)));
  }
  std::vector<std::uint32_t> got_order;
  for (const auto& a : adapters) got_order.push_back(a.adapter);
  EXPECT_EQ(got_order, dir_order);
}

TEST(ListGpuI2cAdapters, AMissingDirectoryGivesNothing) {
  TempDir dir;
  EXPECT_TRUE(list_gpu_i2c_adapters(dir.path).empty());
  EXPECT_TRUE(list_gpu_i2c_adapters(dir.path / "absent").empty());
}

TEST(ListGpuI2cAdapters, AnOwnerWithoutVendorFileOrAPciShapeIsSkipped) {
  TempDir dir;
  FakeSysfs tree;
  tree.pci.push_back(FakePciFunction{"0000:02:00.0", "", std::nullopt, std::nullopt, std::nullopt, std::nullopt, {5}});
  write_fake_sysfs(dir.path, tree);
  // Upper-case hexadecimal digits still have the PCI shape; the vendor file decides.
  fs::create_directories(dir.path / "devices/pci0000:00/0000:0B:00.0/i2c-6");
  std::ofstream(dir.path / "devices/pci0000:00/0000:0B:00.0/vendor") << "0x10de\n";
  fs::create_symlink("../../../devices/pci0000:00/0000:0B:00.0", dir.path / "bus/pci/devices/0000:0B:00.0");
  fs::create_symlink("../../../devices/pci0000:00/0000:0B:00.0/i2c-6", dir.path / "bus/i2c/devices/i2c-6");
  // A component one byte too long is no PCI address.
  fs::create_directories(dir.path / "devices/odd/00000:0c:00.0/i2c-8");
  fs::create_symlink("../../../devices/odd/00000:0c:00.0/i2c-8", dir.path / "bus/i2c/devices/i2c-8");
  EXPECT_EQ(list_gpu_i2c_adapters(dir.path), (std::vector<GpuI2cAdapter>{{6, "0000:0B:00.0"}}));
}

TEST(ReadSysfsHexU16, KnowsOnlyTheLowerCasePrefix) {
  TempDir dir;
  const std::vector<std::pair<std::string, std::optional<std::uint16_t>>> cases = {
      {"0x10de\n", 0x10DE}, {"10de", 0x10DE},     {"  0x10DE \n", 0x10DE}, {"0X10DE", std::nullopt},
      {"0x", std::nullopt}, {"", std::nullopt},   {"0x1ffff", std::nullopt}, {"0xffff", 0xFFFF},
      {"0x-1", std::nullopt}, {"0x10 de", std::nullopt}, {"+10", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    std::ofstream(dir.path / "f", std::ios::trunc) << text;
    EXPECT_EQ(read_sysfs_hex_u16(dir.path / "f"), want) << '"' << text << '"';
  }
  EXPECT_EQ(read_sysfs_hex_u16(dir.path / "absent"), std::nullopt);
  // A path that opens but cannot be read (here a folder: EISDIR) is no id either.
  EXPECT_EQ(read_sysfs_hex_u16(dir.path), std::nullopt);
}

TEST(ReadGpuPciIds, ReadsTheFourFilesEachOnItsOwn) {
  TempDir dir;
  FakeSysfs tree;
  tree.pci = gpuz::test::nvidia_gpu_behind_bridge("0000:00:01.0", "0000:01:00.0", 0x1462, 0x5051, {});
  tree.pci.push_back(FakePciFunction{"0000:02:00.0", "", 0x10DE, std::nullopt, std::nullopt, 0x1234, {}});
  write_fake_sysfs(dir.path, tree);
  EXPECT_EQ(read_gpu_pci_ids("0000:01:00.0", dir.path), (GpuPciIds{0x1462, 0x5051, 0x10DE, 0x2684}));
  EXPECT_EQ(read_gpu_pci_ids("0000:02:00.0", dir.path), (GpuPciIds{std::nullopt, 0x1234, 0x10DE, std::nullopt}));
  EXPECT_EQ(read_gpu_pci_ids("0000:09:00.0", dir.path), GpuPciIds{});
  EXPECT_EQ(read_pci_vendor("0000:01:00.0", dir.path), 0x10DE);
  // The address is compared as text: the upper-case spelling is another device.
  EXPECT_EQ(read_pci_vendor("0000:0A:00.0", dir.path), std::nullopt);
}

// A daemon under the fixed-paths wrapper sees the prepared tree as /sys.
TEST(FakeSysfsTree, IsSeenAsSysUnderTheFixedPathsWrapper) {
  TempDir dir;
  fs::create_directories(dir.path / "state");
  fs::create_directories(dir.path / "lock");
  FakeSysfs tree;
  tree.pci = gpuz::test::nvidia_gpu_behind_bridge("0000:00:01.0", "0000:01:00.0", 0x1043, 0x889C, {3});
  write_fake_sysfs(dir.path / "sys", tree);
  gpuz::test::FixedPaths paths{(dir.path / "state").string(), (dir.path / "lock").string(), false,
                               (dir.path / "sys").string()};
  gpuz::test::ProcessOptions opts;
  opts.own_netns = false;
  const auto r = gpuz::test::run_process(
      gpuz::test::with_fixed_paths(paths, {"sh", "-c",
                                           "cat /sys/bus/pci/devices/0000:01:00.0/subsystem_device && "
                                           "readlink -f /sys/bus/i2c/devices/i2c-3"}),
      opts);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "0x889c\n/sys/devices/pci0000:00/0000:00:01.0/0000:01:00.0/i2c-3\n");
}

}  // namespace
