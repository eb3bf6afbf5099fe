# The tiled assignment of ckmeans_c against ref_ckmeans bit for bit, on
# shapes around its register tiles (8 points x up to 6 centres with AVX2,
# 4 x 4 otherwise; tile_points and kernel_limits in helper-limits.R):
# remainders of points, centres and columns, no columns at all, rows of one
# to four coordinates, NaN, infinities, huge values and whole parts, under
# all four codes. The baseline build of CI runs the same cases through the
# other copy of every kernel.

test_that("tiles agree with the reference around every block size", {
  ns <- c(1, 3, 4, 5, 7, 8, 9, 15, 16, 17, 23, 33, 64, 70)
  ps <- c(0, 1, 2, 3, 4, 5, 7, 8, 9)
  ks <- c(1, 2, 3, 4, 5, 6, 7, 9, 11, 13)
  set.seed(42)
  seed <- 0L
  for (metric in 1:4) for (kind in c("noise", "grid")) {
    # every n, p and k at least once per metric and kind, in random pairings
    m <- max(length(ns), length(ps), length(ks))
    shapes <- cbind(sample(rep_len(ns, m)), sample(rep_len(ps, m)), sample(rep_len(ks, m)))
    for (r in seq_len(m)) {
      seed <- seed + 1L
      run_kernel_case(kernel_case(shapes[r, 1], shapes[r, 2], shapes[r, 3], metric,
                                  kind, seed = seed))
    }
  }
})

test_that("rows of one to four coordinates agree with the reference", {
  # Codes 2 and 3 take such rows through a loop of their own; every count
  # of coordinates, with one and with several point tiles, few and many
  # centres, ties (grid) and special values.
  seed <- 500L
  for (metric in 2:3) for (p in 1:4) for (kind in c("noise", "grid", "specials"))
    for (nk in list(c(8, 1), c(17, 3), c(64, 9), c(70, 40))) {
      seed <- seed + 1L
      run_kernel_case(kernel_case(nk[1], p, nk[2], metric, kind, seed = seed))
    }
})

test_that("NaN, infinities and huge values give the reference's labels", {
  shapes <- rbind(c(17, 5, 6), c(33, 9, 11), c(8, 3, 5), c(70, 4, 13), c(9, 1, 2),
                  c(33, 1, 13), c(40, 2, 12))
  for (metric in 1:4) for (kind in c("specials", "huge", "edges")) for (r in seq_len(nrow(shapes)))
    run_kernel_case(kernel_case(shapes[r, 1], shapes[r, 2], shapes[r, 3], metric, kind,
                                seed = 100L * metric + r))
})

test_that("empty clusters, unassigned points and ties in full tiles", {
  # 16 points in two groups, centre 3 far off (ends empty with a NaN
  # centre), centre 4 a copy of centre 1 (never wins a tie), point 5 NaN
  # (unassigned under every code but 3, where NaN differences are NaN too),
  # point 12 all zeros (unassigned under codes 1 and 4).
  x <- cbind(c(1:8, 101:108), c(8:1, 108:101), rep(c(0.5, -0.5), 8))
  x[5, 2] <- NaN
  x[12, ] <- 0
  cen <- rbind(x[1, ], x[9, ], c(1e6, 1e6, 1e6), x[1, ])
  for (metric in 1:4) for (max_iter in c(1L, 2L, 10L)) {
    run_kernel_case(ckmeans_args(x, cen, max_iter, metric))
  }
  # Every distance ties under code 4: all points take centre 1.
  z <- ckmeans_native(matrix(runif(40), 20), matrix(runif(6), 3), 5L, 4L)
  expect_identical(z$labels, rep(1L, 20))
})

test_that("code 3 takes whole parts exactly in every lane", {
  # Nine points at 0 (a full tile and a tail) against centres whose whole
  # parts tie or differ by one where rounding to nearest would decide
  # otherwise, and from 2^52 on, where every double is whole.
  cases <- list(
    list(c(3.7, 3.5, 3), 1L),          # whole parts 3, 3, 3
    list(c(4, 3.7), 2L),               # 4 against 3
    list(c(-2.9, 2), 1L),              # 2 against 2
    list(c(2^52 + 1, 2^52), 2L),       # odd and even from 2^52 on
    list(c(2^52 - 0.5, 2^52 - 1), 1L), # 2^52 - 1 both
    list(c(Inf, 2^53 + 2), 2L),
    list(c(NaN, 1e300), 2L)
  )
  for (cs in cases) {
    z <- ckmeans_native(rep(0, 9), cs[[1]], 1L, 3L)
    expect_identical(z$labels, rep(cs[[2]], 9), label = toString(cs[[1]]))
  }
})

test_that("code 3 takes whole parts from 2^31 to 2^32 exactly", {
  # Beyond the 32-bit integers a conversion cannot truncate; the kernels
  # must take another way there, in every lane of full tiles and tails.
  cases <- list(
    list(c(3e9, 1), 2L),                       # 3e9 is not below 1
    list(c(2^31, 2^31 - 1), 2L),               # the first value past int
    list(c(2^32 - 0.5, 2^32 - 1.5), 2L),       # just below 2^32
    list(c(-(2^31 + 0.5), 2^31 - 0.5), 2L),    # 2^31 against 2^31 - 1
    list(c(2^31 - 0.5, -(2^32 - 0.5)), 1L)
  )
  for (cs in cases) for (n in c(4, 8, 9, 13)) {
    z <- ckmeans_native(rep(0, n), cs[[1]], 1L, 3L)
    expect_identical(z$labels, rep(cs[[2]], n), label = paste(toString(cs[[1]]), "n", n))
  }
  # Two coordinates, each difference past 2^31, summed.
  z <- ckmeans_native(matrix(0, 8, 2), rbind(c(3e9, 3e9), c(1, 1)), 1L, 3L)
  expect_identical(z$labels, rep(2L, 8))
})

test_that("code 4 stops looking once every point of a tile is at distance 0", {
  # Points 1-10 along the first axis, 11-21 along the third. Centres 1-6
  # and 9 lie at distance 1 from all of them (orthogonal); centre 7 at 0
  # from the first group (8 ties with it), 10 at 2 from it; 11 and 12 at 0
  # from the second group only. The tile holding both groups must look on
  # past the centre that puts the first group at 0.
  n <- 21
  x <- cbind(c(rep(1, 10), rep(0, 11)), rep(0, n), c(rep(0, 10), rep(1, 11)))
  cen <- rbind(matrix(c(0, 1, 0), 6, 3, byrow = TRUE), c(1, 0, 0), c(2, 0, 0),
               c(0, 1, 0), c(-1, 0, 0), c(1, 0, 1), c(0, 0, 3))
  for (max_iter in c(1L, 5L)) {
    run_kernel_case(ckmeans_args(x, cen, max_iter, 4L))
  }
  z <- ckmeans_native(x, cen, 1L, 4L)
  expect_identical(z$labels, c(rep(7L, 10), rep(11L, 11)))
  for (r in list(c(40, 3, 40), c(67, 2, 31), c(24, 5, 19)))
    for (kind in c("noise", "grid"))
      run_kernel_case(kernel_case(r[1], r[2], r[3], 4L, kind, max_iter = 4L,
                                  seed = r[3]))
})

test_that("code 4 looks on while any vector of a tile has a point above 0", {
  # The geometry of the test above, with the points in runs that fill one
  # vector of a tile with the first group (at 0 from centre 7 early on)
  # and the other with the second (at 0 only from centre 11): runs of four
  # for the tiles of 8 points, of two for those of 4, each group first.
  group <- c(1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 2, 2, 1, 1, 1, 1,
             1, 1, 2, 2, 2, 2, 1, 1, 2)
  x <- cbind(as.numeric(group == 1), 0, as.numeric(group == 2)) * seq_along(group)
  cen <- rbind(matrix(c(0, 1, 0), 6, 3, byrow = TRUE), c(1, 0, 0), c(2, 0, 0),
               c(0, 1, 0), c(-1, 0, 0), c(1, 0, 1), c(0, 0, 3))
  z <- ckmeans_native(x, cen, 1L, 4L)
  expect_identical(z$labels, ifelse(group == 1, 7L, 11L))
  run_kernel_case(ckmeans_args(x, cen, 3L, 4L))
})
