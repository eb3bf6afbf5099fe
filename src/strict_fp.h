// Every sum, product and difference in this library is rounded on its own,
// so results are the same bits on every compiler and CPU. Include this first
// in every source file: it keeps the compiler from fusing a multiply and an
// add (GCC does so by default on aarch64 and whenever FMA is enabled, clang
// within an expression), whatever flags R was built with.
#ifndef OLVARA_STRICT_FP_H
#define OLVARA_STRICT_FP_H

#if defined(__FAST_MATH__)
#error "Olvara must not be built with -ffast-math: it reorders sums and changes the results. Remove -ffast-math (or -Ofast) from CXXFLAGS."
#endif

#if defined(__FLT_EVAL_METHOD__) && __FLT_EVAL_METHOD__ != 0 && __FLT_EVAL_METHOD__ != -1
#error "Olvara needs double arithmetic without wider intermediates (FLT_EVAL_METHOD 0); on x86 build with SSE2 math."
#endif

#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#pragma clang fp contract(off)
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#elif defined(_MSC_VER)
#pragma fp_contract(off)
#else
#pragma STDC FP_CONTRACT OFF
#endif

#endif
