/*
 * Measures PCIe copy speed by loading the CUDA driver at run time, matching each target to a CUDA
 * device by PCI bus id and timing copies in both directions. A run resolves the entry points,
 * initialises the driver, lists the devices once and then takes the targets one after another.
 * Failures before the first target end the whole run with one text, while later ones are recorded
 * in that target's result and the next target still runs. The function pointers are usable only
 * while the library handle is open, and one thread must carry a measurement from start to end
 * because the current CUDA context belongs to the thread.
 */
#include "gpu/cuda_bw.hpp"

#include "base/text/ascii.hpp"
#include "config.hpp"
#include "gpu/cuda_api.hpp"
#include "gpu/cuda_library.hpp"
#include "gpu/pci_bus_id.hpp"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstring>

#include <dlfcn.h>

namespace gpuz::gpu {

namespace {

using namespace cuda;

// The entry points of one run, resolved by name from its own library handle.
struct CudaFns {
// Expands to one null pointer per listed entry point, so a new entry in the list becomes a field
// here and a lookup in `resolve` without further edits.
#define GPUZ_CUDA_POINTER(name, params) CUresult(*name) params = nullptr;
  GPUZ_CUDA_FUNCTIONS(GPUZ_CUDA_POINTER)
#undef GPUZ_CUDA_POINTER
};

// Gives either a fully filled table or an error, so callers need not test single pointers. The
// table does not own `library`, which must outlive it.
Result<CudaFns, std::string> resolve(void* library) {
  CudaFns f;
// `dlerror` is called first to clear any older message, so the text read after a failed lookup
// belongs to this symbol. The name is looked up exactly as listed, including a suffix such as
// `_v2`.
#define GPUZ_CUDA_RESOLVE(name, params)                                                          \
  {                                                                                              \
    ::dlerror();                                                                                 \
    void* sym = ::dlsym(library, #name);                                                         \
    if (!sym) {                                                                                  \
      const char* why = ::dlerror();                                                             \
      return Err{fmt::format("libcuda missing {}: {}", #name, why ? why : "symbol not found")}; \
    }                                                                                            \
    f.name = reinterpret_cast<decltype(f.name)>(sym);                                            \
  }
  GPUZ_CUDA_FUNCTIONS(GPUZ_CUDA_RESOLVE)
#undef GPUZ_CUDA_RESOLVE
  return f;
}

// A non-zero driver result as the text of a named check; the code is signed.
std::string check_failed(std::string_view check, CUresult code) {
  return fmt::format("{} failed (CUresult {})", check, code);
}

// The 20 timed copies move this many decimal gigabytes.
constexpr double kTimedGigabytes =
    static_cast<double>(kTimedCopies) * static_cast<double>(kBandwidthBufferBytes) / 1e9;

// Runs one direction: warm-up copies with a link reading after each, then the timed copies with no
// readings, so querying the backend does not count towards the time. `link` is shared by both
// directions and keeps its readings even if this phase fails later.
template <class Copy>
Result<double, std::string> run_phase(const CudaFns& f, Copy copy, const GpuBackend& backend, std::uint64_t index,
                                      std::optional<PcieLink>& link) {
  for (int i = 0; i < kWarmupCopies; ++i) {
    if (CUresult r = copy(); r != kSuccess) return Err{check_failed("warmup memcpy", r)};
    sample_link_under_load(backend, index, link);
  }
  // Waits for outstanding warm-up work, which would otherwise be charged to the timed copies.
  if (CUresult r = f.cuCtxSynchronize(); r != kSuccess) return Err{check_failed("cuCtxSynchronize", r)};
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kTimedCopies; ++i) {
    if (CUresult r = copy(); r != kSuccess) return Err{check_failed("timed memcpy", r)};
  }
  // The clock may stop only once the device has finished; otherwise copies still in progress would
  // make the figure too high.
  if (CUresult r = f.cuCtxSynchronize(); r != kSuccess) return Err{check_failed("cuCtxSynchronize", r)};
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (elapsed <= 0) return Err{std::string("non-positive elapsed time")};
  return timed_copies_gbps(elapsed);
}

// Both start as errors, so a phase that was never run cannot be read as a figure.
struct Phases {
  Result<double, std::string> h2d = Err{std::string()};
  Result<double, std::string> d2h = Err{std::string()};
};

// Both directions on a device whose context is current; the buffers are freed here.
// Returns the failure text of a set-up step, or the two phase outcomes.
Result<Phases, std::string> measure_on_context(const CudaFns& f, CUcontext ctx, const GpuBackend& backend,
                                               std::uint64_t index, std::optional<PcieLink>& link) {
  if (CUresult r = f.cuCtxSetCurrent(ctx); r != kSuccess) return Err{check_failed("cuCtxSetCurrent", r)};
  CUdeviceptr device_buf = 0;
  if (CUresult r = f.cuMemAlloc_v2(&device_buf, kBandwidthBufferBytes); r != kSuccess) {
    return Err{check_failed("cuMemAlloc", r)};
  }
  void* host_buf = nullptr;
  if (CUresult r = f.cuMemAllocHost_v2(&host_buf, kBandwidthBufferBytes); r != kSuccess) {
    f.cuMemFree_v2(device_buf);
    return Err{fmt::format("cuMemAllocHost failed (CUresult {})", r)};
  }
  Phases p;
  p.h2d = run_phase(
      f, [&] { return f.cuMemcpyHtoD_v2(device_buf, host_buf, kBandwidthBufferBytes); }, backend, index, link);
  // Runs even if the first direction failed, so both buffers must stay allocated until here.
  p.d2h = run_phase(
      f, [&] { return f.cuMemcpyDtoH_v2(host_buf, device_buf, kBandwidthBufferBytes); }, backend, index, link);
  f.cuMemFreeHost(host_buf);
  f.cuMemFree_v2(device_buf);
  return p;
}

// Failures are reported in the returned result, never by ending the run.
GpuBandwidthResult measure_one(const CudaFns& f, const std::vector<std::pair<std::string, CUdevice>>& devices,
                               const BandwidthTarget& target, const GpuBackend& backend) {
  GpuBandwidthResult out;
  out.index = target.index;
  // Both sides of the comparison go through `cuda_pci_bus_id`; comparing raw texts would miss ids
  // that differ only in case or domain length.
  std::string key = cuda_pci_bus_id(target.pci_bus_id);
  const CUdevice* device = nullptr;
  for (const auto& [id, dev] : devices) {
    if (id == key) {
      device = &dev;
      break;
    }
  }
  if (!device) {
    out.error_text = fmt::format("no CUDA device matches PCI {}", target.pci_bus_id);
    return out;
  }
  std::optional<PcieLink> link;
  CUcontext ctx = nullptr;
  if (CUresult r = f.cuDevicePrimaryCtxRetain(&ctx, *device); r != kSuccess) {
    out.error_text = check_failed("cuDevicePrimaryCtxRetain", r);
    return out;
  }
  auto measured = measure_on_context(f, ctx, backend, target.index, link);
  // Pairs with the retain above and comes before the outcome is examined, so success and failure
  // both release the context.
  f.cuDevicePrimaryCtxRelease_v2(*device);
  // Stored before the error check, so a failed test still reports the link it saw.
  out.link_under_load = link;
  if (!measured) {
    out.error_text = std::move(measured).error();
  } else if (measured->h2d && measured->d2h) {
    out.h2d_gbps = *measured->h2d;
    out.d2h_gbps = *measured->d2h;
  } else {
    out.error_text = !measured->h2d ? measured->h2d.error() : measured->d2h.error();
  }
  return out;
}

BandwidthOutcome run_with_library(Result<CudaLibraryHandle, std::string> opened,
                                  const std::vector<BandwidthTarget>& targets, const GpuBackend& backend) {
  if (!opened) return Err{std::move(opened).error()};
  CudaLibraryHandle library = std::move(opened).value();  // closed on every return
  auto fns = resolve(library.get());
  if (!fns) return Err{std::move(fns).error()};
  const CudaFns& f = *fns;
  // The driver must be initialised before the other calls below can succeed.
  if (CUresult r = f.cuInit(0); r != kSuccess) return Err{fmt::format("cuInit failed (CUresult {})", r)};
  int count = 0;
  if (f.cuDeviceGetCount(&count) != kSuccess) return Err{std::string("cuDeviceGetCount failed")};

  std::vector<std::pair<std::string, CUdevice>> devices;
  for (int ordinal = 0; ordinal < count; ++ordinal) {
    CUdevice dev = 0;
    // A device that cannot be queried is skipped rather than ending the run; a target that needed
    // it then gets the "no CUDA device matches" error.
    if (f.cuDeviceGet(&dev, ordinal) != kSuccess) continue;
    std::array<char, 32> buf{};
    if (f.cuDeviceGetPCIBusId(buf.data(), static_cast<int>(buf.size()), dev) != kSuccess) continue;
    // The length is bounded by the buffer, so a missing terminator cannot cause a read past its
    // end.
    std::string_view id(buf.data(), ::strnlen(buf.data(), buf.size()));
    if (!is_valid_utf8(id)) continue;
    devices.emplace_back(cuda_pci_bus_id(id), dev);
  }

  std::vector<GpuBandwidthResult> results;
  results.reserve(targets.size());
  // Results keep the order of the targets, one for each, and a repeated target is measured again.
  for (const auto& t : targets) results.push_back(measure_one(f, devices, t, backend));
  return results;
}

}  // namespace

std::string cuda_pci_bus_id(std::string_view bus_id) {
  // An id that cannot be normalised falls back to trimmed lower case, so two equal odd ids still
  // match.
  if (auto normalized = normalized_pci_bus_id(bus_id)) return *normalized;
  return ascii_lower(trim(bus_id));
}

// 20 copies of 268435456 bytes are 5.36870912 GB; over 0.25 s that is 21.47, returned as 21.5.
// `seconds` must be above zero, which `run_phase` checks first.
double timed_copies_gbps(double seconds) { return std::round(kTimedGigabytes / seconds * 10.0) / 10.0; }

void sample_link_under_load(const GpuBackend& backend, std::uint64_t index, std::optional<PcieLink>& record) {
  auto link = backend.pcie_link(static_cast<std::uint32_t>(index));
  // A failed reading leaves the record as it was, so it stays empty only if no reading succeeded.
  if (!link) return;
  if (!record) {
    record = *link;
    return;
  }
  // Readings of generation 4 width 8 and generation 3 width 16 give 4 and 16, a pair that was
  // never seen together.
  record->generation = std::max(record->generation, link->generation);
  record->width = std::max(record->width, link->width);
}

BandwidthOutcome run_cuda_bandwidth_test(const std::vector<BandwidthTarget>& targets, const GpuBackend& backend) {
  return run_with_library(open_cuda_driver_library(), targets, backend);
}

BandwidthOutcome run_cuda_bandwidth_test_from(const std::string& library_file,
                                              const std::vector<BandwidthTarget>& targets,
                                              const GpuBackend& backend) {
  return run_with_library(open_cuda_driver_library_at(library_file), targets, backend);
}

awaitable<BandwidthOutcome> measure_pcie_bandwidth(std::vector<BandwidthTarget> targets, SharedGpuBackend backend) {
  // The job owns the targets and a share of the backend, so neither depends on the coroutine's
  // frame while it runs.
  auto job = [targets = std::move(targets), backend = std::move(backend)] {
    return run_cuda_bandwidth_test(targets, *backend);
  };
  // Turns a standard exception from the job or the wait into the same error form as a whole-run
  // failure.
  try {
    co_return co_await blocking(std::move(job));
  } catch (const std::exception& e) {
    co_return Err{fmt::format("bandwidth measurement task failed: {}", e.what())};
  }
}

}  // namespace gpuz::gpu
