// Full unrolling of the small fixed loops of a register tile, so that the
// tile stays in registers at R's default -O2; and unrolling by two, for a
// loop of any length whose rounds are short.
#ifndef OLVARA_KMEANS_UNROLL_H
#define OLVARA_KMEANS_UNROLL_H

#if defined(__clang__)
#define OLVARA_UNROLL _Pragma("unroll")
#define OLVARA_UNROLL_TWICE _Pragma("unroll 2")
#elif defined(__GNUC__) && __GNUC__ >= 8
#define OLVARA_UNROLL _Pragma("GCC unroll 16")
#define OLVARA_UNROLL_TWICE _Pragma("GCC unroll 2")
#else
#define OLVARA_UNROLL
#define OLVARA_UNROLL_TWICE
#endif

#endif
