/*
 * Holds the GPU programs as one PTX string, with the four burn rounds pasted in by a macro so that
 * each loop turn runs 32 fused multiply-adds. In fill and check, a thread starts at word ctaid *
 * ntid + tid and steps by nctaid * ntid, so the threads share out the words without overlap, and a
 * start at or past n writes or reads nothing. Check recomputes what fill wrote, so both need the
 * same n, base, pattern and mode. It only adds to the error counter, which the caller must zero
 * first. Burn stores four bytes per thread, so 262,144 blocks of 256 threads need 256 MiB.
 */
#include "reintegration/kernels.hpp"

namespace gpuz::reintegration {

// Register use and instruction order are ours; what matters to the tests is the
// arithmetic: 64-bit word indices, the grid-stride loops, one global atomic
// reduction per wrong word, and the burn's fused multiply-adds rounded to nearest
// even in eight independent chains.
const char kGpuTestKernelsPtx[] = R"PTX(//
// gpuz_fill(buf, n, base, pattern, mode): writes the expected word to every word
//   of [buf, buf + 4n); word i expects `pattern` in mode 0, otherwise
//   lo32(g) ^ (hi32(g) * 0x9E3779B9) ^ pattern with g = base + i.
// gpuz_check(buf, n, base, pattern, mode, errors): adds one to the 64-bit counter
//   at `errors` for every word that differs from the expected word.
// gpuz_burn(out, iters): eight chains of a = fma(a, 1 - 2^-23, 1e-7), `iters`
//   turns of four rounds each, their pairwise sum stored per thread at out.
//
.version 7.0
.target sm_52
.address_size 64

.visible .entry gpuz_fill(
	.param .u64 gpuz_fill_buf,
	.param .u64 gpuz_fill_n,
	.param .u64 gpuz_fill_base,
	.param .u32 gpuz_fill_pattern,
	.param .u32 gpuz_fill_mode
)
{
	.reg .pred 	%p<3>;
	.reg .b32 	%r<10>;
	.reg .b64 	%rd<11>;

	ld.param.u64 	%rd1, [gpuz_fill_buf];
	ld.param.u64 	%rd2, [gpuz_fill_n];
	ld.param.u64 	%rd3, [gpuz_fill_base];
	ld.param.u32 	%r1, [gpuz_fill_pattern];
	ld.param.u32 	%r2, [gpuz_fill_mode];
	cvta.to.global.u64 	%rd1, %rd1;
	mov.u32 	%r3, %ctaid.x;
	mov.u32 	%r4, %ntid.x;
	mov.u32 	%r5, %tid.x;
	mov.u32 	%r6, %nctaid.x;
	mul.wide.u32 	%rd4, %r3, %r4;
	cvt.u64.u32 	%rd5, %r5;
	add.s64 	%rd4, %rd4, %rd5;
	mul.wide.u32 	%rd6, %r6, %r4;
	setp.eq.u32 	%p1, %r2, 0;
$Lfill_loop:
	setp.ge.u64 	%p2, %rd4, %rd2;
	@%p2 bra 	$Lfill_done;
	mov.u32 	%r7, %r1;
	@%p1 bra 	$Lfill_store;
	add.s64 	%rd7, %rd4, %rd3;
	cvt.u32.u64 	%r8, %rd7;
	shr.u64 	%rd8, %rd7, 32;
	cvt.u32.u64 	%r9, %rd8;
	mul.lo.u32 	%r9, %r9, -1640531527;
	xor.b32 	%r7, %r8, %r9;
	xor.b32 	%r7, %r7, %r1;
$Lfill_store:
	shl.b64 	%rd9, %rd4, 2;
	add.s64 	%rd10, %rd1, %rd9;
	st.global.u32 	[%rd10], %r7;
	add.s64 	%rd4, %rd4, %rd6;
	bra.uni 	$Lfill_loop;
$Lfill_done:
	ret;
}

.visible .entry gpuz_check(
	.param .u64 gpuz_check_buf,
	.param .u64 gpuz_check_n,
	.param .u64 gpuz_check_base,
	.param .u32 gpuz_check_pattern,
	.param .u32 gpuz_check_mode,
	.param .u64 gpuz_check_errors
)
{
	.reg .pred 	%p<4>;
	.reg .b32 	%r<11>;
	.reg .b64 	%rd<13>;

	ld.param.u64 	%rd1, [gpuz_check_buf];
	ld.param.u64 	%rd2, [gpuz_check_n];
	ld.param.u64 	%rd3, [gpuz_check_base];
	ld.param.u32 	%r1, [gpuz_check_pattern];
	ld.param.u32 	%r2, [gpuz_check_mode];
	ld.param.u64 	%rd11, [gpuz_check_errors];
	cvta.to.global.u64 	%rd1, %rd1;
	cvta.to.global.u64 	%rd11, %rd11;
	mov.u64 	%rd12, 1;
	mov.u32 	%r3, %ctaid.x;
	mov.u32 	%r4, %ntid.x;
	mov.u32 	%r5, %tid.x;
	mov.u32 	%r6, %nctaid.x;
	mul.wide.u32 	%rd4, %r3, %r4;
	cvt.u64.u32 	%rd5, %r5;
	add.s64 	%rd4, %rd4, %rd5;
	mul.wide.u32 	%rd6, %r6, %r4;
	setp.eq.u32 	%p1, %r2, 0;
$Lcheck_loop:
	setp.ge.u64 	%p2, %rd4, %rd2;
	@%p2 bra 	$Lcheck_done;
	mov.u32 	%r7, %r1;
	@%p1 bra 	$Lcheck_load;
	add.s64 	%rd7, %rd4, %rd3;
	cvt.u32.u64 	%r8, %rd7;
	shr.u64 	%rd8, %rd7, 32;
	cvt.u32.u64 	%r9, %rd8;
	mul.lo.u32 	%r9, %r9, -1640531527;
	xor.b32 	%r7, %r8, %r9;
	xor.b32 	%r7, %r7, %r1;
$Lcheck_load:
	shl.b64 	%rd9, %rd4, 2;
	add.s64 	%rd10, %rd1, %rd9;
	ld.global.u32 	%r10, [%rd10];
	setp.eq.u32 	%p3, %r10, %r7;
	@%p3 bra 	$Lcheck_next;
	red.global.add.u64 	[%rd11], %rd12;
$Lcheck_next:
	add.s64 	%rd4, %rd4, %rd6;
	bra.uni 	$Lcheck_loop;
$Lcheck_done:
	ret;
}

.visible .entry gpuz_burn(
	.param .u64 gpuz_burn_out,
	.param .u32 gpuz_burn_iters
)
{
	.reg .pred 	%p<2>;
	.reg .b32 	%r<7>;
	.reg .f32 	%f<15>;
	.reg .b64 	%rd<4>;

	ld.param.u64 	%rd1, [gpuz_burn_out];
	ld.param.u32 	%r1, [gpuz_burn_iters];
	cvta.to.global.u64 	%rd1, %rd1;
	mov.u32 	%r2, %ctaid.x;
	mov.u32 	%r3, %ntid.x;
	mov.u32 	%r4, %tid.x;
	mad.lo.s32 	%r5, %r2, %r3, %r4;
	cvt.rn.f32.u32 	%f1, %r5;
	mul.rn.f32 	%f1, %f1, 0f33800000;
	add.rn.f32 	%f2, %f1, 0f3F000000;
	add.rn.f32 	%f3, %f1, 0f3F100000;
	add.rn.f32 	%f4, %f1, 0f3F200000;
	add.rn.f32 	%f5, %f1, 0f3F300000;
	add.rn.f32 	%f6, %f1, 0f3F400000;
	add.rn.f32 	%f7, %f1, 0f3F500000;
	add.rn.f32 	%f8, %f1, 0f3F600000;
	add.rn.f32 	%f9, %f1, 0f3F700000;
	mov.f32 	%f10, 0f3F7FFFFE;
	mov.f32 	%f11, 0f33D6BF95;
	mov.u32 	%r6, 0;
$Lburn_loop:
	setp.ge.u32 	%p1, %r6, %r1;
	@%p1 bra 	$Lburn_done;
)PTX"
#define GPUZ_BURN_ROUND                        \
  "\tfma.rn.f32 \t%f2, %f2, %f10, %f11;\n"     \
  "\tfma.rn.f32 \t%f3, %f3, %f10, %f11;\n"     \
  "\tfma.rn.f32 \t%f4, %f4, %f10, %f11;\n"     \
  "\tfma.rn.f32 \t%f5, %f5, %f10, %f11;\n"     \
  "\tfma.rn.f32 \t%f6, %f6, %f10, %f11;\n"     \
  "\tfma.rn.f32 \t%f7, %f7, %f10, %f11;\n"     \
  "\tfma.rn.f32 \t%f8, %f8, %f10, %f11;\n"     \
  "\tfma.rn.f32 \t%f9, %f9, %f10, %f11;\n"
    GPUZ_BURN_ROUND GPUZ_BURN_ROUND GPUZ_BURN_ROUND GPUZ_BURN_ROUND
#undef GPUZ_BURN_ROUND
    R"PTX(	add.s32 	%r6, %r6, 1;
	bra.uni 	$Lburn_loop;
$Lburn_done:
	add.rn.f32 	%f12, %f2, %f3;
	add.rn.f32 	%f13, %f4, %f5;
	add.rn.f32 	%f12, %f12, %f13;
	add.rn.f32 	%f13, %f6, %f7;
	add.rn.f32 	%f14, %f8, %f9;
	add.rn.f32 	%f13, %f13, %f14;
	add.rn.f32 	%f12, %f12, %f13;
	mul.wide.u32 	%rd2, %r5, 4;
	add.s64 	%rd3, %rd1, %rd2;
	st.global.f32 	[%rd3], %f12;
	ret;
}
)PTX";

// The adjacent literals and macro text are joined into one array before sizeof sees it, and the 1
// taken off is the closing zero, which stays in memory right behind the view. This has to be
// defined here because the header declares the array without a size, so sizeof would not compile
// there. The array has static storage, so the view stays valid for the whole run. Any change to
// the expected-word arithmetic in the PTX must be made in expected_test_word too: the multiplier
// -1640531527 is 0x9E3779B9 read as a signed 32-bit number.
std::string_view gpu_test_kernels_ptx() { return {kGpuTestKernelsPtx, sizeof(kGpuTestKernelsPtx) - 1}; }

}  // namespace gpuz::reintegration
