# Starting values of the block fit: the default start and its candidates,
# the two-group maximum, random starts, and the runs from them of which the
# fit keeps the best.

# Rows whose standard deviations agree to this relative amount count as
# sharing one scale: their start is computed from the data as they are
# (default_start()), so that such data keep the bits of their start. Every other start (rows on different scales, the screened
# candidates, the random starts) is formed on the scaled rows by
# start_on_scale(). The two give other bits for one row or standardised
# rows, and those bits reach the fit, so both are kept.
same_scale <- 1e-12

# The default start, computed from the rows scaled to a standard deviation of
# 1 over all their observations and mapped back, so that the scores do not
# depend on the rows' units. Rows that already share one scale need no
# scaling and get the start of the data as they are.
unit_free_start <- function(means, variances, sizes, total) {
  w <- as.double(sizes)
  offsets <- drop(means %*% w) / total
  centred <- means - offsets
  d <- spread_of_rows(centred, variances, w, total)
  if (max(d) <= min(d) * (1 + same_scale))
    return(default_start(means, variances, sizes, total))
  ng <- ncol(means)
  scaled <- centred / d
  # the scaled rows have a standard deviation of 1, so no square overflows
  v <- if (ng > 1L) {
    if (ng > nrow(scaled)) leading_right_vector(scaled)
    else {
      e <- eigen(crossprod(scaled), symmetric = TRUE)
      if (e$values[1L] > 0) e$vectors[, 1L]
    }
  }
  scores <- centred_scores(v, ng)
  start_on_scale(centred, scaled, variances, w, total, offsets, scores, d)
}

# A start from random scores (normal, centred and scaled), drawn from R's
# generator, with the other values computed from them on the scaled rows;
# NULL (and nothing drawn) with fewer than three groups.
random_start <- function(means, variances, sizes, total) {
  ng <- ncol(means)
  # one or two groups leave the scores nothing to vary
  if (ng < 3L) return(NULL)
  v <- stats::rnorm(ng)
  v <- v - mean(v)
  scores <- v * sqrt(ng / sum(v^2))
  w <- as.double(sizes)
  offsets <- drop(means %*% w) / total
  centred <- means - offsets
  d <- spread_of_rows(centred, variances, w, total)
  start_on_scale(centred, centred / d, variances, w, total, offsets, scores, d)
}

# The standard deviation of each row over all its observations, from its
# centred block means and within-block variances (1 for a row with none,
# so that it stays as it is; the attribute "flat" lists those rows).
spread_of_rows <- function(centred, variances, w, total) {
  d <- sqrt(drop((centred * centred + variances) %*% w) / total)
  flat <- !(d > 0) | !is.finite(d)
  d[flat] <- 1
  structure(d, flat = which(flat))
}

# Scores from a leading vector: centred and scaled to a sum of squares equal
# to the number of groups; evenly spaced ones where the means have no spread.
centred_scores <- function(v, ng) {
  scores <- if (!is.null(v)) v - mean(v) else 0
  ss <- sum(scores^2)
  if (ss > 0) scores * sqrt(ng / ss)
  else if (ng > 1L) {
    v <- seq_len(ng) - (ng + 1) / 2
    v * sqrt(ng / sum(v^2))
  } else 0
}

# Slopes by weighted least squares of the scaled rows on the scores, and
# variances from the residuals, all mapped back to the rows' units (d). On
# the scaled rows the mean squared residual is 1 - slope^2 * tw / total;
# where that leaves less than 1e-8 (a row the start nearly fits, where the
# difference would lose its digits) the residuals are summed instead. A row
# whose variance comes out 0 starts from the mean of the others, taken on
# the common scale.
start_on_scale <- function(centred, scaled, variances, w, total, offsets, scores, d) {
  tw <- sum(w * scores^2)
  slopes <- if (tw > 0) drop(scaled %*% (w * scores)) / tw else rep(0, nrow(centred))
  if (sum(slopes) < 0) { slopes <- -slopes; scores <- -scores }
  vars <- 1 - slopes * slopes * (tw / total)
  vars[attr(d, "flat")] <- 0
  near <- which(!(vars > 1e-8))
  if (length(near)) {
    resid <- scaled[near, , drop = FALSE] - tcrossprod(slopes[near], scores)
    vars[near] <- drop((resid * resid + variances[near, , drop = FALSE] / d[near]^2) %*% w) /
      total
  }
  ok <- is.finite(vars) & vars > 0
  if (!all(ok)) vars[!ok] <- if (any(ok)) mean(vars[ok]) else 1
  list(scores = as.double(scores), slopes = as.double(slopes * d),
       offsets = as.double(offsets), variances = as.double(vars * (d * d)))
}

# The start of the data as they are (rows sharing a scale, or no scaling).
default_start <- function(means, variances, sizes, total) {
  w <- as.double(sizes)
  ng <- ncol(means)
  offsets <- drop(means %*% w) / total
  centred <- means - offsets
  v <- if (ng > 1L) leading_right_vector(centred)
  scores <- centred_scores(v, ng)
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
  top <- largest_abs(x)
  if (!(top > 0)) return(NULL)
  if (ncol(x) > nrow(x)) {
    sv <- svd(x, nu = 0L, nv = 1L)
    return(if (sv$d[1L] > 0) sv$v[, 1L])
  }
  e <- eigen(crossprod(x / top), symmetric = TRUE)
  if (!(e$values[1L] > 0)) return(NULL)
  e$vectors[, 1L]
}

# With two groups the scores are fixed by their centring and scaling
# (-1 and 1), and each row's offset and slope are the mid-point and half
# the difference of its two block means: the model reproduces the block
# means, and the variances are the within-block ones. That is the maximum
# itself, so the routine starts there. The sign follows the rule of the
# routine: slopes with a non-negative sum.
two_group_start <- function(means, variances, sizes, total) {
  w <- as.double(sizes)
  half <- (means[, 2L] - means[, 1L]) / 2
  scores <- c(-1, 1)
  if (sum(half) < 0) { half <- -half; scores <- -scores }
  offsets <- (means[, 1L] + means[, 2L]) / 2
  vars <- drop(variances %*% w) / total
  ok <- is.finite(vars) & vars > 0
  if (!all(ok)) vars[!ok] <- if (any(ok)) mean(vars[ok]) else 1
  list(scores = scores, slopes = as.double(half), offsets = as.double(offsets),
       variances = as.double(vars))
}

# Candidate scores for the default start, screened by the profile
# log-likelihood. The likelihood can have several maxima when rows follow
# different patterns, and the leading singular vector (the start above)
# follows the pattern of the many rows, not necessarily that of the best
# fit. Cheap candidates:
# * the start above (always first, so that data with one maximum keep it);
# * the leading two right singular vectors of the group means of the rows
#   standardised by their spread, and of the rows standardised by their
#   noise (the share of their spread within the groups), which gives rows
#   that the groups explain almost exactly the weight the likelihood gives
#   them;
# * the own pattern of the rows that the groups explain best.
# At given scores a the maximum over the rows' parameters is closed-form:
# each row loses the share r2 of its spread that its weighted regression on
# a explains, and the profile log-likelihood is, up to a constant,
# -(total / 2) * sum(log(1 - r2)); one matrix product gives it for all
# candidates. Returns the candidate scores (one per column, centred and
# scaled like the routine's) in decreasing order of that value, the first
# one excepted, with near copies (correlation above 0.999) dropped.
score_candidates <- function(means, variances, sizes, total, first, reached = first,
                             rows = 12L) {
  w <- as.double(sizes)
  ng <- ncol(means)
  offsets <- drop(means %*% w) / sum(w)
  centred <- means - offsets
  d <- spread_of_rows(centred, variances, w, total)
  Z <- centred / d
  within <- drop((variances / (d * d)) %*% w) / total
  within[attr(d, "flat")] <- 1
  between <- 1 - within
  sw <- sqrt(w)
  # the leading right singular vectors, through the cross-product when Y is
  # tall (its rows are scaled to at most 1e6, so no square overflows)
  lead <- function(Y, k) {
    if (nrow(Y) < ng) return(svd(Y, nu = 0L, nv = min(k, nrow(Y)))$v / sw)
    e <- eigen(crossprod(Y), symmetric = TRUE)
    e$vectors[, seq_len(min(k, ng)), drop = FALSE] / sw
  }
  Zw <- Z * rep(sw, each = nrow(Z))
  noise <- sqrt(pmax(within, 1e-12))
  best_rows <- utils::head(order(between, decreasing = TRUE), rows)
  C <- cbind(first, lead(Zw, 2L), lead(Zw / noise, 2L), t(Z[best_rows, , drop = FALSE]))
  C <- C - rep(colSums(C * w) / sum(w), each = ng)
  ok <- colSums(C * C * w) > 0 & colSums(is.finite(C)) == ng
  ok[1L] <- TRUE
  C <- C[, ok, drop = FALSE]
  prof <- profile_loglik(Z, C, w, total)
  ord <- c(1L, 1L + order(prof[-1L], decreasing = TRUE))
  C <- C[, ord, drop = FALSE]; prof <- prof[ord]
  # drop near copies of an earlier (better) candidate
  Cn <- C * sw
  Cn <- Cn / rep(sqrt(colSums(Cn * Cn)), each = ng)
  R <- abs(crossprod(Cn))
  keep <- 1L
  for (j in seq_len(ncol(C))[-1L]) if (all(R[j, keep] < 0.999)) keep <- c(keep, j)
  C <- C[, keep, drop = FALSE]
  # the routine's centring and scaling: plain mean 0, sum of squares ng
  C <- apply(C, 2L, function(v) centred_scores(v, ng))
  list(scores = C, profile = prof[keep],
       reached = profile_loglik(Z, matrix(reached), w, total))
}

# The profile log-likelihood (up to a constant) of each column of scores C
# on the standardised, weighted-centred rows Z.
profile_loglik <- function(Z, C, w, total) {
  Cc <- C - rep(colSums(C * w) / sum(w), each = nrow(C))
  P <- Z %*% (Cc * w)
  r2 <- (P * P) / rep(total * colSums(Cc * Cc * w), each = nrow(Z))
  -(total / 2) * colSums(log(pmax(1 - r2, 1e-30)))
}

# The start from given scores on the rows scaled to a standard deviation of
# 1, as for the default start.
start_at_scores <- function(means, variances, sizes, total, scores) {
  w <- as.double(sizes)
  offsets <- drop(means %*% w) / total
  centred <- means - offsets
  d <- spread_of_rows(centred, variances, w, total)
  start_on_scale(centred, centred / d, variances, w, total, offsets, scores, d)
}

# The runs of the first start: the given one; with two groups the maximum
# itself; otherwise the default start and the best other candidates of
# score_candidates() (the default start first, so that it is kept unless
# another reaches a higher maximum). A candidate is not iterated when its
# profile likelihood gains less than `share` of what the default start
# reached, or when it is within a correlation of `close` of the scores
# reached (it would climb the same maximum). At most `iterate` runs are
# made.
first_runs <- function(data, start, control, iterate = 3L, share = 0.5, close = 0.99) {
  M <- data$means; V <- data$variances; w <- data$sizes; N <- data$total
  ng <- ncol(M)
  if (!is.null(start)) return(list(converge_fit(data, start, control)))
  if (ng == 2L) return(list(converge_fit(data, two_group_start(M, V, w, N), control)))
  st <- unit_free_start(M, V, w, N)
  first <- converge_fit(data, st, control)
  if (ng < 3L) return(list(first))
  cand <- score_candidates(M, V, w, N, st$scores, first$z$scores)
  others <- seq_len(ncol(cand$scores))[-1L]
  near <- abs(drop(crossprod(cand$scores * w, first$z$scores))) /
    sqrt(colSums(cand$scores^2 * w) * sum(first$z$scores^2 * w))
  others <- others[cand$profile[others] >= share * cand$reached & near[others] < close]
  others <- utils::head(others, iterate - 1L)
  c(list(first), lapply(others, function(j)
    converge_fit(data, start_at_scores(M, V, w, N, cand$scores[, j]), control)))
}

# Two log-likelihoods that count as the same maximum.
same_maximum <- function(l1, l2) abs(l1 - l2) <= 1e-6 + 1e-12 * abs(l1)

# Whether run beats best: a log-likelihood where best has none, or one
# higher by more than same_maximum() allows (so the earlier of equal ones
# is kept).
better_run <- function(run, best) {
  if (is.na(run$logLik)) return(FALSE)
  if (is.na(best$logLik)) return(TRUE)
  run$logLik > best$logLik && !same_maximum(run$logLik, best$logLik)
}

# The number of distinct maxima among the runs that converged.
count_maxima <- function(runs) {
  ll <- vapply(runs, function(r) if (r$converged) r$logLik else NA_real_, 0)
  ll <- sort(ll[!is.na(ll)], decreasing = TRUE)
  if (!length(ll)) return(0L)
  n <- 1L; ref <- ll[1L]
  for (l in ll[-1L]) if (!same_maximum(ref, l)) { n <- n + 1L; ref <- l }
  n
}
