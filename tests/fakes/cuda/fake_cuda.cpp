// A stand-in for the CUDA driver library, built as "libcuda.so.1", for machines
// without NVIDIA GPUs. It answers the bandwidth test's entry points from a JSON
// state file named by GPUZ_FAKE_CUDA_STATE, read at every cuInit, and appends one
// JSON line per context, allocation and copy call to the file named by
// GPUZ_FAKE_CUDA_LOG.
//
// It allocates nothing and copies nothing: device and host "buffers" are tokens,
// and a copy sleeps bytes ÷ rate on the device's own timeline (a copy issued
// within a second of the previous one's end starts where that one ended), so the
// figure a test expects is predictable.
//
// State file (every key optional):
// {
//   "errors": {"cuInit": 3, ...},                // every call of that entry point
//   "devices": [                                 // in ordinal order
//     {"pci_bus_id": "0000:17:00.0",             // the driver's form, 4-digit domain
//      "h2d_gbps": 12.5, "d2h_gbps": 13.1,      // decimal GB/s; default 1000
//      "errors": {"cuMemAllocHost_v2": 2}}       // calls concerning this device
//   ]
// }
// A call concerns a device through its argument (ordinal, device, context) or the
// calling thread's current context; its device's "errors" are looked up first.
#include "gpu/cuda_api.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <time.h>

using namespace gpuz::gpu::cuda;
using json = nlohmann::json;

#define FAKE_EXPORT __attribute__((visibility("default")))

extern "C" {
#define FAKE_DECLARE(name, params) FAKE_EXPORT CUresult name params;
GPUZ_CUDA_FUNCTIONS(FAKE_DECLARE)
#undef FAKE_DECLARE
}

namespace {

constexpr const char* kStateEnv = "GPUZ_FAKE_CUDA_STATE";
constexpr const char* kLogEnv = "GPUZ_FAKE_CUDA_LOG";
constexpr std::uintptr_t kContextBase = 0xc7000;
constexpr CUdeviceptr kDeviceTokenBase = 0xd0000000ull;
constexpr std::uintptr_t kHostTokenBase = 0x4b000000;
constexpr std::int64_t kBackToBackNs = 1'000'000'000;

struct Device {
  std::string bus_id;
  double h2d_gbps = 1000;
  double d2h_gbps = 1000;
  std::map<std::string, CUresult> errors;
  int retained = 0;
  std::int64_t busy_until_ns = 0;  // the end of the last copy on the monotonic clock
};

struct Buffer {
  int device = -1;
  std::size_t bytes = 0;
};

std::mutex g_mu;
bool g_initialised = false;
std::map<std::string, CUresult> g_errors;
std::vector<Device> g_devices;
std::map<CUdeviceptr, Buffer> g_device_buffers;
std::map<std::uintptr_t, Buffer> g_host_buffers;
std::uint64_t g_next_token = 1;
thread_local int t_current = -1;  // device of the thread's current context

std::int64_t now_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

void sleep_until_ns(std::int64_t t) {
  timespec ts{static_cast<time_t>(t / 1'000'000'000), static_cast<long>(t % 1'000'000'000)};
  while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

void log_call(const char* fn, int device, CUresult result, std::optional<std::size_t> bytes = std::nullopt) {
  const char* path = std::getenv(kLogEnv);
  if (!path || !*path) return;
  json line = {{"fn", fn}, {"device", device}, {"result", result}};
  if (bytes) line["bytes"] = *bytes;
  if (FILE* f = std::fopen(path, "a")) {
    std::fprintf(f, "%s\n", line.dump().c_str());
    std::fclose(f);
  }
}

std::map<std::string, CUresult> parse_errors(const json& j) {
  std::map<std::string, CUresult> out;
  if (j.contains("errors")) {
    for (auto& [k, v] : j.at("errors").items()) out[k] = v.get<CUresult>();
  }
  return out;
}

// Loads the state file; a missing file means a driver without devices.
CUresult load_state_locked() {
  g_errors.clear();
  g_devices.clear();
  const char* path = std::getenv(kStateEnv);
  if (!path || !*path) return kSuccess;
  std::ifstream in(path);
  if (!in) return kSuccess;
  std::stringstream buf;
  buf << in.rdbuf();
  try {
    json j = json::parse(buf.str());
    g_errors = parse_errors(j);
    if (j.contains("devices")) {
      for (const json& d : j.at("devices")) {
        Device dev;
        dev.bus_id = d.value("pci_bus_id", std::string());
        dev.h2d_gbps = d.value("h2d_gbps", 1000.0);
        dev.d2h_gbps = d.value("d2h_gbps", 1000.0);
        dev.errors = parse_errors(d);
        g_devices.push_back(std::move(dev));
      }
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fake libcuda: unusable state file %s: %s\n", path, e.what());
    return 999;
  }
  return kSuccess;
}

std::optional<CUresult> injected(const char* fn, int device) {
  if (device >= 0 && device < static_cast<int>(g_devices.size())) {
    auto it = g_devices[device].errors.find(fn);
    if (it != g_devices[device].errors.end()) return it->second;
  }
  auto it = g_errors.find(fn);
  if (it != g_errors.end()) return it->second;
  return std::nullopt;
}

bool valid_device(int device) { return device >= 0 && device < static_cast<int>(g_devices.size()); }

// The common start of a call: initialised, and no injected failure for it.
CUresult begin(const char* fn, int device) {
  if (!g_initialised) return kErrorNotInitialized;
  if (auto r = injected(fn, device)) return *r;
  return kSuccess;
}

CUresult copy(const char* fn, CUdeviceptr device_ptr, std::uintptr_t host_ptr, std::size_t bytes, bool to_device) {
  std::int64_t until = 0;
  CUresult r = kSuccess;
  {
    std::lock_guard lock(g_mu);
    int dev = t_current;
    r = begin(fn, dev);
    if (r == kSuccess && !valid_device(dev)) r = kErrorInvalidContext;
    if (r == kSuccess) {
      auto d = g_device_buffers.find(device_ptr);
      auto h = g_host_buffers.find(host_ptr);
      if (d == g_device_buffers.end() || h == g_host_buffers.end() || d->second.bytes < bytes ||
          h->second.bytes < bytes || d->second.device != dev) {
        r = kErrorInvalidValue;
      }
    }
    if (r == kSuccess) {
      Device& device = g_devices[dev];
      double gbps = to_device ? device.h2d_gbps : device.d2h_gbps;
      auto ns = static_cast<std::int64_t>(static_cast<double>(bytes) / gbps);  // bytes ÷ (GB/s) = ns
      // A copy issued right after the previous one ended starts where that one
      // ended, as on a copy engine with work queued: the caller's own overhead
      // and the sleep's wake-up delay do not add up over a run of copies.
      std::int64_t now = now_ns();
      std::int64_t start = now - device.busy_until_ns < kBackToBackNs ? device.busy_until_ns : now;
      device.busy_until_ns = start + ns;
      until = device.busy_until_ns;
    }
    log_call(fn, dev, r, bytes);
  }
  if (r == kSuccess) sleep_until_ns(until);
  return r;
}

}  // namespace

extern "C" {

CUresult cuInit(unsigned int flags) {
  std::lock_guard lock(g_mu);
  CUresult r = load_state_locked();
  if (r == kSuccess) {
    if (auto e = injected("cuInit", -1)) r = *e;
  }
  if (r == kSuccess && flags != 0) r = kErrorInvalidValue;
  g_initialised = r == kSuccess;
  return r;
}

CUresult cuDeviceGetCount(int* count) {
  std::lock_guard lock(g_mu);
  CUresult r = begin("cuDeviceGetCount", -1);
  if (r != kSuccess) return r;
  if (!count) return kErrorInvalidValue;
  *count = static_cast<int>(g_devices.size());
  return kSuccess;
}

CUresult cuDeviceGet(CUdevice* device, int ordinal) {
  std::lock_guard lock(g_mu);
  CUresult r = begin("cuDeviceGet", ordinal);
  if (r != kSuccess) return r;
  if (!device) return kErrorInvalidValue;
  if (!valid_device(ordinal)) return kErrorInvalidDevice;
  *device = ordinal;
  return kSuccess;
}

CUresult cuDeviceGetPCIBusId(char* bus_id, int length, CUdevice device) {
  std::lock_guard lock(g_mu);
  CUresult r = begin("cuDeviceGetPCIBusId", device);
  if (r != kSuccess) return r;
  if (!valid_device(device)) return kErrorInvalidDevice;
  const std::string& id = g_devices[device].bus_id;
  if (!bus_id || length < 0 || id.size() + 1 > static_cast<std::size_t>(length)) return kErrorInvalidValue;
  std::memcpy(bus_id, id.c_str(), id.size() + 1);
  return kSuccess;
}

CUresult cuDevicePrimaryCtxRetain(CUcontext* context, CUdevice device) {
  std::lock_guard lock(g_mu);
  CUresult r = begin("cuDevicePrimaryCtxRetain", device);
  if (r == kSuccess && !valid_device(device)) r = kErrorInvalidDevice;
  if (r == kSuccess && !context) r = kErrorInvalidValue;
  if (r == kSuccess) {
    ++g_devices[device].retained;
    *context = reinterpret_cast<CUcontext>(kContextBase + static_cast<std::uintptr_t>(device));
  }
  log_call("cuDevicePrimaryCtxRetain", device, r);
  return r;
}

CUresult cuDevicePrimaryCtxRelease_v2(CUdevice device) {
  std::lock_guard lock(g_mu);
  CUresult r = begin("cuDevicePrimaryCtxRelease_v2", device);
  if (r == kSuccess && !valid_device(device)) r = kErrorInvalidDevice;
  if (r == kSuccess && g_devices[device].retained == 0) r = kErrorInvalidContext;
  if (r == kSuccess) --g_devices[device].retained;
  log_call("cuDevicePrimaryCtxRelease_v2", device, r);
  return r;
}

CUresult cuCtxSetCurrent(CUcontext context) {
  std::lock_guard lock(g_mu);
  auto raw = reinterpret_cast<std::uintptr_t>(context);
  int device = context ? static_cast<int>(raw - kContextBase) : -1;
  CUresult r = begin("cuCtxSetCurrent", device);
  if (r == kSuccess && context && (!valid_device(device) || g_devices[device].retained == 0)) {
    r = kErrorInvalidContext;
  }
  if (r == kSuccess) t_current = device;
  log_call("cuCtxSetCurrent", device, r);
  return r;
}

CUresult cuCtxSynchronize() {
  std::int64_t until = 0;
  {
    std::lock_guard lock(g_mu);
    CUresult r = begin("cuCtxSynchronize", t_current);
    if (r != kSuccess) return r;
    if (!valid_device(t_current)) return kErrorInvalidContext;
    until = g_devices[t_current].busy_until_ns;
  }
  sleep_until_ns(until);
  return kSuccess;
}

CUresult cuMemAlloc_v2(CUdeviceptr* device_ptr, std::size_t bytes) {
  std::lock_guard lock(g_mu);
  CUresult r = begin("cuMemAlloc_v2", t_current);
  if (r == kSuccess && !valid_device(t_current)) r = kErrorInvalidContext;
  if (r == kSuccess && (!device_ptr || bytes == 0)) r = kErrorInvalidValue;
  if (r == kSuccess) {
    CUdeviceptr token = kDeviceTokenBase + (g_next_token++ << 32);
    g_device_buffers[token] = Buffer{t_current, bytes};
    *device_ptr = token;
  }
  log_call("cuMemAlloc_v2", t_current, r, bytes);
  return r;
}

CUresult cuMemAllocHost_v2(void** host_ptr, std::size_t bytes) {
  std::lock_guard lock(g_mu);
  CUresult r = begin("cuMemAllocHost_v2", t_current);
  if (r == kSuccess && !valid_device(t_current)) r = kErrorInvalidContext;
  if (r == kSuccess && (!host_ptr || bytes == 0)) r = kErrorInvalidValue;
  if (r == kSuccess) {
    std::uintptr_t token = kHostTokenBase + (g_next_token++ << 12);
    g_host_buffers[token] = Buffer{t_current, bytes};
    *host_ptr = reinterpret_cast<void*>(token);
  }
  log_call("cuMemAllocHost_v2", t_current, r, bytes);
  return r;
}

CUresult cuMemFree_v2(CUdeviceptr device_ptr) {
  std::lock_guard lock(g_mu);
  CUresult r = begin("cuMemFree_v2", t_current);
  auto it = g_device_buffers.find(device_ptr);
  if (r == kSuccess && it == g_device_buffers.end()) r = kErrorInvalidValue;
  int device = it == g_device_buffers.end() ? t_current : it->second.device;
  if (r == kSuccess) g_device_buffers.erase(it);
  log_call("cuMemFree_v2", device, r);
  return r;
}

CUresult cuMemFreeHost(void* host_ptr) {
  std::lock_guard lock(g_mu);
  CUresult r = begin("cuMemFreeHost", t_current);
  auto it = g_host_buffers.find(reinterpret_cast<std::uintptr_t>(host_ptr));
  if (r == kSuccess && it == g_host_buffers.end()) r = kErrorInvalidValue;
  int device = it == g_host_buffers.end() ? t_current : it->second.device;
  if (r == kSuccess) g_host_buffers.erase(it);
  log_call("cuMemFreeHost", device, r);
  return r;
}

CUresult cuMemcpyHtoD_v2(CUdeviceptr dst, const void* src, std::size_t bytes) {
  return copy("cuMemcpyHtoD_v2", dst, reinterpret_cast<std::uintptr_t>(src), bytes, true);
}

#ifndef FAKE_CUDA_OMIT_DTOH
CUresult cuMemcpyDtoH_v2(void* dst, CUdeviceptr src, std::size_t bytes) {
  return copy("cuMemcpyDtoH_v2", src, reinterpret_cast<std::uintptr_t>(dst), bytes, false);
}
#endif

}  // extern "C"
