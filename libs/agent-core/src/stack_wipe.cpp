#include "agent-core/stack_wipe.hpp"

#include "agent-core/secret.hpp"

// Vector registers are the caller's to save, so clearing them takes nothing from anyone. Called from the wipe
// below by its assembler name.
extern "C" void brenvia_clear_vector_registers() noexcept {
#if defined(__x86_64__)
  if (__builtin_cpu_supports("avx")) {
    // Clears all bits of the first sixteen (the whole zmm registers where AVX-512 is present).
    asm volatile("vzeroall" ::: "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9",
                 "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15");
  } else {
    asm volatile(
        "pxor %%xmm0, %%xmm0\n\tpxor %%xmm1, %%xmm1\n\tpxor %%xmm2, %%xmm2\n\tpxor %%xmm3, %%xmm3\n\t"
        "pxor %%xmm4, %%xmm4\n\tpxor %%xmm5, %%xmm5\n\tpxor %%xmm6, %%xmm6\n\tpxor %%xmm7, %%xmm7\n\t"
        "pxor %%xmm8, %%xmm8\n\tpxor %%xmm9, %%xmm9\n\tpxor %%xmm10, %%xmm10\n\tpxor %%xmm11, %%xmm11\n\t"
        "pxor %%xmm12, %%xmm12\n\tpxor %%xmm13, %%xmm13\n\tpxor %%xmm14, %%xmm14\n\tpxor %%xmm15, %%xmm15" ::
            : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11",
              "xmm12", "xmm13", "xmm14", "xmm15");
  }
  // The C library's copy routines use the upper sixteen on AVX-512 machines (they need no vzeroupper there).
  // This code is not compiled for AVX-512, so the compiler keeps nothing of its own in them.
  if (__builtin_cpu_supports("avx512f")) {
    asm volatile(
        "vpxord %%zmm16, %%zmm16, %%zmm16\n\tvpxord %%zmm17, %%zmm17, %%zmm17\n\t"
        "vpxord %%zmm18, %%zmm18, %%zmm18\n\tvpxord %%zmm19, %%zmm19, %%zmm19\n\t"
        "vpxord %%zmm20, %%zmm20, %%zmm20\n\tvpxord %%zmm21, %%zmm21, %%zmm21\n\t"
        "vpxord %%zmm22, %%zmm22, %%zmm22\n\tvpxord %%zmm23, %%zmm23, %%zmm23\n\t"
        "vpxord %%zmm24, %%zmm24, %%zmm24\n\tvpxord %%zmm25, %%zmm25, %%zmm25\n\t"
        "vpxord %%zmm26, %%zmm26, %%zmm26\n\tvpxord %%zmm27, %%zmm27, %%zmm27\n\t"
        "vpxord %%zmm28, %%zmm28, %%zmm28\n\tvpxord %%zmm29, %%zmm29, %%zmm29\n\t"
        "vpxord %%zmm30, %%zmm30, %%zmm30\n\tvpxord %%zmm31, %%zmm31, %%zmm31" ::
            : "memory");
  }
#endif
}

namespace brenvia {

#if defined(__x86_64__)
// In assembler, so that nothing is left out: a compiled function's frame (saved registers, alignment padding)
// lies between the caller's callees' frames and any array of its own, and those bytes would stay. Here the only
// word not overwritten with zeros is this call's return address, in the slot where the callees' return addresses
// were. The stretch below the stack pointer is not in use by anyone; a signal arriving meanwhile only writes its
// own frame there.
[[gnu::naked]] void wipe_stack_below_caller() noexcept {
  asm("lea -65536(%rsp), %rdi\n\t"
      "mov $65536, %ecx\n\t"
      "xor %eax, %eax\n\t"
      "cld\n\t"
      "rep stosb\n\t"
      "jmp brenvia_clear_vector_registers");
}
static_assert(kStackWipeBytes == 65536, "the assembler above names the size");
#else
// Elsewhere an array of its own, which leaves this function's saved registers and padding as they were.
[[gnu::noinline, gnu::no_sanitize_address]] void wipe_stack_below_caller() noexcept {
  unsigned char below[kStackWipeBytes];
  secure_zero(below, sizeof(below));
  brenvia_clear_vector_registers();
  asm volatile("" : : "r"(below) : "memory");
}
#endif

}  // namespace brenvia
