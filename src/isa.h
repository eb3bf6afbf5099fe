// Which instruction-set copies of the kernels this build holds, and the
// unroll pragma the kernels share.
//
// Every kernel with vector code exists in a baseline copy (two lanes: SSE2 on
// x86-64, NEON on aarch64) and, where OLVARA_AVX2_COPY is 1, in an AVX2 copy
// (four lanes, never FMA). Both give the same bits. Each copy fills a table
// of its kernels (kernel_table.h), and each routine takes the table for this
// CPU once per call. Defining OLVARA_NO_AVX2 at build time leaves every AVX2
// copy out, so that the baseline copies can be tested on a machine that has
// AVX2; it is the only way to choose a copy. On Windows the AVX2 copies are
// left out as well: GCC there does not align 32-byte spills on the stack.
#ifndef OLVARA_ISA_H
#define OLVARA_ISA_H

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__)) && \
    !defined(_WIN32) && !defined(OLVARA_NO_AVX2)
#define OLVARA_AVX2_COPY 1
#else
#define OLVARA_AVX2_COPY 0
#endif

// Full unrolling of a loop with a small constant trip count (the lanes and
// vectors of a tile), so that its vectors stay in registers at -O2.
#if defined(__clang__)
#define OLVARA_UNROLL _Pragma("unroll")
#elif defined(__GNUC__) && __GNUC__ >= 8
#define OLVARA_UNROLL _Pragma("GCC unroll 16")
#else
#define OLVARA_UNROLL
#endif

#endif
