/*
 * Runs the memory test and the burn load on one GPU through the CUDA driver table. Opening a
 * session finds the device by UUID, retains its primary context, loads the kernels and allocates
 * buffers; a memory test session also takes most of the free VRAM in chunks. Memory passes then
 * fill and check those chunks, while burn slices repeat a kernel whose iteration count adapts to
 * its measured run time. The context is made current on the opening thread, so later calls and the
 * teardown belong on that thread too.
 */
#include "reintegration/gpu_session.hpp"

#include "base/text/ascii.hpp"
#include "base/text/utf8.hpp"
#include "reintegration/kernels.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <vector>

namespace gpuz::reintegration {

namespace {

using namespace gpu::cuda;
using gpu::CudaDriver;

constexpr std::size_t kJitLogBytes = 4096;

// One VRAM allocation. The size is in bytes; the memory pass divides it by 4 to count 32-bit
// words.
struct Chunk {
  CUdeviceptr ptr = 0;
  std::uint64_t bytes = 0;
};

class CudaGpuTestSession final : public GpuTestSession {
 public:
  explicit CudaGpuTestSession(std::shared_ptr<const CudaDriver> driver) : d_(std::move(driver)) {}

  // Each handle stays zero or null until its step succeeds, so this also tears down a half-opened
  // session. Buffers and module live in the context and go first; the context is released last.
  ~CudaGpuTestSession() override {
    const CudaDriver& d = *d_;
    for (const Chunk& c : chunks_) d.cuMemFree(c.ptr);
    if (counter_) d.cuMemFree(counter_);
    if (burn_out_) d.cuMemFree(burn_out_);
    if (module_) d.cuModuleUnload(module_);
    if (retained_) d.cuDevicePrimaryCtxRelease(device_);
  }

  Result<void, std::string> open(std::string_view gpu_uuid, bool burn_in);

  std::uint64_t tested_bytes() const override {
    std::uint64_t sum = 0;
    for (const Chunk& c : chunks_) sum += c.bytes;
    return sum;
  }

  Result<std::uint64_t, std::string> run_memory_pass(std::uint32_t mode, std::uint32_t pattern) override;
  Result<void, std::string> run_burn_kernel(std::chrono::nanoseconds duration) override;

  std::uint32_t burn_iterations() const { return burn_iterations_; }

 private:
  Result<void, std::string> check(std::string_view operation, CUresult r) const {
    return gpu::check_cuda_result(*d_, operation, r);
  }
  Result<void, std::string> launch(CUfunction f, std::uint32_t blocks, void** params) const {
    // The grid and the blocks are one-dimensional, and the null stream makes launches run in
    // order. The call returns before the kernel ends, so an error inside the kernel may show only
    // at a later synchronize.
    return check("cuLaunchKernel",
                 d_->cuLaunchKernel(f, blocks, 1, 1, kThreadsPerBlock, 1, 1, 0, nullptr, params, nullptr));
  }
  Result<void, std::string> find_device(std::string_view gpu_uuid);
  Result<void, std::string> allocate_chunks();

  std::shared_ptr<const CudaDriver> d_;
  CUdevice device_ = 0;
  CUcontext context_ = nullptr;
  bool retained_ = false;
  CUmodule module_ = nullptr;
  CUfunction fill_ = nullptr;
  CUfunction check_ = nullptr;
  CUfunction burn_ = nullptr;
  std::uint32_t sm_count_ = 1;
  std::uint64_t burn_grid_ = 8;
  std::uint32_t burn_iterations_ = kInitialBurnIterations;
  CUdeviceptr burn_out_ = 0;
  CUdeviceptr counter_ = 0;
  std::vector<Chunk> chunks_;
};

Result<void, std::string> CudaGpuTestSession::find_device(std::string_view gpu_uuid) {
  const CudaDriver& d = *d_;
  int count = 0;
  if (auto r = check("cuDeviceGetCount", d.cuDeviceGetCount(&count)); !r) return r;
  for (int ordinal = 0; ordinal < count; ++ordinal) {
    CUdevice dev = 0;
    // A device that cannot be queried is passed over, since the wanted one may still follow.
    if (d.cuDeviceGet(&dev, ordinal) != kSuccess) continue;
    CUuuid uuid{};
    if (d.cuDeviceGetUuid(&uuid, dev) != kSuccess) continue;
    if (ascii_iequals(format_cuda_uuid(uuid), gpu_uuid)) {
      device_ = dev;
      return {};
    }
  }
  return Err{fmt::format("no CUDA device matches {}", gpu_uuid)};
}

Result<void, std::string> CudaGpuTestSession::open(std::string_view gpu_uuid, bool burn_in) {
  const CudaDriver& d = *d_;
  if (auto r = find_device(gpu_uuid); !r) return r;

  if (auto r = check("cuDevicePrimaryCtxRetain", d.cuDevicePrimaryCtxRetain(&context_, device_)); !r) return r;
  // Set at once, so that a failure in any later step still gives the context back.
  retained_ = true;
  if (auto r = check("cuCtxSetCurrent", d.cuCtxSetCurrent(context_)); !r) return r;

  // The test needs none of these reserves; what they would hold is better tested.
  d.cuCtxSetLimit(kLimitStackSize, 256);
  d.cuCtxSetLimit(kLimitPrintfFifoSize, 4096);
  d.cuCtxSetLimit(kLimitMallocHeapSize, 4096);

  std::array<char, kJitLogBytes> log{};
  std::array<CUjit_option, 2> options = {kJitErrorLogBuffer, kJitErrorLogBufferSizeBytes};
  // CUDA takes option values in pointer-sized slots: the first is a real address, the second is
  // the buffer size itself cast to a pointer.
  std::array<void*, 2> values = {log.data(), reinterpret_cast<void*>(static_cast<std::uintptr_t>(kJitLogBytes))};
  CUresult loaded = d.cuModuleLoadDataEx(&module_, kGpuTestKernelsPtx, 2, options.data(), values.data());
  if (loaded != kSuccess) {
    module_ = nullptr;
    // The bounded length keeps the read inside the buffer even if the log fills it without a
    // terminator.
    std::string_view text(log.data(), ::strnlen(log.data(), log.size()));
    return Err{fmt::format("{}: {}", gpu::cuda_error_text(d, "cuModuleLoadDataEx", loaded), utf8_lossy(text))};
  }
  for (auto [name, slot] : {std::pair{kFillKernel, &fill_}, {kCheckKernel, &check_}, {kBurnKernel, &burn_}}) {
    if (auto r = check("cuModuleGetFunction", d.cuModuleGetFunction(slot, module_, name)); !r) return r;
  }

  int sm = 0;
  if (auto r = check("cuDeviceGetAttribute", d.cuDeviceGetAttribute(&sm, kAttributeMultiprocessorCount, device_)); !r) {
    return r;
  }
  // At least 1, because a count of 0 would make every launch grid empty.
  sm_count_ = static_cast<std::uint32_t>(std::max(sm, 1));
  burn_grid_ = std::uint64_t{sm_count_} * kBurnBlocksPerSm;
  if (burn_in && burn_grid_ >= kBurnGridLimit) return Err{std::string("burn-in buffers exceed GPU_BURN_IN_VRAM_MIB")};

  // Room for one float per thread of the burn grid.
  if (auto r = check("cuMemAlloc", d.cuMemAlloc(&burn_out_, burn_grid_ * kThreadsPerBlock * sizeof(float))); !r) {
    // Cleared so that the destructor does not free a pointer that was never allocated.
    burn_out_ = 0;
    return r;
  }
  if (auto r = check("cuMemAlloc", d.cuMemAlloc(&counter_, sizeof(std::uint64_t))); !r) {
    counter_ = 0;
    return r;
  }
  // A burn-in takes no test chunks and leaves the remaining VRAM alone; tested_bytes is then 0.
  if (burn_in) return {};
  return allocate_chunks();
}

Result<void, std::string> CudaGpuTestSession::allocate_chunks() {
  const CudaDriver& d = *d_;
  std::size_t free = 0, total = 0;
  if (auto r = check("cuMemGetInfo", d.cuMemGetInfo(&free, &total)); !r) return r;
  // The comparison guards the unsigned subtraction, which would wrap to a huge budget when less
  // than the reserve is free.
  std::uint64_t budget = free > kTestReserveBytes ? free - kTestReserveBytes : 0;
  if (budget < kMinTestBudgetBytes) {
    return Err{fmt::format("only {} MiB of VRAM free \u2014 too little to test", free / kMiB)};
  }
  budget -= budget % kMiB;
  std::uint64_t limit = kMaxChunkBytes;
  CUresult failed = kSuccess;
  // Takes the largest chunks first and halves the size limit after each refusal; the lower limit
  // stays for all later chunks. With a budget of 5 units and a limit of 4, the chunks are 4 and 1;
  // if 4 is refused, they are 2, 2 and 1, provided the last unit is not below the minimum budget.
  // The loop ends when the rest is too small or the limit cannot be halved further.
  while (budget >= kMinTestBudgetBytes) {
    std::uint64_t size = std::min(budget, limit);
    CUdeviceptr ptr = 0;
    CUresult r = d.cuMemAlloc(&ptr, size);
    if (r == kSuccess) {
      chunks_.push_back({ptr, size});
      budget -= size;
      continue;
    }
    if (limit > kMinTestBudgetBytes) {
      limit /= 2;
      continue;
    }
    failed = r;
    break;
  }
  // A partly covered card is still worth testing; only none at all is a failure.
  if (failed != kSuccess && chunks_.empty()) return check("cuMemAlloc", failed);
  return {};
}

// Writes the pattern to all chunks before checking any, so a write that disturbs another chunk can
// show up in the check. The result is the error count over all chunks.
Result<std::uint64_t, std::string> CudaGpuTestSession::run_memory_pass(std::uint32_t mode, std::uint32_t pattern) {
  const CudaDriver& d = *d_;
  // The 64-bit counter is cleared as two 32-bit words, so each pass counts from zero.
  if (auto r = check("cuMemsetD32", d.cuMemsetD32(counter_, 0, 2)); !r) return Err{std::move(r).error()};
  // Multiplied in 64 bits and capped before the cast, so a large product cannot wrap to a small
  // grid.
  auto blocks = static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{sm_count_} * kMemoryBlocksPerSm,
                                                                   0x7FFFFFFF));
  std::uint64_t base = 0;
  for (const Chunk& c : chunks_) {
    std::uint64_t words = c.bytes / 4;
    CUdeviceptr buf = c.ptr;
    // Holds the addresses of the arguments in the order the kernel declares them. The driver
    // copies the values during the launch, so these locals may go out of scope while the kernel
    // still runs.
    void* params[] = {&buf, &words, &base, &pattern, &mode};
    if (auto r = launch(fill_, blocks, params); !r) return Err{std::move(r).error()};
    // The base counts words across chunks: chunks of 8 and 4 bytes start at words 0 and 2. The
    // check loop must repeat the same bases, or it would compare against other values than were
    // written.
    base += words;
  }
  base = 0;
  for (const Chunk& c : chunks_) {
    std::uint64_t words = c.bytes / 4;
    CUdeviceptr buf = c.ptr;
    CUdeviceptr errors = counter_;
    void* params[] = {&buf, &words, &base, &pattern, &mode, &errors};
    if (auto r = launch(check_, blocks, params); !r) return Err{std::move(r).error()};
    base += words;
  }
  // The counter is final only after all queued kernels have finished.
  if (auto r = check("cuCtxSynchronize", d.cuCtxSynchronize()); !r) return Err{std::move(r).error()};
  std::uint64_t count = 0;
  if (auto r = check("cuMemcpyDtoH", d.cuMemcpyDtoH(&count, counter_, sizeof count)); !r) {
    return Err{std::move(r).error()};
  }
  return count;
}

// Repeats launch and wait until the time is used up. The clock is read only between kernels, so a
// slice can overrun by up to one kernel run.
Result<void, std::string> CudaGpuTestSession::run_burn_kernel(std::chrono::nanoseconds duration) {
  const CudaDriver& d = *d_;
  using Steady = std::chrono::steady_clock;
  auto start = Steady::now();
  auto blocks = static_cast<std::uint32_t>(burn_grid_);
  if (duration <= std::chrono::nanoseconds::zero()) return {};
  // The check comes after each launch, so a positive duration launches at least once.
  do {
    auto launched = Steady::now();
    CUdeviceptr out = burn_out_;
    std::uint32_t iters = burn_iterations_;
    void* params[] = {&out, &iters};
    if (auto r = launch(burn_, blocks, params); !r) return r;
    if (auto r = check("cuCtxSynchronize", d.cuCtxSynchronize()); !r) return r;
    // Measured after the synchronize; the launch alone returns too early to tell the kernel's run
    // time.
    double dt = std::chrono::duration<double>(Steady::now() - launched).count();
    // The adapted count stays in the session, so the next slice starts from it.
    burn_iterations_ = next_burn_iterations(burn_iterations_, dt);
  } while (Steady::now() - start < duration);
  return {};
}

}  // namespace

std::string format_cuda_uuid(const CUuuid& uuid) {
  std::string hex;
  hex.reserve(32);
  // The cast matters where char is signed: a byte of 0x80 or more would be negative and not print
  // as two hex digits.
  for (char b : uuid.bytes) hex += fmt::format("{:02x}", static_cast<unsigned char>(b));
  return fmt::format("GPU-{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4), hex.substr(16, 4),
                     hex.substr(20, 12));
}

// Steers one kernel run towards 0.05 s, changing the count at most fourfold per step. From 1000
// iterations, a run of 0.1 s gives 500; a run of 0.001 s asks for a factor of 50, is held to 4 and
// gives 4000, subject to the final maximum. The lower bound on seconds avoids a division by zero.
std::uint32_t next_burn_iterations(std::uint32_t current, double seconds) {
  double factor = std::clamp(0.05 / std::max(seconds, 1e-6), 0.25, 4.0);
  // Clamped while still a double, because converting an out-of-range value to an integer is
  // undefined.
  double scaled = std::clamp(std::round(static_cast<double>(current) * factor), 0.0, 4294967295.0);
  auto next = static_cast<std::uint32_t>(scaled);
  // One iteration times 0.25 rounds to 0, and a count of 0 could never grow again by
  // multiplication.
  if (next == 0) next = 1;
  return std::min(next, kMaxBurnIterations);
}

Result<std::unique_ptr<GpuTestSession>, std::string> open_cuda_test_session(const gpu::CudaDriverOutcome& driver,
                                                                            std::string_view gpu_uuid, bool burn_in) {
  // Without a loaded driver, its own load error is passed on and no session is built.
  if (!driver) return Err{driver.error()};
  auto session = std::make_unique<CudaGpuTestSession>(*driver);
  // A failed step drops the session, whose teardown undoes what was built.
  if (auto r = session->open(gpu_uuid, burn_in); !r) return Err{std::move(r).error()};
  return std::unique_ptr<GpuTestSession>(std::move(session));
}

}  // namespace gpuz::reintegration
