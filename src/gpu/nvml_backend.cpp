/*
 * Reads and adjusts NVIDIA GPUs by calling NVML functions through a library opened at run time.
 * The constructor either stores an initialised library or records an error, and the operations
 * start from that outcome, look up a device handle by index or UUID, and then issue their queries.
 * Failed calls become error text where a value is required, and an absent, zero or empty field
 * where it is optional. Memory figures go through a second library, opened on first use, before
 * the main one is asked. Clock locks accepted by the driver are remembered under a mutex, so that
 * later fact queries can report them.
 */
#include "gpu/nvml_backend.hpp"

#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "config.hpp"
#include "gpu/nvml_library.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_map>

namespace gpuz::gpu {

using nvml::Device;

// The second handle, used for the version-2 memory query alone.
struct NvmlMemoryLibrary {
  // Set only once this library's own nvmlInit_v2 has succeeded, so a holder can query it without
  // initialising it again.
  std::unique_ptr<NvmlLibrary> lib;
};

namespace {

// Fallback text for a backend that has neither a library nor a recorded initialisation error.
constexpr std::string_view kNvmlUnavailable = "NVML unavailable";

// Nominal memory sizes in GiB, smallest first.
constexpr std::array<double, 20> kNominalGib{2, 3, 4, 6, 8, 10, 11, 12, 16, 20, 24, 32, 40, 48, 64, 80, 96, 128, 192, 256};

// Library calls block; a scheduler thread must never make them (coroutines go
// through AsyncGpuBackend, which runs them on the blocking pool).
void expect_off_scheduler() {
  // This is an assert, so builds with NDEBUG do not check it and the caller must keep the rule
  // there.
  assert(!scheduler().get_executor().running_in_this_thread() &&
         "GPU backend called on a scheduler thread; use AsyncGpuBackend");
}

// Drops the remainder instead of rounding: 1,572,864 bytes (1.5 MiB) gives 1.
std::uint64_t to_mib(std::uint64_t bytes) { return bytes >> 20; }

// Watts to one decimal, half away from zero.
double milliwatts_to_tenths(std::uint64_t mw) { return std::round(static_cast<double>(mw) / 100.0) / 10.0; }
// Keeps the full precision, unlike the version above: 123,456 mW gives 123.456 W here and 123.5 W
// there.
double milliwatts_to_watts(std::uint64_t mw) { return static_cast<double>(mw) / 1000.0; }

// Multiplying by ten before rounding keeps one decimal: 24,564 MiB is about 23.988 GiB, which
// becomes 239.88, then 240, then 24.0.
double gib_one_decimal(std::uint64_t bytes) {
  return std::round(static_cast<double>(bytes) / static_cast<double>(1ull << 30) * 10.0) / 10.0;
}

// Returns the entry of kNominalGib closest to the reported total, so 24,564 MiB (about 23.99 GiB)
// gives 24. Totals outside the table land on its ends: 0 bytes gives 2 and 300 GiB gives 256.
double snap_to_nominal_gib(std::uint64_t total_bytes) {
  double gib = static_cast<double>(to_mib(total_bytes)) / 1024.0;
  double best = kNominalGib.front();
  double best_diff = std::fabs(gib - best);
  for (double size : kNominalGib) {
    double diff = std::fabs(gib - size);
    // This relies on the table being in ascending order: 14 GiB is 2 away from both 12 and 16, and
    // 12 is met first, so 12 stays.
    if (diff < best_diff) {  // a tie keeps the smaller size
      best = size;
      best_diff = diff;
    }
  }
  return best;
}

// A text the library wrote into a buffer: up to the first NUL, valid UTF-8.
GpuResult<std::string> buffer_text(const char* buf, std::size_t cap) {
  // strnlen stops at `cap`, so a buffer without a terminating NUL is not read past its end.
  std::string_view s(buf, strnlen(buf, cap));
  // Text with invalid UTF-8 is refused as a whole rather than repaired, so callers get either the
  // library's exact bytes or an error.
  if (!is_valid_utf8(s)) return Err{std::string(kNvmlInvalidUtf8)};
  return std::string(s);
}

// Calls one of the text getters with a buffer of `size` bytes.
template <class Sym>
GpuResult<std::string> text_query(const Sym& sym, Device dev, unsigned size) {
  std::array<char, 128> buf{};
  // `size` is both what the library is told it may write and what buffer_text scans, so it must
  // not exceed the array. Raise the array's length if a larger buffer constant is ever passed.
  assert(size <= buf.size());
  auto st = nvml_call(sym, dev, buf.data(), size);
  if (!st.ok()) return Err{st.text()};
  return buffer_text(buf.data(), size);
}

// Turns a failure into an absent value and drops its message, for fields that may be missing
// without failing the whole query.
template <class T>
std::optional<T> ok_or_none(GpuResult<T> r) {
  if (!r) return std::nullopt;
  return std::move(r).value();
}

GpuResult<Device> handle_by_index(const NvmlFunctions& f, std::uint32_t index) {
  Device dev = nullptr;
  auto st = nvml_call(f.nvmlDeviceGetHandleByIndex_v2, index, &dev);
  if (!st.ok()) return Err{st.text()};
  return dev;
}

GpuResult<Device> handle_by_uuid(const NvmlFunctions& f, std::string_view uuid) {
  // The library takes a C string, which would end at an embedded NUL, so the lookup would run on a
  // shortened UUID. Such input is refused before the call.
  if (uuid.find('\0') != std::string_view::npos) return Err{std::string(kNvmlNulInString)};
  // A string_view need not end in a NUL, so the text is copied to get a terminated one.
  std::string c(uuid);
  Device dev = nullptr;
  auto st = nvml_call(f.nvmlDeviceGetHandleByUUID, c.c_str(), &dev);
  if (!st.ok()) return Err{st.text()};
  return dev;
}

// Keeps a failed count apart from a real count of zero: the first is an error, the second a
// successful 0.
GpuResult<std::uint32_t> count_devices(const NvmlFunctions& f) {
  unsigned n = 0;
  auto st = nvml_call(f.nvmlDeviceGetCount_v2, &n);
  if (!st.ok()) return Err{st.text()};
  return static_cast<std::uint32_t>(n);
}

// One unsigned value out of a getter; absent when the call fails.
template <class Sym, class... A>
std::optional<unsigned> uint_query(const Sym& sym, A... args) {
  // The output pointer is passed last, after the caller's arguments, so this helper fits only
  // getters with that parameter order and a single unsigned output.
  unsigned v = 0;
  if (!nvml_call(sym, args..., &v).ok()) return std::nullopt;
  return v;
}

std::optional<unsigned> clock_info(const NvmlFunctions& f, Device dev, int clock) {
  return uint_query(f.nvmlDeviceGetClockInfo, dev, clock);
}

std::optional<unsigned> max_clock_info(const NvmlFunctions& f, Device dev, int clock) {
  return uint_query(f.nvmlDeviceGetMaxClockInfo, dev, clock);
}

// An absent result matters to clock_power_facts, which then falls back to the remembered clock
// lock.
std::optional<unsigned> applications_clock(const NvmlFunctions& f, Device dev, int clock) {
  return uint_query(f.nvmlDeviceGetApplicationsClock, dev, clock);
}

// Enforced power limit, else the power management limit; the error is the second's.
GpuResult<unsigned> power_limit_mw(const NvmlFunctions& f, Device dev) {
  unsigned mw = 0;
  // A failure here is not reported; it only leads to the second query, which writes to the same
  // variable.
  if (nvml_call(f.nvmlDeviceGetEnforcedPowerLimit, dev, &mw).ok()) return mw;
  auto st = nvml_call(f.nvmlDeviceGetPowerManagementLimit, dev, &mw);
  if (!st.ok()) return Err{st.text()};
  return mw;
}

// The pair is the minimum then the maximum, in milliwatts, and both come from one call, so they
// are present or absent together.
std::optional<std::pair<unsigned, unsigned>> power_constraints_mw(const NvmlFunctions& f, Device dev) {
  unsigned lo = 0, hi = 0;
  if (!nvml_call(f.nvmlDeviceGetPowerManagementLimitConstraints, dev, &lo, &hi).ok()) return std::nullopt;
  return std::pair{lo, hi};
}

// Major 8 and minor 9 give "8.9".
std::optional<std::string> compute_capability(const NvmlFunctions& f, Device dev) {
  int major = 0, minor = 0;
  if (!nvml_call(f.nvmlDeviceGetCudaComputeCapability, dev, &major, &minor).ok()) return std::nullopt;
  return fmt::format("{}.{}", major, minor);
}

// The text is both reported to callers and used as the key of PciIndexMap, so changing its form
// here without changing the lookup in nvml_nvlink_peers would lose the peers.
std::optional<std::string> pci_bus_id(const NvmlFunctions& f, Device dev) {
  nvml::PciInfo pci{};
  if (!nvml_call(f.nvmlDeviceGetPciInfo_v3, dev, &pci).ok()) return std::nullopt;
  return ok_or_none(buffer_text(pci.bus_id, sizeof(pci.bus_id)));
}

// Cannot fail: an error or invalid UTF-8 gives the fallback name, so a missing name does not cost
// the caller the device's other data.
std::string device_name(const NvmlFunctions& f, Device dev) {
  auto name = text_query(f.nvmlDeviceGetName, dev, nvml::kNameBufferSize);
  return name ? std::move(name).value() : std::string(kFallbackGpuName);
}

// A failed query gives 0, which callers cannot tell from a device that reports no throttle reason.
std::uint64_t throttle_mask(const NvmlFunctions& f, Device dev) {
  unsigned long long mask = 0;
  if (!nvml_call(f.nvmlDeviceGetCurrentClocksThrottleReasons, dev, &mask).ok()) return 0;
  return mask;
}

using PciIndexMap = std::unordered_map<std::string, std::uint32_t>;

// PCI bus id text to GPU index over the first `count` devices; devices whose
// handle or PCI info fails are left out, and a repeated bus id keeps the later index.
PciIndexMap nvml_pci_index_map(const NvmlFunctions& f, std::uint32_t count) {
  PciIndexMap map;
  for (std::uint32_t i = 0; i < count; ++i) {
    auto dev = handle_by_index(f, i);
    // Indices are not renumbered when a device is skipped; the remaining entries keep their NVML
    // index.
    if (!dev) continue;
    if (auto bus = pci_bus_id(f, *dev)) map[*bus] = i;
  }
  return map;
}

// The other local GPUs this device reaches over active NVLink links, ascending.
std::vector<std::uint32_t> nvml_nvlink_peers(const NvmlFunctions& f, Device dev, std::uint32_t own_index,
                                             const PciIndexMap& map) {
  std::vector<std::uint32_t> peers;
  for (unsigned link = 0; link < nvml::kNvlinkMaxLinks; ++link) {
    int state = 0;
    // A failed state query ends the scan, and the peers found so far are still returned. Contrast
    // this with the failures further down, which skip one link only.
    if (!nvml_call(f.nvmlDeviceGetNvLinkState, dev, link, &state).ok()) break;
    // A state that is neither enabled nor disabled ends the scan in the same way as a failed
    // query.
    if (state != nvml::kFeatureDisabled && state != nvml::kFeatureEnabled) break;
    // An inactive link says nothing about those after it, so the scan goes on to the next link.
    if (state == nvml::kFeatureDisabled) continue;
    nvml::PciInfo remote{};
    if (!nvml_call(f.nvmlDeviceGetNvLinkRemotePciInfo_v2, dev, link, &remote).ok()) continue;
    auto bus = buffer_text(remote.bus_id, sizeof(remote.bus_id));
    if (!bus) continue;
    auto it = map.find(*bus);
    // A remote end that is not in the map is not a GPU known by index here, and one that maps to
    // `own_index` is the device itself; neither counts as a peer.
    if (it == map.end() || it->second == own_index) continue;
    // Several links can lead to the same GPU, which must be listed once. The linear search stays
    // cheap because the list cannot grow beyond kNvlinkMaxLinks entries.
    if (std::find(peers.begin(), peers.end(), it->second) == peers.end()) peers.push_back(it->second);
  }
  std::sort(peers.begin(), peers.end());
  return peers;
}

// Number of pages retired for `cause`; absent when either function is missing or
// a query fails.
std::optional<std::uint64_t> retired_page_count(const NvmlFunctions& f, Device dev, int cause) {
  // Both functions are needed: the first supplies the size, the second the listing. They are
  // checked up front so that a library with only one of them gives an absent count.
  if (!f.nvmlDeviceGetRetiredPages.fn || !f.nvmlDeviceGetRetiredPages_v2.fn) return std::nullopt;
  unsigned count = 0;
  // A zero count with a null buffer asks only for the size. NVML answers with "insufficient size"
  // and the needed count when there are pages, so that status is expected here and not a failure.
  auto st = nvml_call(f.nvmlDeviceGetRetiredPages, dev, cause, &count, nullptr);
  if (!st.ok() && !st.is(nvml::kErrorInsufficientSize)) return std::nullopt;
  // A present zero, meaning that no pages were retired, as opposed to the absent value that means
  // unknown.
  if (count == 0) return 0;
  std::vector<unsigned long long> addresses(count), timestamps(count);
  // Goes in as the capacity of both arrays and comes back as the number of entries, which is the
  // figure returned.
  unsigned listed = count;
  if (!nvml_call(f.nvmlDeviceGetRetiredPages_v2, dev, cause, &listed, addresses.data(), timestamps.data()).ok()) {
    return std::nullopt;
  }
  return listed;
}

std::optional<double> field_value_as_double(const nvml::FieldValue& v) {
  // The type tag selects the union member to read; a tag without a case here gives an absent
  // value.
  switch (v.value_type) {
    case nvml::kValueDouble: return v.value.d;
    case nvml::kValueUnsignedInt:
    case nvml::kValueUnsignedLong: return static_cast<double>(v.value.ui);
    case nvml::kValueUnsignedLongLong: return static_cast<double>(v.value.ull);
    case nvml::kValueSignedLongLong: return static_cast<double>(v.value.sll);
    default: return std::nullopt;
  }
}

// For text fields in which an empty string stands for an unknown value.
std::string decimal_or_empty(std::optional<unsigned> v) { return v ? std::to_string(*v) : std::string(); }

}  // namespace

// Leaves exactly one of two states: `nvml_` set, or `init_error_` set with `nvml_` null. The
// operations depend on this and do not try to initialise again, so a failure lasts for the life of
// the object.
NvmlGpuBackend::NvmlGpuBackend(NvmlLibraryFiles files) : files_(std::move(files)) {
  expect_off_scheduler();
  auto opened = NvmlLibrary::open(files_.main);
  if (!opened) {
    init_error_ = fmt::format("NVML init failed: {}", opened.error());
    return;
  }
  auto lib = std::move(opened).value();
  auto st = nvml_call(lib->fns().nvmlInit_v2);
  if (!st.ok()) {
    init_error_ = fmt::format("NVML init failed: {}", st.text());
    lib->close();
    return;
  }
  // Stored only after initialisation succeeded, so a non-null `nvml_` can be used without further
  // checks.
  nvml_ = std::move(lib);
}

// Defined here because the header only forward-declares the two library types, and unique_ptr
// needs them complete to destroy them.
NvmlGpuBackend::~NvmlGpuBackend() = default;

SharedGpuBackend create_nvml_gpu_backend() { return std::make_shared<NvmlGpuBackend>(); }

// The returned pointer is borrowed: the backend keeps ownership, so it must not outlive this
// object.
GpuResult<const NvmlLibrary*> NvmlGpuBackend::nvml_or_init_error() const {
  if (nvml_) return nvml_.get();
  return Err{init_error_ ? *init_error_ : std::string(kNvmlUnavailable)};
}

const NvmlMemoryLibrary* NvmlGpuBackend::memory_library() const {
  // Concurrent first callers wait for one attempt, and its outcome is kept. A null result is final
  // too, so a failed candidate is not opened again on every memory query.
  std::call_once(memory_library_once_, [this] {
    for (const auto& name : files_.memory) {
      auto opened = NvmlLibrary::open(name);
      // Only a failure to open moves on to the next name; a library that opens but cannot be used
      // ends the search below.
      if (!opened) continue;
      // The first library that opens is the only candidate.
      auto lib = std::move(opened).value();
      const auto& f = lib->fns();
      // The function pointers are checked first, so a library lacking either function is not
      // initialised at all.
      if (f.nvmlInit_v2.fn && f.nvmlDeviceGetMemoryInfo_v2.fn && nvml_call(f.nvmlInit_v2).ok()) {
        memory_library_ = std::make_unique<NvmlMemoryLibrary>(NvmlMemoryLibrary{std::move(lib)});
      } else {
        lib->close();
      }
      break;
    }
  });
  return memory_library_.get();
}

GpuResult<NvmlGpuBackend::MemoryBytes> NvmlGpuBackend::nvml_memory_info_v2(const NvmlLibrary& nvml,
                                                                           void* device) const {
  auto dev = static_cast<Device>(device);
  // The second library is tried first. Its absence or a failed query is not reported; the main
  // library is asked instead, and only that one's error can reach the caller.
  if (const auto* second = memory_library()) {
    nvml::MemoryV2 mem{};
    // NVML reads the version field to learn the layout of the struct, so it must be set before the
    // call.
    mem.version = nvml::kMemoryV2Version;
    if (nvml_call(second->lib->fns().nvmlDeviceGetMemoryInfo_v2, dev, &mem).ok()) {
      return MemoryBytes{mem.total, mem.used, mem.free};
    }
  }
  // A fresh struct, so nothing from the failed attempt above carries over.
  nvml::MemoryV2 mem{};
  mem.version = nvml::kMemoryV2Version;
  auto st = nvml_call(nvml.fns().nvmlDeviceGetMemoryInfo_v2, dev, &mem);
  if (!st.ok()) return Err{st.text()};
  return MemoryBytes{mem.total, mem.used, mem.free};
}

// Knows only locks set through this object, not those set by other processes or before it was
// built. The pair is returned by value, so the caller can use it after the mutex is released.
std::optional<std::pair<std::uint32_t, std::uint32_t>> NvmlGpuBackend::remembered_clock_lock(
    std::uint32_t index) const {
  std::lock_guard lk(clock_locks_mutex_);
  auto it = clock_locks_.find(index);
  if (it == clock_locks_.end()) return std::nullopt;
  return it->second;
}

std::string_view NvmlGpuBackend::vendor() const { return kGpuVendor; }

GpuResult<std::uint32_t> NvmlGpuBackend::device_count() const {
  expect_off_scheduler();
  auto nvml = nvml_or_init_error();
  if (!nvml) return Err{nvml.error()};
  auto n = count_devices((*nvml)->fns());
  if (!n) return Err{fmt::format("NVML device_count failed: {}", n.error())};
  return *n;
}

std::optional<std::string> NvmlGpuBackend::driver_version() const {
  expect_off_scheduler();
  // Here a failed initialisation gives an absent version; the reason is available through
  // init_error().
  if (!nvml_) return std::nullopt;
  std::array<char, nvml::kDriverVersionBufferSize> buf{};
  if (!nvml_call(nvml_->fns().nvmlSystemGetDriverVersion, buf.data(), nvml::kDriverVersionBufferSize).ok()) {
    return std::nullopt;
  }
  return ok_or_none(buffer_text(buf.data(), buf.size()));
}

// All or nothing: a failing handle, memory, utilisation, temperature or power query on one device
// returns that error and discards the entries already collected. Only the SM clock and the name
// may fail without ending the call.
GpuResult<std::vector<GpuStats>> NvmlGpuBackend::gpu_stats() const {
  expect_off_scheduler();
  auto nvml = nvml_or_init_error();
  if (!nvml) return Err{nvml.error()};
  const auto& f = (*nvml)->fns();
  auto count = count_devices(f);
  if (!count) return Err{count.error()};

  std::vector<GpuStats> out;
  out.reserve(*count);
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto dev = handle_by_index(f, i);
    if (!dev) return Err{dev.error()};
    auto mem = nvml_memory_info_v2(**nvml, *dev);
    if (!mem) return Err{mem.error()};
    nvml::Utilization util{};
    if (auto st = nvml_call(f.nvmlDeviceGetUtilizationRates, *dev, &util); !st.ok()) return Err{st.text()};
    unsigned temp = 0;
    if (auto st = nvml_call(f.nvmlDeviceGetTemperature, *dev, nvml::kTemperatureGpu, &temp); !st.ok()) {
      return Err{st.text()};
    }
    unsigned draw = 0;
    if (auto st = nvml_call(f.nvmlDeviceGetPowerUsage, *dev, &draw); !st.ok()) return Err{st.text()};
    auto limit = power_limit_mw(f, *dev);
    if (!limit) return Err{limit.error()};

    GpuStats s;
    s.index = i;
    s.vram_total = to_mib(mem->total);
    s.vram_used = to_mib(mem->used);
    s.vram_free = to_mib(mem->free);
    s.utilization = util.gpu;
    s.utilization_memory = util.memory;
    s.temperature = temp;
    s.power_draw = milliwatts_to_watts(draw);
    s.power_limit = milliwatts_to_watts(*limit);
    s.clock_sm_mhz = clock_info(f, *dev, nvml::kClockSm);
    s.name = device_name(f, *dev);
    out.push_back(std::move(s));
  }
  return out;
}

template <class T, class PerDevice>
GpuResult<std::vector<T>> NvmlGpuBackend::map_devices_with_memory(PerDevice per_device) const {
  expect_off_scheduler();
  auto nvml = nvml_or_init_error();
  if (!nvml) return Err{nvml.error()};
  const auto& f = (*nvml)->fns();
  auto count = count_devices(f);
  if (!count) return Err{count.error()};
  // Built once before the walk, because a device's links may lead to GPUs with a higher index than
  // its own. A device that cannot be read is merely left out of the map, whereas a failing handle
  // ends the walk below.
  auto pci_map = nvml_pci_index_map(f, *count);

  std::vector<T> out;
  out.reserve(*count);
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto dev = handle_by_index(f, i);
    if (!dev) return Err{dev.error()};
    auto mem = nvml_memory_info_v2(**nvml, *dev);
    if (!mem) return Err{mem.error()};
    // `per_device` returns a plain T and has no way to report an error, so it must express failed
    // queries through the fields of T.
    out.push_back(per_device(f, *dev, i, *mem, pci_map));
  }
  return out;
}

GpuResult<std::vector<GpuInventoryEntry>> NvmlGpuBackend::gpu_inventory() const {
  return map_devices_with_memory<GpuInventoryEntry>([](const NvmlFunctions& f, Device dev, std::uint32_t i,
                                                       const MemoryBytes& mem, const PciIndexMap& pci_map) {
    GpuInventoryEntry e;
    e.index = i;
    e.pci_bus_id = pci_bus_id(f, dev);
    e.clock_max_mhz = max_clock_info(f, dev, nvml::kClockSm);
    e.compute_capability = compute_capability(f, dev);
    if (auto c = power_constraints_mw(f, dev)) e.power_max_limit_w = milliwatts_to_tenths(c->second);
    e.gpu_uuid = ok_or_none(text_query(f.nvmlDeviceGetUUID, dev, nvml::kUuidBufferSize));
    unsigned is_mig = 0;
    // The parent is looked up only for a MIG handle. If the check itself fails, the UUID kind
    // keeps its default and the parent UUID stays unset.
    if (nvml_call(f.nvmlDeviceIsMigDeviceHandle, dev, &is_mig).ok() && is_mig != 0) {
      e.gpu_uuid_kind = GpuUuidKind::Mig;
      Device parent = nullptr;
      if (nvml_call(f.nvmlDeviceGetDeviceHandleFromMigDeviceHandle, dev, &parent).ok()) {
        e.parent_gpu_uuid = ok_or_none(text_query(f.nvmlDeviceGetUUID, parent, nvml::kUuidBufferSize));
      }
    }
    e.name = device_name(f, dev);
    // The measured total to one decimal, not the nearest nominal size that gpu_details reports as
    // `vram_physical_gb`.
    e.vram_gb = gib_one_decimal(mem.total);
    e.nvlink_peers = nvml_nvlink_peers(f, dev, i, pci_map);
    return e;
  });
}

GpuResult<std::vector<GpuThrottleSample>> NvmlGpuBackend::throttle_samples(
    std::span<const std::uint32_t> indices) const {
  expect_off_scheduler();
  auto nvml = nvml_or_init_error();
  if (!nvml) return Err{nvml.error()};
  const auto& f = (*nvml)->fns();
  // Taken once before the loop, so the samples of one call carry the same time even though the
  // devices are read one after another.
  const std::uint64_t sampled_at = epoch_millis_now();

  std::vector<GpuThrottleSample> out;
  out.reserve(indices.size());
  // Samples follow the order of `indices`, repeats included: {1, 1} gives two samples and an empty
  // span an empty list. One bad index fails the whole call.
  for (std::uint32_t index : indices) {
    auto dev = handle_by_index(f, index);
    if (!dev) return Err{dev.error()};
    GpuThrottleSample s;
    s.gpu_index = index;
    s.reasons = throttle_reason_names(throttle_mask(f, *dev));
    s.sm_clock_mhz = clock_info(f, *dev, nvml::kClockSm);
    s.sampled_at = sampled_at;
    out.push_back(std::move(s));
  }
  return out;
}

GpuResult<std::vector<GpuHealthSample>> NvmlGpuBackend::health_samples(std::span<const std::uint32_t> indices) const {
  expect_off_scheduler();
  auto nvml = nvml_or_init_error();
  if (!nvml) return Err{nvml.error()};
  const auto& f = (*nvml)->fns();
  const std::uint64_t sampled_at = epoch_millis_now();

  std::vector<GpuHealthSample> out;
  out.reserve(indices.size());
  for (std::uint32_t index : indices) {
    auto dev = handle_by_index(f, index);
    if (!dev) return Err{dev.error()};
    GpuHealthSample s;
    s.gpu_index = index;
    s.sampled_at = sampled_at;
    unsigned long long ecc = 0;
    // A counter is copied only when its own query succeeds, so a device without ECC support keeps
    // the field's default instead of showing a false zero. This also lets both queries share
    // `ecc`.
    if (nvml_call(f.nvmlDeviceGetTotalEccErrors, *dev, nvml::kMemoryErrorCorrected, nvml::kEccCounterAggregate, &ecc)
            .ok()) {
      s.ecc_corrected_aggregate = ecc;
    }
    if (nvml_call(f.nvmlDeviceGetTotalEccErrors, *dev, nvml::kMemoryErrorUncorrected, nvml::kEccCounterAggregate,
                  &ecc)
            .ok()) {
      s.ecc_uncorrected_aggregate = ecc;
    }
    s.retired_pages_single_bit = retired_page_count(f, *dev, nvml::kRetirementMultipleSingleBit);
    s.retired_pages_double_bit = retired_page_count(f, *dev, nvml::kRetirementDoubleBit);
    int pending = 0;
    if (nvml_call(f.nvmlDeviceGetRetiredPagesPendingStatus, *dev, &pending).ok()) {
      // Two separate tests, so that a value which is neither enabled nor disabled leaves the field
      // unset rather than being read as false.
      if (pending == nvml::kFeatureDisabled) s.retired_pages_pending = false;
      if (pending == nvml::kFeatureEnabled) s.retired_pages_pending = true;
    }
    unsigned replay = 0;
    if (nvml_call(f.nvmlDeviceGetPcieReplayCounter, *dev, &replay).ok()) s.pcie_replay_counter = replay;
    out.push_back(std::move(s));
  }
  return out;
}

GpuResult<std::vector<std::uint32_t>> NvmlGpuBackend::compute_processes(std::string_view gpu_uuid) const {
  expect_off_scheduler();
  auto nvml = nvml_or_init_error();
  if (!nvml) return Err{nvml.error()};
  const auto& f = (*nvml)->fns();
  auto dev = handle_by_uuid(f, gpu_uuid);
  if (!dev) return Err{dev.error()};

  unsigned count = 0;
  // Asks for the size only. Success with a null buffer means there are no processes, while
  // "insufficient size" means `count` now holds how many there are.
  auto st = nvml_call(f.nvmlDeviceGetComputeRunningProcesses_v3, *dev, &count, nullptr);
  if (st.ok()) return std::vector<std::uint32_t>{};
  if (!st.is(nvml::kErrorInsufficientSize)) return Err{st.text()};
  if (count == 0) return std::vector<std::uint32_t>{};

  // Room for a few processes that start between the two calls.
  unsigned room = count > std::numeric_limits<unsigned>::max() - 5 ? count : count + 5;
  // A count of 3 gives room for 8 entries. The five extra are added only when the sum cannot wrap
  // around, which would make the buffer too small.
  std::vector<nvml::ProcessInfo> infos(room);
  unsigned filled = room;
  st = nvml_call(f.nvmlDeviceGetComputeRunningProcesses_v3, *dev, &filled, infos.data());
  // If more processes started than the spare room holds, the call fails and the error is returned;
  // there is no retry.
  if (!st.ok()) return Err{st.text()};
  std::vector<std::uint32_t> pids;
  pids.reserve(std::min(filled, room));
  // Bounded by `room` as well as by the library's number, so the loop cannot read past `infos`.
  for (unsigned k = 0; k < filled && k < room; ++k) pids.push_back(infos[k].pid);
  return pids;
}

// The GPU temperature and the power draw are required and end the call on failure. The memory
// temperature stays unset when it cannot be read, and the throttle bits become 0.
GpuResult<GpuThermalSample> NvmlGpuBackend::thermal_sample(std::string_view gpu_uuid) const {
  expect_off_scheduler();
  auto nvml = nvml_or_init_error();
  if (!nvml) return Err{nvml.error()};
  const auto& f = (*nvml)->fns();
  auto dev = handle_by_uuid(f, gpu_uuid);
  if (!dev) return Err{dev.error()};

  GpuThermalSample s;
  unsigned temp = 0;
  if (auto st = nvml_call(f.nvmlDeviceGetTemperature, *dev, nvml::kTemperatureGpu, &temp); !st.ok()) {
    return Err{st.text()};
  }
  s.gpu_temperature_c = temp;

  nvml::FieldValue field{};
  field.field_id = nvml::kFieldMemoryTemperature;
  // There are two statuses to check: the call can succeed as a whole while the single field
  // reports its own error in `nvml_return`.
  if (nvml_call(f.nvmlDeviceGetFieldValues, *dev, 1, &field).ok() && field.nvml_return == nvml::kSuccess) {
    auto v = field_value_as_double(field);
    // A reading of zero or below is treated as no reading, so the field stays unset.
    if (v && *v > 0) s.memory_temperature_c = *v;
  }

  unsigned draw = 0;
  if (auto st = nvml_call(f.nvmlDeviceGetPowerUsage, *dev, &draw); !st.ok()) return Err{st.text()};
  s.power_w = milliwatts_to_watts(draw);
  s.throttle_bits = throttle_mask(f, *dev);
  return s;
}

// Unlike gpu_stats, a failed utilisation, temperature or power query only leaves its field at the
// default. Just the count, handle and memory queries made by the shared walk can fail the call.
GpuResult<std::vector<GpuDetails>> NvmlGpuBackend::gpu_details() const {
  return map_devices_with_memory<GpuDetails>([](const NvmlFunctions& f, Device dev, std::uint32_t i,
                                                const MemoryBytes& mem, const PciIndexMap& pci_map) {
    GpuDetails d;
    d.index = i;
    if (auto c = power_constraints_mw(f, dev)) {
      d.power_min_limit = milliwatts_to_tenths(c->first);
      d.power_max_limit = milliwatts_to_tenths(c->second);
    }
    d.compute_capability = compute_capability(f, dev).value_or("");
    d.name = device_name(f, dev);
    d.pci_bus_id = pci_bus_id(f, dev).value_or("");
    d.serial = ok_or_none(text_query(f.nvmlDeviceGetSerial, dev, nvml::kSerialBufferSize)).value_or("");
    d.vram_total = to_mib(mem.total);
    d.vram_used = to_mib(mem.used);
    d.vram_free = to_mib(mem.free);
    // Derived from the same total as `vram_total`, but snapped to a nominal size, so the two can
    // differ: 24,564 MiB is reported next to 24 GB.
    d.vram_physical_gb = snap_to_nominal_gib(mem.total);
    nvml::Utilization util{};
    if (nvml_call(f.nvmlDeviceGetUtilizationRates, dev, &util).ok()) d.utilization = util.gpu;
    unsigned temp = 0;
    if (nvml_call(f.nvmlDeviceGetTemperature, dev, nvml::kTemperatureGpu, &temp).ok()) d.temperature = temp;
    unsigned draw = 0;
    if (nvml_call(f.nvmlDeviceGetPowerUsage, dev, &draw).ok()) d.power_draw = milliwatts_to_tenths(draw);
    if (auto limit = power_limit_mw(f, dev)) d.power_limit = milliwatts_to_tenths(*limit);
    // In these four clock fields 0 stands for unknown, since they are filled even when the query
    // fails.
    d.clock_graphics_mhz = clock_info(f, dev, nvml::kClockGraphics).value_or(0);
    d.clock_graphics_max_mhz = max_clock_info(f, dev, nvml::kClockGraphics).value_or(0);
    d.clock_memory_mhz = clock_info(f, dev, nvml::kClockMem).value_or(0);
    d.clock_memory_max_mhz = max_clock_info(f, dev, nvml::kClockMem).value_or(0);
    d.pcie_gen = decimal_or_empty(uint_query(f.nvmlDeviceGetCurrPcieLinkGeneration, dev));
    d.pcie_gen_max = decimal_or_empty(uint_query(f.nvmlDeviceGetMaxPcieLinkGeneration, dev));
    d.pcie_width = decimal_or_empty(uint_query(f.nvmlDeviceGetCurrPcieLinkWidth, dev));
    d.pcie_width_max = decimal_or_empty(uint_query(f.nvmlDeviceGetMaxPcieLinkWidth, dev));
    unsigned fan = 0;
    // The 0u selects the device's first fan; other fans are not read.
    if (nvml_call(f.nvmlDeviceGetFanSpeed_v2, dev, 0u, &fan).ok()) d.fan_speed = fan;
    d.interconnect_peers = nvml_nvlink_peers(f, dev, i, pci_map);
    return d;
  });
}

std::optional<GpuClockPowerFacts> NvmlGpuBackend::clock_power_facts(std::uint32_t index) const {
  expect_off_scheduler();
  if (!nvml_) return std::nullopt;
  const auto& f = nvml_->fns();
  auto dev = handle_by_index(f, index);
  if (!dev) return std::nullopt;

  GpuClockPowerFacts facts;
  if (auto limit = power_limit_mw(f, *dev)) facts.power_limit_w = milliwatts_to_tenths(*limit);
  if (auto c = power_constraints_mw(f, *dev)) facts.power_max_limit_w = milliwatts_to_tenths(c->second);
  facts.driver_version = driver_version().value_or("");
  // An applications clock takes precedence. Otherwise a remembered lock counts only when it pins
  // one non-zero frequency: a lock of 1500 to 1500 reports 1500, while 1200 to 1500 reports
  // nothing because the clock can still move.
  if (auto app = applications_clock(f, *dev, nvml::kClockGraphics)) {
    facts.sm_clock_locked_mhz = *app;
  } else if (auto lock = remembered_clock_lock(index); lock && lock->first != 0 && lock->first == lock->second) {
    facts.sm_clock_locked_mhz = lock->first;
  }
  facts.sm_clock_max_mhz = max_clock_info(f, *dev, nvml::kClockGraphics).value_or(0);
  facts.mem_clock_locked_mhz = applications_clock(f, *dev, nvml::kClockMem);
  auto count = count_devices(f);
  // A failed count gives an empty map, so no peer can be found and `nvlink_present` becomes false.
  auto pci_map = nvml_pci_index_map(f, count ? *count : 0);
  // True only when an active link leads to another GPU in the map; links to anything else do not
  // count.
  facts.nvlink_present = !nvml_nvlink_peers(f, *dev, index, pci_map).empty();
  return facts;
}

std::optional<PcieLink> NvmlGpuBackend::pcie_link(std::uint32_t index) const {
  expect_off_scheduler();
  if (!nvml_) return std::nullopt;
  const auto& f = nvml_->fns();
  auto dev = handle_by_index(f, index);
  if (!dev) return std::nullopt;
  unsigned gen = 0, width = 0;
  // Both values are required: a link with only its generation or only its width known is reported
  // as absent.
  if (!nvml_call(f.nvmlDeviceGetCurrPcieLinkGeneration, *dev, &gen).ok()) return std::nullopt;
  if (!nvml_call(f.nvmlDeviceGetCurrPcieLinkWidth, *dev, &width).ok()) return std::nullopt;
  return PcieLink{gen, width};
}

GpuWriteResult NvmlGpuBackend::set_persistence_mode(std::uint32_t index, bool enabled) {
  expect_off_scheduler();
  auto nvml = nvml_or_init_error();
  if (!nvml) return Err{nvml.error()};
  const auto& f = (*nvml)->fns();
  auto dev = handle_by_index(f, index);
  if (!dev) return Err{dev.error()};
  auto st = nvml_call(f.nvmlDeviceSetPersistenceMode, *dev, enabled ? nvml::kFeatureEnabled : nvml::kFeatureDisabled);
  if (!st.ok()) return Err{st.text()};
  return {};
}

GpuWriteResult NvmlGpuBackend::lock_gpu_clocks(std::uint32_t index, std::uint32_t min_mhz, std::uint32_t max_mhz) {
  expect_off_scheduler();
  auto nvml = nvml_or_init_error();
  if (!nvml) return Err{nvml.error()};
  const auto& f = (*nvml)->fns();
  auto dev = handle_by_index(f, index);
  if (!dev) return Err{dev.error()};
  auto st = nvml_call(f.nvmlDeviceSetGpuLockedClocks, *dev, min_mhz, max_mhz);
  if (!st.ok()) return Err{st.text()};
  // Taken after the driver accepted the lock, so a refused request leaves the earlier memory
  // intact and the mutex is not held during a blocking library call.
  std::lock_guard lk(clock_locks_mutex_);
  // Replaces any earlier lock for this index, so only the latest accepted range is remembered.
  clock_locks_[index] = {min_mhz, max_mhz};
  return {};
}

GpuWriteResult NvmlGpuBackend::reset_gpu_clocks(std::uint32_t index) {
  expect_off_scheduler();
  auto nvml = nvml_or_init_error();
  if (!nvml) return Err{nvml.error()};
  const auto& f = (*nvml)->fns();
  auto dev = handle_by_index(f, index);
  if (!dev) return Err{dev.error()};
  auto st = nvml_call(f.nvmlDeviceResetGpuLockedClocks, *dev);
  if (!st.ok()) return Err{st.text()};
  std::lock_guard lk(clock_locks_mutex_);
  // Forgotten only after the driver accepted the reset; otherwise clock_power_facts would stop
  // reporting a lock still in force. Erasing an index that has no entry does nothing.
  clock_locks_.erase(index);
  return {};
}

// An error does not mean that nothing changed: the two messages starting with "write accepted" are
// returned after the driver took the new limit, and the old one is not restored.
GpuWriteResult NvmlGpuBackend::set_power_limit(std::uint32_t index, std::uint32_t watts) {
  expect_off_scheduler();
  auto nvml = nvml_or_init_error();
  if (!nvml) return Err{nvml.error()};
  const auto& f = (*nvml)->fns();
  auto dev = handle_by_index(f, index);
  if (!dev) return Err{dev.error()};

  constexpr std::uint64_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();
  // Multiplied in 64 bits and capped, because 5,000,000 W would be 5,000,000,000 mW, above the
  // 32-bit maximum of 4,294,967,295, and would wrap to a much smaller limit.
  auto requested_mw = static_cast<unsigned>(std::min<std::uint64_t>(std::uint64_t{watts} * 1000, kMaxU32));
  auto st = nvml_call(f.nvmlDeviceSetPowerManagementLimit, *dev, requested_mw);
  if (!st.ok()) return Err{st.text()};

  // The limit is read back because the enforced value can differ from the one requested even when
  // the write succeeds.
  auto readback = power_limit_mw(f, *dev);
  if (!readback) return Err{fmt::format("write accepted but the limit could not be read back: {}", readback.error())};
  double enforced_w = std::round(static_cast<double>(*readback) / 1000.0);
  // Clamped before the cast, since converting a double outside the integer's range is undefined.
  auto enforced = static_cast<std::uint64_t>(std::clamp(enforced_w, 0.0, static_cast<double>(kMaxU32)));
  // The smaller value is subtracted from the larger because these are unsigned and a negative
  // difference would wrap around.
  std::uint64_t diff = enforced > watts ? enforced - watts : watts - enforced;
  // Allows for rounding and small adjustments of up to 2 W: with 250 W requested, an enforced 248
  // W passes and 247 W is an error.
  if (diff < 3) return {};
  return Err{fmt::format("write accepted but the card enforces {} W, not {} W", enforced, watts)};
}

}  // namespace gpuz::gpu
