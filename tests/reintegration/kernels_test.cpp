/*
 * Tests the PTX text of the GPU test kernels without a GPU. An interpreter runs the kernels on the
 * test's own memory, and the results are compared with C++ counterparts: expected_test_word for
 * filling and checking, reference_burn for the burn. The counterparts are in turn pinned to values
 * worked out by hand. The interpreter accepts the text on its own terms, so the real CUDA
 * assembler is run over it as well.
 */
#include "reintegration/kernels.hpp"

#include "support/process/process.hpp"
#include "support/gpu/ptx_interpreter.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <vector>

using namespace gpuz;
using namespace gpuz::reintegration;
using test::PtxProgram;

namespace {

constexpr const char* kPtxas = "/usr/local/cuda/bin/ptxas";

// Parsed once, on first use, and shared by the tests.
const PtxProgram& program() {
  static const PtxProgram p(gpu_test_kernels_ptx());
  return p;
}

// Host addresses serve as kernel arguments, because the interpreter reads and writes the test's
// vectors directly.
std::uint64_t addr(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }

template <class T>
PtxProgram::Range range(const std::vector<T>& v) {
  // Names the bytes a launch may touch. The vector must not grow before the launch is over, or the
  // range points to freed memory.
  return {addr(v.data()), v.size() * sizeof(T)};
}

// The burn result of thread t as the kernel defines it, every step rounded once.
float reference_burn(std::uint32_t t, std::uint32_t iters) {
  // The factor is 2^-24, so even the largest index adds no more than 256.
  float x = static_cast<float>(t) * std::bit_cast<float>(0x33800000u);
  float a[8];
  for (int k = 0; k < 8; ++k) a[k] = x + (0.5f + static_cast<float>(k) / 16.0f);
  // Given as bits so that no decimal conversion can shift them. m is 1 - 2^-23 and c about 1e-7,
  // so repeated steps pull a value towards c / (1 - m), about 0.84.
  const float m = std::bit_cast<float>(0x3F7FFFFEu);
  const float c = std::bit_cast<float>(0x33D6BF95u);
  for (std::uint32_t i = 0; i < iters; ++i) {
    for (int round = 0; round < 4; ++round) {
      // fma rounds once; a separate product and sum would round twice and could differ from the
      // kernel in the last bit.
      for (float& v : a) v = std::fma(v, m, c);
    }
  }
  // Float addition depends on grouping, so the sum has to be paired in the same way as in the
  // kernel.
  float left = (a[0] + a[1]) + (a[2] + a[3]);
  float right = (a[4] + a[5]) + (a[6] + a[7]);
  return left + right;
}

TEST(GpuTestKernels, TheTextIsOneZeroTerminatedModuleWithTheThreeEntries) {
  std::string_view text = gpu_test_kernels_ptx();
  // The driver takes PTX as zero-terminated text, so the terminator must be there, and an earlier
  // zero would cut the module short.
  EXPECT_EQ(kGpuTestKernelsPtx[text.size()], '\0');
  EXPECT_EQ(text.find('\0'), std::string_view::npos);
  const PtxProgram& p = program();
  EXPECT_EQ(p.version(), "7.0");
  EXPECT_EQ(p.target(), "sm_52");
  EXPECT_EQ(p.address_size(), "64");
  EXPECT_EQ(p.entries(), (std::vector<std::string>{"gpuz_fill", "gpuz_check", "gpuz_burn"}));
  EXPECT_EQ(p.parameter_types("gpuz_fill"), (std::vector<std::string>{"u64", "u64", "u64", "u32", "u32"}));
  EXPECT_EQ(p.parameter_types("gpuz_check"), (std::vector<std::string>{"u64", "u64", "u64", "u32", "u32", "u64"}));
  EXPECT_EQ(p.parameter_types("gpuz_burn"), (std::vector<std::string>{"u64", "u32"}));
}

TEST(GpuTestKernels, TheCudaAssemblerAcceptsTheTextForCurrentGpus) {
  // A missing assembler fails the test instead of skipping it.
  ASSERT_TRUE(std::filesystem::exists(kPtxas))
      << kPtxas << " is missing: the CUDA toolkit of the machine image is needed to check the kernels";
  std::string dir = test::make_temp_dir();
  std::string file = dir + "/kernels.ptx";
  {
    // The block closes the file, so the text is written out in full before the assembler reads it.
    std::ofstream out(file);
    out << gpu_test_kernels_ptx();
  }
  // The module's target sm_52 is a minimum; newer architectures are assembled from the same text.
  for (const char* arch : {"sm_75", "sm_90"}) {
    SCOPED_TRACE(arch);
    test::ProcessOptions opts;
    opts.own_netns = false;
    auto r = test::run_process({kPtxas, std::string("-arch=") + arch, file, "-o", dir + "/" + arch + ".cubin"}, opts);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_TRUE(std::filesystem::exists(dir + "/" + arch + ".cubin"));
  }
  std::filesystem::remove_all(dir);
}

struct MemoryCase {
  const char* name;
  std::uint64_t base;
  std::uint32_t pattern;
  std::uint32_t mode;
};

TEST(GpuTestKernels, FillWritesTheExpectedWordsOverAGridStrideLoop) {
  // Base is the running index of the first word. From 2^32 - 3 the first three words have a high
  // half of 0 and the rest have 1, so the change falls inside one launch.
  const MemoryCase cases[] = {
      {"mode 1 from 0: the word is its index", 0, 0, 1},
      {"mode 1 from 2^32: the high half is mixed in", 1ull << 32, 0, 1},
      {"mode 1 across the 2^32 boundary with a pattern", (1ull << 32) - 3, 0xDEADBEEF, 1},
      {"mode 0: the pattern everywhere", 12345, 0xA5A5A5A5, 0},
      {"any non-zero mode mixes the index", 7, 0x0F0F0F0F, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // More words than threads, and a guard word on each side that must stay.
    std::vector<std::uint32_t> mem(1 + 37 + 1, 0x11111111);
    std::uint32_t* buf = mem.data() + 1;
    // Sixteen threads share 37 words: thread 0 writes words 0, 16 and 32, thread 5 just 5 and 21.
    // The range includes the guard words, so an overrun shows in their values and not as an
    // exception.
    program().launch("gpuz_fill", 2, 8, {addr(buf), 37, c.base, c.pattern, c.mode}, {range(mem)});
    EXPECT_EQ(mem.front(), 0x11111111u);
    EXPECT_EQ(mem.back(), 0x11111111u);
    for (std::uint64_t i = 0; i < 37; ++i) {
      ASSERT_EQ(buf[i], expected_test_word(c.base + i, c.pattern, c.mode)) << i;
    }
  }
  // The loop above trusts expected_test_word, so it is checked here against plain numbers: the low
  // half, xor the high half times 0x9E3779B9 modulo 2^32, xor the pattern.
  EXPECT_EQ(expected_test_word(5, 0, 1), 5u);
  EXPECT_EQ(expected_test_word(1ull << 32, 0, 1), 0x9E3779B9u);
  EXPECT_EQ(expected_test_word((3ull << 32) + 1, 0x10, 1), (1u ^ (3u * 0x9E3779B9u) ^ 0x10u));
}

TEST(GpuTestKernels, CheckCountsEveryWrongWordAndNothingElse) {
  struct Case {
    const char* name;
    std::uint32_t fill_pattern, fill_mode, check_pattern, check_mode;
    std::vector<std::uint64_t> flipped;
    std::uint64_t expected;
  };
  const std::uint64_t n = 50;
  // In the last case the words are all 0 while mode 1 expects the index, so word 0 alone is right
  // and 49 are wrong.
  const Case cases[] = {
      {"all right", 0, 1, 0, 1, {}, 0},
      {"three flipped words", 0, 1, 0, 1, {0, 17, 49}, 3},
      {"filled all ones, checked for zero", 0xFFFFFFFF, 0, 0, 0, {}, n},
      {"filled in mode 0, checked in mode 1", 0, 0, 0, 1, {}, n - 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint32_t> mem(n);
    std::vector<std::uint64_t> counter = {1000};
    program().launch("gpuz_fill", 3, 4, {addr(mem.data()), n, 0, c.fill_pattern, c.fill_mode}, {range(mem)});
    // One changed bit is enough to make a word wrong, and it counts as one.
    for (auto i : c.flipped) mem[i] ^= 0x00010000;
    program().launch("gpuz_check", 3, 4, {addr(mem.data()), n, 0, c.check_pattern, c.check_mode, addr(counter.data())},
                     {range(mem), range(counter)});
    // The kernel adds to the counter; clearing it is the launcher's business.
    EXPECT_EQ(counter[0], 1000 + c.expected);
  }
}

TEST(GpuTestKernels, NoWordsMeansNoAccessAtAll) {
  std::vector<std::uint64_t> counter = {7};
  // No buffer range is given: any load or store would throw.
  program().launch("gpuz_fill", 2, 32, {0x1000, 0, 0, 0xFFFFFFFF, 0}, {});
  program().launch("gpuz_check", 2, 32, {0x1000, 0, 0, 0xFFFFFFFF, 0, addr(counter.data())}, {range(counter)});
  EXPECT_EQ(counter[0], 7u);
}

TEST(GpuTestKernels, AnAccessPastTheBufferIsCaught) {
  // The ninth word lies just past the vector. The other tests rely on this exception to notice
  // stray accesses.
  std::vector<std::uint32_t> mem(8);
  EXPECT_THROW(program().launch("gpuz_fill", 1, 4, {addr(mem.data()), 9, 0, 0, 1}, {range(mem)}), test::PtxError);
}

TEST(GpuTestKernels, BurnMatchesTheReferenceArithmeticBitForBit) {
  for (std::uint32_t iters : {0u, 1u, 2u, 7u, 100u}) {
    SCOPED_TRACE(iters);
    const std::uint32_t grid = 3, block = 5;
    std::vector<float> out(grid * block + 1, -1.0f);
    program().launch("gpuz_burn", grid, block, {addr(out.data()), iters}, {range(out)});
    for (std::uint32_t t = 0; t < grid * block; ++t) {
      // Bits are compared because == would take 0 and -0 as equal. The index t runs on across
      // blocks, and the spare last float shows a write past the 15 results.
      ASSERT_EQ(std::bit_cast<std::uint32_t>(out[t]), std::bit_cast<std::uint32_t>(reference_burn(t, iters))) << t;
      EXPECT_TRUE(std::isfinite(out[t]));
    }
    EXPECT_EQ(out.back(), -1.0f);
  }
  // Thread 0 without a turn: the accumulators are exactly 0.5 + k/16, their sum 5.75.
  EXPECT_EQ(reference_burn(0, 0), 5.75f);
}

TEST(GpuTestKernels, BurnChainsStayFiniteForLargeThreadIndicesAndLongRuns) {
  // High thread indices start the chains far above their fixed point.
  for (std::uint32_t t : {0u, 1u << 20, 1u << 24, 0xFFFFFFFFu}) {
    for (std::uint32_t iters : {1u, 1000u, 100000u}) {
      // Runs the reference alone, which stands for the kernel as long as the test before this one
      // holds. The largest index starts near 256.5, and 100000 turns are 400000 steps per
      // accumulator. A normal result also rules out zero and subnormal values.
      float r = reference_burn(t, iters);
      EXPECT_TRUE(std::isfinite(r)) << t << " " << iters;
      EXPECT_TRUE(std::isnormal(r)) << t << " " << iters;
    }
  }
}

}  // namespace
