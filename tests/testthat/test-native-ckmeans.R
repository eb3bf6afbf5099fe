# ckmeans_c through .C, against ref_ckmeans bit for bit: the passes, ties,
# empty clusters, unassigned points, the error for an unknown metric, and
# the tiled kernels on shapes around their block sizes (8 points x up to 5
# centres with AVX2, 4 x 4 otherwise, columns in blocks of 4): remainders
# of points, centres and columns, no columns at all, NaN, infinities, huge
# values, under all four codes. The baseline build of CI runs the same
# cases through the other copy of every kernel.

test_that("small clusterings give the exact results", {
  pts4 <- c(0, 1, 10, 11)
  pts8 <- 0:7
  cases <- list(
    list(pts4, c(0, 10), 10, 2, c(1, 1, 2, 2), c(0.5, 10.5), c(2, 2), c(0.5, 0.5), 2),
    list(pts4, c(0, 10), 1, 2, c(1, 1, 2, 2), c(0.5, 10.5), c(2, 2), c(0.5, 0.5), 2),
    list(pts4, c(0, 10), 2, 2, c(1, 1, 2, 2), c(0.5, 10.5), c(2, 2), c(0.5, 0.5), 2),
    list(pts4, c(0.5, 10.5), 10, 2, c(1, 1, 2, 2), c(0.5, 10.5), c(2, 2), c(0.5, 0.5), 2),
    # within-cluster sums stay squared Euclidean under manhattan
    list(pts4, c(0, 10), 10, 3, c(1, 1, 2, 2), c(0.5, 10.5), c(2, 2), c(0.5, 0.5), 2),
    # the limit reached with labels still changing: max_iter + 1
    list(pts8, c(0, 1), 2, 2, c(1, 1, 1, 2, 2, 2, 2, 2), c(1, 5), c(3, 5), c(2, 10), 3),
    list(pts8, c(0, 1), 3, 2, c(1, 1, 1, 1, 2, 2, 2, 2), c(1.5, 5.5), c(4, 4), c(5, 5), 4),
    list(pts8, c(0, 1), 30, 2, c(1, 1, 1, 1, 2, 2, 2, 2), c(1.5, 5.5), c(4, 4), c(5, 5), 4),
    # cluster 3 ends empty with a NaN centre
    list(pts4, c(0, 10, 100), 10, 2, c(1, 1, 2, 2), c(0.5, 10.5, NaN), c(2, 2, 0), c(0.5, 0.5, 0), 2)
  )
  for (cs in cases) {
    z <- ckmeans_native(cs[[1]], cs[[2]], cs[[3]], cs[[4]])
    label <- sprintf("points %s, centres %s, max_iter %d, metric %d",
                     toString(cs[[1]]), toString(cs[[2]]), cs[[3]], cs[[4]])
    expect_identical(ckmeans_outputs(z), list(labels = as.integer(cs[[5]]), centres = cs[[6]],
      sizes = as.integer(cs[[7]]), within_ss = cs[[8]], max_iter = as.integer(cs[[9]])),
      label = label)
  }
})

test_that("ties go to the lowest-numbered centre", {
  expect_identical(ckmeans_native(5, c(4, 6, 4), 1L)$labels, 1L)
  # under code 4 the distances are whole numbers, so ties are common
  pt <- matrix(c(1, 0), 1)
  expect_identical(ckmeans_native(pt, rbind(c(0, 1), c(0, -1)), 1L, 4L)$labels, 1L)
  expect_identical(ckmeans_native(pt, rbind(c(0, 1), c(0, -1), c(1, 5)), 1L, 4L)$labels, 3L)
})

test_that("an unknown metric raises the error before anything is written", {
  data <- c(0, 1, 10, 11)
  for (code in c(0L, 5L, -1L)) {
    args <- ckmeans_args(data, c(0, 10), metric = code)
    args$sizes <- c(7L, 8L); args$within_ss <- c(3.5, 4.5)
    expect_error(ckmeans_call(args),
                 "Unkown distance measure provided to ckmeans.", fixed = TRUE)
    # Through the shim the arrays are the routine's own, so the state left
    # behind by the error can be read.
    load_shim()
    args$labels <- c(5L, 5L, 5L, 5L)
    err <- tryCatch(.Call("shim_ckmeans", routine("ckmeans_c"), args, 0L, PACKAGE = "shim"),
                    error = conditionMessage)
    expect_identical(err, "Unkown distance measure provided to ckmeans.")
    expect_identical(args$labels, rep(-1L, 4))
    expect_identical(args$centres, c(0, 10))
    expect_identical(args$sizes, c(7L, 8L))
    expect_identical(args$within_ss, c(3.5, 4.5))
    expect_identical(args$max_iter, 10L)
  }
})

test_that("a call that measures no distance never examines the metric", {
  cases <- list(
    list(n_points = 0L, max_iter = 10L, n_clusters = 2L),
    list(n_points = 3L, max_iter = 0L, n_clusters = 2L),
    list(n_points = 3L, max_iter = -4L, n_clusters = 2L),
    list(n_points = 3L, max_iter = 10L, n_clusters = 0L)
  )
  for (cs in cases) {
    k <- cs$n_clusters
    centres <- seq_len(k * 2) + 0.5
    z <- ckmeans_native(matrix(c(1, 2, 3, 4, 5, 6), 3)[seq_len(cs$n_points), , drop = FALSE],
                        centres, cs$max_iter, metric = 9L, n_clusters = k,
                        sizes = rep(4L, k), within_ss = rep(9, k))
    label <- paste(names(cs), cs, collapse = ", ")
    expect_identical(z$max_iter, 1L, label = label)
    expect_identical(z$labels, rep(-1L, cs$n_points), label = label)
    expect_identical(z$centres, centres, label = label)
    expect_identical(z$sizes, rep(4L, k), label = label)
    expect_identical(z$within_ss, rep(0, k), label = label)
  }
})

test_that("no coordinates put every point in cluster 1", {
  for (code in 2:3) for (iter in c(1L, 5L)) {
    z <- ckmeans_native(numeric(), numeric(), iter, code, n_points = 3L, n_dims = 0L,
                        n_clusters = 2L)
    expect_identical(z$labels, c(1L, 1L, 1L))
    expect_identical(z$sizes, c(3L, 0L))
    expect_identical(z$within_ss, c(0, 0))
    expect_identical(z$max_iter, 2L)
  }
})

test_that("points that no centre can take are unassigned and add nothing", {
  # An all-zero row under the correlation distances, and a NaN coordinate
  # under every code.
  data <- rbind(c(1, 2), c(0, 0), c(2, 4.5), c(NaN, 1))
  centres <- rbind(c(1, 2), c(-1, 3))
  for (code in 1:4) {
    z <- ckmeans_native(data, centres, 10L, code)
    want <- ref_ckmeans(as.double(data), 4L, 2L, as.double(centres), 2L, integer(4),
                        10L, integer(2), double(2), code)
    expect_identical(ckmeans_outputs(z), ckmeans_outputs(want), label = paste("metric", code))
    expect_identical(z$labels[4], -1L)
    expect_identical(sum(z$sizes), sum(z$labels > 0))
  }
  expect_identical(ckmeans_native(data, centres, 10L, 1L)$labels[2], -1L)
})

test_that("a change to -1 counts as a change of label", {
  # Pass 1 puts 1 and -1 in cluster 1 (centre 2 is NaN); their mean 0 makes
  # every correlation distance NaN, so pass 2 unassigns both and pass 3
  # confirms it.
  for (code in c(1L, 4L)) {
    z <- ckmeans_native(c(1, -1), c(1, NaN), 10L, code)
    expect_identical(ckmeans_outputs(z), list(labels = c(-1L, -1L), centres = c(NaN, NaN),
      sizes = c(0L, 0L), within_ss = c(0, 0), max_iter = 3L), label = paste("metric", code))
  }
  # empty clusters stay empty under every code: a NaN centre is never nearest
  for (code in 1:4) {
    z <- ckmeans_native(c(1, 2, 10, 11), c(1, 10, 1000), 10L, code)
    expect_identical(z$sizes[3], 0L, label = paste("metric", code))
    expect_identical(z$centres[3], NaN, label = paste("metric", code))
  }
})

test_that("random clusterings match the plain loop bit for bit", {
  set.seed(2)
  for (rep in 1:60) {
    n <- sample(1:25, 1); p <- sample(1:5, 1); k <- sample(1:5, 1)
    code <- sample(1:4, 1)
    data <- matrix(round(rnorm(n * p, sd = 3), sample(0:2, 1)), n)
    centres <- data[sample(n, k, replace = TRUE), , drop = FALSE] + round(rnorm(k * p), 1)
    iter <- sample(c(1L, 2L, 3L, 10L), 1)
    z <- ckmeans_native(data, centres, iter, code)
    want <- ref_ckmeans(as.double(data), n, p, as.double(centres), k, integer(n), iter,
                        integer(k), double(k), code)
    expect_identical(ckmeans_outputs(z), ckmeans_outputs(want),
                     label = sprintf("rep %d: %d x %d, k %d, metric %d", rep, n, p, k, code))
    expect_identical(z$data, as.double(data))
  }
})

test_that("nothing is read or written outside the caller's arrays", {
  load_shim()
  g <- 3L
  set.seed(3)
  for (code in 1:4) {
    data <- matrix(rnorm(40), 10); centres <- data[c(1, 5, 9), ]
    args <- with_guards(ckmeans_args(data, centres, 10L, code), g)
    before <- deep_copy(args)
    .Call("shim_ckmeans", routine("ckmeans_c"), args, g, PACKAGE = "shim")
    expect_guards_intact(args, before, g, paste("metric", code))
    z <- ckmeans_native(data, centres, 10L, code)
    expect_identical(without_guards(args$labels, g), z$labels)
    expect_identical(without_guards(args$centres, g), z$centres)
  }
})

# Data of a kind: "noise" (ordinary doubles), "grid" (small whole numbers:
# many equal distances), "specials" (NaN, +-Inf, -0 mixed in), "huge"
# (differences beyond 2^31 and 2^52, and whole numbers plus a half near
# 2^52, where truncation by rounding tricks goes wrong), "edges" (values
# whose differences sit on the edges of whole parts: x.5, x.7, x.9, odd
# whole numbers from 2^52 on, 2^31, infinities).
kernel_data <- function(kind, n) {
  switch(kind,
    noise = runif(n, -1, 1),
    grid = sample(-2:2, n, replace = TRUE),
    specials = {
      v <- rnorm(n)
      v[sample(n, max(1, n %/% 6))] <- sample(c(NaN, Inf, -Inf, -0), max(1, n %/% 6), TRUE)
      v
    },
    huge = sample(c(rnorm(n) * 1e10, 2^52 + c(-1.5, -0.5, 0.5), 2^31 + 0.5, -2^31 - 0.5,
                    rnorm(n) * 1e17), n, replace = TRUE),
    edges = sample(c(0, -0, 0.5, -0.5, 0.7, -0.7, 1, -1.5, 2.5, -2.9, 3.5, -3.5,
                     2^52 - 0.5, 2^52, 2^52 + 1, 2^52 + 3, -(2^52 + 1), 2^53 - 1,
                     2^53 + 2, 2^31 - 0.5, -2^31 - 0.5, Inf, -Inf), n, replace = TRUE))
}

kernel_case <- function(n, p, k, metric, kind, max_iter = 6L, seed = 1L) {
  set.seed(seed)
  data <- kernel_data(kind, n * max(p, 0))
  # Centres from the data's own rows where possible, so they are plausible,
  # plus duplicates, for ties between centres.
  cen <- if (p > 0) matrix(data, n, p)[sample(n, k, replace = k > n), , drop = FALSE] else
    matrix(numeric(), k, 0)
  if (k >= 3) cen[k, ] <- cen[1, ]
  ckmeans_args(data, cen, max_iter, metric, n_points = n, n_dims = p, n_clusters = k)
}

run_kernel_case <- function(args) {
  got <- ckmeans_call(args)
  want <- ckmeans_outputs(do.call(ref_ckmeans, args))
  label <- sprintf("n %d, p %d, k %d, metric %d, max_iter %d", args$n_points,
                   args$n_dims, args$n_clusters, args$metric, args$max_iter)
  expect_identical(ckmeans_outputs(got), want, label = label)
}

test_that("the reference's nearest centres are those of the distance references", {
  # ref_ckmeans forms all distances as one matrix; here they come one by
  # one from ref_distances, the twins of the distance routines.
  for (metric in 1:4) for (kind in c("noise", "grid", "specials")) {
    args <- kernel_case(11, 3, 4, metric, kind, max_iter = 1L, seed = metric)
    x <- matrix(args$data, 11); cen <- matrix(args$centres, 4)
    want <- vapply(1:11, function(i) {
      best <- Inf; label <- -1L
      for (c in 1:4) {
        d <- ref_distances[[metric]](x[i, ], cen[c, ])
        if (!is.na(d) && d < best) { best <- d; label <- c }
      }
      label
    }, 0L)
    expect_identical(do.call(ref_ckmeans, args)$labels, want, label = paste(metric, kind))
  }
})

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
})

test_that("rows longer than a column block go in panels, or whole for many centres", {
  # Rows of up to 128 coordinates with AVX2 (256 otherwise) are one block.
  # Longer rows go in panels of point tiles, block by block (64 columns
  # with AVX2, 128 otherwise), as many 8-point tiles (4-point otherwise) to
  # a panel as 1024 doubles hold k + 1 vectors of each; rows are read
  # whole from 128 centres with AVX2 (256 otherwise). Rows of exactly one
  # block and one column more (a last block of one column), panels of one
  # tile, of two, and a full panel with a partial one after it; centre
  # counts on both sides of each limit of both copies.
  shapes <- rbind(c(12, 128, 9), c(9, 129, 7), c(12, 256, 9), c(17, 257, 63),
                  c(17, 257, 64), c(9, 300, 127), c(9, 300, 128), c(9, 300, 255),
                  c(9, 300, 256), c(200, 200, 5), c(16, 385, 5))
  for (r in seq_len(nrow(shapes))) for (metric in 1:4) {
    kind <- if ((r + metric) %% 2 == 0) "noise" else "grid"
    run_kernel_case(kernel_case(shapes[r, 1], shapes[r, 2], shapes[r, 3], metric, kind,
                                max_iter = 3L, seed = 700L + 4L * r + metric))
  }
})

test_that("codes 1 and 4 past the centres whose ranks and roots are kept", {
  # The centres' roots (and code 1's ranks) are kept for up to 512
  # centres; past that they are formed a block of 512 centres at a time.
  for (k in c(256, 257, 512, 513)) for (metric in c(1L, 4L)) for (kind in c("noise", "grid"))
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
  for (r in list(c(128, 8), c(128, 9), c(129, 1), c(5, 128), c(5, 129), c(4, 256),
                 c(4, 257), c(16, 512), c(16, 513), c(13, 512), c(13, 586))) {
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

# Code 1 ranks centres by Sxy / sqrt(Syy) before it forms any distance, and
# measures a point tile distance by distance where that ranking cannot
# settle its labels: near ties, and roots too small or too large for its
# error bound. These cases are where a ranking without those guards picks
# another centre than the distances do.
code1_case <- function(x, cen, max_iter = 1L) ckmeans_args(x, cen, max_iter, 1L)

test_that("code 1 settles near ties between centres by their distances", {
  # Both centres are almost orthogonal to every point: the correlations
  # differ (1e-17 and 2e-17), the distances both round to 1, and the tie
  # goes to centre 1. Nine points: a full tile and one after it.
  x <- cbind(rep(1, 9), rep(0, 9))
  cen <- rbind(c(1e-17, 1), c(2e-17, 1))
  expect_identical(ckmeans_native(x, cen, 1L, 1L)$labels, rep(1L, 9))
  # Multiples of the same centres: equal correlations but for rounding,
  # which can order the ranks and the distances differently.
  for (seed in 1:12) {
    set.seed(seed)
    n <- 40; p <- sample(2:9, 1)
    x <- matrix(rnorm(n * p), n)
    base <- x[sample(n, 3), , drop = FALSE]
    cen <- rbind(base * 3, base, base * (1 + 2^-40), base * 7.3, -base)
    for (max_iter in c(1L, 4L)) run_kernel_case(code1_case(x, cen, max_iter))
  }
  # Every centre twice: every point ties, so after a few tiles the pass
  # stops ranking and goes by distance; the copies are left empty after it.
  set.seed(5)
  x <- matrix(rnorm(803 * 6), 803)
  base <- x[sample(803, 4), ]
  for (max_iter in c(1L, 3L))
    run_kernel_case(code1_case(x, rbind(base, base[c(2, 1, 4, 3), ]), max_iter))
})

test_that("code 1 measures distance by distance where roots leave the safe range", {
  set.seed(7)
  n <- 24; p <- 5
  x <- matrix(rnorm(n * p), n)
  cen <- x[c(2, 9, 15, 20), ]
  # Points whose sums of squares underflow to zero or overflow to Inf, and
  # ones just inside and outside the range the ranking takes (roots of
  # 2^-400 to 2^400), each in its own tile and among ordinary points.
  scales <- c(1e-170, 2^-402, 2^-398, 2^398, 2^402, 1e160)
  for (s in scales) {
    xs <- x
    xs[c(3, 12, 13, 20), ] <- xs[c(3, 12, 13, 20), ] * s
    run_kernel_case(code1_case(xs, cen))
    xs[1:8, ] <- x[1:8, ] * s
    run_kernel_case(code1_case(xs, cen))
    # The same scales on one centre, with the points as they are.
    cs <- cen
    cs[3, ] <- cs[3, ] * s
    run_kernel_case(code1_case(x, cs))
  }
  # Centres whose squares underflow (root about 3e-162, below the range):
  # the points' correlations with them are near 67, and at that size the
  # two distances round to one value while the ranks are two steps apart.
  # The tie goes to centre 1.
  long <- 20000L
  y <- c(3e-162, rep(1.5e-162, long - 1))
  step <- 2^(floor(log2(Reduce(`+`, y))) - 52)
  tiny <- rbind(y, y)
  tiny[1, long] <- y[long] + 31 * step
  tiny[2, long] <- y[long] + 32 * step
  args <- code1_case(matrix(1, 8, long), tiny)
  expect_identical(ckmeans_call(args)$labels, rep(1L, 8))
  run_kernel_case(args)
  # A zero centre beside ordinary ones; an all-zero point.
  cs <- rbind(cen, 0)
  xz <- x
  xz[5, ] <- 0
  run_kernel_case(code1_case(xz, cs, 3L))
})

test_that("code 1 gives near ties to the centre with the smaller distance in full tiles", {
  # One point nearly parallel to y against two multiples of y, whose
  # correlations differ by a few rounding errors only; the ranking's error
  # can order them the other way, and only its margin sends such a point to
  # the distances. The other points of the tile lie on z, orthogonal to y,
  # and are settled by the ranking. Each point goes in every lane of a tile
  # of 4 and of 8 points (full tiles of both kernel widths).
  ties <- list(
    list(y = c(-0.96, 1.91, 0.73, -0.59), m = c(7, 3),
         x = c(-3.8410000000000002, 7.6400000099999996, 2.92, -2.3600000099999998)),
    list(y = c(-1.9, -0.5), m = c(0.3, 7), x = c(-11.39999999, -3.0000010000000001)),
    list(y = c(-0.26, 0.75), m = c(0.3, 3), x = c(-1.8199999, 5.25)),
    list(y = c(-1.64, -1.08, -0.32), m = c(0.3, 13),
         x = c(-4.9199979999999996, -3.2410000000000001, -0.96099999999999997)),
    list(y = c(-1.01, -0.15, 0.18, -1.58), m = c(11, 3),
         x = c(-6.0599999980000003, -0.89980000000000004, 1.0799998, -9.4799999980000003)),
    list(y = c(-0.23, -0.26, -2.07, -0.76), m = c(11, 0.3),
         x = c(-1.8400000009999999, -2.079999999, -16.559999900000001, -6.08))
  )
  for (tc in ties) {
    y <- tc$y
    z <- c(y[2], -y[1], rep(0, length(y) - 2))
    cen <- rbind(y * tc$m[1], y * tc$m[2], z)
    for (width in c(4, 8)) for (lane in seq_len(width)) {
      x <- outer(seq_len(width) + 0.5, z)
      x[lane, ] <- tc$x
      run_kernel_case(ckmeans_args(x, cen, 1L, 1L))
    }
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
