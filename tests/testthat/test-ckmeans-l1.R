# distance = "l1": the untruncated L1 distance, against an R reference of
# Lloyd's passes under the exact L1 distance with mean centres, on data whose
# coordinate differences are nearly all below 1 (where "manhattan" sees
# only zeros).

# The exact L1 distance of every row of x to every centre (rowSums adds in
# long double: exact to far below the tolerances used here).
ref_l1_dist <- function(x, centres) {
  vapply(seq_len(nrow(centres)),
         function(j) rowSums(abs(x - matrix(centres[j, ], nrow(x), ncol(x), byrow = TRUE))),
         numeric(nrow(x)))
}

# Lloyd's passes under L1: assign every row to the nearest centre (the
# first of equal ones), stop when no label changes, else move every centre
# to the mean of its rows; at most iter.max passes.
ref_l1_lloyd <- function(x, centres, iter.max = 50L) {
  lab <- rep(-1L, nrow(x))
  for (pass in seq_len(iter.max)) {
    d <- ref_l1_dist(x, centres)
    d[is.na(d)] <- Inf  # an empty cluster's centre takes no point
    new <- max.col(-d, ties.method = "first")
    if (identical(new, lab)) break
    lab <- new
    centres <- t(vapply(seq_len(nrow(centres)),
                        function(j) colMeans(x[lab == j, , drop = FALSE]), numeric(ncol(x))))
  }
  d <- ref_l1_dist(x, centres)
  own <- d[cbind(seq_len(nrow(x)), lab)]
  centres[is.na(centres)] <- NaN
  list(cluster = lab, centers = centres,
       withindist = vapply(seq_len(nrow(centres)), function(j) sum(own[lab == j]), 0))
}

# k-means++ under L1 from the random numbers ckmeans() draws: a first row,
# then each row the first whose running sum of nearest distances exceeds
# u times their total.
ref_l1_seed <- function(x, k, first, u) {
  taken <- first
  for (j in seq_len(k - 1L)) {
    near <- apply(ref_l1_dist(x, x[taken, , drop = FALSE]), 1, min)
    cs <- cumsum(near)
    taken <- c(taken, which(cs > u[j] * cs[length(cs)])[1L])
  }
  taken
}

# Three groups of unequal size, 0.3 apart in every coordinate, a spread of
# 0.05: nearly every difference between a point and a centre is below 1.
l1_groups <- function(scale = 1) {
  set.seed(181)
  g <- rep(1:3, c(40, 25, 10))
  x <- matrix(rnorm(75 * 5, sd = 0.05), 75) + c(0.2, 0.5, 0.8)[g]
  dimnames(x) <- list(sprintf("r%02d", 1:75), sprintf("c%d", 1:5))
  x * scale
}

# the precision of the data at their own scale: one unit in the last place
# of the largest value per coordinate
l1_tolerance <- function(x) ncol(x) * nrow(x) * max(abs(x)) * 2^-51

expect_l1_fit <- function(fit, ref, x, label) {
  expect_identical(unname(fit$cluster), ref$cluster, label = label)
  expect_equal(unname(fit$centers), unname(ref$centers),
               tolerance = 1e-14, label = label)
  expect_lt(max(abs(fit$withindist - ref$withindist)), l1_tolerance(x))
  expect_equal(fit$tot.withindist, sum(ref$withindist), tolerance = 1e-13, label = label)
  # the squared Euclidean sums of squares of the clustering, as for every distance
  ws <- vapply(1:3, function(j) sum(sweep(x[fit$cluster == j, , drop = FALSE], 2,
                                          fit$centers[j, ])^2), 0)
  expect_equal(fit$withinss, ws, tolerance = 1e-12, label = label)
}

test_that("\"l1\" is Lloyd's algorithm under the exact L1 distance at any scale", {
  for (scale in c(1, 1e-3, 2^-30, 1e-200, 1e200, 1e300, 3)) {
    x <- l1_groups(scale)
    start <- x[c(1, 2, 3), ]  # all three in the first group
    ref <- ref_l1_lloyd(x, start)
    label <- paste("scale", scale)
    # the sums of squares of values near 1e200 exceed the largest double:
    # the clustering stays exact, with a warning about those sums
    if (scale > 1e150) {
      expect_warning(fit <- ckmeans(x, start, distance = "l1", iter.max = 50),
                     "^totss, withinss, tot.withinss, betweenss exceed the largest double")
      expect_identical(fit$totss, Inf)
    } else {
      expect_silent(fit <- ckmeans(x, start, distance = "l1", iter.max = 50))
    }
    expect_true(fit$converged, label = label)
    expect_l1_fit(fit, ref, x, label)
    expect_identical(fit$distance, "l1")
    expect_identical(predict(fit, x), fit$cluster, label = label)
    d <- predict(fit, x, type = "distances")
    expect_lt(max(abs(d - ref_l1_dist(x, fit$centers))), l1_tolerance(x))
  }
  # where "manhattan" truncates every difference to 0 and cannot move
  x <- l1_groups()
  m <- suppressWarnings(ckmeans(x, x[1:3, ], distance = "manhattan"))
  expect_identical(m$tot.withindist, 0)
  expect_true(any(m$size == 0L) || max(m$size) >= 70L)
})

test_that("\"l1\" with k-means++ and random starts follows the same seeds", {
  x <- l1_groups()
  for (s in 1:4) {
    set.seed(s)
    fit <- ckmeans(x, 3, distance = "l1", init = "kmeans++", iter.max = 50)
    set.seed(s)
    first <- sample.int(nrow(x), 1L)
    u <- runif(2L)
    ref <- ref_l1_lloyd(x, x[ref_l1_seed(x, 3L, first, u), ])
    expect_l1_fit(fit, ref, x, paste("kmeans++ seed", s))

    # (a start can leave a cluster empty, with a warning)
    set.seed(s)
    fit <- suppressWarnings(ckmeans(x, 3, distance = "l1", iter.max = 50))
    set.seed(s)
    ref <- ref_l1_lloyd(x, x[sample.int(nrow(x), 3L), ])
    expect_l1_fit(fit, ref, x, paste("random seed", s))
  }
})

test_that("\"l1\" decides ties and near-ties as the exact distance does", {
  # dyadic values: every L1 distance is exact, so the tie is a tie
  cen <- rbind(c(0.25, 0.25), c(0.75, 0.25))
  fit <- ckmeans(cen, cen, distance = "l1")
  pts <- rbind(tie = c(0.5, 0.9), right = c(0.5 + 2^-40, 0.9), left = c(0.5 - 2^-40, 0.1))
  expect_identical(predict(fit, pts), c(tie = 1L, right = 2L, left = 1L))
  d <- predict(fit, pts, type = "distances")
  expect_identical(unname(d["tie", ]), c(0.9, 0.9))
  expect_equal(unname(d["right", ]), c(0.9 + 2^-40, 0.9 - 2^-40), tolerance = 0)
  # the same under "manhattan": every difference below 1, every distance 0
  m <- suppressWarnings(ckmeans(cen, cen, distance = "manhattan"))
  expect_identical(unname(predict(m, pts)), c(1L, 1L, 1L))
})

test_that("\"l1\" counts differences to one unit in the last place of the largest value", {
  # The largest value is 1 (in [1, 2)), so it is brought to 2^52: each
  # coordinate difference counts in whole multiples of 2^-52, the ulp of 1,
  # and half an ulp or less is dropped. Differences of 0.5, 1, 1.5 and 2.5
  # ulps, in the data at 1 and at 0.5 (the largest value is the data's or
  # the centres'), separate that scale from 2^53 or 2^51.
  cen <- rbind(c(1, 0.5), c(0, 0))
  fit <- ckmeans(cen, cen, distance = "l1")
  u <- 2^-52
  pts <- rbind(half = c(1, 0.5 + u / 2), one = c(1 - u, 0.5), three_halves = c(1, 0.5 + 1.5 * u),
               two_halves = c(1 - u / 2, 0.5 + u / 2), five_halves = c(1 - 2.5 * u, 0.5))
  # the rule written out: per coordinate the whole number of ulps, added in
  # column order; every step is exact here
  want <- matrix(0, nrow(pts), 2L, dimnames = list(rownames(pts), c("1", "2")))
  for (i in seq_len(nrow(pts))) for (j in 1:2) for (l in 1:2)
    want[i, j] <- want[i, j] + trunc(abs(pts[i, l] - cen[j, l]) / u) * u
  expect_identical(predict(fit, pts, type = "distances"), want)
  expect_identical(unname(want[, 1L]), c(0, 1, 1, 0, 2) * u)
})

test_that("\"l1\" gives the same result from every kind of input", {
  x <- l1_groups()
  start <- x[c(1, 41, 66), ]
  kept <- x + 0
  fit <- ckmeans(x, start, distance = "l1")
  # the scaling works on a copy: the caller's data are unchanged
  expect_identical(x, kept)
  expect_identical(ckmeans(as.data.frame(x), start, distance = "l1"), fit)
  skip_if_not_installed("Matrix")
  expect_identical(ckmeans(Matrix::Matrix(x), start, distance = "l1"), fit)
  # whole numbers: integer and double give the same
  xi <- matrix(c(0L, 1L, 3L, 10L, 11L, 14L), 3, 2)
  expect_identical(ckmeans(xi, xi[c(1, 3), ] + 0, distance = "l1"),
                   ckmeans(xi + 0, xi[c(1, 3), ] + 0, distance = "l1"))
})

test_that("amap's 'method' is an error that points to 'distance'", {
  x <- l1_groups()
  expect_error(ckmeans(x, 3, method = "manhattan"),
               "no argument 'method'.*'distance ='.*\"l1\"")
  expect_error(ckmeans(x, 3, centres = 3), "no argument 'centres'")
})

test_that("the truncation warning names \"l1\" as the untruncated distance", {
  x <- l1_groups()
  w <- tryCatch(ckmeans(x, x[1:3, ], distance = "manhattan"), warning = conditionMessage)
  expect_match(w, "distance = \"l1\"")
  expect_match(w, "amap's \"manhattan\" is \"l1\"")
  expect_match(w, "ckmeans()", fixed = TRUE)
})
