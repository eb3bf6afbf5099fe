# The two .C routines, called exactly as an R caller would.

# The smallest variance a block fit keeps (the smallest normal double):
# a power of two, so it parses exactly everywhere.
floor_var <- 2^-1022

# The ten arguments of ckmeans_c, named as the routine names them. `data`
# and `centres` are matrices (or vectors for one coordinate); the counts
# follow from them unless given, so that a call can also lie about them.
ckmeans_args <- function(data, centres, max_iter = 10L, metric = 2L,
                         n_points = NROW(data), n_dims = NCOL(data),
                         n_clusters = NROW(centres),
                         labels = integer(max(n_points, 0)),
                         sizes = integer(max(n_clusters, 0)),
                         within_ss = double(max(n_clusters, 0))) {
  list(data = as.double(data), n_points = as.integer(n_points),
       n_dims = as.integer(n_dims), centres = as.double(centres),
       n_clusters = as.integer(n_clusters), labels = as.integer(labels),
       max_iter = as.integer(max_iter), sizes = as.integer(sizes),
       within_ss = as.double(within_ss), metric = as.integer(metric))
}

# ckmeans_c on a list made by ckmeans_args().
ckmeans_call <- function(args)
  do.call(.C, c("ckmeans_c", args, NAOK = TRUE, PACKAGE = "Olvara"))

ckmeans_native <- function(...) ckmeans_call(ckmeans_args(...))

# What a clustering call gives back (the inputs aside).
ckmeans_outputs <- function(z) z[c("labels", "centres", "sizes", "within_ss", "max_iter")]

# What a block fit gives back (the inputs aside).
fitted_part <- function(z) z[c("scores", "slopes", "offsets", "variances")]

fit_native <- function(block_means, scores, slopes, offsets, variances,
                       block_vars, n_rows = length(slopes),
                       n_groups = length(scores), n_total, group_sizes) {
  .C("XPN_MLE_C_C",
     block_means = as.double(block_means), scores = as.double(scores),
     slopes = as.double(slopes), offsets = as.double(offsets),
     variances = as.double(variances), block_vars = as.double(block_vars),
     n_rows = as.integer(n_rows), n_groups = as.integer(n_groups),
     n_total = as.integer(n_total), group_sizes = as.integer(group_sizes),
     NAOK = TRUE, PACKAGE = "Olvara")
}

# One ckmeans_c call on a double matrix and its centres: the outputs that a
# run of passes gives.
one_call <- function(x, centres, iter, code) {
  k <- nrow(centres)
  .C("ckmeans_c", data = x, n_points = nrow(x), n_dims = ncol(x),
     centres = centres, n_clusters = k, labels = integer(nrow(x)),
     max_iter = as.integer(iter), sizes = integer(k), within_ss = double(k),
     metric = as.integer(code), NAOK = TRUE,
     PACKAGE = "Olvara")[c("labels", "centres", "sizes", "within_ss", "max_iter")]
}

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

# A random fit of `rows` x `groups` near a rank-one model.
random_fit <- function(rows, groups) {
  w <- sample(1:6, groups, replace = TRUE)
  a <- rnorm(groups); b <- rnorm(rows); cc <- rnorm(rows)
  M <- outer(b, a) + cc + matrix(rnorm(rows * groups, sd = 0.1), rows, groups)
  list(block_means = M, scores = rnorm(groups), slopes = b + rnorm(rows, sd = 0.1),
       offsets = rnorm(rows), variances = abs(rnorm(rows)) + 0.1,
       block_vars = matrix(abs(rnorm(rows * groups, sd = 0.3)), rows, groups),
       n_total = max(sum(w), 1L), group_sizes = w)
}

# The random cases of the strided distance tests: 200 draws of a length, two
# strides (negative ones included), the offsets they need and the vectors,
# from set.seed(1), in the order the tests have always drawn them (the
# routines draw no random numbers). Tests take a slice of them each, so that
# no one test file runs long under valgrind.
strided_cases <- function() {
  set.seed(1)
  lapply(1:200, function(rep) {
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
    list(rep = rep, n = n, xs = xs, ys = ys, xo = xo, yo = yo, x = x, y = y)
  })
}

# Each routine on the strided cases `reps` against the plain loops of
# ref_distances, bit for bit, and the vectors left as they were.
expect_strided_cases <- function(reps) {
  for (cs in strided_cases()[reps]) {
    x0 <- cs$x; y0 <- cs$y
    for (f in names(ref_distances)) {
      got <- distance(f, cs$x, cs$y, cs$n, cs$xo, cs$yo, cs$xs, cs$ys)
      want <- ref_distances[[f]](cs$x, cs$y, cs$n, cs$xo, cs$yo, cs$xs, cs$ys)
      expect_identical(got, want, label = sprintf("%s rep %d", f, cs$rep))
    }
    expect_identical(cs$x, x0)
    expect_identical(cs$y, y0)
  }
}
