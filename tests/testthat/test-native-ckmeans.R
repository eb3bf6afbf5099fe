# ckmeans_c through .C, against ref_ckmeans bit for bit: the passes, ties,
# empty clusters, unassigned points, the error for an unknown metric, calls
# that measure no distance, and the guards around the caller's arrays. The
# tiled kernels have files of their own: test-native-ckmeans-tiles.R (tile
# sizes, short rows, special values), -long-rows.R (column blocks, panels,
# centre sums), -centre-blocks.R (codes 1 and 4 past the centres whose roots
# are kept) and -rank.R (code 1's ranking). The baseline build of CI runs
# the same cases through the other copy of every kernel.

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
