// A stand-in for the CUDA driver library, built as "libcuda.so.1", for machines
// without NVIDIA GPUs. It answers the entry points the worker declares (the
// bandwidth test's and the GPU test session's) from a JSON state file named by
// GPUZ_FAKE_CUDA_STATE, read again whenever that file changes, and appends one JSON
// line per call to the file named by GPUZ_FAKE_CUDA_LOG.
//
// Device memory is real host memory mapped without reserve, so a buffer that is
// never written (the bandwidth test's) costs nothing; an address outside every
// allocation answers 700. Pinned host buffers (cuMemAllocHost) are for timing
// only: a copy from or to one moves no bytes. A copy sleeps bytes ÷ rate on the
// device's own timeline (a copy issued within a second of the previous one's end
// starts where that one ended, unless a cuCtxSynchronize came between), so the
// figure a test expects is predictable.
//
// cuModuleLoadDataEx accepts PTX text only: it checks the ".version", ".target" and
// ".address_size 64" directives and reads each ".entry" with its parameter list.
// cuLaunchKernel reads the arguments with those declared widths and runs a CPU
// version of gpuz_fill, gpuz_check or gpuz_burn, so a launcher passing the wrong
// widths or order reads the wrong addresses and fails with 700.
//
// State file (every key optional):
// {
//   "init": 100,                                   // what cuInit answers
//   "errors": {"cuDeviceGetCount": 3,              // every call of that entry point
//              "cuMemAlloc_v2": {"result": 2, "after": 1}},  // after 1 that succeed
//   "jit_log": "ptxas fatal ...",                  // cuModuleLoadDataEx fails (218)
//                                                  // with this text in the error log
//   "jit_log_after": 2,                            // ... only after 2 loads that succeed
//   "corrupt_words": 3,                            // after each gpuz_fill, the words
//                                                  // of global index < 3 are inverted
//   "burn_ns_per_iter": 0,                         // 0: gpuz_burn computes; else a
//                                                  // launch sleeps iters × this
//   "devices": [                                   // in ordinal order
//     {"pci_bus_id": "0000:17:00.0",               // the driver's form, 4-digit domain
//      "uuid": "GPU-6f3c...",                      // as the stand-in NVML reports it
//      "sm_count": 2, "total_mib": 81920,          // defaults
//      "free_mib": 3112,                           // what cuMemGetInfo_v2 reports;
//                                                  // default: the total less what is
//                                                  // allocated
//      "max_alloc_mib": 512,                       // largest single allocation; all
//                                                  // allocations together stay
//                                                  // within the total
//      "h2d_gbps": 12.5, "d2h_gbps": 13.1,        // decimal GB/s; default 1000
//      "errors": {"cuMemAllocHost_v2": 2}}         // calls concerning this device
//   ]
// }
// A call concerns a device through its argument (ordinal, device, context) or the
// calling thread's current context; its device's "errors" are looked up first.
// Call counts for "after" start again whenever the state file is read.
//
// Call log: one line per call, {"fn", "device", "result"} plus "bytes" for
// allocations, frees and copies, "words" for cuMemsetD32_v2, "limit" and "value"
// for cuCtxSetLimit, "attribute" for cuDeviceGetAttribute, "name" for
// cuModuleGetFunction and cuLaunchKernel, "grid", "block" and "args" (the argument
// values as read) for cuLaunchKernel.
#include "gpu/cuda_api.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>

using namespace gpuz::gpu::cuda;
using json = nlohmann::json;

#define FAKE_EXPORT __attribute__((visibility("default")))

extern "C" {
#define FAKE_DECLARE(name, params) FAKE_EXPORT CUresult name params;
GPUZ_CUDA_FUNCTIONS(FAKE_DECLARE)
GPUZ_CUDA_SESSION_FUNCTIONS(FAKE_DECLARE)
#undef FAKE_DECLARE
}

namespace {

constexpr const char* kStateEnv = "GPUZ_FAKE_CUDA_STATE";
constexpr const char* kLogEnv = "GPUZ_FAKE_CUDA_LOG";
constexpr std::uintptr_t kContextBase = 0xc7000;
constexpr std::int64_t kBackToBackNs = 1'000'000'000;
constexpr std::uint64_t kMiB = 1ull << 20;

struct Injection {
  CUresult result = kSuccess;
  std::uint64_t after = 0;  // calls that succeed first
};

struct Device {
  // From the state file.
  std::string bus_id;
  std::optional<std::string> uuid;
  int sm_count = 2;
  std::uint64_t total_mib = 81920;
  std::optional<std::uint64_t> free_mib;
  std::optional<std::uint64_t> max_alloc_mib;
  double h2d_gbps = 1000;
  double d2h_gbps = 1000;
  std::map<std::string, Injection> errors;
  // Kept across reloads of the state file.
  int retained = 0;
  std::int64_t busy_until_ns = 0;  // the end of the last copy on the monotonic clock
  // Set by a synchronisation: the next copy starts no earlier than it is issued.
  bool synchronised = false;
  std::uint64_t allocated = 0;
};

struct Allocation {
  int device = -1;
  std::size_t bytes = 0;
  bool pinned_host = false;
};

struct Entry {
  std::string name;
  std::vector<int> widths;  // bytes of each declared parameter
};

struct Module {
  std::vector<std::unique_ptr<Entry>> entries;
};

std::mutex g_mu;
bool g_initialised = false;
std::optional<CUresult> g_init;
std::map<std::string, Injection> g_errors;
std::optional<std::string> g_jit_log;
std::uint64_t g_jit_log_after = 0;
std::uint64_t g_module_loads = 0;  // successful loads since the state was read
std::uint64_t g_corrupt_words = 0;
std::uint64_t g_burn_ns_per_iter = 0;
std::vector<Device> g_devices;
std::map<std::string, std::uint64_t> g_call_counts;
std::map<std::uintptr_t, Allocation> g_allocs;  // by start address
std::map<Module*, std::unique_ptr<Module>> g_modules;
std::map<CUlimit, std::size_t> g_limits;
std::string g_state_seen;  // path, inode, size and change time of the last read
// Device of the thread's current context. In the static TLS block: the library is
// loaded and unloaded many times in one test process, and LeakSanitizer's scan of
// the dynamic TLS of an unloaded library reads a freed block and crashes at exit.
__attribute__((tls_model("initial-exec"))) thread_local int t_current = -1;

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

void log_line(const char* fn, int device, CUresult result, json extra = json::object()) {
  const char* path = std::getenv(kLogEnv);
  if (!path || !*path) return;
  json line = {{"fn", fn}, {"device", device}, {"result", result}};
  for (auto& [k, v] : extra.items()) line[k] = v;
  if (FILE* f = std::fopen(path, "a")) {
    std::fprintf(f, "%s\n", line.dump().c_str());
    std::fclose(f);
  }
}

std::map<std::string, Injection> parse_errors(const json& j) {
  std::map<std::string, Injection> out;
  if (!j.contains("errors")) return out;
  for (auto& [k, v] : j.at("errors").items()) {
    if (v.is_object()) {
      out[k] = Injection{v.at("result").get<CUresult>(), v.value("after", std::uint64_t{0})};
    } else {
      out[k] = Injection{v.get<CUresult>(), 0};
    }
  }
  return out;
}

// Reads the state file when it changed since the last read; a missing file means
// a driver without devices. Allocations, retained contexts and loaded modules stay.
void refresh_state_locked() {
  const char* path = std::getenv(kStateEnv);
  std::string seen = path ? path : "";
  struct stat st {};
  if (path && *path && ::stat(path, &st) == 0) {
    seen += "|" + std::to_string(st.st_ino) + "|" + std::to_string(st.st_size) + "|" +
            std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + "|" +
            std::to_string(st.st_ctim.tv_nsec);
  }
  if (seen == g_state_seen) return;
  g_state_seen = seen;
  g_init.reset();
  g_errors.clear();
  g_jit_log.reset();
  g_jit_log_after = 0;
  g_module_loads = 0;
  g_corrupt_words = 0;
  g_burn_ns_per_iter = 0;
  g_call_counts.clear();
  std::vector<Device> old = std::move(g_devices);
  g_devices.clear();
  json j = json::object();
  if (path && *path) {
    std::ifstream in(path);
    if (in) {
      std::stringstream buf;
      buf << in.rdbuf();
      try {
        j = json::parse(buf.str());
      } catch (const std::exception& e) {
        std::fprintf(stderr, "fake libcuda: unusable state file %s: %s\n", path, e.what());
        g_init = 999;
        return;
      }
    }
  }
  if (j.contains("init")) g_init = j.at("init").get<CUresult>();
  g_errors = parse_errors(j);
  if (j.contains("jit_log")) g_jit_log = j.at("jit_log").get<std::string>();
  g_jit_log_after = j.value("jit_log_after", std::uint64_t{0});
  g_corrupt_words = j.value("corrupt_words", std::uint64_t{0});
  g_burn_ns_per_iter = j.value("burn_ns_per_iter", std::uint64_t{0});
  if (j.contains("devices")) {
    for (const json& d : j.at("devices")) {
      Device dev;
      dev.bus_id = d.value("pci_bus_id", std::string());
      if (d.contains("uuid")) dev.uuid = d.at("uuid").get<std::string>();
      dev.sm_count = d.value("sm_count", 2);
      dev.total_mib = d.value("total_mib", std::uint64_t{81920});
      if (d.contains("free_mib")) dev.free_mib = d.at("free_mib").get<std::uint64_t>();
      if (d.contains("max_alloc_mib")) dev.max_alloc_mib = d.at("max_alloc_mib").get<std::uint64_t>();
      dev.h2d_gbps = d.value("h2d_gbps", 1000.0);
      dev.d2h_gbps = d.value("d2h_gbps", 1000.0);
      dev.errors = parse_errors(d);
      std::size_t i = g_devices.size();
      if (i < old.size()) {
        dev.retained = old[i].retained;
        dev.busy_until_ns = old[i].busy_until_ns;
        dev.synchronised = old[i].synchronised;
        dev.allocated = old[i].allocated;
      }
      g_devices.push_back(std::move(dev));
    }
  }
}

bool valid_device(int device) { return device >= 0 && device < static_cast<int>(g_devices.size()); }

// The injected result of this call, counting it.
std::optional<CUresult> injected(const char* fn, int device) {
  const Injection* found = nullptr;
  std::string key = fn;
  if (valid_device(device)) {
    auto it = g_devices[device].errors.find(fn);
    if (it != g_devices[device].errors.end()) {
      found = &it->second;
      key += "#" + std::to_string(device);
    }
  }
  if (!found) {
    auto it = g_errors.find(fn);
    if (it != g_errors.end()) found = &it->second;
  }
  if (!found) return std::nullopt;
  std::uint64_t n = g_call_counts[key]++;
  if (n < found->after) return std::nullopt;
  return found->result;
}

// The common start of a call: the state read, initialised, no injected failure.
CUresult begin(const char* fn, int device) {
  refresh_state_locked();
  if (!g_initialised) return kErrorNotInitialized;
  if (auto r = injected(fn, device)) return *r;
  return kSuccess;
}

// The allocation holding [address, address + bytes), if one does.
std::map<std::uintptr_t, Allocation>::iterator find_range(std::uintptr_t address, std::uint64_t bytes) {
  auto it = g_allocs.upper_bound(address);
  if (it == g_allocs.begin()) return g_allocs.end();
  --it;
  std::uint64_t offset = address - it->first;
  if (offset > it->second.bytes || bytes > it->second.bytes - offset) return g_allocs.end();
  return it;
}

bool device_range(std::uintptr_t address, std::uint64_t bytes) {
  auto it = find_range(address, bytes);
  return it != g_allocs.end() && !it->second.pinned_host;
}

// What cuMemGetInfo_v2 reports: "free_mib" as given, else what is left of the total.
std::uint64_t reported_free(const Device& d) {
  if (d.free_mib) return *d.free_mib * kMiB;
  std::uint64_t total = d.total_mib * kMiB;
  return total > d.allocated ? total - d.allocated : 0;
}

void* map_memory(std::size_t bytes) {
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

bool parse_uuid(const std::string& text, CUuuid* out) {
  std::string hex;
  for (char c : text.starts_with("GPU-") ? text.substr(4) : text) {
    if (c != '-') hex += c;
  }
  if (hex.size() != 32) return false;
  for (int i = 0; i < 16; ++i) {
    unsigned v = 0;
    if (std::sscanf(hex.c_str() + 2 * i, "%2x", &v) != 1) return false;
    out->bytes[i] = static_cast<char>(v);
  }
  return true;
}

CUresult get_uuid(const char* fn, CUuuid* uuid, CUdevice device) {
  std::lock_guard lock(g_mu);
  CUresult r = begin(fn, device);
  if (r == kSuccess && !valid_device(device)) r = kErrorInvalidDevice;
  if (r == kSuccess && !uuid) r = kErrorInvalidValue;
  if (r == kSuccess) {
    std::string text = g_devices[device].uuid.value_or(
        "GPU-00000000-0000-0000-0000-0000000000" + std::string(1, "0123456789abcdef"[device / 16 % 16]) +
        std::string(1, "0123456789abcdef"[device % 16]));
    if (!parse_uuid(text, uuid)) r = kErrorInvalidValue;
  }
  log_line(fn, device, r);
  return r;
}

CUresult copy(const char* fn, CUdeviceptr device_ptr, void* host_ptr, std::size_t bytes, bool to_device) {
  std::int64_t until = 0;
  CUresult r = kSuccess;
  {
    std::lock_guard lock(g_mu);
    int dev = t_current;
    r = begin(fn, dev);
    if (r == kSuccess && !valid_device(dev)) r = kErrorInvalidContext;
    if (r == kSuccess && !host_ptr) r = kErrorInvalidValue;
    if (r == kSuccess && !device_range(device_ptr, bytes)) r = kErrorIllegalAddress;
    if (r == kSuccess) {
      auto host = find_range(reinterpret_cast<std::uintptr_t>(host_ptr), bytes);
      bool pinned = host != g_allocs.end() && host->second.pinned_host;
      if (!pinned) {
        void* device_mem = reinterpret_cast<void*>(static_cast<std::uintptr_t>(device_ptr));
        if (to_device) {
          std::memcpy(device_mem, host_ptr, bytes);
        } else {
          std::memcpy(host_ptr, device_mem, bytes);
        }
      }
      Device& device = g_devices[dev];
      double gbps = to_device ? device.h2d_gbps : device.d2h_gbps;
      auto ns = static_cast<std::int64_t>(static_cast<double>(bytes) / gbps);  // bytes ÷ (GB/s) = ns
      // A copy issued within a second of the previous one's end starts where that
      // one ended, as on a copy engine with work queued: the caller's own overhead
      // and the sleep's wake-up delay (large on a loaded machine) do not add up
      // over a run of copies.
      // After a synchronisation, where a caller starts its clock, the first copy
      // starts when it is issued: started where the last one ended, before that
      // clock, it would make the timed copies look faster than the rate by however
      // long the caller took in between, which a loaded machine makes long.
      std::int64_t now = now_ns();
      std::int64_t start = device.synchronised ? std::max(now, device.busy_until_ns)
                           : now - device.busy_until_ns < kBackToBackNs ? device.busy_until_ns
                                                                         : now;
      device.synchronised = false;
      device.busy_until_ns = start + ns;
      until = device.busy_until_ns;
    }
    log_line(fn, dev, r, {{"bytes", bytes}});
  }
  if (r == kSuccess) sleep_until_ns(until);
  return r;
}

// ---- PTX modules ----------------------------------------------------------------

void write_jit_log(const std::string& text, char* buffer, std::size_t size) {
  if (!buffer || size == 0) return;
  std::size_t n = std::min(text.size(), size - 1);
  std::memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
}

// The text without its comments.
std::string strip_comments(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text.compare(i, 2, "//") == 0) {
      while (i < text.size() && text[i] != '\n') ++i;
      if (i < text.size()) out += '\n';
    } else if (text.compare(i, 2, "/*") == 0) {
      std::size_t end = text.find("*/", i + 2);
      i = end == std::string::npos ? text.size() : end + 1;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Parses the module, or says what is wrong in the words of a compiler log.
std::optional<std::string> parse_module(const std::string& ptx, Module& module) {
  std::string text = strip_comments(ptx);
  static const std::regex header(R"(^\s*\.version\s+\d+\.\d+\s+\.target\s+sm_\d+\s+\.address_size\s+64\s)");
  if (!std::regex_search(text, header)) {
    return "ptxas fatal   : module does not start with .version, .target and .address_size 64";
  }
  static const std::regex entry(R"(\.visible\s+\.entry\s+([A-Za-z_$][\w$]*)\s*\(([^)]*)\))");
  static const std::regex param(R"(^\s*\.param\s+\.([usbf])(32|64)\s+[A-Za-z_$%][\w$]*\s*$)");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), entry); it != std::sregex_iterator(); ++it) {
    auto e = std::make_unique<Entry>();
    e->name = (*it)[1];
    std::string params = (*it)[2];
    std::stringstream ss(params);
    std::string one;
    while (std::getline(ss, one, ',')) {
      std::smatch m;
      if (!std::regex_match(one, m, param)) return "ptxas fatal   : unsupported parameter '" + one + "' of " + e->name;
      e->widths.push_back(m[2] == "64" ? 8 : 4);
    }
    module.entries.push_back(std::move(e));
  }
  if (module.entries.empty()) return "ptxas fatal   : no visible kernel entry";
  return std::nullopt;
}

[[maybe_unused]] Entry* find_function(CUfunction f) {
  for (auto& [key, module] : g_modules) {
    for (auto& e : module->entries) {
      if (reinterpret_cast<CUfunction>(e.get()) == f) return e.get();
    }
  }
  return nullptr;
}

// ---- CPU versions of the test kernels -----------------------------------------

std::uint32_t expected_word(std::uint64_t g, std::uint32_t pattern, std::uint32_t mode) {
  if (mode == 0) return pattern;
  return static_cast<std::uint32_t>(g) ^ (static_cast<std::uint32_t>(g >> 32) * 0x9E3779B9u) ^ pattern;
}

float burn_one(std::uint32_t t, std::uint32_t iters) {
  float x = static_cast<float>(t) * 0x1p-24f;
  float a[8];
  for (int k = 0; k < 8; ++k) a[k] = x + (0.5f + static_cast<float>(k) / 16.0f);
  const float m = 0x1.fffffcp-1f;  // 1 - 2^-23
  const float c = 1e-7f;
  for (std::uint32_t i = 0; i < iters; ++i) {
    for (int round = 0; round < 4; ++round) {
      for (float& v : a) v = std::fma(v, m, c);
    }
  }
  return ((a[0] + a[1]) + (a[2] + a[3])) + ((a[4] + a[5]) + (a[6] + a[7]));
}

bool word_range(std::uint64_t address, std::uint64_t words, std::uint64_t unit = 4) {
  if (words > UINT64_MAX / unit) return false;
  return words == 0 || device_range(address, words * unit);
}

// Runs one launch under the lock; `sleep_ns` is set when the burn only sleeps.
[[maybe_unused]] CUresult run_kernel(const Entry& e, const std::vector<std::uint64_t>& a, std::uint64_t threads,
                    std::int64_t& sleep_ns) {
  if (e.name == "gpuz_fill" && a.size() == 5) {
    std::uint64_t buf = a[0], n = a[1], base = a[2];
    auto pattern = static_cast<std::uint32_t>(a[3]), mode = static_cast<std::uint32_t>(a[4]);
    if (!word_range(buf, n)) return kErrorIllegalAddress;
    auto* w = reinterpret_cast<std::uint32_t*>(static_cast<std::uintptr_t>(buf));
    for (std::uint64_t i = 0; i < n; ++i) w[i] = expected_word(base + i, pattern, mode);
    for (std::uint64_t i = 0; i < n && base + i < g_corrupt_words; ++i) w[i] = ~w[i];
    return kSuccess;
  }
  if (e.name == "gpuz_check" && a.size() == 6) {
    std::uint64_t buf = a[0], n = a[1], base = a[2], errors = a[5];
    auto pattern = static_cast<std::uint32_t>(a[3]), mode = static_cast<std::uint32_t>(a[4]);
    if (!word_range(buf, n) || !word_range(errors, 1, 8)) return kErrorIllegalAddress;
    const auto* w = reinterpret_cast<const std::uint32_t*>(static_cast<std::uintptr_t>(buf));
    std::uint64_t wrong = 0;
    for (std::uint64_t i = 0; i < n; ++i) wrong += w[i] != expected_word(base + i, pattern, mode);
    *reinterpret_cast<std::uint64_t*>(static_cast<std::uintptr_t>(errors)) += wrong;
    return kSuccess;
  }
  if (e.name == "gpuz_burn" && a.size() == 2) {
    std::uint64_t out = a[0];
    auto iters = static_cast<std::uint32_t>(a[1]);
    if (!word_range(out, threads)) return kErrorIllegalAddress;
    if (g_burn_ns_per_iter != 0) {
      sleep_ns = static_cast<std::int64_t>(iters * g_burn_ns_per_iter);
      return kSuccess;
    }
    auto* o = reinterpret_cast<float*>(static_cast<std::uintptr_t>(out));
    for (std::uint64_t t = 0; t < threads; ++t) o[t] = burn_one(static_cast<std::uint32_t>(t), iters);
    return kSuccess;
  }
  return kErrorInvalidImage;
}

[[maybe_unused]] const char* error_name(CUresult r) {
  switch (r) {
    case 0: return "no error";
    case 1: return "invalid argument";
    case 2: return "out of memory";
    case 3: return "initialization error";
    case 100: return "no CUDA-capable device is detected";
    case 101: return "invalid device ordinal";
    case 200: return "device kernel image is invalid";
    case 201: return "invalid device context";
    case 218: return "a PTX JIT compilation failed";
    case 400: return "invalid resource handle";
    case 500: return "named symbol not found";
    case 700: return "an illegal memory access was encountered";
    case 701: return "too many resources requested for launch";
    default: return nullptr;
  }
}

}  // namespace

extern "C" {

CUresult cuInit(unsigned int flags) {
  std::lock_guard lock(g_mu);
  refresh_state_locked();
  CUresult r = g_init.value_or(kSuccess);
  if (r == kSuccess) {
    if (auto e = injected("cuInit", -1)) r = *e;
  }
  if (r == kSuccess && flags != 0) r = kErrorInvalidValue;
  g_initialised = r == kSuccess;
  log_line("cuInit", -1, r, {{"flags", flags}});
  return r;
}

CUresult cuGetErrorString(CUresult error, const char** text) {
  std::lock_guard lock(g_mu);
  const char* name = error_name(error);
  CUresult r = name && text ? kSuccess : kErrorInvalidValue;
  if (text) *text = name;
  log_line("cuGetErrorString", -1, r, {{"error", error}});
  return r;
}

CUresult cuDeviceGetCount(int* count) {
  std::lock_guard lock(g_mu);
  CUresult r = begin("cuDeviceGetCount", -1);
  if (r == kSuccess && !count) r = kErrorInvalidValue;
  if (r == kSuccess) *count = static_cast<int>(g_devices.size());
  log_line("cuDeviceGetCount", -1, r);
  return r;
}

CUresult cuDeviceGet(CUdevice* device, int ordinal) {
  std::lock_guard lock(g_mu);
  CUresult r = begin("cuDeviceGet", ordinal);
  if (r == kSuccess && !device) r = kErrorInvalidValue;
  if (r == kSuccess && !valid_device(ordinal)) r = kErrorInvalidDevice;
  if (r == kSuccess) *device = ordinal;
  log_line("cuDeviceGet", ordinal, r);
  return r;
}

CUresult cuDeviceGetUuid_v2(CUuuid* uuid, CUdevice device) { return get_uuid("cuDeviceGetUuid_v2", uuid, device); }

CUresult cuDeviceGetUuid(CUuuid* uuid, CUdevice device) { return get_uuid("cuDeviceGetUuid", uuid, device); }

CUresult cuDeviceGetAttribute(int* value, CUdevice_attribute attribute, CUdevice device) {
  std::lock_guard lock(g_mu);
  CUresult r = begin("cuDeviceGetAttribute", device);
  if (r == kSuccess && !valid_device(device)) r = kErrorInvalidDevice;
  if (r == kSuccess && (!value || attribute != kAttributeMultiprocessorCount)) r = kErrorInvalidValue;
  if (r == kSuccess) *value = g_devices[device].sm_count;
  log_line("cuDeviceGetAttribute", device, r, {{"attribute", attribute}});
  return r;
}

CUresult cuDeviceGetPCIBusId(char* bus_id, int length, CUdevice device) {
  std::lock_guard lock(g_mu);
  CUresult r = begin("cuDeviceGetPCIBusId", device);
  if (r == kSuccess && !valid_device(device)) r = kErrorInvalidDevice;
  if (r == kSuccess) {
    const std::string& id = g_devices[device].bus_id;
    if (!bus_id || length < 0 || id.size() + 1 > static_cast<std::size_t>(length)) {
      r = kErrorInvalidValue;
    } else {
      std::memcpy(bus_id, id.c_str(), id.size() + 1);
    }
  }
  log_line("cuDeviceGetPCIBusId", device, r);
  return r;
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
  log_line("cuDevicePrimaryCtxRetain", device, r);
  return r;
}

CUresult cuDevicePrimaryCtxRelease_v2(CUdevice device) {
  std::lock_guard lock(g_mu);
  CUresult r = begin("cuDevicePrimaryCtxRelease_v2", device);
  if (r == kSuccess && !valid_device(device)) r = kErrorInvalidDevice;
  if (r == kSuccess && g_devices[device].retained == 0) r = kErrorInvalidContext;
  if (r == kSuccess) --g_devices[device].retained;
  log_line("cuDevicePrimaryCtxRelease_v2", device, r);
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
  log_line("cuCtxSetCurrent", device, r);
  return r;
}

CUresult cuCtxSynchronize() {
  std::int64_t until = 0;
  CUresult r = kSuccess;
  {
    std::lock_guard lock(g_mu);
    r = begin("cuCtxSynchronize", t_current);
    if (r == kSuccess && !valid_device(t_current)) r = kErrorInvalidContext;
    if (r == kSuccess) {
      until = g_devices[t_current].busy_until_ns;
      g_devices[t_current].synchronised = true;
    }
    log_line("cuCtxSynchronize", t_current, r);
  }
  if (r == kSuccess) sleep_until_ns(until);
  return r;
}

CUresult cuCtxSetLimit(CUlimit limit, std::size_t value) {
  std::lock_guard lock(g_mu);
  CUresult r = begin("cuCtxSetLimit", t_current);
  if (r == kSuccess && !valid_device(t_current)) r = kErrorInvalidContext;
  if (r == kSuccess && (limit < 0 || limit > 4)) r = kErrorInvalidValue;
  if (r == kSuccess) g_limits[limit] = value;
  log_line("cuCtxSetLimit", t_current, r, {{"limit", limit}, {"value", value}});
  return r;
}

CUresult cuMemGetInfo_v2(std::size_t* free_out, std::size_t* total_out) {
  std::lock_guard lock(g_mu);
  CUresult r = begin("cuMemGetInfo_v2", t_current);
  if (r == kSuccess && !valid_device(t_current)) r = kErrorInvalidContext;
  if (r == kSuccess && (!free_out || !total_out)) r = kErrorInvalidValue;
  if (r == kSuccess) {
    *free_out = reported_free(g_devices[t_current]);
    *total_out = g_devices[t_current].total_mib * kMiB;
  }
  log_line("cuMemGetInfo_v2", t_current, r);
  return r;
}

CUresult cuMemAlloc_v2(CUdeviceptr* device_ptr, std::size_t bytes) {
  std::lock_guard lock(g_mu);
  CUresult r = begin("cuMemAlloc_v2", t_current);
  if (r == kSuccess && !valid_device(t_current)) r = kErrorInvalidContext;
  if (r == kSuccess && (!device_ptr || bytes == 0)) r = kErrorInvalidValue;
  if (r == kSuccess) {
    Device& d = g_devices[t_current];
    if (bytes > d.total_mib * kMiB - std::min<std::uint64_t>(d.allocated, d.total_mib * kMiB) ||
        (d.max_alloc_mib && bytes > *d.max_alloc_mib * kMiB)) {
      r = kErrorOutOfMemory;
    }
  }
  if (r == kSuccess) {
    void* p = map_memory(bytes);
    if (!p) {
      r = kErrorOutOfMemory;
    } else {
      g_allocs[reinterpret_cast<std::uintptr_t>(p)] = Allocation{t_current, bytes, false};
      g_devices[t_current].allocated += bytes;
      *device_ptr = reinterpret_cast<std::uintptr_t>(p);
    }
  }
  log_line("cuMemAlloc_v2", t_current, r, {{"bytes", bytes}});
  return r;
}

CUresult cuMemAllocHost_v2(void** host_ptr, std::size_t bytes) {
  std::lock_guard lock(g_mu);
  CUresult r = begin("cuMemAllocHost_v2", t_current);
  if (r == kSuccess && !valid_device(t_current)) r = kErrorInvalidContext;
  if (r == kSuccess && (!host_ptr || bytes == 0)) r = kErrorInvalidValue;
  if (r == kSuccess) {
    void* p = map_memory(bytes);
    if (!p) {
      r = kErrorOutOfMemory;
    } else {
      g_allocs[reinterpret_cast<std::uintptr_t>(p)] = Allocation{t_current, bytes, true};
      *host_ptr = p;
    }
  }
  log_line("cuMemAllocHost_v2", t_current, r, {{"bytes", bytes}});
  return r;
}

CUresult free_mapping(const char* fn, std::uintptr_t address, bool pinned_host) {
  std::lock_guard lock(g_mu);
  CUresult r = begin(fn, t_current);
  auto it = g_allocs.find(address);
  bool found = it != g_allocs.end() && it->second.pinned_host == pinned_host;
  if (r == kSuccess && !found) r = kErrorInvalidValue;
  int device = found ? it->second.device : t_current;
  std::size_t bytes = found ? it->second.bytes : 0;
  if (r == kSuccess) {
    ::munmap(reinterpret_cast<void*>(address), bytes);
    if (!pinned_host && valid_device(device)) g_devices[device].allocated -= bytes;
    g_allocs.erase(it);
  }
  log_line(fn, device, r, {{"bytes", bytes}});
  return r;
}

CUresult cuMemFree_v2(CUdeviceptr device_ptr) {
  return free_mapping("cuMemFree_v2", static_cast<std::uintptr_t>(device_ptr), false);
}

CUresult cuMemFreeHost(void* host_ptr) {
  return free_mapping("cuMemFreeHost", reinterpret_cast<std::uintptr_t>(host_ptr), true);
}

CUresult cuMemsetD32_v2(CUdeviceptr dst, unsigned int value, std::size_t words) {
  std::lock_guard lock(g_mu);
  CUresult r = begin("cuMemsetD32_v2", t_current);
  if (r == kSuccess && !valid_device(t_current)) r = kErrorInvalidContext;
  if (r == kSuccess && !word_range(dst, words)) r = kErrorIllegalAddress;
  if (r == kSuccess) std::fill_n(reinterpret_cast<std::uint32_t*>(static_cast<std::uintptr_t>(dst)), words, value);
  log_line("cuMemsetD32_v2", t_current, r, {{"words", words}});
  return r;
}

CUresult cuMemcpyHtoD_v2(CUdeviceptr dst, const void* src, std::size_t bytes) {
  return copy("cuMemcpyHtoD_v2", dst, const_cast<void*>(src), bytes, true);
}

CUresult cuMemcpyDtoH_v2(void* dst, CUdeviceptr src, std::size_t bytes) {
  return copy("cuMemcpyDtoH_v2", src, dst, bytes, false);
}

CUresult cuModuleLoadDataEx(CUmodule* module, const void* image, unsigned int option_count, CUjit_option* options,
                            void** option_values) {
  std::lock_guard lock(g_mu);
  CUresult r = begin("cuModuleLoadDataEx", t_current);
  if (r == kSuccess && !valid_device(t_current)) r = kErrorInvalidContext;
  if (r == kSuccess && (!module || !image || (option_count > 0 && (!options || !option_values)))) {
    r = kErrorInvalidValue;
  }
  char* log_buffer = nullptr;
  std::size_t log_size = 0;
  for (unsigned i = 0; r == kSuccess && i < option_count; ++i) {
    if (options[i] == kJitErrorLogBuffer) log_buffer = static_cast<char*>(option_values[i]);
    if (options[i] == kJitErrorLogBufferSizeBytes) log_size = reinterpret_cast<std::uintptr_t>(option_values[i]);
  }
  if (r == kSuccess) {
    auto m = std::make_unique<Module>();
    std::optional<std::string> failure;
    if (g_module_loads >= g_jit_log_after) failure = g_jit_log;
    if (!failure) failure = parse_module(static_cast<const char*>(image), *m);
    if (failure) {
      write_jit_log(*failure, log_buffer, log_size);
      r = kErrorInvalidPtx;
    } else {
      *module = reinterpret_cast<CUmodule>(m.get());
      g_modules[m.get()] = std::move(m);
      ++g_module_loads;
    }
  }
  log_line("cuModuleLoadDataEx", t_current, r, {{"options", option_count}, {"log_size", log_size}});
  return r;
}

CUresult cuModuleUnload(CUmodule module) {
  std::lock_guard lock(g_mu);
  CUresult r = begin("cuModuleUnload", t_current);
  auto it = g_modules.find(reinterpret_cast<Module*>(module));
  if (r == kSuccess && it == g_modules.end()) r = kErrorInvalidHandle;
  if (r == kSuccess) g_modules.erase(it);
  log_line("cuModuleUnload", t_current, r);
  return r;
}

CUresult cuModuleGetFunction(CUfunction* function, CUmodule module, const char* name) {
  std::lock_guard lock(g_mu);
  CUresult r = begin("cuModuleGetFunction", t_current);
  auto it = g_modules.find(reinterpret_cast<Module*>(module));
  if (r == kSuccess && (it == g_modules.end() || !function || !name)) r = kErrorInvalidValue;
  if (r == kSuccess) {
    r = kErrorNotFound;
    for (auto& e : it->second->entries) {
      if (e->name == name) {
        *function = reinterpret_cast<CUfunction>(e.get());
        r = kSuccess;
      }
    }
  }
  log_line("cuModuleGetFunction", t_current, r, {{"name", name ? name : ""}});
  return r;
}

CUresult cuLaunchKernel(CUfunction function, unsigned int grid_x, unsigned int grid_y, unsigned int grid_z,
                        unsigned int block_x, unsigned int block_y, unsigned int block_z, unsigned int shared_bytes,
                        CUstream stream, void** params, void** extra) {
  std::int64_t sleep_ns = 0;
  CUresult r = kSuccess;
  {
    std::lock_guard lock(g_mu);
    r = begin("cuLaunchKernel", t_current);
    if (r == kSuccess && !valid_device(t_current)) r = kErrorInvalidContext;
    Entry* e = r == kSuccess ? find_function(function) : nullptr;
    if (r == kSuccess && !e) r = kErrorInvalidHandle;
    if (r == kSuccess && (grid_x == 0 || grid_y == 0 || grid_z == 0 || block_x == 0 || block_y == 0 ||
                          block_z == 0 || extra || stream || (!params && !e->widths.empty()))) {
      r = kErrorInvalidValue;
    }
    if (r == kSuccess && static_cast<std::uint64_t>(block_x) * block_y * block_z > 1024) {
      r = kErrorLaunchOutOfResources;
    }
    std::vector<std::uint64_t> args;
    if (r == kSuccess) {
      for (std::size_t i = 0; i < e->widths.size(); ++i) {
        std::uint64_t v = 0;
        if (e->widths[i] == 8) {
          std::memcpy(&v, params[i], 8);
        } else {
          std::uint32_t v32 = 0;
          std::memcpy(&v32, params[i], 4);
          v = v32;
        }
        args.push_back(v);
      }
      std::uint64_t threads = static_cast<std::uint64_t>(grid_x) * block_x;
      r = run_kernel(*e, args, threads, sleep_ns);
    }
    log_line("cuLaunchKernel", t_current, r,
             {{"name", e ? e->name : ""},
              {"grid", {grid_x, grid_y, grid_z}},
              {"block", {block_x, block_y, block_z}},
              {"shared", shared_bytes},
              {"args", args}});
  }
  if (sleep_ns > 0) sleep_until_ns(now_ns() + sleep_ns);
  return r;
}

}  // extern "C"
