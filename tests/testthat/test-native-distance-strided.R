# The four distance routines on random vectors, offsets and strides
# (negative ones included), called by value through the shim, against the
# plain loops of ref_distances bit for bit.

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
