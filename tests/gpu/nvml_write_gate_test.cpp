/*
 * Runs the check that names what stands in the way of NVML writes against made-up process status
 * texts and a mocked device count. The table test fixes the order of the reasons: user first, then
 * capability, then NVML itself, then the number of devices. Two smaller tests cover how a field is
 * cut out of the text and how the live process is read.
 */
#include "gpu/nvml_write_gate.hpp"

#include "support/gpu/mock_gpu_backend.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

using namespace gpuz;
using namespace gpuz::gpu;
using ::testing::Return;

namespace {

// An empty argument leaves its whole line out, which is how a row gets a text without a Uid or
// CapEff field.
std::string status(const std::string& uid, const std::string& cap_eff) {
  std::string s = "Name:\tgpu-zorvane-wo\nUmask:\t0022\nState:\tS (sleeping)\n";
  if (!uid.empty()) s += "Uid:\t" + uid + "\n";
  s += "Gid:\t0\t0\t0\t0\n";
  if (!cap_eff.empty()) s += "CapEff:\t" + cap_eff + "\n";
  s += "CapBnd:\t000001ffffffffff\n";
  return s;
}

TEST(NvmlWriteBlocker, GivesTheFirstReasonThatApplies) {
  struct Row {
    std::optional<std::string> status_text;
    GpuResult<std::uint32_t> count;
    std::optional<std::string> reason;
  };
  // Bits 0 to 40 are set, so bit 21, the one the capability check needs, is among them.
  const std::string all_caps = "000001ffffffffff";
  const std::string init_failed = "NVML init failed: NVIDIA driver is not loaded";
  const std::vector<Row> rows = {
      {std::nullopt, 2u, "the worker is not running as root"},
      {status("1000\t1000\t1000\t1000", all_caps), 2u, "the worker is not running as root"},
      {status("0\t1000\t0\t0", all_caps), 2u, "the worker is not running as root"},  // effective id decides
      {status("1000\t0\t1000\t1000", all_caps), 2u, std::nullopt},
      {status("0", all_caps), 2u, "the worker is not running as root"},  // no effective id
      {status("", all_caps), 2u, "the worker is not running as root"},
      {status("0\t0\t0\t0", ""), 2u, "the worker has no CAP_SYS_ADMIN (a containerised worker needs --cap-add=SYS_ADMIN)"},
      {status("0\t0\t0\t0", "00000000a80425fb"), 2u,  // a default container set: no bit 21
       "the worker has no CAP_SYS_ADMIN (a containerised worker needs --cap-add=SYS_ADMIN)"},
      {status("0\t0\t0\t0", "zz"), 2u, "the worker has no CAP_SYS_ADMIN (a containerised worker needs --cap-add=SYS_ADMIN)"},
      {status("0\t0\t0\t0", "0000000000200000"), 2u, std::nullopt},
      {status("0\t0\t0\t0", all_caps), GpuResult<std::uint32_t>(Err{init_failed}), "NVML is unavailable: " + init_failed},
      {status("0\t0\t0\t0", all_caps), 0u, "no NVML-capable GPU on this node"},
      {status("0\t0\t0\t0", all_caps), 8u, std::nullopt},
      // An ordinary user without a GPU library hears about the user first.
      {status("1000\t1000\t1000\t1000", "0000000000000000"), GpuResult<std::uint32_t>(Err{init_failed}),
       "the worker is not running as root"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.status_text.value_or("<unreadable>"));
    ::testing::NiceMock<test::MockGpuBackend> backend;
    // A default action, not an expectation: rows settled by the user or the capability pass
    // whether or not the device count is asked for.
    ON_CALL(backend, device_count()).WillByDefault(Return(r.count));
    EXPECT_EQ(nvml_write_blocker_with_status(r.status_text, backend), r.reason);
  }
}

TEST(NvmlWriteBlocker, StatusFieldsAreTakenFromTheFirstMatchingLine) {
  // Blanks around the value are trimmed while the inner tabs stay, and the last line counts even
  // without a newline.
  const std::string text = "Uid:\t  0\t5\t0\t0  \nUid:\t7\nCapEff:\t00000000a80425fb";
  EXPECT_EQ(status_text_field(text, "Uid:"), "0\t5\t0\t0");
  EXPECT_EQ(status_text_field(text, "CapEff:"), "00000000a80425fb");
  EXPECT_EQ(status_text_field(text, "CapPrm:"), std::nullopt);
  // The real id is 0 but the effective one, the second, is 5.
  EXPECT_FALSE(status_text_running_as_root(text));
}

TEST(NvmlWriteBlocker, ReadsThisProcess) {
  EXPECT_EQ(running_as_root(), geteuid() == 0);
  // The field holds several ids, so the effective one is looked for anywhere in it.
  auto uid = proc_self_status_field("Uid:");
  ASSERT_TRUE(uid);
  EXPECT_NE(uid->find(std::to_string(geteuid())), std::string::npos);
}

}  // namespace
