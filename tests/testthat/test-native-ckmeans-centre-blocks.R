# Codes 1 and 4 keep the centres' roots (and code 1 its ranks) for up to
# kernel_limits$centre_block centres and take more centres a block at a
# time; ckmeans_c against ref_ckmeans bit for bit around that limit.

test_that("codes 1 and 4 past the centres whose ranks and roots are kept", {
  # The centres' roots (and code 1's ranks) are kept for up to 512
  # centres; past that they are formed a block of 512 centres at a time.
  cb <- kernel_limits$centre_block
  for (k in c(cb / 2, cb / 2 + 1, cb - 1, cb, cb + 1)) for (metric in c(1L, 4L))
    for (kind in c("noise", "grid"))
    run_kernel_case(kernel_case(20, 3, k, metric, kind, max_iter = 3L,
                                seed = k + metric + nchar(kind)))
})

test_that("codes 1 and 4 take many centres a block of 512 at a time", {
  # Past 512 centres the roots (and code 1's ranks) are formed per block of
  # 512 centres for chunks of 128 points; a point's best distance and label
  # carry from block to block. Blocks of 512, 512 and 1 centre, or one
  # block and a part; chunks whole and in part; the last centre a copy of
  # the first (a tie across blocks, which the first must keep); "grid"
  # data tie often and, under code 1, leave ranks unsettled.
  for (sh in list(c(300, 3, 1025), c(140, 6, 700), c(37, 2, 1030)))
    for (metric in c(1L, 4L)) for (kind in c("noise", "grid", "specials"))
      run_kernel_case(kernel_case(sh[1], sh[2], sh[3], metric, kind, max_iter = 3L,
                                  seed = sh[3] + metric + nchar(kind)))
  # Every point's nearest centre in the last block, and a copy of it in
  # the first: the copy (lower number) must win across the blocks.
  set.seed(5)
  x <- matrix(rnorm(64 * 4), 64)
  cen <- rbind(x[1:8, ], matrix(rnorm(1100 * 4), 1100))
  cen[1101:1108, ] <- x[1:8, ]
  for (metric in c(1L, 4L)) {
    args <- ckmeans_args(x, cen, 1L, metric)
    got <- ckmeans_call(args)
    expect_identical(ckmeans_outputs(got), ckmeans_outputs(do.call(ref_ckmeans, args)))
    expect_false(any(got$labels > 1100L))
  }
})

test_that("the first and the last centre of every block of 512 can be nearest", {
  # Each group of points lies along one axis, and its centre is the one
  # centre on that axis: the first, last and next centres of every block
  # of 512 (1, 512, 513, 1024, 1025) and the last centre of all, in a last
  # block of one centre or of a few. Under code 1 every other centre has
  # positive coordinates, so it correlates with every point, but less than
  # the axis centre; the axis centres are short, the others long, so that
  # an axis centre ranked with another centre's reciprocal root falls
  # behind. Under code 4 every other centre has no positive coordinate: its
  # correlations are 0 or negative, and the axis centre is the only one at
  # distance 0. A block whose first or last centre goes without its own
  # root or reciprocal root gives those points another centre.
  cb <- kernel_limits$centre_block
  for (k in c(2 * cb + 1, 2 * cb + 6)) {
    axes <- unique(c(1, cb, cb + 1, 2 * cb, 2 * cb + 1, k))
    p <- length(axes)
    # Nine points per axis (a full tile of either copy and more), then
    # three more on the first axis: a chunk with a partial tile after it.
    group <- c(rep(seq_len(p), each = 9), 1, 1, 1)
    x <- matrix(0, length(group), p)
    x[cbind(seq_along(group), group)] <- seq_along(group) / 4
    for (metric in c(1L, 4L)) {
      set.seed(k + metric)
      others <- abs(matrix(round(rnorm(k * p), 2), k, p)) + 0.5
      cen <- if (metric == 1L) others else -others
      cen[axes, ] <- 0
      cen[cbind(axes, seq_len(p))] <- seq_len(p) / 64
      label <- sprintf("k %d, metric %d", k, metric)
      z <- ckmeans_native(x, cen, 1L, metric)
      expect_identical(z$labels, as.integer(axes[group]), label = label)
      args <- ckmeans_args(x, cen, 2L, metric)
      expect_identical(ckmeans_outputs(ckmeans_call(args)),
                       ckmeans_outputs(do.call(ref_ckmeans, args)), label = label)
    }
  }
})
