# Starting values of the block fit.

# The default start, computed from the rows scaled to a standard deviation of
# 1 over all their observations and mapped back, so that the scores do not
# depend on the rows' units. Rows that already share one scale need no
# scaling and get the start of the data as they are.
unit_free_start <- function(means, variances, sizes, total) {
  d <- row_scales(means, variances, sizes, total)
  if (all(d == d[1L])) return(default_start(means, variances, sizes, total))
  st <- default_start(means / d, variances / (d * d), sizes, total)
  st$slopes <- st$slopes * d
  st$offsets <- st$offsets * d
  st$variances <- st$variances * (d * d)
  st
}

# A start from random scores (normal, centred and scaled), drawn from R's
# generator, with the other values computed from them on the scaled rows.
random_start <- function(means, variances, sizes, total) {
  ng <- ncol(means)
  v <- stats::rnorm(ng)
  v <- v - mean(v)
  scores <- v * sqrt(ng / sum(v^2))
  d <- row_scales(means, variances, sizes, total)
  st <- start_from_scores(means / d, variances / (d * d), sizes, total,
                          drop(means %*% as.double(sizes)) / total / d, scores)
  st$slopes <- st$slopes * d
  st$offsets <- st$offsets * d
  st$variances <- st$variances * (d * d)
  st
}

# The standard deviation of each row over all its observations (1 for a row
# with none, so that it stays as it is).
row_scales <- function(means, variances, sizes, total) {
  w <- as.double(sizes)
  offsets <- drop(means %*% w) / total
  d <- sqrt(drop(((means - offsets)^2 + variances) %*% w) / total)
  d[!(d > 0) | !is.finite(d)] <- 1
  d
}

default_start <- function(means, variances, sizes, total) {
  w <- as.double(sizes)
  ng <- ncol(means)
  offsets <- drop(means %*% w) / total
  centred <- means - offsets
  v <- if (ng > 1L) leading_right_vector(centred)
  scores <- if (!is.null(v)) v - mean(v) else 0
  ss <- sum(scores^2)
  scores <- if (ss > 0) scores * sqrt(ng / ss) else if (ng > 1L) {
    # no spread in the means: any centred, scaled scores will do
    v <- seq_len(ng) - (ng + 1) / 2
    v * sqrt(ng / sum(v^2))
  } else 0
  start_from_scores(means, variances, sizes, total, offsets, scores)
}

# Slopes by weighted least squares on the scores, then variances from the
# residuals, given offsets and scores.
start_from_scores <- function(means, variances, sizes, total, offsets, scores) {
  w <- as.double(sizes)
  centred <- means - offsets
  tw <- sum(w * scores^2)
  slopes <- if (tw > 0) drop(centred %*% (w * scores)) / tw else rep(0, nrow(means))
  if (sum(slopes) < 0) { slopes <- -slopes; scores <- -scores }
  resid <- centred - outer(slopes, scores)
  vars <- drop((resid^2 + variances) %*% w) / total
  ok <- is.finite(vars) & vars > 0
  if (!all(ok)) vars[!ok] <- if (any(ok)) mean(vars[ok]) else 1
  list(scores = as.double(scores), slopes = as.double(slopes),
       offsets = as.double(offsets), variances = as.double(vars))
}

# The leading right singular vector of x (unit length, either sign), or NULL
# when x has no spread. For a tall x (the usual block means: more rows than
# groups) it is the leading eigenvector of crossprod(x), which takes a third
# to a fifth of the time of svd(); x is first scaled to a largest magnitude
# of 1, so that no square overflows. A wide x would make the cross-product
# the larger matrix, and goes to svd().
leading_right_vector <- function(x) {
  top <- max(-min(x), max(x))
  if (!(top > 0)) return(NULL)
  if (ncol(x) > nrow(x)) {
    sv <- svd(x, nu = 0L, nv = 1L)
    return(if (sv$d[1L] > 0) sv$v[, 1L])
  }
  e <- eigen(crossprod(x / top), symmetric = TRUE)
  if (!(e$values[1L] > 0)) return(NULL)
  e$vectors[, 1L]
}
