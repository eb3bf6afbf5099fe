# ckmeans_c on rows longer than a column block and many clusters, against
# ref_ckmeans bit for bit: the copy buffer, panels of point tiles, rows read
# whole, the column sums in blocks. The limits come from helper-limits.R,
# and each case sits on both sides of its limit and at it, for both
# instruction-set copies.

test_that("long rows and many clusters take the kernels' other roads", {
  # rows longer than the tile's copy buffer holds, and more clusters than
  # the centre-sum buffer holds
  run_kernel_case(kernel_case(17, 1100, 3, 2, "noise", max_iter = 3L, seed = 7L))
  run_kernel_case(kernel_case(17, 1100, 3, 1, "noise", max_iter = 3L, seed = 8L))
  run_kernel_case(kernel_case(9, 1030, 2, 3, "grid", max_iter = 3L, seed = 9L))
  run_kernel_case(kernel_case(1100, 5, 520, 2, "noise", max_iter = 2L, seed = 10L))
  # centre sums in blocks of eight columns, then four, and more clusters
  # than the eight-column buffer holds
  for (r in list(c(20, 16, 3), c(13, 37, 5), c(27, 21, 7), c(9, 21, 130), c(40, 9, 300)))
    for (metric in 1:4)
      run_kernel_case(kernel_case(r[1], r[2], r[3], metric, "grid", max_iter = 3L,
                                  seed = r[2] + metric))
  # The AVX2 column sums take blocks of eight columns for up to half as many
  # clusters as their rows on the stack hold, of four for up to as many, and
  # leave more to the plain sums: cluster counts at and beside both limits.
  cb <- kernel_limits$centre_block
  for (k in c(cb / 2, cb / 2 + 1, cb, cb + 1))
    run_kernel_case(kernel_case(300, 9, k, 2L, "noise", max_iter = 2L, seed = k))
})

test_that("rows longer than a column block go in panels, or whole for many centres", {
  # Rows of up to 128 coordinates with AVX2 (256 otherwise) are one block.
  # Longer rows go in panels of point tiles, block by block (128 columns
  # with AVX2, 256 otherwise), as many 8-point tiles (4-point otherwise) to
  # a panel as 1024 doubles hold k + 1 vectors of each, a panel of one tile
  # from 32 centres with AVX2 (64 otherwise); rows are read whole from 128
  # centres with AVX2 (256 otherwise). Rows of one block, one column less
  # and one more (a last block of one column), of exactly two blocks,
  # panels of one tile, of two, and a full panel with a partial one after
  # it; centre counts on both sides of each limit of both copies; rows one
  # column past a block with too many centres for a panel, read whole
  # (the copy buffer holds one block only). Rows of
  # 512 and 513 coordinates also leave the within sums groups of two points
  # and none.
  rd <- row_dims; pc <- panel_centres; wr <- whole_row_centres
  w2 <- kernel_limits$within_term_doubles %/% 2
  shapes <- rbind(c(12, rd[["avx2"]], 9), c(9, rd[["avx2"]] + 1, 7), c(12, rd[["baseline"]], 9),
                  c(17, rd[["baseline"]] + 1, pc[["baseline"]]),
                  c(17, rd[["baseline"]] + 1, pc[["baseline"]] + 1),
                  c(9, 300, wr[["avx2"]] - 1), c(9, 300, wr[["avx2"]]),
                  c(9, 300, wr[["baseline"]] - 1), c(9, 300, wr[["baseline"]]),
                  c(200, 200, 5), c(16, 385, 5),
                  c(12, rd[["avx2"]] - 1, 9), c(12, rd[["baseline"]] - 1, 9),
                  c(17, rd[["avx2"]] + 1, pc[["avx2"]]), c(17, rd[["avx2"]] + 1, pc[["avx2"]] + 1),
                  c(9, w2, 5), c(9, w2 + 1, 5),
                  # one column past a block, read whole: no copy
                  c(9, rd[["avx2"]] + 1, wr[["avx2"]]), c(9, rd[["baseline"]] + 1, wr[["baseline"]]))
  for (r in seq_len(nrow(shapes))) for (metric in 1:4) {
    kind <- if ((r + metric) %% 2 == 0) "noise" else "grid"
    run_kernel_case(kernel_case(shapes[r, 1], shapes[r, 2], shapes[r, 3], metric, kind,
                                max_iter = 3L, seed = 700L + 4L * r + metric))
  }
})

test_that("code 1 measures again the whole of rows of several blocks when ranks tie", {
  # The last coordinate alone tells centre 1 from centre 2; centre 3 is a
  # copy of centre 1, so the points nearest centre 1 tie between the two
  # and their tile is measured again distance by distance, which must take
  # every block of the row, the last block of one column or a few included.
  # Rows of one block and one column more, of two blocks and one or three
  # more, for the column blocks of both copies; every tile holds both kinds
  # of point.
  for (p in c(row_dims + 1, 2 * row_dims + 1, 2 * row_dims + 3)) {
    set.seed(p)
    v <- rnorm(p - 1)
    side <- rep(c(3, -3, -3, 3), 5)
    x <- cbind(outer(1 + seq_along(side) / 100, v), side)
    cen <- rbind(c(v, 3), c(v, -3), c(v, 3))
    for (max_iter in c(1L, 3L)) {
      args <- ckmeans_args(x, cen, max_iter, 1L)
      z <- ckmeans_call(args)
      expect_identical(z$labels, ifelse(side > 0, 1L, 2L), label = paste("p", p))
      expect_identical(ckmeans_outputs(z), ckmeans_outputs(do.call(ref_ckmeans, args)),
                       label = paste("p", p))
    }
  }
})
