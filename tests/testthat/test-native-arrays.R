# Every routine on heap arrays exactly as long as its sizes say (empty ones
# included), so that the sanitizer and valgrind runs see any access past an
# end; the results must equal those of the ordinary calls.

# The smallest array holding elements offset + t * stride, t < n.
strided_need <- function(n, offset, stride) {
  if (n < 1) return(0)
  offset + max(0, (n - 1) * stride) + 1
}

test_that("distances read only the elements their strides name", {
  set.seed(21)
  cases <- list(c(0L, 5L, -3L, 2L, 1L), c(-2L, 0L, 0L, 0L, 0L), c(1L, 0L, 0L, 0L, 0L))
  for (rep in 1:60) {
    n <- sample(1:9, 1); xs <- sample(-3:3, 1); ys <- sample(-3:3, 1)
    xo <- if (xs < 0) -xs * (n - 1) else 0L
    yo <- if (ys < 0) -ys * (n - 1) else 0L
    cases[[length(cases) + 1]] <- as.integer(c(n, xo + sample(0:2, 1), yo, xs, ys))
  }
  for (cs in cases) {
    x <- round(rnorm(strided_need(cs[1], cs[2], cs[4])) * 3, 1)
    y <- round(rnorm(strided_need(cs[1], cs[3], cs[5])) * 3, 1)
    for (f in distance_names) {
      got <- exact_distance(f, x, y, cs[1], cs[2], cs[3], cs[4], cs[5])
      expect_identical(got, ref_distances[[f]](x, y, cs[1], cs[2], cs[3], cs[4], cs[5]),
                       label = sprintf("%s(%s)", f, toString(cs)))
    }
  }
})

test_that("ckmeans_c touches only the arrays its sizes name", {
  set.seed(22)
  shapes <- list(
    # n, p, k, max_iter, metric: degenerate shapes with empty arrays
    c(0, 3, 2, 10, 1), c(4, 0, 2, 10, 2), c(4, 3, 0, 10, 3), c(4, 3, -2, 10, 4),
    c(4, 3, 2, 0, 9), c(4, 3, 2, -1, 9), c(0, 0, 0, 5, 9), c(-3, 2, 2, 5, 2),
    c(1, 1, 1, 1, 1),
    # n_clusters -1: as an unsigned count it is the largest, so label -1
    # (0xFFFFFFFE) must still be told apart from a cluster
    c(9, 5, -1, 6, 2), c(3, 2, -1, 1, 9), c(17, 1, -1, 3, 9))
  for (rep in 1:40)
    shapes[[length(shapes) + 1]] <- c(sample(1:20, 1), sample(1:4, 1), sample(1:5, 1),
                                      sample(c(1, 2, 10), 1), sample(1:4, 1))
  for (sh in shapes) {
    n <- sh[1]; p <- sh[2]; k <- sh[3]
    np <- max(n, 0) * max(p, 0); kp <- max(k, 0) * max(p, 0)
    data <- round(rnorm(np) * 3, sample(0:1, 1))
    centres <- if (n > 0 && p > 0 && k > 0)
      as.double(matrix(data, n)[sample(n, k, TRUE), , drop = FALSE]) else rnorm(kp)
    args <- ckmeans_args(data, centres, sh[4], sh[5], n_points = n, n_dims = p,
                         n_clusters = k, labels = rep(7L, max(n, 0)),
                         sizes = rep(3L, max(k, 0)), within_ss = rep(2.5, max(k, 0)))
    got <- exact_call("ckmeans_c", args)
    want <- ckmeans_call(args)
    expect_identical(got, want, label = toString(sh))
  }
})

test_that("XPN_MLE_C_C touches only the arrays its sizes name", {
  set.seed(23)
  shapes <- list(c(0, 3), c(3, 0), c(0, 0), c(-1, 3), c(3, -1), c(-2, -2), c(1, 1))
  for (rep in 1:30) shapes[[length(shapes) + 1]] <- c(sample(1:10, 1), sample(2:6, 1))
  for (sh in shapes) {
    R <- max(sh[1], 0); G <- max(sh[2], 0)
    w <- sample(1:5, G, replace = TRUE)
    args <- list(block_means = rnorm(R * G) + 2, scores = rnorm(G), slopes = rnorm(R),
                 offsets = rnorm(R), variances = abs(rnorm(R)) + 0.5,
                 block_vars = abs(rnorm(R * G)), n_rows = as.integer(sh[1]),
                 n_groups = as.integer(sh[2]), n_total = as.integer(sum(w) + 1),
                 group_sizes = as.integer(w))
    got <- exact_call("XPN_MLE_C_C", args)
    want <- do.call(.C, c("XPN_MLE_C_C", args, NAOK = TRUE, PACKAGE = "Olvara"))
    expect_identical(got, want, label = toString(sh))
  }
})
