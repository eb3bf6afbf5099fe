# Code 1's ranking of the centres against ref_ckmeans bit for bit: near
# ties, roots outside the range the ranking takes, and near ties in every
# lane of full tiles of both instruction-set copies.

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
