// The centre sums of a k-means pass and the label store they start from:
// the labels of a point tile written out, the tile's points added to their
// clusters' rows of gathered sums, and the plain per-cluster column sums.
// Needs simd.h and kmeans_tile.h.
#ifndef OLVARA_KMEANS_SUMS_H
#define OLVARA_KMEANS_SUMS_H

#include <cstddef>

#include "isa.h"
#include "kernels.h"

namespace olvara {
namespace {

// Writes the labels of a point tile, label[0 .. kP-1] (1-based, or
// kUnassigned), to out and their 0-based numbers to lab; returns whether
// any differs from what out held. The labels are whole numbers, exact in a
// double, so a vector conversion gives the same ints as a cast, and a whole
// vector of them is compared and stored at once.
OLVARA_TARGET inline bool km_store_labels(const Vec *label, int *out, int *lab) {
#if defined(__clang__) || (defined(__GNUC__) && __GNUC__ >= 9)
  typedef int Labels __attribute__((vector_size(kLanes * sizeof(int))));
  Labels differ = {};
  OLVARA_UNROLL
  for (int j = 0; j < kP; ++j) {
    const Labels now = __builtin_convertvector(label[j], Labels);
    Labels before;
    __builtin_memcpy(&before, out + j * kLanes, sizeof before);
    differ |= (Labels)(now != before);
    __builtin_memcpy(out + j * kLanes, &now, sizeof now);
    const Labels zero_based = now - 1;
    __builtin_memcpy(lab + j * kLanes, &zero_based, sizeof zero_based);
  }
  bool any = false;
  OLVARA_UNROLL
  for (int u = 0; u < kLanes; ++u) any = any || differ[u] != 0;
  return any;
#else
  bool any = false;
  for (int j = 0; j < kP; ++j)
    for (int u = 0; u < kLanes; ++u) {
      const int number = static_cast<int>(label[j][u]);
      lab[j * kLanes + u] = number - 1;
      if (out[j * kLanes + u] != number) {
        out[j * kLanes + u] = number;
        any = true;
      }
    }
  return any;
#endif
}

// Adds the points of a copied tile to the sums of their clusters: buf holds
// `pad` coordinates of kPW doubles (those from p on are zero), lab the
// 0-based cluster of each point or -1, and sums a row of pad doubles per
// cluster. kLanes points of kLanes coordinates are transposed in
// registers, so a point adds kLanes coordinates to its row in one vector
// add. Points go in increasing order within every coordinate's sum.
OLVARA_TARGET __attribute__((noinline)) void km_add_tile(
    const double *buf, int pad, const int *lab, double *sums) {
  for (int g = 0; g < kPW; g += kLanes) {
    double *row[kLanes];
    bool any = false;
    OLVARA_UNROLL
    for (int j = 0; j < kLanes; ++j) {
      row[j] = lab[g + j] >= 0
                   ? sums + static_cast<std::ptrdiff_t>(lab[g + j]) * pad
                   : nullptr;
      any = any || row[j] != nullptr;
    }
    if (!any) continue;
    for (int b = 0; b < pad; b += kLanes) {
      Vec v[kLanes];
      OLVARA_UNROLL
      for (int u = 0; u < kLanes; ++u) v[u] = vload(buf + (b + u) * kPW + g);
      vtranspose(v);
      OLVARA_UNROLL
      for (int j = 0; j < kLanes; ++j)
        if (row[j] != nullptr) vstore(row[j] + b, vload(row[j] + b) + v[j]);
    }
  }
}

// Sets centres to the per-cluster coordinate sums, each in increasing
// point order. The sums run down four columns at a time: sequential reads,
// four independent chains.
OLVARA_TARGET void km_column_sums(const double *data, int n, int p, double *centres,
                                  int k, const int *labels) {
  const unsigned uk = cluster_bound(k);
  for (int l = 0; l < p; ++l)
    for (int c = 0; c < k; ++c) centres[c + static_cast<std::ptrdiff_t>(l) * k] = 0.0;
  int l = 0;
  for (; l + 4 <= p; l += 4) {
    const double *d0 = data + static_cast<std::ptrdiff_t>(l) * n;
    const double *d1 = d0 + n, *d2 = d1 + n, *d3 = d2 + n;
    double *c0 = centres + static_cast<std::ptrdiff_t>(l) * k;
    double *c1 = c0 + k, *c2 = c1 + k, *c3 = c2 + k;
    for (int i = 0; i < n; ++i) {
      const unsigned c = static_cast<unsigned>(labels[i] - 1);
      if (c >= uk) continue;
      const double v0 = d0[i], v1 = d1[i], v2 = d2[i], v3 = d3[i];
      c0[c] += v0;
      c1[c] += v1;
      c2[c] += v2;
      c3[c] += v3;
    }
  }
  for (; l < p; ++l) {
    const double *d0 = data + static_cast<std::ptrdiff_t>(l) * n;
    double *c0 = centres + static_cast<std::ptrdiff_t>(l) * k;
    for (int i = 0; i < n; ++i) {
      const unsigned c = static_cast<unsigned>(labels[i] - 1);
      if (c < uk) c0[c] += d0[i];
    }
  }
}

}  // namespace
}  // namespace olvara

#endif
