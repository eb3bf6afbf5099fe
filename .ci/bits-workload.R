# A fixed workload over all six routines of the installed package. Prints
# two MD5 digests of the outputs (labels, centres, sizes, sums, pass counts,
# fitted vectors, distances), so that builds can be compared:
# - every bit of every output of the cases whose inputs hold no NaN;
# - every bit of every output of all cases, with each NaN written as R's
#   NaN. IEEE 754 leaves open which payload an operation returns when both
#   operands are NaNs, and compilers swap the operands of commutative
#   operations, so where NaNs of two payloads (R's NA and NaN) meet, which
#   one comes out depends on the build; whether a value is NaN does not.
# Usage: R_LIBS=<lib> Rscript .ci/bits-workload.R
invisible(suppressMessages(loadNamespace("Olvara")))

# The distances are called by value through the test shim, and the
# clusterings with the tests' argument list, both from the tests' helpers.
source("tests/testthat/helper-shim.R")
source("tests/testthat/helper-native.R")
load_shim("tests/testthat/shim")

specials <- c(NaN, NA, Inf, -Inf, 0, -0, 5e-324, -1e-310, 2.2250738585072014e-308,
              1.7976931348623157e308, -1e300, 1e154, 2^31 + 0.5, -2^31 - 0.75)
draw <- function(len, special_share = 0.05) {
  v <- switch(sample(3, 1), rnorm(len) * 10^sample(-3:3, 1), round(rnorm(len) * 4, 1),
              sample(-4:4, len, TRUE) / 4)
  hit <- runif(len) < special_share
  v[hit] <- sample(specials, sum(hit), TRUE)
  v
}

set.seed(20261222)
results <- list()
nan_free <- logical()
keep <- function(value, inputs) {
  results[[length(results) + 1]] <<- value
  nan_free[length(nan_free) + 1] <<- !anyNA(unlist(inputs))
}

# Distances: strided pairs, with zero and negative strides and specials.
for (rep in 1:300) {
  n <- sample(0:30, 1); xs <- sample(-3:3, 1); ys <- sample(-3:3, 1)
  need <- function(s) if (n < 1) 1 else abs(s) * (n - 1) + 1
  x <- draw(need(xs), sample(c(0, 0.05, 0.3), 1)); y <- draw(need(ys), sample(c(0, 0.05), 1))
  xo <- if (xs < 0) -xs * max(n - 1, 0) else 0
  yo <- if (ys < 0) -ys * max(n - 1, 0) else 0
  keep(vapply(c("pearson", "euclidean", "manhattan", "absolutepearson"),
              function(f) distance(f, x, y, n, xo, yo, xs, ys), 0), list(x, y))
}

# Clusterings under every metric, from small to a few hundred points.
for (rep in 1:120) {
  n <- sample(c(1:30, 200, 500), 1); p <- sample(1:8, 1); k <- sample(1:8, 1)
  data <- matrix(draw(n * p, sample(c(0, 0, 0.01), 1)), n)
  centres <- data[sample(n, k, TRUE), , drop = FALSE]
  z <- ckmeans_native(data, centres, max_iter = sample(c(1L, 5L, 30L), 1),
                      metric = rep %% 4 + 1)
  keep(z[c("labels", "centres", "sizes", "within_ss", "max_iter")], list(data, centres))
}

# Fits: ordinary ones, ones that floor, overflow or never settle.
for (rep in 1:80) {
  R <- sample(c(0:12, 60), 1); G <- sample(c(0:7, 25), 1)
  w <- sample(c(-1L, 0:8), G, TRUE)
  a <- rnorm(G); b <- rnorm(R); cc <- rnorm(R)
  M <- outer(b, a) + cc + matrix(rnorm(R * G, sd = sample(c(0, 0.01, 1), 1)), R, G)
  if (rep %% 10 == 0 && length(M) > 0)
    M[sample(length(M), min(length(M), 2))] <- sample(specials, min(length(M), 2))
  z <- .C("XPN_MLE_C_C", block_means = as.double(M), scores = a, slopes = b,
          offsets = rnorm(R), variances = abs(rnorm(R)) + sample(c(0, 0.1), 1),
          block_vars = abs(rnorm(R * G)) * sample(0:1, 1), n_rows = as.integer(R),
          n_groups = as.integer(G), n_total = as.integer(sum(w) + sample(0:2, 1)),
          group_sizes = as.integer(w), NAOK = TRUE, PACKAGE = "Olvara")
  keep(z[c("scores", "slopes", "offsets", "variances")], z[1:6])
}

md5 <- function(x) {
  file <- tempfile()
  con <- file(file, "wb")
  serialize(x, con, xdr = TRUE, version = 2)
  close(con)
  unname(tools::md5sum(file))
}
one_nan <- function(x) {
  if (is.list(x)) return(lapply(x, one_nan))
  if (is.double(x)) x[is.na(x)] <- NaN
  x
}
n_values <- sum(rapply(results, length, how = "unlist"))
cat(sprintf("%s %s %d values\n", md5(results[nan_free]), md5(one_nan(results)), n_values))
