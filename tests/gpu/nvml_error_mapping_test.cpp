// Every return code of the library, for every query an operation cannot do
// without, reaches the caller as its fixed text.
#include "gpu/nvml_backend.hpp"

#include "support/gpu/fake_nvml.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <set>

using namespace gpuz::gpu;
using gpuz::test::FakeNvml;
using gpuz::test::fake_gpu_json;
using gpuz::test::fake_nvml_library;
using JsonV = nlohmann::json;

namespace {

// Pairs a return code given to the fake library with the exact text expected back. The code is a
// plain int, so values that no enum member covers can be injected too.
struct CodeText {
  int code;
  std::string text;
};

// The texts as the controller shows them to operators.
const std::vector<CodeText>& code_texts() {
  // Success, code 0, has no row because it yields no error text. The last three rows probe the
  // fallback, which puts the number itself in the text: 23 lies just past 22, 1000 just past 999,
  // and -1 below the range. Texts are compared whole, spelling included, so a change of wording
  // here must go with the same change in what the backend returns.
  static const std::vector<CodeText> rows = {
      {1, "NVML was not initialized before this call"},
      {2, "a supplied argument was invalid"},
      {3, "the requested operation is not available on the target device"},
      {4, "the current user does not have permission to perform this operation"},
      {5, "NVML was already initialized"},
      {6, "a query to find an object was unsuccessful"},
      {7, "an input argument is not large enough"},
      {8, "device's external power cables are not properly attached"},
      {9, "NVIDIA driver is not loaded"},
      {10, "the provided timeout was reached"},
      {11, "NVIDIA kernel detected an interrupt issue with a device"},
      {12, "a shared library couldn't be found or loaded"},
      {13, "a function couldn't be found in a shared library"},
      {14, "the infoROM is corrupted"},
      {15, "device fell off the bus or has otherwise become inacessible"},
      {16, "device requires a reset before it can be used again"},
      {17, "device control has been blocked by the operating system/cgroups"},
      {18, "RM detects a driver/library version mismatch"},
      {19, "operation cannot be performed because the GPU is currently in use"},
      {20, "insufficient memory"},
      {21, "no data"},
      {22, "the requested vgpu operation is not available on the target device because ECC is enabled"},
      {999, "an internal driver error occurred"},
      {23, "unexpected enum variant value: 23"},
      {-1, "unexpected enum variant value: -1"},
      {1000, "unexpected enum variant value: 1000"},
  };
  return rows;
}

// The error text of one operation, or none when it succeeded.
using Invoke = std::function<std::optional<std::string>(NvmlGpuBackend&)>;

// Reduces results of different value types to one shape, so a single Invoke signature fits them
// all. The value is dropped, and the error is returned as its own string, which outlives the
// temporary result passed in.
template <class R>
std::optional<std::string> error_of(const R& r) {
  if (r) return std::nullopt;
  return r.error();
}

// One row becomes one test instance, which runs the operation once for each code in code_texts().
struct OperationRow {
  // Also serves as the GoogleTest parameter name, so it must be unique among the rows and hold
  // only letters, digits and underscores.
  std::string name;               // operation and the failing query
  // All listed functions fail with the same code. The power limit rows list two, so neither query
  // can supply a value in place of the other. A "#1" or "#2" suffix tells the sizing call from the
  // listing call of the same function.
  std::vector<std::string> fns;   // library functions that fail (on GPU 1)
  bool every_gpu = false;         // the failure applies to every call, not to GPU 1's
  // With code 999, the device_count row expects "NVML device_count failed: an internal driver
  // error occurred"; an empty prefix expects the library text alone.
  std::string prefix;             // put before the library's text
  std::set<int> not_failures;     // codes this query takes in its stride
  // Takes the backend as an argument because the test builds a new one for every code.
  Invoke invoke;
};

const std::vector<OperationRow>& operation_rows() {
  // Static, so the lambdas can use it without a capture. It names healthy GPU 0 as well as failing
  // GPU 1: the rows using it expect one bad handle to fail the whole call, not to shorten the
  // result.
  static const std::vector<std::uint32_t> kIdx{0, 1};
  static const std::vector<OperationRow> rows = {
      {"device_count", {"nvmlDeviceGetCount_v2"}, true, "NVML device_count failed: ", {},
       [](NvmlGpuBackend& b) { return error_of(b.device_count()); }},
      {"gpu_stats_count", {"nvmlDeviceGetCount_v2"}, true, "", {},
       [](NvmlGpuBackend& b) { return error_of(b.gpu_stats()); }},
      {"gpu_stats_handle", {"nvmlDeviceGetHandleByIndex_v2"}, false, "", {},
       [](NvmlGpuBackend& b) { return error_of(b.gpu_stats()); }},
      {"gpu_stats_memory", {"nvmlDeviceGetMemoryInfo_v2"}, false, "", {},
       [](NvmlGpuBackend& b) { return error_of(b.gpu_stats()); }},
      {"gpu_stats_utilization", {"nvmlDeviceGetUtilizationRates"}, false, "", {},
       [](NvmlGpuBackend& b) { return error_of(b.gpu_stats()); }},
      {"gpu_stats_temperature", {"nvmlDeviceGetTemperature"}, false, "", {},
       [](NvmlGpuBackend& b) { return error_of(b.gpu_stats()); }},
      {"gpu_stats_power_usage", {"nvmlDeviceGetPowerUsage"}, false, "", {},
       [](NvmlGpuBackend& b) { return error_of(b.gpu_stats()); }},
      {"gpu_stats_power_limit", {"nvmlDeviceGetEnforcedPowerLimit", "nvmlDeviceGetPowerManagementLimit"}, false, "",
       {}, [](NvmlGpuBackend& b) { return error_of(b.gpu_stats()); }},
      {"gpu_inventory_count", {"nvmlDeviceGetCount_v2"}, true, "", {},
       [](NvmlGpuBackend& b) { return error_of(b.gpu_inventory()); }},
      {"gpu_inventory_handle", {"nvmlDeviceGetHandleByIndex_v2"}, false, "", {},
       [](NvmlGpuBackend& b) { return error_of(b.gpu_inventory()); }},
      {"gpu_inventory_memory", {"nvmlDeviceGetMemoryInfo_v2"}, false, "", {},
       [](NvmlGpuBackend& b) { return error_of(b.gpu_inventory()); }},
      {"throttle_samples_handle", {"nvmlDeviceGetHandleByIndex_v2"}, false, "", {},
       [](NvmlGpuBackend& b) { return error_of(b.throttle_samples(kIdx)); }},
      {"health_samples_handle", {"nvmlDeviceGetHandleByIndex_v2"}, false, "", {},
       [](NvmlGpuBackend& b) { return error_of(b.health_samples(kIdx)); }},
      {"compute_processes_handle", {"nvmlDeviceGetHandleByUUID"}, false, "", {},
       [](NvmlGpuBackend& b) { return error_of(b.compute_processes("GPU-fake-1")); }},
      // "Too small" on the sizing query is the normal way to learn the count.
      {"compute_processes_count", {"nvmlDeviceGetComputeRunningProcesses_v3#1"}, false, "", {7},
       [](NvmlGpuBackend& b) { return error_of(b.compute_processes("GPU-fake-1")); }},
      {"compute_processes_list", {"nvmlDeviceGetComputeRunningProcesses_v3#2"}, false, "", {},
       [](NvmlGpuBackend& b) { return error_of(b.compute_processes("GPU-fake-1")); }},
      {"thermal_sample_handle", {"nvmlDeviceGetHandleByUUID"}, false, "", {},
       [](NvmlGpuBackend& b) { return error_of(b.thermal_sample("GPU-fake-1")); }},
      {"thermal_sample_temperature", {"nvmlDeviceGetTemperature"}, false, "", {},
       [](NvmlGpuBackend& b) { return error_of(b.thermal_sample("GPU-fake-1")); }},
      {"thermal_sample_power", {"nvmlDeviceGetPowerUsage"}, false, "", {},
       [](NvmlGpuBackend& b) { return error_of(b.thermal_sample("GPU-fake-1")); }},
      {"gpu_details_count", {"nvmlDeviceGetCount_v2"}, true, "", {},
       [](NvmlGpuBackend& b) { return error_of(b.gpu_details()); }},
      {"gpu_details_handle", {"nvmlDeviceGetHandleByIndex_v2"}, false, "", {},
       [](NvmlGpuBackend& b) { return error_of(b.gpu_details()); }},
      {"gpu_details_memory", {"nvmlDeviceGetMemoryInfo_v2"}, false, "", {},
       [](NvmlGpuBackend& b) { return error_of(b.gpu_details()); }},
      {"set_persistence_mode_handle", {"nvmlDeviceGetHandleByIndex_v2"}, false, "", {},
       [](NvmlGpuBackend& b) { return error_of(b.set_persistence_mode(1, true)); }},
      {"set_persistence_mode_write", {"nvmlDeviceSetPersistenceMode"}, false, "", {},
       [](NvmlGpuBackend& b) { return error_of(b.set_persistence_mode(1, true)); }},
      {"lock_gpu_clocks_handle", {"nvmlDeviceGetHandleByIndex_v2"}, false, "", {},
       [](NvmlGpuBackend& b) { return error_of(b.lock_gpu_clocks(1, 1200, 1200)); }},
      {"lock_gpu_clocks_write", {"nvmlDeviceSetGpuLockedClocks"}, false, "", {},
       [](NvmlGpuBackend& b) { return error_of(b.lock_gpu_clocks(1, 1200, 1200)); }},
      {"reset_gpu_clocks_handle", {"nvmlDeviceGetHandleByIndex_v2"}, false, "", {},
       [](NvmlGpuBackend& b) { return error_of(b.reset_gpu_clocks(1)); }},
      {"reset_gpu_clocks_write", {"nvmlDeviceResetGpuLockedClocks"}, false, "", {},
       [](NvmlGpuBackend& b) { return error_of(b.reset_gpu_clocks(1)); }},
      {"set_power_limit_handle", {"nvmlDeviceGetHandleByIndex_v2"}, false, "", {},
       [](NvmlGpuBackend& b) { return error_of(b.set_power_limit(1, 400)); }},
      {"set_power_limit_write", {"nvmlDeviceSetPowerManagementLimit"}, false, "", {},
       [](NvmlGpuBackend& b) { return error_of(b.set_power_limit(1, 400)); }},
      {"set_power_limit_readback", {"nvmlDeviceGetEnforcedPowerLimit", "nvmlDeviceGetPowerManagementLimit"}, false,
       "write accepted but the limit could not be read back: ", {},
       [](NvmlGpuBackend& b) { return error_of(b.set_power_limit(1, 400)); }},
  };
  return rows;
}

// Test names in listings show the row's name.
void PrintTo(const OperationRow& row, std::ostream* os) { *os << row.name; }

// GoogleTest builds a new fixture for each row, so rows share no fake state; within a row, the
// codes reuse one fake whose state is rewritten each time.
class NvmlErrorMapping : public ::testing::TestWithParam<OperationRow> {
 protected:
  FakeNvml fake;
};

TEST_P(NvmlErrorMapping, EveryReturnCodeGivesItsText) {
  const OperationRow& op = GetParam();
  for (const auto& [code, text] : code_texts()) {
    // Names the code in any failure message. A failed ASSERT below leaves the test at once, so the
    // row's later codes are then not tried.
    SCOPED_TRACE("code " + std::to_string(code));
    JsonV errors = JsonV::object();
    for (const auto& fn : op.fns) errors[fn] = code;
    JsonV gpu1 = fake_gpu_json(1);
    // Two running processes give the sizing query a count above zero, so there is something for
    // the second, listing call to fetch.
    gpu1["processes"] = {101, 102};
    JsonV state = {{"gpus", {fake_gpu_json(0), gpu1}}};
    if (op.every_gpu) {
      // The device count query takes no device handle, so its error belongs at the top level of
      // the state, not under a GPU.
      state["errors"] = errors;
    } else {
      state["gpus"][1]["errors"] = errors;
    }
    // Written before the backend is built, so the error is already in force during initialization,
    // which must still succeed.
    fake.write(state);
    NvmlGpuBackend b(NvmlLibraryFiles{fake_nvml_library(), {fake_nvml_library()}});
    // Stops here if initialization failed, since a later error could otherwise be mistaken for the
    // operation's own.
    ASSERT_FALSE(b.init_error()) << *b.init_error();
    auto err = op.invoke(b);
    // Only compute_processes_count with code 7 takes this branch: the first call reports "too
    // small", and the operation must still succeed through the second.
    if (op.not_failures.count(code)) {
      EXPECT_FALSE(err) << *err;
    } else {
      // Must be an ASSERT, because the next line dereferences err.
      ASSERT_TRUE(err);
      EXPECT_EQ(*err, op.prefix + text);
    }
  }
}

// The generator replaces the default numeric suffix with the row's name, so one operation can be
// picked with a test filter.
INSTANTIATE_TEST_SUITE_P(Operations, NvmlErrorMapping, ::testing::ValuesIn(operation_rows()),
                         [](const auto& info) { return info.param.name; });

// Operations with optional results give nothing on any failure, whatever the code.
TEST(NvmlErrorMappingOptional, FailuresGiveAbsentValues) {
  FakeNvml fake;
  for (const auto& [code, text] : code_texts()) {
    SCOPED_TRACE(code);
    JsonV gpu0 = fake_gpu_json(0);
    gpu0["errors"] = {{"nvmlDeviceGetHandleByIndex_v2", code}};
    // A real driver version is set beside the error, so an absent result comes from the failing
    // query and not from a missing value.
    fake.write({{"driver_version", "550.54.15"},
                {"errors", {{"nvmlSystemGetDriverVersion", code}}},
                {"gpus", {gpu0, fake_gpu_json(1)}}});
    NvmlGpuBackend b(NvmlLibraryFiles{fake_nvml_library(), {fake_nvml_library()}});
    EXPECT_FALSE(b.driver_version());
    EXPECT_FALSE(b.clock_power_facts(0));
    EXPECT_FALSE(b.pcie_link(0));
    // GPU 1 is the control: its handle works, so its facts must be present even though the driver
    // version query fails. The ASSERT guards the dereference below.
    ASSERT_TRUE(b.clock_power_facts(1));
    // Within the facts, an unreadable driver version becomes an empty string, whereas
    // driver_version() itself returns nothing.
    EXPECT_EQ(b.clock_power_facts(1)->driver_version, "");
    EXPECT_TRUE(b.pcie_link(1));
  }
}

}  // namespace
