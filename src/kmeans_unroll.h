// Full unrolling of the small fixed loops of a register tile, so that the
// tile stays in registers at R's default -O2.
#ifndef OLVARA_KMEANS_UNROLL_H
#define OLVARA_KMEANS_UNROLL_H

#if defined(__clang__)
#define OLVARA_UNROLL _Pragma("unroll")
#elif defined(__GNUC__) && __GNUC__ >= 8
#define OLVARA_UNROLL _Pragma("GCC unroll 16")
#else
#define OLVARA_UNROLL
#endif

#endif
