# distance = "l1" against a second, independent reference: Lloyd's passes
# under the exact L1 distance (each distance a running double sum over the
# columns), mean centres as running sums in row order from +0.0 divided by
# the size, ties to the lowest-numbered centre. The data are of other kinds
# than those of test-ckmeans-l1.R: integer counts, small integers with
# many exact ties, values near 1e-250 and 1e250 and near the largest
# double, columns of very different magnitudes, data far from zero.

l1_distances <- function(x, centres) {
  d <- matrix(0, nrow(x), nrow(centres))
  for (j in seq_len(nrow(centres))) {
    s <- 0
    for (l in seq_len(ncol(x))) s <- s + abs(x[, l] - centres[j, l])
    d[, j] <- s
  }
  d
}

l1_means <- function(x, lab, k) {
  centres <- matrix(NaN, k, ncol(x))
  for (j in seq_len(k)) {
    rows <- which(lab == j)
    if (!length(rows)) next
    s <- numeric(ncol(x))
    for (i in rows) s <- s + x[i, ]
    centres[j, ] <- s / length(rows)
  }
  centres
}

# Also the smallest gap, over all passes, between a point's nearest and
# second-nearest centre: data whose gaps are all 0 (exact ties) or far above
# the precision of the data separate right from wrong labels. `tied`: some
# pass met an exact tie, which the truncated sums at the data's precision
# may break the other way for a pass (the passes can then take another
# route to the same end).
l1_lloyd <- function(x, centres, iter.max = 100L) {
  k <- nrow(centres)
  lab <- rep(-1L, nrow(x))
  gap <- Inf
  tied <- FALSE
  for (pass in seq_len(iter.max)) {
    d <- l1_distances(x, centres)
    d[is.na(d)] <- Inf
    new <- apply(d, 1L, which.min)
    if (k > 1L) {
      two <- apply(d, 1L, function(v) sort(v)[1:2])
      g <- two[2L, ] - two[1L, ]
      gap <- min(gap, g[g > 0])
      tied <- tied || any(g == 0)
    }
    if (identical(new, lab)) break
    lab <- new
    centres <- l1_means(x, lab, k)
  }
  own <- l1_distances(x, centres)[cbind(seq_len(nrow(x)), lab)]
  within <- vapply(seq_len(k), function(j) {
    s <- 0
    for (v in own[lab == j]) s <- s + v
    s
  }, 0)
  list(cluster = lab, centers = centres, withindist = within, gap = gap,
       tied = tied, iter = pass)
}

# one unit in the last place of the largest value, per coordinate
l1_unit <- function(x) ncol(x) * max(abs(x)) * 2^-52

l1_cases <- function() {
  set.seed(1811)
  g <- matrix(rnorm(200 * 4), 200) + rep(c(0, 3), each = 100)
  counts <- matrix(rpois(300 * 6, rep(c(2, 5, 9), each = 100)), 300)
  ties <- matrix(sample(0:2, 400, TRUE), 100)
  mixed <- g * rep(c(1e6, 1, 1e-6, 1e-12), each = 200)
  list(
    counts = list(x = counts, centres = counts[1:4, ] + 0),
    ties = list(x = ties, centres = unique(ties)[1:3, ] + 0),
    tiny = list(x = g * 1e-250, centres = g[c(1, 2, 150), ] * 1e-250),
    huge = list(x = g * 1e250, centres = g[c(1, 2, 150), ] * 1e250),
    mixed = list(x = mixed, centres = mixed[c(1, 2, 150), ]),
    far = list(x = g - 1e6, centres = g[c(1, 2, 150), ] - 1e6),
    unequal = list(x = rbind(g[1:20, ], g[101:200, ] * 7), centres = g[c(1, 2, 150), ])
  )
}

test_that("\"l1\" fits are those of exact L1 Lloyd passes on other data", {
  for (nm in names(l1_cases())) {
    cs <- l1_cases()[[nm]]
    x <- cs$x
    ref <- l1_lloyd(x, cs$centres)
    # the data without ties separate: every gap is far above the precision
    # (integer counts with mean centres have ties and near-ties, which the
    # labels must still resolve as the reference does)
    if (!ref$tied) expect_gt(ref$gap, 16 * l1_unit(x))
    expect_identical(ref$tied, nm %in% c("counts", "ties"), label = nm)
    fit <- suppressWarnings(ckmeans(x, cs$centres, distance = "l1", iter.max = 100))
    expect_identical(unname(fit$cluster), ref$cluster, label = nm)
    # a power of two changes no rounding: the centres are the reference's
    expect_identical(unname(fit$centers), ref$centers, label = nm)
    if (!ref$tied) expect_identical(fit$iter, ref$iter, label = nm)
    expect_lt(max(abs(fit$withindist - ref$withindist)), nrow(x) * l1_unit(x))
    d <- predict(fit, x, type = "distances")
    expect_lt(max(abs(d - l1_distances(x, fit$centers))), 2 * l1_unit(x))
    expect_identical(predict(fit, x), fit$cluster, label = nm)
    # new points that are no rows of x
    new <- x[c(3, 5, 8), , drop = FALSE] * 0.5 + x[c(4, 6, 9), , drop = FALSE] * 0.5
    expect_identical(unname(predict(fit, new)),
                     apply(l1_distances(new, fit$centers), 1L, which.min), label = nm)
  }
})

test_that("\"l1\" near the largest double is the exact fit of the data scaled down", {
  set.seed(1812)
  g <- matrix(rnorm(150 * 3), 150) + rep(c(0, 4, 9), each = 50)
  x <- g * 2^1015
  start <- x[c(1, 51, 52), ]
  ref <- l1_lloyd(x * 2^-1000, start * 2^-1000)
  fit <- suppressWarnings(ckmeans(x, start, distance = "l1", iter.max = 100))
  expect_identical(unname(fit$cluster), ref$cluster)
  expect_identical(unname(fit$centers), ref$centers * 2^1000)
  ok <- is.finite(fit$withindist)
  expect_true(any(ok))
  expect_lt(max(abs(fit$withindist[ok] * 2^-1000 - ref$withindist[ok])),
            nrow(x) * l1_unit(x * 2^-1000))
})
