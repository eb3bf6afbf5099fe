// The choice of instruction-set copy: the only place that asks the CPU.
#include "strict_fp.h"

#include "isa.h"
#include "kernel_table.h"

namespace olvara {

namespace {
const Kernels kKernelsBaseline = {&kKmeansBaseline, &kBlockFitBaseline};
#if OLVARA_AVX2_COPY
const Kernels kKernelsAvx2 = {&kKmeansAvx2, &kBlockFitAvx2};
#endif
}  // namespace

const Kernels &kernels_for_this_cpu() {
#if OLVARA_AVX2_COPY
  if (__builtin_cpu_supports("avx2")) return kKernelsAvx2;
#endif
  return kKernelsBaseline;
}

}  // namespace olvara
