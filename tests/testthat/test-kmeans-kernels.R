# The tiled assignment and centre-sum kernels of ckmeans_c against a plain
# reference, bit for bit, on shapes around the tile sizes (8 points x up to
# 5 centres with AVX2, 4 x 4 otherwise, columns in blocks of 4): remainders
# of points, centres and columns, no columns at all, ties, NaN, infinities,
# huge values, empty clusters and unassigned points, under all four codes.

# ref_ckmeans with its loops over points and centres done as whole-vector
# steps: every distance is still its own running sum from +0.0 in
# coordinate order, every centre coordinate its own sum in point order, and
# the nearest centre the first strictly smaller one, so the bits are the
# same, at a speed that allows many cases.
ref_ckmeans_vec <- function(data, n_points, n_dims, centres, n_clusters,
                            labels, max_iter, sizes, within_ss, metric) {
  n <- n_points; p <- max(n_dims, 0); k <- n_clusters
  x <- matrix(data, n, p)
  cen <- matrix(centres, k, p)
  labels <- rep(-1L, n)
  distances <- function(cen) {
    D <- matrix(0, n, k)
    if (metric %in% c(1, 4)) {
      sxx <- numeric(n); syy <- numeric(k)
      for (l in seq_len(p)) {
        D <- D + outer(x[, l], cen[, l])
        sxx <- sxx + x[, l] * x[, l]
        syy <- syy + cen[, l] * cen[, l]
      }
      D <- 1 - D / outer(sqrt(sxx), sqrt(syy))
      if (metric == 4) D <- whole_abs(D)
    } else {
      for (l in seq_len(p)) {
        d <- outer(x[, l], cen[, l], "-")
        D <- D + if (metric == 2) d * d else whole_abs(d)
      }
    }
    D
  }
  passes <- 1L
  if (max_iter >= 1 && n >= 1) {
    pass <- 1L
    repeat {
      D <- distances(cen)
      best <- rep(Inf, n); lab <- rep(-1L, n)
      for (c in seq_len(k)) {
        closer <- !is.na(D[, c]) & D[, c] < best
        best[closer] <- D[closer, c]
        lab[closer] <- c
      }
      changed <- any(lab != labels)
      labels <- lab
      if (!changed) { passes <- pass; break }
      sizes <- integer(k)
      cen[] <- 0
      for (i in seq_len(n)) {
        c <- labels[i]
        if (c < 1) next
        sizes[c] <- sizes[c] + 1L
        cen[c, ] <- cen[c, ] + x[i, ]
      }
      cen <- cen / sizes
      if (pass == max_iter) { passes <- max_iter + 1L; break }
      pass <- pass + 1L
    }
  }
  within_ss <- numeric(k)
  for (i in seq_len(n)) {
    c <- labels[i]
    if (c < 1) next
    for (l in seq_len(p)) {
      d <- x[i, l] - cen[c, l]
      within_ss[c] <- within_ss[c] + d * d
    }
  }
  list(labels = labels, centres = as.vector(cen), sizes = sizes,
       within_ss = within_ss, max_iter = passes)
}

kernel_outputs <- function(z) z[c("labels", "centres", "sizes", "within_ss", "max_iter")]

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
  list(data = as.double(data), n_points = as.integer(n), n_dims = as.integer(p),
       centres = as.double(cen), n_clusters = as.integer(k),
       labels = integer(n), max_iter = as.integer(max_iter),
       sizes = integer(k), within_ss = double(k), metric = as.integer(metric))
}

run_kernel_case <- function(args) {
  got <- do.call(.C, c("ckmeans_c", args, NAOK = TRUE, PACKAGE = "Olvara"))
  want <- do.call(ref_ckmeans_vec, args)
  label <- sprintf("n %d, p %d, k %d, metric %d, max_iter %d", args$n_points,
                   args$n_dims, args$n_clusters, args$metric, args$max_iter)
  expect_identical(kernel_outputs(got), want, label = label)
}

test_that("the vectorised reference agrees with the plain one", {
  for (metric in 1:4) for (kind in c("noise", "grid", "specials")) {
    args <- kernel_case(11, 3, 4, metric, kind, max_iter = 4L, seed = metric)
    plain <- do.call(ref_ckmeans, args)
    expect_identical(do.call(ref_ckmeans_vec, args), kernel_outputs(plain),
                     label = paste(metric, kind))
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
    args <- list(data = as.double(x), n_points = 16L, n_dims = 3L,
                 centres = as.double(cen), n_clusters = 4L, labels = integer(16),
                 max_iter = max_iter, sizes = integer(4), within_ss = double(4),
                 metric = metric)
    run_kernel_case(args)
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
  # k times p (coordinates padded to whole vectors) fits 8192 doubles, and
  # by a second read of the data otherwise: 16 x 512 and 13 x 512 are
  # inside, 16 x 513 and 13 x 586 outside on every path. Few points for
  # many clusters leaves most of them empty (NaN centres); NaN rows and an
  # all-zero row are unassigned under some codes; max_iter 1 and 2 stop at
  # the limit, 30 lets the runs settle (the last pass updates nothing).
  for (r in list(c(16, 512), c(16, 513), c(13, 512), c(13, 586))) {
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
    args <- list(data = as.double(x), n_points = as.integer(n), n_dims = 3L,
                 centres = as.double(cen), n_clusters = nrow(cen), labels = integer(n),
                 max_iter = max_iter, sizes = integer(nrow(cen)),
                 within_ss = double(nrow(cen)), metric = 4L)
    run_kernel_case(args)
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
code1_case <- function(x, cen, max_iter = 1L) {
  list(data = as.double(x), n_points = nrow(x), n_dims = ncol(x),
       centres = as.double(cen), n_clusters = nrow(cen), labels = integer(nrow(x)),
       max_iter = as.integer(max_iter), sizes = integer(nrow(cen)),
       within_ss = double(nrow(cen)), metric = 1L)
}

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
  expect_identical(do.call(.C, c("ckmeans_c", args, NAOK = TRUE, PACKAGE = "Olvara"))[[6]],
                   rep(1L, 8))
  run_kernel_case(args)
  # A zero centre beside ordinary ones; an all-zero point.
  cs <- rbind(cen, 0)
  xz <- x
  xz[5, ] <- 0
  run_kernel_case(code1_case(xz, cs, 3L))
})
