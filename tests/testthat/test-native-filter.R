# Code 2 with rows of 32 to 256 coordinates and centres of 8192
# coordinates or more in all goes through a filter in the AVX2 copy:
# approximate distances rule out the centres that cannot be nearest, and
# the others get the exact distance. Every output must be the plain
# loop's (ref_ckmeans), bit for bit, on data that puts centres within the
# filter's bound of one another: exact and near ties, copies of centres,
# huge and tiny magnitudes, data far from zero, NaN and infinite rows and
# centres. The baseline build (no filter) runs the same cases through the
# exact tiles.

filter_case <- function(x, cen, max_iter = 3L) {
  args <- ckmeans_args(x, cen, max_iter, 2L)
  got <- ckmeans_call(args)
  expect_identical(ckmeans_outputs(got), ckmeans_outputs(do.call(ref_ckmeans, args)),
                   label = sprintf("n %d, p %d, k %d", nrow(x), ncol(x), nrow(cen)))
  invisible(got)
}

test_that("the filter keeps the exact labels on near ties and copies of centres", {
  set.seed(191)
  # full point tiles and a remainder; centre tiles of 6 and fewer; rows of
  # the shortest and longest filtered length
  for (sh in list(c(203, 32, 256), c(300, 64, 131), c(70, 256, 33), c(261, 40, 205))) {
    n <- sh[1]; p <- sh[2]; k <- sh[3]
    x <- matrix(rnorm(n * p), n)
    cen <- x[sample(n, k, replace = k > n), , drop = FALSE]
    cen[k, ] <- cen[1, ]                        # an exact copy: ties to centre 1
    cen[k - 1, ] <- cen[2, ] * (1 + 2^-52)      # a centre one ulp from another
    # points half-way between two centres (ties up to rounding)
    x[1:4, ] <- (cen[rep(3, 4), ] + cen[rep(4, 4), ]) / 2
    filter_case(x, cen)
    # small integers: many exact ties, every pass
    xi <- matrix(sample(-1:1, n * p, TRUE), n)
    filter_case(xi, xi[sample(n, k, replace = k > n), , drop = FALSE])
  }
})

test_that("the filter keeps the exact labels past the centres it keeps per point", {
  set.seed(194)
  n <- 64; p <- 32; k <- 256
  x <- matrix(rnorm(n * p), n)
  # each centre nearer than the one before to the first points: the kept
  # centres fill up and are pruned on the way
  v <- rnorm(p)
  cen <- t(vapply(seq_len(k), function(c) x[1, ] + (k + 1 - c) * v, numeric(p)))
  filter_case(x, cen, 1L)
  # more copies of the nearest centre than it keeps: the exact rule for all
  cen[200:230, ] <- rep(x[2, ], each = 31)
  filter_case(x, cen, 1L)
})

test_that("the filter keeps the exact labels at every magnitude", {
  set.seed(192)
  n <- 300; p <- 64; k <- 130
  base <- matrix(rnorm(n * p), n)
  for (scale in c(1e150, 1e-150, 1e-160, 1e-300, 1e300)) {
    x <- base * scale
    filter_case(x, x[seq_len(k) * 2, ])
  }
  # far from zero: 1e8 plus noise, and a centre an ulp or so from another
  x <- 1e8 + base
  cen <- x[seq_len(k) * 2, ]
  cen[2, ] <- cen[1, ] + 2^-26
  filter_case(x, cen)
  x <- 1e15 + base * 1e-3
  filter_case(x, x[seq_len(k), ])
})

test_that("the filter leaves NaN and infinite rows and centres to the exact rule", {
  set.seed(193)
  n <- 300; p <- 64; k <- 130
  x <- matrix(rnorm(n * p), n)
  x[3, 5] <- NaN; x[11, ] <- Inf; x[12, 1] <- -Inf; x[20, 2] <- NA
  x[161:168, 9] <- NaN                          # a whole tile of 8 points
  cen <- x[c(1, 2, 4:11, 21:140), ]             # centre 10 infinite
  filter_case(x, cen)
  cen[4, 7] <- NaN                              # a NaN centre, as an empty cluster's
  filter_case(x, cen)
  # empty clusters from pass 2 on: NaN centres in later passes
  cen <- rbind(x[21:145, ], matrix(1e6, 5, p))
  z <- filter_case(x, cen, 4L)
  expect_identical(z$sizes[126:130], rep(0L, 5))
  # every centre NaN: no point can be assigned
  filter_case(x, matrix(NaN, k, p), 2L)
  # a centre too large for the bound, or a mean of the centres that
  # overflows (the pass goes to the exact tiles)
  cen <- x[21:150, ]; cen[5, ] <- 1e300
  filter_case(x, cen)
  cen[5:6, ] <- 1.5e308
  filter_case(x, cen)
})
