# The centre sums of ckmeans_c against ref_ckmeans bit for bit: gathered
# during the assignment on both sides of their buffer's limits
# (helper-limits.R), and summed by columns in blocks with a partial last
# block.

test_that("centre sums gathered during the assignment agree on both sides of their buffer", {
  # The new centre sums are gathered while each point tile is in cache when
  # rows have at most 128 coordinates and k times p (padded to a multiple
  # of four) fits 1024 doubles, and by a second read of the data otherwise:
  # p x k of 128 x 8, 5 x 128 and 4 x 256 are inside, 128 x 9, 129 x 1,
  # 5 x 129 and 4 x 257 just outside, the rest far outside (where an
  # earlier buffer of 8192 doubles ended). Few points for many clusters
  # leaves most of them empty (NaN centres); NaN rows and an all-zero row
  # are unassigned under some codes; max_iter 1 and 2 stop at the limit, 30
  # lets the runs settle (the last pass updates nothing).
  gd <- kernel_limits$gather_dims; gb <- kernel_limits$gather_doubles
  padded <- function(p) (p + 3) %/% 4 * 4
  for (r in list(c(gd, gb / padded(gd)), c(gd, gb / padded(gd) + 1), c(gd + 1, 1),
                 c(5, gb / padded(5)), c(5, gb / padded(5) + 1), c(4, gb / 4),
                 c(4, gb / 4 + 1), c(16, 512), c(16, 513), c(13, 512), c(13, 586))) {
    p <- r[1]; k <- r[2]
    for (metric in 1:4) for (max_iter in c(1L, 2L, 30L)) {
      args <- kernel_case(61, p, k, metric, "grid", max_iter = max_iter,
                          seed = p + k + metric)
      x <- matrix(args$data, 61, p)
      x[c(3, 40), 2] <- NaN
      x[17, ] <- 0
      args$data <- as.double(x)
      run_kernel_case(args)
    }
  }
  # Many points per cluster, so the sums take long runs of points.
  for (metric in 1:4)
    run_kernel_case(kernel_case(203, 7, 3, metric, "noise", max_iter = 30L,
                                seed = 50L + metric))
})

test_that("centre sums are right in the last, partial block of columns", {
  # Widths that leave 1 to 7 columns after the blocks of eight and of four,
  # with cluster counts that keep the sums out of the assignment's buffer
  # (k times p beyond it) and counts that keep them in.
  shapes <- rbind(c(21, 500), c(29, 400), c(30, 300), c(45, 200), c(47, 200),
                  c(61, 150), c(1029, 3), c(1030, 2), c(1031, 5), c(2053, 4),
                  c(5, 7), c(6, 3), c(7, 30), c(13, 9), c(30, 9))
  for (r in seq_len(nrow(shapes))) for (metric in c(2L, 3L)) {
    args <- kernel_case(40, shapes[r, 1], shapes[r, 2], metric, "grid", max_iter = 2L,
                        seed = r + 10L * metric)
    run_kernel_case(args)
  }
})
