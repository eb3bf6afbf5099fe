# distance = "l1" against an R reference of Lloyd's passes under the exact L1
# distance with mean centres, on 200 random data sets (30 to 400 rows, 1 to 30
# columns, 2 to 6 clusters, scales 1e-8 to 1e8, differences mostly below
# the scale); "manhattan" from the same starts for contrast.
# Run from the package root: Rscript bench/l1-reference.R
# Recorded: 200 of 200 identical labels (manhattan 80), centres within
# 1.0e-15 of max|x|, withindist within 0.34 n p max|x| 2^-52.
suppressMessages(library(Olvara))
ref_l1_dist <- function(x, centres) vapply(seq_len(nrow(centres)), function(j) rowSums(abs(x - matrix(centres[j, ], nrow(x), ncol(x), byrow = TRUE))), numeric(nrow(x)))
ref <- function(x, centres, iter.max = 100L) {
  lab <- rep(-1L, nrow(x))
  for (pass in seq_len(iter.max)) {
    d <- ref_l1_dist(x, centres); d[is.na(d)] <- Inf
    new <- max.col(-d, ties.method = "first")
    if (identical(new, lab)) break
    lab <- new
    centres <- matrix(vapply(seq_len(nrow(centres)), function(j) colMeans(x[lab == j, , drop = FALSE]), numeric(ncol(x))), nrow(centres), ncol(x), byrow = TRUE)
  }
  d <- ref_l1_dist(x, centres); own <- d[cbind(seq_len(nrow(x)), lab)]
  list(cluster = lab, centers = centres, wd = vapply(seq_len(nrow(centres)), function(j) sum(own[lab == j]), 0))
}
set.seed(2026)
res <- t(replicate(200, {
  n <- sample(30:400, 1); p <- sample(1:30, 1); k <- sample(2:6, 1)
  sc <- 10^runif(1, -8, 8)
  g <- sample.int(k, n, TRUE)
  x <- (matrix(runif(n * p), n) * 0.3 + runif(k * p)[ (g - 1) * 1 + 1]) * sc
  start <- x[sample.int(n, k), , drop = FALSE]
  if (anyDuplicated(start)) return(c(NA, NA, NA, NA))
  a <- suppressWarnings(ckmeans(x, start, distance = "l1", iter.max = 100))
  r <- ref(x, start)
  c(same = identical(unname(a$cluster), r$cluster),
    centre_rel = max(abs(a$centers - r$centers), 0, na.rm = TRUE) / max(abs(x)),
    wd_units = max(abs(a$withindist - r$wd)) / (n * p * max(abs(x)) * 2^-52),
    manh = identical(unname(suppressWarnings(ckmeans(x, start, distance = "manhattan", iter.max = 100))$cluster), r$cluster))
}))
cat("datasets:", sum(!is.na(res[, 1])), " identical labels:", sum(res[, 1], na.rm = TRUE), "\n")
cat("max centre difference / max|x|:", max(res[, 2], na.rm = TRUE), "\n")
cat("max withindist difference in units of n p max|x| 2^-52:", max(res[, 3], na.rm = TRUE), " manhattan identical:", sum(res[, 4], na.rm = TRUE), "\n")
