// The sizes the kernels are built around, each named here once: the tile
// shapes of the two instruction-set copies, the stack buffers of a k-means
// pass and the counts they hold, the shapes that take the code-2 filter,
// and the row block of the block fit. The tests keep the same values in
// tests/testthat/helper-limits.R, which checks them against this file.
#ifndef OLVARA_KERNEL_LIMITS_H
#define OLVARA_KERNEL_LIMITS_H

namespace olvara {

// The register tile of the k-means assignment: kPointVecs vectors of points
// (8 points with AVX2's four lanes, 4 with the baseline's two) against up to
// kTileCentresAvx2 or kTileCentresBaseline centres.
constexpr int kPointVecs = 2;
constexpr int kTileCentresAvx2 = 6;
constexpr int kTileCentresBaseline = 4;

// The most centres whose values a pass keeps on the stack: their roots and
// reciprocal roots (codes 1 and 4, which take more centres a block of this
// many at a time) and the rows of the AVX2 column sums (which leave more
// clusters to the plain sums).
constexpr int kCentreBlock = 512;
// Codes 1 and 4 past kCentreBlock centres: points measured per chunk.
constexpr int kChunkPoints = 128;

// A point tile's copy of its coordinates, in doubles: rows of up to
// kCopyDoubles / (points per tile) coordinates are one column block, and
// longer rows go in panels of blocks of that many columns.
constexpr int kCopyDoubles = 1024;
// The accumulators of a panel's tiles between column blocks, in doubles.
constexpr int kPartialDoubles = 1024;
// A panel that would hold fewer tiles than this is one tile.
constexpr int kMinPanel = 4;

// The new centres' sums are gathered during the assignment for rows of up
// to kGatherDims coordinates whose k rows of sums fit kGatherDoubles.
constexpr int kGatherDims = 128;
constexpr int kGatherDoubles = 1024;
// Rows of up to kShortDims coordinates (codes 2 and 3, sums gathered) take
// a loop of their own.
constexpr int kShortDims = 4;

// The within sums: the terms of a group of points, and the most points in
// a group.
constexpr int kWithinTermDoubles = 1024;
constexpr int kWithinPoints = 8;

// The code-2 filter (AVX2): rows of kFilterMinDims to kFilterMaxDims
// coordinates, centres of at least kFilterMinTerms coordinates in all;
// tiles of kFilterPoints points and up to kFilterCentres centres, at most
// kCandidates kept centres per point.
constexpr int kFilterMinDims = 32;
constexpr int kFilterMaxDims = 256;
constexpr long long kFilterMinTerms = 8192;
constexpr int kFilterPoints = 8;
constexpr int kFilterCentres = 6;
constexpr int kCandidates = 16;

// The block fit: rows per row block.
constexpr int kBlockRows = 16;

}  // namespace olvara

#endif
