# The four distance routines, called by value through the installed library.

below2 <- 2 - 2^-52

test_that("distances of small vectors are exact", {
  cases <- list(
    list("pearson", c(1, 0), c(0, 1), 1),
    list("pearson", c(1, 0), c(-1, 0), 2),
    list("pearson", c(1, 2, 3), c(2, 4, 6), 0),
    # no means are subtracted
    list("pearson", c(1, 2, 3), c(3, 2, 1), 1 - 10 / 14),
    # sqrt(2) * sqrt(2) rounds above 2
    list("pearson", c(1, 1), c(1, 1), 2^-52),
    list("pearson", c(1, 2, 3), c(1, 2, 3), 0),
    # the product of the roots, not the root of the product
    list("pearson", c(1, -1), c(-1, 1), below2),
    list("absolutepearson", c(1, -1), c(-1, 1), 1),
    list("absolutepearson", c(1, 0), c(-1, 0), 2),
    list("absolutepearson", c(1, 2, 3), c(3, 2, 1), 0),
    list("absolutepearson", c(1, 0), c(0, 1), 1),
    list("absolutepearson", c(1, 2), c(2, -3), 1),
    list("absolutepearson", c(1, 1), c(1, 1), 0),
    list("euclidean", c(1, 2, 3), c(4, 6, 3), 25),
    list("manhattan", c(0.7, -2.9, 5), c(0, 0, 1), 6),
    list("manhattan", c(0.5, 0.5, 0.5), c(0, 0, 0), 0),
    list("manhattan", 2.5, 0.6, 1),
    list("manhattan", c(1, 2, 3), c(4, 6, 3), 7)
  )
  for (cs in cases) {
    got <- distance(cs[[1]], cs[[2]], cs[[3]])
    expect_identical(got, cs[[4]], label = sprintf("%s(%s; %s)", cs[[1]],
      toString(cs[[2]]), toString(cs[[3]])))
  }
})

test_that("n of zero or below reads nothing", {
  for (n in c(0L, -3L)) {
    expect_identical(distance("euclidean", 1, 2, n), 0)
    expect_identical(distance("manhattan", 1, 2, n), 0)
    expect_identical(distance("pearson", 1, 2, n), NaN)
    expect_identical(distance("absolutepearson", 1, 2, n), NaN)
  }
})

test_that("zero vectors and NaN elements give NaN", {
  expect_identical(distance("pearson", c(0, 0), c(1, 2)), NaN)
  expect_identical(distance("absolutepearson", c(0, 0), c(1, 2)), NaN)
  for (f in c("pearson", "euclidean", "manhattan", "absolutepearson"))
    expect_identical(distance(f, c(1, NaN, 2), c(1, 1, 1)), NaN, label = f)
})

test_that("truncation of non-finite and huge values stays in double", {
  # The whole part of |v|: a NaN stays NaN, an infinity gives +Inf.
  expect_identical(distance("manhattan", c(Inf, 1), c(0, 0)), Inf)
  expect_identical(distance("manhattan", c(-Inf, 1), c(0, 0)), Inf)
  expect_identical(distance("manhattan", 2^40 + 0.5, 0), 2^40)
  expect_identical(distance("manhattan", -3e300, 0), 3e300)
  expect_identical(distance("manhattan", c(Inf, 1), c(Inf, 0)), NaN)
  # pearson of huge opposite vectors: p is finite but overflowing terms give NaN
  expect_identical(distance("absolutepearson", c(1e300, 0), c(1e300, 0)), NaN)
})

test_that("offsets and strides read elements in place", {
  m <- c(1, 2, 3, 4, 5, 6) # 2 x 3, rows (1, 3, 5) and (2, 4, 6)
  expect_identical(distance("euclidean", m, m, 3L, 0L, 1L, 2L, 2L), 3)
  expect_identical(distance("manhattan", m, m, 3L, 0L, 1L, 2L, 2L), 3)
  # stride 0 reads one element n times
  expect_identical(distance("euclidean", 5, c(1, 2, 3), 3L, 0L, 0L, 0L, 1L), 29)
  # negative stride walks backwards
  expect_identical(distance("euclidean", c(1, 2, 3), c(3, 2, 1), 3L, 2L, 0L, -1L, 1L), 0)
  expect_identical(distance("pearson", c(1, 2, 3), c(3, 2, 1), 3L, 2L, 0L, -1L, 1L), 0)
})

test_that("random strided cases match the plain loop bit for bit", {
  set.seed(1)
  for (rep in 1:200) {
    n <- sample(0:12, 1)
    xs <- sample(-3:3, 1); ys <- sample(-3:3, 1)
    span <- function(s) if (n == 0) 1 else abs(s) * (n - 1) + 1
    lx <- span(xs) + sample(0:3, 1); ly <- span(ys) + sample(0:3, 1)
    xo <- if (xs < 0) abs(xs) * max(n - 1, 0) else 0
    yo <- if (ys < 0) abs(ys) * max(n - 1, 0) else 0
    pick <- function(len) {
      v <- round(rnorm(len) * 4, sample(0:3, 1))
      v[sample(len, min(len, 1))] <- sample(c(0, -0, 1e-310, 3, -3), 1)
      v
    }
    x <- pick(lx); y <- pick(ly)
    x0 <- x; y0 <- y
    for (f in names(ref_distances)) {
      got <- distance(f, x, y, n, xo, yo, xs, ys)
      want <- ref_distances[[f]](x, y, n, xo, yo, xs, ys)
      expect_identical(got, want, label = sprintf("%s rep %d", f, rep))
    }
    expect_identical(x, x0)
    expect_identical(y, y0)
  }
})

test_that("the same array may be passed twice", {
  m <- matrix(c(1.5, -2, 0.25, 4, 3, -1, 2, 8, 0.5), 3)
  for (f in names(ref_distances)) {
    got <- distance(f, m, m, 3L, 0L, 2L, 3L, 3L)
    expect_identical(got, ref_distances[[f]](m, m, 3, 0, 2, 3, 3), label = f)
  }
})
